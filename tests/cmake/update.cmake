# The self-update's tests: the signing code, a publisher key made for this build tree only, the
# library built again as it is and with a higher version, both trusting that key, and the child
# programs the tests kill or run as the host application.
target_sources(ky_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/sign/SignLibrary.cpp)
target_include_directories(ky_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/sign)

add_executable(ky_update_replacer ${CMAKE_CURRENT_SOURCE_DIR}/helpers/update_replacer.cpp)
target_compile_options(ky_update_replacer PRIVATE ${KY_WARNINGS})
target_link_libraries(ky_update_replacer PRIVATE ky_static)
add_dependencies(ky_tests ky_update_replacer)
target_compile_definitions(ky_tests PRIVATE KY_UPDATE_REPLACER_PATH="$<TARGET_FILE:ky_update_replacer>")

# A publisher key for this build tree only (its private half never leaves it), and the library
# built twice more trusting it: as it is, and one tweak version higher.
find_program(KY_OPENSSL_EXECUTABLE openssl REQUIRED)
set(KY_UPDATE_TEST_DIR ${CMAKE_CURRENT_BINARY_DIR}/update)
set(KY_UPDATE_TEST_KEY ${KY_UPDATE_TEST_DIR}/test-publisher.key)
set(KY_UPDATE_TEST_PUB ${KY_UPDATE_TEST_DIR}/test-publisher.pem)
add_custom_command(OUTPUT ${KY_UPDATE_TEST_KEY} ${KY_UPDATE_TEST_PUB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KY_UPDATE_TEST_DIR}
  COMMAND ${KY_OPENSSL_EXECUTABLE} genpkey -algorithm ed25519 -out ${KY_UPDATE_TEST_KEY}
  COMMAND ${KY_OPENSSL_EXECUTABLE} pkey -in ${KY_UPDATE_TEST_KEY} -pubout -out ${KY_UPDATE_TEST_PUB}
  COMMENT "Making the update tests' publisher key" VERBATIM)
ky_embed_pem(${KY_UPDATE_TEST_PUB} ${KY_UPDATE_TEST_DIR}/test_publisher_keys.h)

string(REPLACE "." ";" ky_version_parts "${KY_FILE_VERSION}")
list(GET ky_version_parts 3 ky_tweak)
list(REMOVE_AT ky_version_parts 3)
math(EXPR ky_tweak "${ky_tweak} + 1")
list(APPEND ky_version_parts ${ky_tweak})
string(JOIN "." KY_FILE_VERSION_NEXT ${ky_version_parts})

ky_add_library_copy(ky_update_lib_current ${KY_UPDATE_TEST_DIR}/current "${KY_FILE_VERSION}"
                    ${KY_UPDATE_TEST_DIR}/test_publisher_keys.h)
ky_add_library_copy(ky_update_lib_next ${KY_UPDATE_TEST_DIR}/next "${KY_FILE_VERSION_NEXT}"
                    ${KY_UPDATE_TEST_DIR}/test_publisher_keys.h)

add_executable(ky_update_host ${CMAKE_CURRENT_SOURCE_DIR}/helpers/update_host.cpp)
target_include_directories(ky_update_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(ky_update_host PRIVATE ${KY_WARNINGS})
target_link_libraries(ky_update_host PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(ky_tests ky_update_host ky_update_lib_current ky_update_lib_next)
target_compile_definitions(ky_tests PRIVATE
  KY_UPDATE_HOST_PATH="$<TARGET_FILE:ky_update_host>"
  KY_UPDATE_LIB_CURRENT="$<TARGET_FILE:ky_update_lib_current>"
  KY_UPDATE_LIB_NEXT="$<TARGET_FILE:ky_update_lib_next>"
  KY_UPDATE_TEST_KEY="${KY_UPDATE_TEST_KEY}"
  KY_UPDATE_VERSION_CURRENT="${KY_FILE_VERSION}"
  KY_UPDATE_VERSION_NEXT="${KY_FILE_VERSION_NEXT}")

if(KY_BUILD_TOOLS)
  add_dependencies(ky_tests kyaccount-sign)
  target_compile_definitions(ky_tests PRIVATE KY_TEST_SIGN_TOOL="$<TARGET_FILE:kyaccount-sign>")
endif()

# The README's recipe for publishing an update, run as it stands (it builds the library once
# more, so in the plain build only).
if(KY_BUILD_TOOLS AND KY_SANITIZE STREQUAL "")
  add_test(NAME PublishUpdateRecipe
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/helpers/publish_update.sh ${CMAKE_BINARY_DIR}
                   ${CMAKE_SOURCE_DIR})
  set_tests_properties(PublishUpdateRecipe PROPERTIES TIMEOUT 600)
endif()
