# The packages as hosts get them, made from the shipped static binaries: this build's own treemon where it is one,
# else the static-x86_64 preset's. The tests are skipped while what they need is not built: the wheel test until a
# static x86_64 treemon is, the release test until tools/release.sh has filled dist/, the reproducibility test until
# both static presets have built treemon.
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
# tools/release.sh --package-only twice, compared byte for byte; it reconfigures the static presets' build folders,
# so it runs alone.
add_test(NAME packaging_reproducible COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/packaging/reproducible_test.py)
set_tests_properties(packaging_reproducible PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 RUN_SERIAL TRUE)
# This build's .deb installed, its tools run and purged on a copy-on-write view of the system: nothing is left.
add_test(NAME packaging_deb_purge COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/packaging/deb_purge_test.py)
set_tests_properties(packaging_deb_purge PROPERTIES
  ENVIRONMENT "TREEMON_BUILD_DIR=${CMAKE_BINARY_DIR}" SKIP_RETURN_CODE 77 TIMEOUT 300)
# THIRD-PARTY-LICENSES is what packaging/debian/copyright and the licence texts it names give.
add_test(NAME packaging_licences COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/packaging/third_party_licenses.py --check)
set_tests_properties(packaging_licences PROPERTIES TIMEOUT 60)
