// Password login, "/login".
#pragma once

#include "protocol/KyUserCmdLoginBase.h"

namespace ky {

class CKyUserCmdLogin : public CKyUserCmdLoginBase {
public:
    CKyUserCmdLogin(int nCmdID, CKyUserProtocol* pProtocol, const CommonRequestParams& params);
    void MakeCmdJsonData() override;

    std::string m_strUserName;
    std::string m_strPassword;
    std::string m_strVerifyCode;
    std::string m_strVerifyKey;
    // Only travels beside m_strPassword as isMd5Pwd; this class sends the password text unchanged,
    // whichever value the flag has.
    bool m_bMd5Pwd = false;
};

}  // namespace ky
