// Engine body without the network commands: with a test hook installed it forwards every
// operation to the hook and keeps the pending ids; without one no request can be started.
#include "protocol/KyUserProtocol.h"

#include <atomic>

#include "protocol/KyOutcome.h"

namespace ky {

namespace {

std::atomic<CKyUserProtocolTestHook*> g_testHook{nullptr};

}  // namespace

void SetProtocolTestHookForTesting(CKyUserProtocolTestHook* hook) {
    g_testHook.store(hook, std::memory_order_release);
}

CKyUserProtocolTestHook* GetProtocolTestHook() {
    return g_testHook.load(std::memory_order_acquire);
}

CKyUserProtocol::CKyUserProtocol(CKyUserProtocolEvent* pEvent) : m_pEvent(pEvent) {
    m_commonParams.protocolVersion = 200;
    m_commonParams.sdkVersion = 109;
}

CKyUserProtocol::~CKyUserProtocol() = default;

int CKyUserProtocol::Init(const std::string& strSignKey, std::uint32_t dwBusinessType,
                          const std::string& strClientVersion, const std::string& strPackageName,
                          const std::string& strConfigPath) {
    m_strSignKey = strSignKey;
    m_strConfigPath = strConfigPath;
    m_commonParams.businessType = static_cast<std::int32_t>(dwBusinessType);
    m_commonParams.clientVersion = strClientVersion;
    m_commonParams.appName = strPackageName;
    if (CKyUserProtocolTestHook* hook = GetProtocolTestHook())
        hook->Init(*this, strSignKey, dwBusinessType, strClientVersion, strPackageName,
                   strConfigPath);
    return 0;
}

namespace {

// One command operation through the hook: an id from the process-wide counter, the hook's
// answer, and the id kept as pending when it was accepted.
template <typename Send>
int IssueThroughHook(int& nPendingID, Send send) {
    CKyUserProtocolTestHook* hook = GetProtocolTestHook();
    if (!hook) return 1;
    const int nCmdID = static_cast<int>(NextCommandId());
    if (send(*hook) != 0) return 1;
    nPendingID = nCmdID;
    return 0;
}

}  // namespace

int CKyUserProtocol::Login(const std::string& strUserName, const std::string& strPassword,
                           const std::string& strVerifyCode, const std::string& strVerifyKey,
                           bool bMD5) {
    return IssueThroughHook(m_nLoginCmdID, [&](CKyUserProtocolTestHook& hook) {
        return hook.Login(*this, strUserName, strPassword, strVerifyCode, strVerifyKey, bMD5);
    });
}

int CKyUserProtocol::KeyLogin(const std::string& strLoginKey, std::uint64_t ullUserID,
                              const std::string& strUserName) {
    return IssueThroughHook(m_nLoginCmdID, [&](CKyUserProtocolTestHook& hook) {
        return hook.KeyLogin(*this, strLoginKey, ullUserID, strUserName);
    });
}

int CKyUserProtocol::SessionLogin(const std::string& strSessionID, std::uint64_t ullUserID,
                                  std::uint32_t dwSessionType, std::uint32_t dwOriBusinessType) {
    return IssueThroughHook(m_nLoginCmdID, [&](CKyUserProtocolTestHook& hook) {
        return hook.SessionLogin(*this, strSessionID, ullUserID, dwSessionType,
                                 dwOriBusinessType);
    });
}

int CKyUserProtocol::TokenLogin(const std::string& strThirdType, const std::string& strThirdID,
                                const std::string& strThirdToken, const std::string& strThirdSig) {
    return IssueThroughHook(m_nLoginCmdID, [&](CKyUserProtocolTestHook& hook) {
        return hook.TokenLogin(*this, strThirdType, strThirdID, strThirdToken, strThirdSig);
    });
}

int CKyUserProtocol::Logout(const std::string& strSessionID, std::uint64_t ullUserID) {
    return IssueThroughHook(m_nLogoutCmdID, [&](CKyUserProtocolTestHook& hook) {
        return hook.Logout(*this, strSessionID, ullUserID);
    });
}

int CKyUserProtocol::GetUserInfo(const std::string& strSessionID, std::uint64_t ullUserID,
                                 std::uint32_t dwVasID) {
    return IssueThroughHook(m_nGetUserInfoCmdID, [&](CKyUserProtocolTestHook& hook) {
        return hook.GetUserInfo(*this, strSessionID, ullUserID, dwVasID);
    });
}

void CKyUserProtocol::StartMessageChannel(std::uint64_t ullUserID, const std::string& strSessionID,
                                          const std::string& strSecureKey, int nSecureKeyIndex) {
    if (CKyUserProtocolTestHook* hook = GetProtocolTestHook())
        hook->StartMessageChannel(*this, ullUserID, strSessionID, strSecureKey, nSecureKeyIndex);
}

void CKyUserProtocol::StopMessageChannel() {
    if (CKyUserProtocolTestHook* hook = GetProtocolTestHook()) hook->StopMessageChannel(*this);
}

int CKyUserProtocol::AddChannelMessage(const std::string& strType, bool bNeedAck,
                                       std::int64_t llCreateTime, std::int64_t llOverdueTime,
                                       const std::string& strData, bool bUrgent, int& nSequence) {
    if (CKyUserProtocolTestHook* hook = GetProtocolTestHook()) {
        hook->AddChannelMessage(*this, strType, bNeedAck, llCreateTime, llOverdueTime, strData,
                                bUrgent, nSequence);
        return 0;
    }
    nSequence = 0;
    return 0;
}

std::string CKyUserProtocol::GetPeerIDHash() {
    if (CKyUserProtocolTestHook* hook = GetProtocolTestHook()) return hook->GetPeerIDHash(*this);
    return std::string();
}

void CKyUserProtocol::CheckPortalInfo() {
    if (CKyUserProtocolTestHook* hook = GetProtocolTestHook()) hook->CheckPortalInfo(*this);
}

int CKyUserProtocol::DownloadVerifyPic(const std::string& strVerifyType) {
    if (CKyUserProtocolTestHook* hook = GetProtocolTestHook())
        return hook->DownloadVerifyPic(*this, strVerifyType);
    return 1;
}

bool CKyUserProtocol::IsPendingCmd(int nCmdID) const {
    return nCmdID != 0 && (nCmdID == m_nLoginCmdID || nCmdID == m_nGetUserInfoCmdID ||
                           nCmdID == m_nLogoutCmdID);
}

void CKyUserProtocol::NotifyCmdHttpError(int nCmdID, int nHttpStatusCode) {
    if (m_pEvent && IsPendingCmd(nCmdID)) m_pEvent->OnHttpError(nHttpStatusCode);
}

void CKyUserProtocol::NotifyCmdNetError(int nCmdID, int nErrorCode) {
    if (m_pEvent && IsPendingCmd(nCmdID)) m_pEvent->OnNetError(nErrorCode);
}

void CKyUserProtocol::NotifyLoginResult(int nCmdID, const LoginResult& result) {
    if (m_pEvent && nCmdID != 0 && nCmdID == m_nLoginCmdID) m_pEvent->OnLoginResult(result);
}

void CKyUserProtocol::NotifyGetUserInfo(int nCmdID, const UserInfoResult& result) {
    if (m_pEvent && nCmdID != 0 && nCmdID == m_nGetUserInfoCmdID) m_pEvent->OnGetUserInfo(result);
}

void CKyUserProtocol::NotifyLogoutResult(int nCmdID, const ErrorRecord& result) {
    if (m_pEvent && nCmdID != 0 && nCmdID == m_nLogoutCmdID) m_pEvent->OnLogoutResult(result);
}

}  // namespace ky
