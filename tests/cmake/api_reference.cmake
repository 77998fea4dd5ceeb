# The API reference builds from the public headers without a warning (every public name and
# parameter documented); skipped where doxygen is missing (scripts/setup installs it).
find_program(KY_DOXYGEN doxygen)
if(KY_DOXYGEN)
  add_test(NAME ApiReference COMMAND ${CMAKE_SOURCE_DIR}/scripts/docs ${CMAKE_BINARY_DIR}/docs)
else()
  add_test(NAME ApiReference COMMAND sh -c "echo 'skipped: doxygen is missing'; exit 77")
  set_tests_properties(ApiReference PROPERTIES SKIP_RETURN_CODE 77)
endif()
