# The sandbox's channel service, served in-process by the end-to-end channel tests.
target_sources(ky_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/sandbox/SandboxChannel.cpp)
