# The shipped binary runs alone: an empty root holding only treemon and /proc (under the emulator for a cross build).
# Needs root for the chroot; skipped otherwise.
if(NOT TREEMON_STATIC)
  return()
endif()
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " static_binary_emulator)
add_test(NAME static_binary COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/packaging/static_binary_test.py)
set_tests_properties(static_binary PROPERTIES
  ENVIRONMENT "TREEMON_BINARY=$<TARGET_FILE:treemon>;TREEMON_ARCH=${CMAKE_SYSTEM_PROCESSOR};TREEMON_EMULATOR=${static_binary_emulator}"
  SKIP_RETURN_CODE 77
  TIMEOUT 120)
