# Child process of the privileged-host environment test.
add_executable(ky_env_probe ${CMAKE_CURRENT_SOURCE_DIR}/helpers/env_probe.cpp)
target_compile_options(ky_env_probe PRIVATE ${KY_WARNINGS})
target_link_libraries(ky_env_probe PRIVATE ky_static)
add_dependencies(ky_tests ky_env_probe)
target_compile_definitions(ky_tests PRIVATE KY_ENV_PROBE_PATH="$<TARGET_FILE:ky_env_probe>")
