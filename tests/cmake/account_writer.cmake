# Child process the data store's crash tests kill and limit.
add_executable(ky_account_writer ${CMAKE_CURRENT_SOURCE_DIR}/helpers/account_writer.cpp)
target_compile_options(ky_account_writer PRIVATE ${KY_WARNINGS})
target_link_libraries(ky_account_writer PRIVATE ky_static)
add_dependencies(ky_tests ky_account_writer)
target_compile_definitions(ky_tests PRIVATE
  KY_ACCOUNT_WRITER_PATH="$<TARGET_FILE:ky_account_writer>")
