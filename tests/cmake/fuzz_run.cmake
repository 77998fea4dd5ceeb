# scripts/fuzz-run with the fuzz preset's flags stops on undefined behaviour and keeps the input.
if(KY_SANITIZE STREQUAL "")
  add_test(NAME FuzzRunKeepsUndefinedBehaviour
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/helpers/fuzz_run.sh ${CMAKE_SOURCE_DIR})
  set_tests_properties(FuzzRunKeepsUndefinedBehaviour PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
