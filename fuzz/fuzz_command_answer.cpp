// Arbitrary bytes as the answer of every command: reading must never crash or throw.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/KyUserCmdGetUserInfo.h"
#include "protocol/KyUserCmdLoginBase.h"
#include "protocol/KyUserCmdLogout.h"

// One string goes to each parser in turn and no result is checked, so a run fails only by crashing
// or by an escaping exception.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ky::LoginResult login;
    ky::CKyUserCmdLoginBase::ParseAnswer(text, "", login);
    // Passes the same login object again, not a fresh one.
    ky::CKyUserCmdLoginBase::ParseAnswer(text, "name", login);
    ky::UserInfoResult info;
    ky::CKyUserCmdGetUserInfo::ParseAnswer(text, info);
    ky::ErrorRecord record;
    ky::CKyUserCmdLogout::ParseAnswer(text, record);
    (void)ky::CKyUserCmdLoginBase::AnswerForTrace(text);
    return 0;
}
