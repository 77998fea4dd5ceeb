# The login benchmarks serve the sandbox's account service in-process.
if(TARGET bench_login)
  target_sources(bench_login PRIVATE ${CMAKE_SOURCE_DIR}/tools/sandbox/SandboxService.cpp
                 ${CMAKE_SOURCE_DIR}/tools/sandbox/SandboxAccounts.cpp
                 ${CMAKE_SOURCE_DIR}/tools/sandbox/SandboxJson.cpp)
  target_include_directories(bench_login PRIVATE ${CMAKE_SOURCE_DIR}/tools/sandbox
                             ${CMAKE_SOURCE_DIR}/include)
endif()
