# The command-line client's channel steps against the sandbox's channel service.
if(KY_BUILD_TOOLS)
  add_test(NAME CliChannelSteps
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/helpers/cli_channel.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(CliChannelSteps PROPERTIES TIMEOUT 180)
endif()
