# Brisko Desktop's KWin script, which tells the app the active window. The app loads a private copy of it
# into KWin (platform/desktop/kde/); the package installs it under share/brisko-desktop/kwin/, the same
# place in the app's resources folder as here in the source tree, where the bundle finds it.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kwin-active-window.js
  DESTINATION ${CMAKE_INSTALL_DATADIR}/brisko-desktop/kwin)
