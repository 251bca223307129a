# The watched root keeps its identity when its pid is handed to another process, shown end to end in a private pid
# namespace (skipped where unshare is not permitted).
add_test(NAME root_identity COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/root_identity_test.py)
set_tests_properties(root_identity PROPERTIES ENVIRONMENT "TREEMON_BINARY=$<TARGET_FILE:treemon>" TIMEOUT 120)
