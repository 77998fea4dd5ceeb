# The sandbox, served in-process by the end-to-end tests: its account service alone, or the
# whole sandbox with its control API (the ky_sandbox library of tools/sandbox).
if(KY_BUILD_TOOLS)
  target_link_libraries(ky_tests PRIVATE ky_sandbox)
  add_dependencies(ky_tests kyaccount-sandbox)
  target_compile_definitions(ky_tests PRIVATE
    KY_TEST_SANDBOX_PATH="$<TARGET_FILE:kyaccount-sandbox>")
else()
  target_sources(ky_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/sandbox/SandboxService.cpp
                 ${CMAKE_SOURCE_DIR}/tools/sandbox/SandboxAccounts.cpp
                 ${CMAKE_SOURCE_DIR}/tools/sandbox/SandboxJson.cpp)
  target_include_directories(ky_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/sandbox)
endif()
