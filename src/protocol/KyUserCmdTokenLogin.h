// Login with the token of an external account, "/unionlogin".
#pragma once

#include "protocol/KyUserCmdLoginBase.h"

namespace ky {

class CKyUserCmdTokenLogin : public CKyUserCmdLoginBase {
public:
    CKyUserCmdTokenLogin(int nCmdID, CKyUserProtocol* pProtocol, const CommonRequestParams& params);
    void MakeCmdJsonData() override;

    std::string m_strThirdType;
    std::string m_strThirdID;
    std::string m_strThirdToken;
    std::string m_strThirdSig;
};

}  // namespace ky
