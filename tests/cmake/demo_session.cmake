# The README's demo: the sandbox and the command-line client through a whole session.
if(KY_BUILD_TOOLS)
  add_test(NAME DemoSession COMMAND ${CMAKE_SOURCE_DIR}/scripts/demo-session)
  set_tests_properties(DemoSession PROPERTIES ENVIRONMENT "KY_BUILD_DIR=${CMAKE_BINARY_DIR};KY_SANDBOX_PORT=0"
                       TIMEOUT 120 PASS_REGULAR_EXPRESSION "demo: complete")
endif()
