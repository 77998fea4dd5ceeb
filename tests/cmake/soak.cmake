# Login/logout cycles in one process against the sandbox: memory, threads, descriptors and
# commands must stay flat (scripts/soak runs longer rounds by hand).
add_executable(ky_soak_driver ${CMAKE_CURRENT_SOURCE_DIR}/helpers/soak_driver.cpp)
target_compile_options(ky_soak_driver PRIVATE ${KY_WARNINGS})
target_link_libraries(ky_soak_driver PRIVATE ky_static ky_testkit)
add_dependencies(ky_tests ky_soak_driver)
if(KY_BUILD_TOOLS)
  add_test(NAME Soak.ShortRound COMMAND ${CMAKE_SOURCE_DIR}/scripts/soak 200)
  set_tests_properties(Soak.ShortRound PROPERTIES ENVIRONMENT "KY_BUILD_DIR=${CMAKE_BINARY_DIR}"
                       TIMEOUT 300)
endif()
