# `format` applies the house style (.clang-format, clang-format 16) to every C and C++ source git tracks;
# `format-check` changes nothing and fails on any file the style would change. Both run scripts/format.sh,
# which the test command also runs as its check.
add_custom_target(format
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/format.sh
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Formatting the sources with clang-format 16"
  VERBATIM USES_TERMINAL)
add_custom_target(format-check
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/format.sh --check
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Checking the sources against the house style"
  VERBATIM USES_TERMINAL)
