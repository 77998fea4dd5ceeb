// The protocol engine: each command operation creates a command and sends its first request.
#include "protocol/KyUserProtocol.h"

#include <openssl/crypto.h>

#include <cstring>
#include <exception>

#include "data/KyCrypto.h"
#include "data/KyHex.h"
#include "data/KyPeerId.h"
#include "directory/HostIPManager.h"
#include "directory/InternetCheck.h"
#include "directory/KyUserPortalManager.h"
#include "module/KyTrace.h"
#include "net/AsynHttps.h"
#include "protocol/KyOutcome.h"
#include "protocol/KyUserCmdGetUserInfo.h"
#include "protocol/KyUserCmdKeyLogin.h"
#include "protocol/KyUserCmdLogin.h"
#include "protocol/KyUserCmdLogout.h"
#include "protocol/KyUserCmdSessionLogin.h"
#include "protocol/KyUserCmdTokenLogin.h"
#include "services/KyAccountUpdateManager.h"
#include "services/KyUserStat.h"
#include "services/ServiceWorkers.h"
#include "services/TimeChecker.h"

namespace ky {

namespace {

constexpr unsigned kPeerIdFlags = 0x800000;

}  // namespace

KyUserEngineFactory DefaultKyUserEngineFactory() {
    return [](CKyUserProtocolEvent* pEvent) -> std::unique_ptr<IKyUserEngine> {
        return std::make_unique<CKyUserProtocol>(pEvent);
    };
}

// The window's handler captures this, so the window must not outlive the object; the destructor
// therefore destroys it first.
CKyUserProtocol::CKyUserProtocol(CKyUserProtocolEvent* pEvent) : m_pEvent(pEvent) {
    m_hWnd = platform::CreateHiddenWindow(
        [this](platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam) {
            return OnWindowMessage(msg, wParam, lParam);
        });
    m_commonParams.protocolVersion = 200;
    m_commonParams.sdkVersion = 109;
}

CKyUserProtocol::~CKyUserProtocol() {
    *m_pAlive = false;
    if (m_hWnd) platform::DestroyWindow(m_hWnd);
    m_hWnd = 0;
    // Commands raise nothing from here on; each waits for its own server check, if any.
    m_pEvent = nullptr;
    m_mapCmd.clear();
}

// Returns true for the messages it has dealt with. A removal request carries the command's ID
// rather than a pointer, so a late or repeated one simply finds no entry in RemoveCmd.
bool CKyUserProtocol::OnWindowMessage(platform::UINT msg, platform::WPARAM wParam,
                                      platform::LPARAM lParam) {
    if (msg == WM_REMOVE_CMD) {
        RemoveCmd(static_cast<int>(lParam));
        return true;
    }
    if (msg == platform::WM_TIMER) {
        // Other ids are swallowed.
        if (wParam == TIMER_MESSAGE_CHANNEL) m_channel.Ping();
        return true;
    }
    return false;
}

int CKyUserProtocol::Init(const std::string& strSignKey, std::uint32_t dwBusinessType,
                          const std::string& strClientVersion, const std::string& strPackageName,
                          const std::string& strConfigPath) {
    // The services' thread starts now, so it is up by the time the services are handed to it.
    // OpenSSL first: its exit clean-up must come after the services' workers (TLS transfers
    // among them) have stopped, and exit handlers run in the reverse order of their making.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    ServiceThreadTasks();
    m_strSignKey = strSignKey;
    m_strConfigPath = strConfigPath;
    m_commonParams.businessType = static_cast<std::int32_t>(dwBusinessType);
    m_commonParams.clientVersion = strClientVersion;
    m_commonParams.appName = strPackageName;
    m_commonParams.peerID = GetPeerID();
    m_commonParams.devicesign = GetDeviceSign();
    InitHttpsEnvironment();
    // The services of their own thread are made there on first use: all of them in one
    // hand-off rather than one each, the statistics parameters and the portal lists (which the
    // first request needs) set in the same one. The rest as always: the update pass belongs to
    // this thread, and the watchers' starts hand their checks over without waiting.
    std::exception_ptr failure;
    auto makeServices = [&] {
        try {
            CKyUserStat::GetInstance().SetCommonRequestParams(m_commonParams);
            CKyUserPortalManager::GetInstance().Init(strConfigPath);
            CInternetCheck::GetInstance();
            CHostIPManager::GetInstance();
            CTimeChecker::GetInstance();
        } catch (...) {
            failure = std::current_exception();  // the caller's, as if it had run here
        }
    };
    if (!ServiceThreadTasks().RunAndWait(makeServices)) makeServices();  // none: here
    if (failure) std::rethrow_exception(failure);
    CKyAccountUpdateManager::GetInstance().Init(strConfigPath);
    CInternetCheck::GetInstance().Start();
    CHostIPManager::GetInstance().Start();
    CTimeChecker::GetInstance().Start();
    // Until the services' thread has started the checks just handed to it: threads started
    // under the first login slow it down more than this wait costs.
    ServiceThreadTasks().RunAndWait([] {});
    return 0;
}

// Fetches the ID on first use and keeps it. A failed fetch leaves m_strPeerID empty, so the caller
// gets an empty string and the next call tries again.
std::string CKyUserProtocol::GetPeerID() {
    if (m_strPeerID.empty()) {
        unsigned char buf[20] = {};
        int len = 16;
        // Accepts lengths from 1 to 16 only. The ID is raw bytes, not text, so it is copied with
        // its explicit length and zero bytes inside it survive.
        if (ky::GetPeerId(buf, &len, kPeerIdFlags) == 0 && len > 0 && len <= 16)
            m_strPeerID.assign(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    }
    return m_strPeerID;
}

// Computed once and then kept: later changes to the application name, business type or sign key do
// not alter a signature that is already there.
std::string CKyUserProtocol::GetDeviceSign() {
    if (m_strDeviceSign.empty())
        m_strDeviceSign = MakeDeviceSign(GetPeerID(), m_commonParams.appName,
                                         m_commonParams.businessType, m_strSignKey);
    return m_strDeviceSign;
}

// Hashes the raw ID bytes, not a printed form of them; the 16-byte digest becomes 32 digits. If
// the peer ID could not be fetched, the result is the MD5 of no bytes, still 32 digits and not an
// empty string.
std::string CKyUserProtocol::GetPeerIDHash() {
    const std::string peerID = GetPeerID();
    md5_context ctx;
    md5_starts(&ctx);
    md5_update(&ctx, reinterpret_cast<const unsigned char*>(peerID.data()), peerID.size());
    unsigned char digest[16];
    md5_finish(&ctx, digest);
    return HexEncodeLower(digest, sizeof digest);
}

// Takes ownership of a filled-in command, sends it and makes it the pending one of its kind. The
// ID is stored only after a successful send, so a failed start leaves the earlier command pending.
// Example: with login 5 pending, a successful login 7 sets m_nLoginCmdID to 7, and a late result
// of 5 is dropped by NotifyLoginResult; had 7 failed to start, 5 would still be reported.
int CKyUserProtocol::IssueCmd(std::unique_ptr<CKyUserCmdBase> cmd, int& nPendingID) {
    const int id = cmd->CmdID();
    CKyUserCmdBase* raw = cmd.get();
    // The map owns the command from here on. raw stays valid, because moving the unique_ptr does
    // not move the object.
    m_mapCmd[id] = std::move(cmd);
    if (!raw->SendCmd()) {
        // Nothing is in flight and nothing will be reported: no reason to keep it.
        m_mapCmd.erase(id);
        return 1;
    }
    nPendingID = id;
    return 0;
}

int CKyUserProtocol::Login(const std::string& strUserName, const std::string& strPassword,
                           const std::string& strVerifyCode, const std::string& strVerifyKey,
                           bool bMD5) {
    auto cmd = std::make_unique<CKyUserCmdLogin>(static_cast<int>(NextCommandId()), this,
                                                 m_commonParams);
    cmd->m_strUserName = strUserName;
    cmd->m_strPassword = strPassword;
    cmd->m_strVerifyCode = strVerifyCode;
    cmd->m_strVerifyKey = strVerifyKey;
    cmd->m_bMd5Pwd = bMD5;
    // Not part of the request: ParseAnswer copies it into the result as accountName, so the caller
    // gets back the name that was entered.
    cmd->m_strAccountName = strUserName;
    return IssueCmd(std::move(cmd), m_nLoginCmdID);
}

int CKyUserProtocol::KeyLogin(const std::string& strLoginKey, std::uint64_t ullUserID,
                              const std::string& strUserName) {
    auto cmd = std::make_unique<CKyUserCmdKeyLogin>(static_cast<int>(NextCommandId()), this,
                                                    m_commonParams);
    cmd->m_strLoginKey = strLoginKey;
    cmd->m_ullUserID = ullUserID;
    cmd->m_strUserName = strUserName;
    cmd->m_strAccountName = strUserName;
    return IssueCmd(std::move(cmd), m_nLoginCmdID);
}

// Sets no account name, so the result's accountName becomes the user ID text from the answer. All
// four login kinds share m_nLoginCmdID, so starting one displaces a pending login of another kind.
int CKyUserProtocol::SessionLogin(const std::string& strSessionID, std::uint64_t ullUserID,
                                  std::uint32_t dwSessionType, std::uint32_t dwOriBusinessType) {
    auto cmd = std::make_unique<CKyUserCmdSessionLogin>(static_cast<int>(NextCommandId()), this,
                                                        m_commonParams);
    cmd->m_strSessionID = strSessionID;
    cmd->m_ullUserID = ullUserID;
    cmd->m_nSessionType = static_cast<int>(dwSessionType);
    cmd->m_nSessionFromBusinessType = static_cast<int>(dwOriBusinessType);
    return IssueCmd(std::move(cmd), m_nLoginCmdID);
}

int CKyUserProtocol::TokenLogin(const std::string& strThirdType, const std::string& strThirdID,
                                const std::string& strThirdToken, const std::string& strThirdSig) {
    auto cmd = std::make_unique<CKyUserCmdTokenLogin>(static_cast<int>(NextCommandId()), this,
                                                      m_commonParams);
    cmd->m_strThirdType = strThirdType;
    cmd->m_strThirdID = strThirdID;
    cmd->m_strThirdToken = strThirdToken;
    cmd->m_strThirdSig = strThirdSig;
    // Gives the statistics the third-party type; the token and signature stay out of them.
    cmd->Stat().extParam = strThirdType;
    return IssueCmd(std::move(cmd), m_nLoginCmdID);
}

int CKyUserProtocol::Logout(const std::string& strSessionID, std::uint64_t ullUserID) {
    auto cmd = std::make_unique<CKyUserCmdLogout>(static_cast<int>(NextCommandId()), this,
                                                  m_commonParams);
    cmd->m_strSessionID = strSessionID;
    cmd->m_ullUserID = ullUserID;
    cmd->Stat().userID = ullUserID;
    // A channel post made before the logout reaches the service first: the logout would
    // otherwise overtake it and the session would be gone when the post arrives.
    if (!m_channel.PostBeforeEnd()) return IssueCmd(std::move(cmd), m_nLogoutCmdID);
    if (!CKyUserCmdLogout::CanSend()) return 1;
    KY_TRACE("logout waits for the channel's post");
    const int id = cmd->CmdID();
    m_mapCmd[id] = std::move(cmd);
    m_nLogoutCmdID = id;
    m_vecLogoutAfterChannel.push_back(id);
    return 0;
}

void CKyUserProtocol::OnChannelTransferEnded() {
    if (m_vecLogoutAfterChannel.empty()) return;
    std::vector<int> ids;
    ids.swap(m_vecLogoutAfterChannel);
    const std::shared_ptr<bool> alive = m_pAlive;
    for (const int id : ids) {
        auto it = m_mapCmd.find(id);
        if (it == m_mapCmd.end()) continue;
        static_cast<CKyUserCmdLogout&>(*it->second).SendOrReport();
        if (!*alive) return;  // the account object went away inside the event
    }
}

int CKyUserProtocol::GetUserInfo(const std::string& strSessionID, std::uint64_t ullUserID,
                                 std::uint32_t dwVasID) {
    auto cmd = std::make_unique<CKyUserCmdGetUserInfo>(static_cast<int>(NextCommandId()), this,
                                                       m_commonParams);
    cmd->m_strSessionID = strSessionID;
    cmd->m_ullUserID = ullUserID;
    cmd->m_nVasID = static_cast<int>(dwVasID);
    cmd->Stat().userID = ullUserID;
    return IssueCmd(std::move(cmd), m_nGetUserInfoCmdID);
}

// An unknown ID is ignored. The pending IDs are left alone, so they may name a command that is no
// longer in the map.
void CKyUserProtocol::RemoveCmd(int nCmdID) {
    auto it = m_mapCmd.find(nCmdID);
    if (it == m_mapCmd.end()) return;
    // Moved out before the erase, so the command is destroyed at the end of the function, when the
    // map no longer lists it. A call that comes back here from its destructor then finds a
    // consistent map.
    std::unique_ptr<CKyUserCmdBase> cmd = std::move(it->second);
    m_mapCmd.erase(it);
}

// Describes this client to the channel from the common parameters, so Init must have filled them.
// An application name "demo" is passed as "PC-demo". The timer set at the end drives Ping through
// OnWindowMessage; without a window the channel starts, but no timer is set here.
void CKyUserProtocol::StartMessageChannel(std::uint64_t ullUserID, const std::string& strSessionID,
                                          const std::string& strSecureKey, int nSecureKeyIndex) {
    ChannelLoginInfo info;
    info.strSessionID = strSessionID;
    info.strDeviceSign = m_commonParams.devicesign;
    info.strAppName = "PC-" + m_commonParams.appName;
    info.nPlatformVersion = m_commonParams.platformVersion;
    info.strClientVersion = m_commonParams.clientVersion;
    info.nBusinessType = m_commonParams.businessType;
    info.nProtocolVersion = m_commonParams.protocolVersion;
    m_channel.Start(info, ullUserID, strSecureKey, nSecureKeyIndex);
    if (m_hWnd) platform::SetTimer(m_hWnd, TIMER_MESSAGE_CHANNEL, kMessageChannelPeriodMs);
}

void CKyUserProtocol::StopMessageChannel() {
    m_channel.Stop();
    if (m_hWnd) platform::KillTimer(m_hWnd, TIMER_MESSAGE_CHANNEL);
}

int CKyUserProtocol::AddChannelMessage(const std::string& strType, bool bNeedAck,
                                       std::int64_t llCreateTime, std::int64_t llOverdueTime,
                                       const std::string& strData, bool bUrgent, int& nSequence) {
    ChannelMessage msg;
    msg.strType = strType;
    msg.bNeedAck = bNeedAck;
    msg.llCreateTime = llCreateTime;
    msg.llOverdueTime = llOverdueTime;
    msg.strData = strData;
    m_channel.AddMessage(msg, bUrgent);
    // Read after AddMessage, which puts the number it assigned into msg.
    nSequence = msg.nSequence;
    return 0;
}

std::uint64_t CKyUserProtocol::GetServerTimeStamp() { return m_channel.GetServerTimeStamp(); }

void CKyUserProtocol::CheckPortalInfo() {
    CKyUserPortalManager::GetInstance().CheckPortalInfo(m_commonParams);
}

int CKyUserProtocol::DownloadVerifyPic(const std::string& strVerifyType) {
    return m_verifyPicDownloader.DownloadVerifyPic(strVerifyType);
}

// Network and HTTP errors do not say which kind of command they belong to, so the ID is compared
// with all three. Zero means no command and must never match an unset slot: with login 7, user
// info 8 and logout 0, ID 8 passes while 5 and 0 do not.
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

// Accepts the current login only. The result of a login that a newer one has replaced is dropped,
// so the account object never receives an outdated outcome after starting another login.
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
