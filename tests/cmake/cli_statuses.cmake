# The command-line client's exit statuses against the sandbox.
if(KY_BUILD_TOOLS)
  add_test(NAME CliExitStatuses
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/helpers/cli_statuses.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(CliExitStatuses PROPERTIES TIMEOUT 180)
endif()
