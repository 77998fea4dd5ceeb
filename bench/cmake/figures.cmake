# bench_figures: the figures of the component against their bare-library baselines. Its helper
# process loads libcurl and the component with dlopen, as a host application does.
if(TARGET bench_figures)
  add_executable(figures_host ${CMAKE_CURRENT_SOURCE_DIR}/figures_host.cpp)
  target_compile_options(figures_host PRIVATE ${KY_WARNINGS})
  target_include_directories(figures_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(figures_host PRIVATE ${CMAKE_DL_LIBS})
  target_link_libraries(bench_figures PRIVATE ky_sandbox)
  target_include_directories(bench_figures PRIVATE ${CMAKE_SOURCE_DIR}/include)
  add_dependencies(bench_figures figures_host KyAccount kyaccount kyaccount-sandbox)
  target_compile_definitions(bench_figures PRIVATE
    KY_FIGURES_HOST="$<TARGET_FILE:figures_host>"
    KY_LIBRARY="$<TARGET_FILE:KyAccount>"
    KY_CLI="$<TARGET_FILE:kyaccount>"
    KY_SANDBOX="$<TARGET_FILE:kyaccount-sandbox>")
endif()
