# The process table and a watched tree stay whole when treemon may open only four to seven descriptors. A
# sanitizer build says so, for its runtime checks memory through a pipe of its own, which such a table has no room for.
set(TREEMON_DESCRIPTOR_LIMIT_ENVIRONMENT "TREEMON_BINARY=$<TARGET_FILE:treemon>")
if(TREEMON_SANITIZE OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  list(APPEND TREEMON_DESCRIPTOR_LIMIT_ENVIRONMENT "TREEMON_SANITIZED=1")
endif()
add_test(NAME descriptor_limit COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/descriptor_limit_test.py)
set_tests_properties(descriptor_limit PROPERTIES ENVIRONMENT "${TREEMON_DESCRIPTOR_LIMIT_ENVIRONMENT}" TIMEOUT 120)
