# bench_roundtrip: the service in a network namespace of its own behind a delayed vde2 link.
if(TARGET bench_roundtrip)
  target_link_libraries(bench_roundtrip PRIVATE ky_sandbox)
  target_include_directories(bench_roundtrip PRIVATE ${CMAKE_SOURCE_DIR}/include)
  add_dependencies(bench_roundtrip figures_host KyAccount kyaccount)
  target_compile_definitions(bench_roundtrip PRIVATE
    KY_FIGURES_HOST="$<TARGET_FILE:figures_host>"
    KY_LIBRARY="$<TARGET_FILE:KyAccount>"
    KY_CLI="$<TARGET_FILE:kyaccount>")
endif()
