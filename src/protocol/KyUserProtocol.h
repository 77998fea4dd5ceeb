// The protocol engine, the account object's IKyUserEngine in production: turns each account
// operation into a command, keeps the common request parameters, and routes every outcome back
// to the account object through CKyUserProtocolEvent, only for the command of each kind the
// account object still waits for.
//
// Owner-thread only: construction, every operation and every callback run on the thread that
// created the account object, which must pump its messages. The engine's hidden window
// serialises the removal of finished commands (WM_REMOVE_CMD, which a command's server-check
// thread may post) and the message channel's poll timer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "account/KyUserRecords.h"
#include "channel/KyMessageChannelManager.h"
#include "platform/message_loop.h"
#include "protocol/KyUserEngine.h"
#include "services/KyUserVerifyPicDownloader.h"

namespace ky {

class CKyUserProtocol;
class CKyUserCmdBase;

// Engine window: removal of a finished command (lParam = command id), and the channel timer.
constexpr platform::UINT WM_REMOVE_CMD = 3025;
constexpr std::uintptr_t TIMER_MESSAGE_CHANNEL = 3024;
constexpr std::uint32_t kMessageChannelPeriodMs = 300000;

class CKyUserProtocol final : public IKyUserEngine {
public:
    // `pEvent` is the account object; never owned, may be null.
    explicit CKyUserProtocol(CKyUserProtocolEvent* pEvent);
    ~CKyUserProtocol() override;
    CKyUserProtocol(const CKyUserProtocol&) = delete;
    CKyUserProtocol& operator=(const CKyUserProtocol&) = delete;

    // IKyUserEngine. A command operation answers 0 once the command was created and its first
    // request handed to the HTTPS client; a logout made while the channel's post is in flight
    // (or after what it had queued was posted) is handed over when that post ends.
    int Init(const std::string& strSignKey, std::uint32_t dwBusinessType,
             const std::string& strClientVersion, const std::string& strPackageName,
             const std::string& strConfigPath) override;
    int Login(const std::string& strUserName, const std::string& strPassword,
              const std::string& strVerifyCode, const std::string& strVerifyKey,
              bool bMD5) override;
    int KeyLogin(const std::string& strLoginKey, std::uint64_t ullUserID,
                 const std::string& strUserName) override;
    int SessionLogin(const std::string& strSessionID, std::uint64_t ullUserID,
                     std::uint32_t dwSessionType, std::uint32_t dwOriBusinessType) override;
    int TokenLogin(const std::string& strThirdType, const std::string& strThirdID,
                   const std::string& strThirdToken, const std::string& strThirdSig) override;
    int Logout(const std::string& strSessionID, std::uint64_t ullUserID) override;
    int GetUserInfo(const std::string& strSessionID, std::uint64_t ullUserID,
                    std::uint32_t dwVasID) override;
    void CancelLogin() override { m_nLoginCmdID = 0; }
    // The channel is polled on the engine's timer.
    void StartMessageChannel(std::uint64_t ullUserID, const std::string& strSessionID,
                             const std::string& strSecureKey, int nSecureKeyIndex) override;
    void StopMessageChannel() override;
    int AddChannelMessage(const std::string& strType, bool bNeedAck, std::int64_t llCreateTime,
                          std::int64_t llOverdueTime, const std::string& strData, bool bUrgent,
                          int& nSequence) override;
    std::uint64_t GetServerTimeStamp() override;
    std::string GetPeerIDHash() override;
    // Through the portal manager.
    void CheckPortalInfo() override;
    int DownloadVerifyPic(const std::string& strVerifyType) override;

    // The machine's peer ID and this engine's device sign, computed on first use and cached.
    std::string GetPeerID();
    std::string GetDeviceSign();

    // Outcomes of commands, applied to the routing rule: raised on the account object only for
    // the pending command of the outcome's kind. (A command reports only while it is in the
    // table: it is removed after its outcome.) The account object may release itself from
    // inside the event; nothing of the engine is touched after the call.
    void NotifyCmdHttpError(int nCmdID, int nHttpStatusCode);
    void NotifyCmdNetError(int nCmdID, int nErrorCode);
    void NotifyLoginResult(int nCmdID, const LoginResult& result);
    void NotifyGetUserInfo(int nCmdID, const UserInfoResult& result);
    void NotifyLogoutResult(int nCmdID, const ErrorRecord& result);
    // The message channel's post that a logout waits for has ended: the logout goes out now.
    // May raise OnLogoutResult (a logout that cannot be sent).
    void OnChannelTransferEnded();

    const CommonRequestParams& GetCommonParams() const { return m_commonParams; }
    CKyUserProtocolEvent* GetEvent() const { return m_pEvent; }

    // The pending command ids (0: none; CancelLogin sets the login's to 0).
    int GetLoginCmdID() const { return m_nLoginCmdID; }
    int GetUserInfoCmdID() const { return m_nGetUserInfoCmdID; }
    int GetLogoutCmdID() const { return m_nLogoutCmdID; }

    // Deletes a finished command; an unknown id is ignored. The handler of WM_REMOVE_CMD.
    void RemoveCmd(int nCmdID);

    platform::HWND GetWindow() const { return m_hWnd; }
    // Commands alive in the table (tests and benchmarks).
    std::size_t GetCmdCount() const { return m_mapCmd.size(); }
    CKyMessageChannelManager& ChannelForTesting() { return m_channel; }
    CKyUserVerifyPicDownloader& VerifyPicDownloaderForTesting() { return m_verifyPicDownloader; }

private:
    bool IsPendingCmd(int nCmdID) const;
    bool OnWindowMessage(platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam);
    // Stores a new command, sends it, and makes it the pending command of its kind.
    int IssueCmd(std::unique_ptr<CKyUserCmdBase> cmd, int& nPendingID);

    platform::HWND m_hWnd = 0;
    CKyUserProtocolEvent* m_pEvent;
    std::string m_strSignKey;
    std::string m_strConfigPath;
    CommonRequestParams m_commonParams;
    std::map<int, std::unique_ptr<CKyUserCmdBase>> m_mapCmd;
    std::string m_strDeviceSign;
    std::string m_strPeerID;
    CKyMessageChannelManager m_channel{this};
    CKyUserVerifyPicDownloader m_verifyPicDownloader{this};
    int m_nLoginCmdID = 0;
    int m_nGetUserInfoCmdID = 0;
    int m_nLogoutCmdID = 0;
    // Logouts held back until the channel's post in flight has ended, so the service sees
    // that post before the session ends.
    std::vector<int> m_vecLogoutAfterChannel;
    // Cleared by the destructor, so an event that destroyed the engine is noticed.
    std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);
};

}  // namespace ky
