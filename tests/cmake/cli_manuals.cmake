# The tools' manual pages and completions: rendered without warnings, complete, installed.
if(KY_BUILD_TOOLS)
  add_test(NAME CliManualPages
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/helpers/cli_manuals.sh ${CMAKE_BINARY_DIR}
                   ${CMAKE_SOURCE_DIR})
  set_tests_properties(CliManualPages PROPERTIES TIMEOUT 120)
endif()
