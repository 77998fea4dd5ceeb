# A second process for the named-event test: opens an event by name and signals it.
add_executable(ky_event_helper ${CMAKE_CURRENT_SOURCE_DIR}/helpers/event_helper.cpp)
target_compile_options(ky_event_helper PRIVATE ${KY_WARNINGS})
target_link_libraries(ky_event_helper PRIVATE ky_static)
add_dependencies(ky_tests ky_event_helper)
target_compile_definitions(ky_tests PRIVATE KY_TEST_EVENT_HELPER="$<TARGET_FILE:ky_event_helper>")
