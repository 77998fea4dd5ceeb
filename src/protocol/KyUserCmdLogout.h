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

    // Whether the login list has a server to try at all.
    static bool CanSend();
    // Sends a logout that waited; one that cannot be sent reports its failure at once
    // (OnLogoutResult with 1100 + 7, could not connect). May destroy the engine.
    void SendOrReport();

protected:
    // A logout that failed on every server is reported as its result, with the outcome code:
    // the application waits for OnLogoutResult, not for a request error.
    void FinishFailure(FailKind kind, int nStatCode, int nNotifyCode) override;
};

}  // namespace ky
