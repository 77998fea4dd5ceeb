# The sandbox restarted on its fixed ports serves the same client again; its folder lock.
if(KY_BUILD_TOOLS)
  add_test(NAME SandboxRestart
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/helpers/sandbox_restart.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(SandboxRestart PROPERTIES TIMEOUT 180)
endif()
