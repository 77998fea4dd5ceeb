// Login with a saved login key, "/loginkey".
#pragma once

#include <cstdint>

#include "protocol/KyUserCmdLoginBase.h"

namespace ky {

class CKyUserCmdKeyLogin : public CKyUserCmdLoginBase {
public:
    CKyUserCmdKeyLogin(int nCmdID, CKyUserProtocol* pProtocol, const CommonRequestParams& params);
    void MakeCmdJsonData() override;

    std::uint64_t m_ullUserID = 0;
    std::string m_strLoginKey;
    std::string m_strUserName;
};

}  // namespace ky
