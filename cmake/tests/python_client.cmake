# The Python client's tests run a real treemon session, and a stand-in for a later treemon; they need only the
# standard library.
add_test(NAME python_client
         COMMAND /usr/bin/python3 -m unittest discover -s ${CMAKE_SOURCE_DIR}/clients/python -p "test_*.py" -v)
set_tests_properties(python_client PROPERTIES ENVIRONMENT "TREEMON_BINARY=$<TARGET_FILE:treemon>" TIMEOUT 300)
# The client, its generated types, the example, the tests and their fixtures, and the stand-in under Debian's mypy at
# its strictest, for the oldest Python the client promises.
add_test(NAME python_client_types
         COMMAND /usr/bin/python3 -m mypy --strict --python-version 3.9 --cache-dir ${CMAKE_BINARY_DIR}/mypy_cache
                 treemon_client example_host.py generate_types.py test_treemon_client.py test_find_treemon.py
                 test_restart_and_timeouts.py test_cpu_rates.py client_fixtures.py
                 ../testing/fake_treemon.py
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/clients/python)
set_tests_properties(python_client_types PROPERTIES TIMEOUT 300)
# pyright at its strictest over the client and the example hosts (clients/python/pyrightconfig.json); pyright comes
# with the TypeScript client's development tools.
add_test(NAME python_client_pyright
         COMMAND node ${CMAKE_SOURCE_DIR}/clients/typescript/node_modules/pyright/index.js -p pyrightconfig.json
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/clients/python)
set_tests_properties(python_client_pyright PROPERTIES TIMEOUT 300)
