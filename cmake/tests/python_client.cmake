# The Python client's tests run a real treemon session; they need only the standard library.
add_test(NAME python_client
         COMMAND /usr/bin/python3 -m unittest discover -s ${CMAKE_SOURCE_DIR}/clients/python -p "test_*.py" -v)
set_tests_properties(python_client PROPERTIES ENVIRONMENT "TREEMON_BINARY=$<TARGET_FILE:treemon>" TIMEOUT 300)
