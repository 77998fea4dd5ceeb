# cmake --install: the library (versioned, with its SONAME links), the public headers, the two
# tools, a CMake package (find_package(KyAccount CONFIG) -> KyAccount::KyAccount) and a
# pkg-config file (kyaccount). Every installed path is relative to the prefix, so the tree may
# be installed anywhere (--prefix) and moved.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(KyAccount PROPERTIES VERSION ${PROJECT_VERSION}
                      SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(KyAccount INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS KyAccount EXPORT KyAccountTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/kyaccount
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(tool kyaccount kyaccount-sandbox kyaccount-sign)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

set(KY_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KyAccount)
install(EXPORT KyAccountTargets NAMESPACE KyAccount:: DESTINATION ${KY_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/package/KyAccountConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/KyAccountConfig.cmake INSTALL_DESTINATION ${KY_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/KyAccountConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/KyAccountConfig.cmake
              ${CMAKE_BINARY_DIR}/package/KyAccountConfigVersion.cmake
        DESTINATION ${KY_CMAKE_DIR})

set(KY_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KY_PC_PREFIX_FROM_PCDIR /prefix/${KY_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" KY_PC_PREFIX_FROM_PCDIR "${KY_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/package/kyaccount.pc.in
               ${CMAKE_BINARY_DIR}/package/kyaccount.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/kyaccount.pc DESTINATION ${KY_PC_DIR})
