# The self-update's tests: the signing code, a publisher key made for this build tree only, the
# library built again as it is and with a higher version, both trusting that key, and the child
# programs the tests kill or run as the host application.
target_sources(ky_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/sign/SignLibrary.cpp)
target_include_directories(ky_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/sign)

add_executable(ky_update_replacer ${CMAKE_CURRENT_SOURCE_DIR}/helpers/update_replacer.cpp)
target_compile_options(ky_update_replacer PRIVATE ${KY_WARNINGS})
target_link_libraries(ky_update_replacer PRIVATE ky_static)
add_dependencies(ky_tests ky_update_replacer)
target_compile_definitions(ky_tests PRIVATE KY_UPDATE_REPLACER_PATH="$<TARGET_FILE:ky_update_replacer>")
