# Memory that runs out, for a command line too long to hold, ends treemon with one "Error: out of memory" line and
# whole lines on standard output. A sanitizer build says so: its runtime cannot run under an address-space limit.
set(TREEMON_OUT_OF_MEMORY_ENVIRONMENT "TREEMON_BINARY=$<TARGET_FILE:treemon>")
if(TREEMON_SANITIZE OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  list(APPEND TREEMON_OUT_OF_MEMORY_ENVIRONMENT "TREEMON_SANITIZED=1")
endif()
add_test(NAME out_of_memory COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/out_of_memory_test.py)
set_tests_properties(out_of_memory PROPERTIES ENVIRONMENT "${TREEMON_OUT_OF_MEMORY_ENVIRONMENT}" TIMEOUT 120)
