# A client written in C that drives the library through its public ABI only (dlopen,
# DllGetClassObject, the function tables). Compiled as C, run as a test of its own (once with
# refusing servers, once through a whole session with a sandbox), and run once more by ky_tests
# under a trace file to see the load and unload lines.
add_executable(ky_c_client ${CMAKE_CURRENT_SOURCE_DIR}/c_client/c_client.c)
set_target_properties(ky_c_client PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(ky_c_client PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(ky_c_client PRIVATE -Wall -Wextra -Werror -pedantic)
target_compile_definitions(ky_c_client PRIVATE
  KY_LIBRARY_PATH="$<TARGET_FILE:KyAccount>" _POSIX_C_SOURCE=200809L)
target_link_libraries(ky_c_client PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(ky_c_client KyAccount)
add_dependencies(ky_tests ky_c_client)
target_compile_definitions(ky_tests PRIVATE KY_TEST_C_CLIENT="$<TARGET_FILE:ky_c_client>")
add_test(NAME c_client COMMAND ky_c_client)
if(KY_BUILD_TOOLS)
  add_test(NAME c_client.SandboxSession
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/helpers/with_sandbox.sh
                   $<TARGET_FILE:kyaccount-sandbox> $<TARGET_FILE:ky_c_client> @ENDPOINTS@)
endif()

# The same kind of sink inside ky_tests, so events fired by the account object are checked
# argument by argument as a C table receives them.
target_sources(ky_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/c_client/c_sink.c)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/c_client/c_sink.c PROPERTIES
  COMPILE_OPTIONS "-Wall;-Wextra;-Werror;-std=c11")
target_include_directories(ky_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/c_client)
