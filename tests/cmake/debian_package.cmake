# The Debian packages: built, installed with dpkg, used by the README's examples and removed
# (skipped where not root). Once per tree, in the plain build: the packages are built anew.
if(KY_BUILD_TOOLS AND KY_SANITIZE STREQUAL "")
  add_test(NAME DebianPackages
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/helpers/debian_package.sh ${CMAKE_SOURCE_DIR})
  # It installs into /usr: nothing else may run meanwhile.
  set_tests_properties(DebianPackages PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
endif()
