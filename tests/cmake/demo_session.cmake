# The README's demo: the sandbox and the command-line client through a whole session.
if(KY_BUILD_TOOLS)
  add_test(NAME DemoSession COMMAND ${CMAKE_SOURCE_DIR}/scripts/demo-session)
  set_tests_properties(DemoSession PROPERTIES ENVIRONMENT "KY_BUILD_DIR=${CMAKE_BINARY_DIR};KY_SANDBOX_PORT=0"
                       TIMEOUT 120
                       # Each push stands between the client lines it caused, as it happened.
                       PASS_REGULAR_EXPRESSION "watching the message channel.*curl -sf --json [^\n]*news.*OnChannelMessage: type=\"news\".*curl -sf --json [^\n]*kickout.*OnKickOut.*demo: complete")
endif()
# The demo moves off a taken default port by itself and says so.
if(KY_BUILD_TOOLS)
  add_test(NAME DemoSessionTakenPort
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/helpers/demo_taken_port.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(DemoSessionTakenPort PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)
endif()
