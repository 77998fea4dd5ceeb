# The network bed's short rounds, one test per scenario: each makes its own namespaces and
# removes them. Without root or the tools (ip, nft, vde_switch, wirefilter) they are skipped.
add_executable(ky_netbed_driver ${CMAKE_CURRENT_SOURCE_DIR}/netbed/bed_driver.cpp)
target_compile_options(ky_netbed_driver PRIVATE ${KY_WARNINGS})
target_link_libraries(ky_netbed_driver PRIVATE ky_static)
add_dependencies(ky_tests ky_netbed_driver)
if(KY_BUILD_TOOLS)
  foreach(scenario cycles failover alldown channel portal downloads daytime ipv6)
    add_test(NAME NetBed.${scenario}
             COMMAND ${CMAKE_SOURCE_DIR}/scripts/netbed --short --build ${CMAKE_BINARY_DIR} ${scenario})
    set_tests_properties(NetBed.${scenario} PROPERTIES TIMEOUT 400 SKIP_RETURN_CODE 77)
  endforeach()
endif()
