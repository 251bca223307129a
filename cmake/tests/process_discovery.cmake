# New processes come into view within a bounded time whatever the pid cursor says, and after /proc is remounted with
# hidepid; shown end to end in a private pid namespace (root only, skipped where unshare is not permitted).
add_test(NAME process_discovery COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/process_discovery_test.py)
set_tests_properties(process_discovery PROPERTIES ENVIRONMENT "TREEMON_BINARY=$<TARGET_FILE:treemon>" TIMEOUT 300)
