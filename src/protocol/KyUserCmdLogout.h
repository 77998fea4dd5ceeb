// End of a session, "/logout".
#pragma once

#include <cstdint>

#include "protocol/KyUserCmdBase.h"

namespace ky {

class CKyUserCmdLogout : public CKyUserCmdBase {
public:
    CKyUserCmdLogout(int nCmdID, CKyUserProtocol* pProtocol, const CommonRequestParams& params);
    void MakeCmdJsonData() override;
    void OnResponse(const char* pData, int nLen) override;

    // Reads the answer's error record; false when it cannot be used.
    static bool ParseAnswer(const std::string& text, ErrorRecord& record);

    std::uint64_t m_ullUserID = 0;
    std::string m_strSessionID;
};

}  // namespace ky
