# The built library against the ABI record in the tree (abi/libKyAccount.abi). The record holds
# no debug-format or path details, so every preset compares against the same one.
add_test(NAME Abi.MatchesTheRecord
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/helpers/abi_check.sh $<TARGET_FILE:KyAccount>
                 ${CMAKE_SOURCE_DIR}/abi/libKyAccount.abi)
set_tests_properties(Abi.MatchesTheRecord PROPERTIES SKIP_RETURN_CODE 77)
