# The table kept between passes against the kernel in a private pid namespace: an external's same-second intruder,
# cursor wraps and pids handed out again, and 10,000 processes (root only, skipped where unshare is not permitted).
add_test(NAME table_in_namespace COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/table_in_namespace_test.py)
set_tests_properties(table_in_namespace PROPERTIES ENVIRONMENT "TREEMON_BINARY=$<TARGET_FILE:treemon>" TIMEOUT 600)
