# The process table and a watched tree stay whole when treemon may open only five, six or seven descriptors.
add_test(NAME descriptor_limit COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/descriptor_limit_test.py)
set_tests_properties(descriptor_limit PROPERTIES ENVIRONMENT "TREEMON_BINARY=$<TARGET_FILE:treemon>" TIMEOUT 120)
