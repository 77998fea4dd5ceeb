// Login with an existing session, "/sessionlogin".
#pragma once

#include <cstdint>

#include "protocol/KyUserCmdLoginBase.h"

namespace ky {

class CKyUserCmdSessionLogin : public CKyUserCmdLoginBase {
public:
    CKyUserCmdSessionLogin(int nCmdID, CKyUserProtocol* pProtocol,
                           const CommonRequestParams& params);
    void MakeCmdJsonData() override;

    std::uint64_t m_ullUserID = 0;
    std::string m_strSessionID;
    // This and the next field are converted from unsigned 32-bit arguments in
    // CKyUserProtocol::SessionLogin, so 4294967295 arrives as -1 and is sent that way.
    int m_nSessionType = 0;
    int m_nSessionFromBusinessType = 0;
};

}  // namespace ky
