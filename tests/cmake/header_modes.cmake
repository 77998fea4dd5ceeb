# The public header compiled as every C and C++ standard an application may use, pedantic and
# warning-free, each run as a test of its own.
foreach(std 99 11 17)
  add_executable(ky_header_c${std} ${CMAKE_CURRENT_SOURCE_DIR}/header/header_modes.c)
  set_target_properties(ky_header_c${std} PROPERTIES C_STANDARD ${std} C_STANDARD_REQUIRED ON
                        C_EXTENSIONS OFF)
  target_include_directories(ky_header_c${std} PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(ky_header_c${std} PRIVATE -Wall -Wextra -Werror -pedantic)
  add_test(NAME PublicHeader.C${std} COMMAND ky_header_c${std})
endforeach()
foreach(std 11 14 17 20)
  add_executable(ky_header_cxx${std} ${CMAKE_CURRENT_SOURCE_DIR}/header/header_modes.cpp
                 ${CMAKE_CURRENT_SOURCE_DIR}/header/header_modes_other.cpp)
  set_target_properties(ky_header_cxx${std} PROPERTIES CXX_STANDARD ${std}
                        CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
  target_include_directories(ky_header_cxx${std} PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(ky_header_cxx${std} PRIVATE -Wall -Wextra -Werror -pedantic)
  add_test(NAME PublicHeader.Cxx${std} COMMAND ky_header_cxx${std})
endforeach()
