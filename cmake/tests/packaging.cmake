# The packages as hosts get them, made from the shipped static binaries: this build's own treemon where it is one,
# else the static-x86_64 preset's. The tests are skipped while what they need is not built: the wheel test until a
# static x86_64 treemon is, the release test until tools/release.sh has filled dist/.
if(TREEMON_SANITIZE)
  return()
endif()
if(TREEMON_STATIC AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(packaging_static_x86_64 $<TARGET_FILE:treemon>)
else()
  set(packaging_static_x86_64 ${CMAKE_SOURCE_DIR}/build/static-x86_64/treemon)
endif()
add_test(NAME packaging_wheel COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/packaging/wheel_test.py)
set_tests_properties(packaging_wheel PROPERTIES
  ENVIRONMENT "TREEMON_STATIC_X86_64=${packaging_static_x86_64}" SKIP_RETURN_CODE 77 TIMEOUT 300)
add_test(NAME packaging_release COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/packaging/release_test.py)
set_tests_properties(packaging_release PROPERTIES
  ENVIRONMENT "TREEMON_DIST=${CMAKE_SOURCE_DIR}/dist" SKIP_RETURN_CODE 77 TIMEOUT 300)
