# Kills during saves of the cache files: each file must always read back whole, and nothing of a
# killed save may outlive the next start (scripts/crash runs longer rounds by hand).
add_executable(ky_crash_writer ${CMAKE_CURRENT_SOURCE_DIR}/helpers/crash_writer.cpp)
target_compile_options(ky_crash_writer PRIVATE ${KY_WARNINGS})
target_link_libraries(ky_crash_writer PRIVATE ky_static)
add_dependencies(ky_tests ky_crash_writer)
add_test(NAME Crash.ShortRound COMMAND ${CMAKE_SOURCE_DIR}/scripts/crash 100)
set_tests_properties(Crash.ShortRound PROPERTIES ENVIRONMENT "KY_BUILD_DIR=${CMAKE_BINARY_DIR}"
                     TIMEOUT 300)
