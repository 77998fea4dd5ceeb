# The self-update's build-time inputs: the publisher keys a library trusts, and further copies of
# the library that differ only in their build stamp (file version marker and trusted keys).

set(KY_UPDATE_PUBLIC_KEYS "${CMAKE_SOURCE_DIR}/cmake/update_public_keys.pem" CACHE FILEPATH
    "PEM file of the Ed25519 publisher public keys the self-update trusts")

# ky_embed_pem(<pem file> <header>): a header defining kKyPublisherKeysPem, rebuilt when the
# PEM file changes.
function(ky_embed_pem pem header)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DIN=${pem} -DOUT=${header} -DNAME=kKyPublisherKeysPem
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${pem} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding publisher keys from ${pem}" VERBATIM)
endfunction()

# ky_add_library_copy(<target> <output folder> <file version> <keys header>): libKyAccount.so
# built from the component's objects with its own build stamp.
function(ky_add_library_copy target dir version keys_header)
  add_library(${target} SHARED
    $<FILTER:$<TARGET_OBJECTS:ky_objs>,EXCLUDE,build_stamp\\.cpp\\.o$>
    ${CMAKE_SOURCE_DIR}/src/platform/build_stamp.cpp ${keys_header})
  # Not linked to ky_objs itself: that would bring its own build stamp along.
  target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:ky_objs,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(${target} PRIVATE $<TARGET_PROPERTY:ky_objs,INTERFACE_LINK_LIBRARIES>)
  target_compile_options(${target} PRIVATE ${KY_WARNINGS})
  target_compile_definitions(${target} PRIVATE KY_STAMP_FILE_VERSION="${version}"
                             KY_STAMP_KEYS_HEADER="${keys_header}")
  target_link_options(${target} PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/KyAccount.map)
  if(NOT KY_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${target} PROPERTIES OUTPUT_NAME KyAccount LIBRARY_OUTPUT_DIRECTORY ${dir}
                        LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/KyAccount.map)
endfunction()
