# The real binary under a headless cage (a wlroots compositor without the window list), on a private
# session bus where the test itself is the tray host.
add_executable(app_cage_e2e_tests
  ${CMAKE_CURRENT_LIST_DIR}/CageEndToEndTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TrayMenuDriver.cpp
  ${CMAKE_SOURCE_DIR}/tests/platform/desktop/DesktopTestSupport.cpp
)
set_target_properties(app_cage_e2e_tests PROPERTIES AUTOMOC ON)
target_link_libraries(app_cage_e2e_tests PRIVATE brisko_test_support Qt6::Core Qt6::DBus)
target_compile_definitions(app_cage_e2e_tests PRIVATE
  BRISKO_APP_BINARY="$<TARGET_FILE:brisko-desktop>" BRISKO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(app_cage_e2e_tests brisko-desktop)
add_test(NAME app_cage_e2e_tests
  COMMAND dbus-run-session -- ${CMAKE_SOURCE_DIR}/scripts/with-compositor.sh cage $<TARGET_FILE:app_cage_e2e_tests>)
set_tests_properties(app_cage_e2e_tests PROPERTIES
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp" TIMEOUT 120 LABELS wayland)
