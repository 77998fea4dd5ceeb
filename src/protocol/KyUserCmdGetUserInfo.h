// Profile and VIP data of a logged-in user, "/getuserinfo".
#pragma once

#include <cstdint>

#include "protocol/KyUserCmdBase.h"

namespace ky {

class CKyUserCmdGetUserInfo : public CKyUserCmdBase {
public:
    CKyUserCmdGetUserInfo(int nCmdID, CKyUserProtocol* pProtocol,
                          const CommonRequestParams& params);
    void MakeCmdJsonData() override;
    void OnResponse(const char* pData, int nLen) override;

    // Reads the answer; false when it cannot be used (see CKyUserCmdLoginBase::ParseAnswer).
    static bool ParseAnswer(const std::string& text, UserInfoResult& result);

    std::uint64_t m_ullUserID = 0;
    std::string m_strSessionID;
    int m_nVasID = 0;
};

}  // namespace ky
