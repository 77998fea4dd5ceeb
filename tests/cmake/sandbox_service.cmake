# The sandbox's account service, served in-process by the end-to-end tests.
target_sources(ky_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/sandbox/SandboxService.cpp)
target_include_directories(ky_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/sandbox)
