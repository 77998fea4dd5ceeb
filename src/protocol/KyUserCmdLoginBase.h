// Common base of the four logins: the answer becomes a LoginResult for the account object.
#pragma once

#include <string>

#include "protocol/KyUserCmdBase.h"

namespace ky {

class CKyUserCmdLoginBase : public CKyUserCmdBase {
public:
    using CKyUserCmdBase::CKyUserCmdBase;

    void OnResponse(const char* pData, int nLen) override;

    // Reads a login answer into `result` (which should be default-constructed). False when the
    // answer cannot be used: not JSON, a top-level value that is not an object, or a member of
    // a type that cannot be read as text (an array or object where text is read).
    static bool ParseAnswer(const std::string& text, const std::string& strAccountName,
                            LoginResult& result);

    std::string m_strAccountName;
};

}  // namespace ky
