# The installed package as an application developer meets it: install into a temporary prefix,
# build the README's examples with CMake and pkg-config, run them against the sandbox.
if(KY_BUILD_TOOLS)
  set(KY_EXAMPLE_SANITIZE "")
  if(KY_SANITIZE STREQUAL "address")
    set(KY_EXAMPLE_SANITIZE "-fsanitize=address,undefined")
  elseif(KY_SANITIZE STREQUAL "thread")
    set(KY_EXAMPLE_SANITIZE "-fsanitize=thread")
  endif()
  add_test(NAME InstalledPackage
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/helpers/installed_package.sh ${CMAKE_BINARY_DIR}
                   ${CMAKE_SOURCE_DIR} "${KY_EXAMPLE_SANITIZE}")
  set_tests_properties(InstalledPackage PROPERTIES TIMEOUT 300)
endif()

# The README shows the examples' files exactly.
add_test(NAME ReadmeExamples
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/helpers/readme_examples.sh ${CMAKE_SOURCE_DIR})
