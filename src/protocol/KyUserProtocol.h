// The protocol engine: turns each account operation into a command, keeps the common request
// parameters, and routes every outcome back to the account object through CKyUserProtocolEvent,
// only for the command of each kind the account object still waits for.
//
// Owner-thread only: construction, every operation and every callback run on the thread that
// created the account object, which must pump its messages. The engine's hidden window
// serialises the removal of finished commands (WM_REMOVE_CMD, which a command's server-check
// thread may post) and the message channel's poll timer.
//
// Test seam: while a CKyUserProtocolTestHook is installed, every operation below that would start
// work (a request, the channel, a picture download, the process-wide services) is handed to the
// hook with its arguments instead, and the hook's answer is the operation's result. Pending ids
// are still kept, so the routing rule and ResetLogin behave as without the hook. Tests then drive
// the answers through the account object's CKyUserProtocolEvent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "account/KyUserRecords.h"
#include "channel/KyMessageChannelManager.h"
#include "platform/message_loop.h"

namespace ky {

class CKyUserProtocol;
class CKyUserCmdBase;

// Engine window: removal of a finished command (lParam = command id), and the channel timer.
constexpr platform::UINT WM_REMOVE_CMD = 3025;
constexpr std::uintptr_t TIMER_MESSAGE_CHANNEL = 3024;
constexpr std::uint32_t kMessageChannelPeriodMs = 300000;

// Receives the engine's operations while installed. Defaults: every command and the picture
// download are accepted (0), AddChannelMessage hands out sequence 0, GetPeerIDHash is empty.
class CKyUserProtocolTestHook {
public:
    virtual ~CKyUserProtocolTestHook() = default;

    virtual int Init(CKyUserProtocol& engine, const std::string& strSignKey,
                     std::uint32_t dwBusinessType, const std::string& strClientVersion,
                     const std::string& strPackageName, const std::string& strConfigPath) {
        return 0;
    }
    virtual int Login(CKyUserProtocol& engine, const std::string& strUserName,
                      const std::string& strPassword, const std::string& strVerifyCode,
                      const std::string& strVerifyKey, bool bMD5) {
        return 0;
    }
    virtual int KeyLogin(CKyUserProtocol& engine, const std::string& strLoginKey,
                         std::uint64_t ullUserID, const std::string& strUserName) {
        return 0;
    }
    virtual int SessionLogin(CKyUserProtocol& engine, const std::string& strSessionID,
                             std::uint64_t ullUserID, std::uint32_t dwSessionType,
                             std::uint32_t dwOriBusinessType) {
        return 0;
    }
    virtual int TokenLogin(CKyUserProtocol& engine, const std::string& strThirdType,
                           const std::string& strThirdID, const std::string& strThirdToken,
                           const std::string& strThirdSig) {
        return 0;
    }
    virtual int Logout(CKyUserProtocol& engine, const std::string& strSessionID,
                       std::uint64_t ullUserID) {
        return 0;
    }
    virtual int GetUserInfo(CKyUserProtocol& engine, const std::string& strSessionID,
                            std::uint64_t ullUserID, std::uint32_t dwVasID) {
        return 0;
    }
    virtual void StartMessageChannel(CKyUserProtocol& engine, std::uint64_t ullUserID,
                                     const std::string& strSessionID,
                                     const std::string& strSecureKey, int nSecureKeyIndex) {}
    virtual void StopMessageChannel(CKyUserProtocol& engine) {}
    virtual int AddChannelMessage(CKyUserProtocol& engine, const std::string& strType,
                                  bool bNeedAck, std::int64_t llCreateTime,
                                  std::int64_t llOverdueTime, const std::string& strData,
                                  bool bUrgent, int& nSequence) {
        nSequence = 0;
        return 0;
    }
    virtual std::string GetPeerIDHash(CKyUserProtocol& engine) { return std::string(); }
    virtual void CheckPortalInfo(CKyUserProtocol& engine) {}
    virtual int DownloadVerifyPic(CKyUserProtocol& engine, const std::string& strVerifyType) {
        return 0;
    }
};

// Installs `hook` for every engine of the process (nullptr removes it). The caller keeps
// ownership and removes it before destroying it. Tests only.
void SetProtocolTestHookForTesting(CKyUserProtocolTestHook* hook);
CKyUserProtocolTestHook* GetProtocolTestHook();

class CKyUserProtocol {
public:
    // `pEvent` is the account object; never owned, may be null.
    explicit CKyUserProtocol(CKyUserProtocolEvent* pEvent);
    ~CKyUserProtocol();
    CKyUserProtocol(const CKyUserProtocol&) = delete;
    CKyUserProtocol& operator=(const CKyUserProtocol&) = delete;

    // Stores the arguments in the common request parameters, computes the identity and starts
    // the process-wide services. Returns 0.
    int Init(const std::string& strSignKey, std::uint32_t dwBusinessType,
             const std::string& strClientVersion, const std::string& strPackageName,
             const std::string& strConfigPath);

    // The command operations: 0 when the command was created and its first request handed to
    // the HTTPS client (the command's id becomes the pending id of its kind), 1 when no request
    // could be started (nothing will be reported for it).
    int Login(const std::string& strUserName, const std::string& strPassword,
              const std::string& strVerifyCode, const std::string& strVerifyKey, bool bMD5);
    int KeyLogin(const std::string& strLoginKey, std::uint64_t ullUserID,
                 const std::string& strUserName);
    int SessionLogin(const std::string& strSessionID, std::uint64_t ullUserID,
                     std::uint32_t dwSessionType, std::uint32_t dwOriBusinessType);
    int TokenLogin(const std::string& strThirdType, const std::string& strThirdID,
                   const std::string& strThirdToken, const std::string& strThirdSig);
    int Logout(const std::string& strSessionID, std::uint64_t ullUserID);
    int GetUserInfo(const std::string& strSessionID, std::uint64_t ullUserID,
                    std::uint32_t dwVasID);

    // The message channel of a logged-in user, polled on the engine's timer.
    void StartMessageChannel(std::uint64_t ullUserID, const std::string& strSessionID,
                             const std::string& strSecureKey, int nSecureKeyIndex);
    void StopMessageChannel();
    // Queues an outgoing channel message; `nSequence` receives the number the channel gave it.
    // Returns 0.
    int AddChannelMessage(const std::string& strType, bool bNeedAck, std::int64_t llCreateTime,
                          std::int64_t llOverdueTime, const std::string& strData, bool bUrgent,
                          int& nSequence);
    // The server's time of the channel's last good answer (seconds since 1970), 0 before it.
    std::uint64_t GetServerTimeStamp() const;

    // Lower-case hexadecimal MD5 of the peer ID.
    std::string GetPeerIDHash();
    // The machine's peer ID and this engine's device sign, computed on first use and cached.
    std::string GetPeerID();
    std::string GetDeviceSign();
    // Refreshes the server directory through the portal manager when it is old, with this
    // engine's request parameters.
    void CheckPortalInfo();
    // Starts the verification picture download; 0 started, 1 not started. The outcome arrives
    // through OnVerifyPicResult.
    int DownloadVerifyPic(const std::string& strVerifyType);

    // Outcomes of commands, applied to the routing rule: raised on the account object only for
    // the pending command of the outcome's kind. (A command reports only while it is in the
    // table: it is removed after its outcome.) The account object may release itself from
    // inside the event; nothing of the engine is touched after the call.
    void NotifyCmdHttpError(int nCmdID, int nHttpStatusCode);
    void NotifyCmdNetError(int nCmdID, int nErrorCode);
    void NotifyLoginResult(int nCmdID, const LoginResult& result);
    void NotifyGetUserInfo(int nCmdID, const UserInfoResult& result);
    void NotifyLogoutResult(int nCmdID, const ErrorRecord& result);

    const CommonRequestParams& GetCommonParams() const { return m_commonParams; }
    CKyUserProtocolEvent* GetEvent() const { return m_pEvent; }

    // The pending command ids (0: none). The account object sets the login's to 0 to silence
    // an outstanding login.
    int GetLoginCmdID() const { return m_nLoginCmdID; }
    void SetLoginCmdID(int nCmdID) { m_nLoginCmdID = nCmdID; }
    int GetUserInfoCmdID() const { return m_nGetUserInfoCmdID; }
    int GetLogoutCmdID() const { return m_nLogoutCmdID; }

    // Deletes a finished command; an unknown id is ignored. The handler of WM_REMOVE_CMD.
    void RemoveCmd(int nCmdID);

    platform::HWND GetWindow() const { return m_hWnd; }
    // Commands alive in the table (tests and benchmarks).
    std::size_t GetCmdCount() const { return m_mapCmd.size(); }
    CKyMessageChannelManager& ChannelForTesting() { return m_channel; }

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
    int m_nLoginCmdID = 0;
    int m_nGetUserInfoCmdID = 0;
    int m_nLogoutCmdID = 0;
};

}  // namespace ky
