# Unload and exit while the process-wide watchers' workers run: the probe library (the
# component's objects plus one exported starter), loaded with dlopen and closed with dlclose, and
# the same starter linked statically into a program that simply exits.
set(KY_SHUTDOWN_DIR ${CMAKE_CURRENT_SOURCE_DIR}/shutdown)

add_library(ky_services_probe SHARED ${KY_SHUTDOWN_DIR}/services_probe.cpp $<TARGET_OBJECTS:ky_objs>)
target_link_libraries(ky_services_probe PRIVATE ky_objs)
target_compile_options(ky_services_probe PRIVATE ${KY_WARNINGS})
# Only the starter is exported, as in the real library, so dlclose really unmaps the code.
target_link_options(ky_services_probe PRIVATE -Wl,--version-script=${KY_SHUTDOWN_DIR}/probe.map)

add_executable(ky_shutdown_dlclose ${KY_SHUTDOWN_DIR}/shutdown_main.cpp)
target_compile_options(ky_shutdown_dlclose PRIVATE ${KY_WARNINGS})
# The system libraries stay loaded by the program itself: the thread sanitizer's suppressions
# name them and it refuses to see them unloaded with the probe.
target_link_options(ky_shutdown_dlclose PRIVATE -Wl,--no-as-needed)
target_link_libraries(ky_shutdown_dlclose PRIVATE ${CMAKE_DL_LIBS} Threads::Threads CURL::libcurl
                      OpenSSL::SSL OpenSSL::Crypto)
add_test(NAME ServicesShutdown.DlcloseWhileWorkersRun
         COMMAND ky_shutdown_dlclose dlclose $<TARGET_FILE:ky_services_probe>)

add_executable(ky_shutdown_exit ${KY_SHUTDOWN_DIR}/shutdown_main.cpp ${KY_SHUTDOWN_DIR}/services_probe.cpp)
target_compile_options(ky_shutdown_exit PRIVATE ${KY_WARNINGS})
target_link_libraries(ky_shutdown_exit PRIVATE ky_static)
add_test(NAME ServicesShutdown.ExitWhileWorkersRun COMMAND ky_shutdown_exit exit)
set_tests_properties(ServicesShutdown.DlcloseWhileWorkersRun ServicesShutdown.ExitWhileWorkersRun
                     PROPERTIES TIMEOUT 60)
# The platform layer's process-lifetime objects (loop registry, real clock, default Env) are never
# freed by design; once dlclose unmaps the library nothing points at them any more and the leak
# checker lists them. This test is about workers outliving the unload, not about those.
set_tests_properties(ServicesShutdown.DlcloseWhileWorkersRun PROPERTIES
                     ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
