# The command-line client against the sandbox: exit statuses, argument checks, signals.
if(KY_BUILD_TOOLS)
  add_executable(ky_cli_pty ${CMAKE_CURRENT_SOURCE_DIR}/helpers/cli_pty.cpp)
  target_compile_options(ky_cli_pty PRIVATE ${KY_WARNINGS})
  target_link_libraries(ky_cli_pty PRIVATE util)
  add_test(NAME CliExitStatuses
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/helpers/cli_statuses.sh ${CMAKE_BINARY_DIR}
                   $<TARGET_FILE:ky_cli_pty>)
  set_tests_properties(CliExitStatuses PROPERTIES TIMEOUT 180)
endif()
