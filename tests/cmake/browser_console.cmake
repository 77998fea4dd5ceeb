# The sandbox's web console in headless Chromium (skipped where Chromium, its driver or
# python3-selenium are missing; scripts/setup installs them). Leaves sandbox-console.png in the
# build folder. Debian's python3-selenium belongs to Debian's interpreter, which a python3 of
# pyenv or a virtual environment earlier on PATH does not see.
if(KY_BUILD_TOOLS)
  find_program(KY_SYSTEM_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT KY_SYSTEM_PYTHON3)
    find_program(KY_SYSTEM_PYTHON3 NAMES python3)
  endif()
  if(KY_SYSTEM_PYTHON3)
    add_test(NAME SandboxConsoleBrowser
             COMMAND ${KY_SYSTEM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/browser/console_test.py
                     ${CMAKE_BINARY_DIR})
    set_tests_properties(SandboxConsoleBrowser PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
  endif()
endif()
