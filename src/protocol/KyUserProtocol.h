// The protocol engine: turns each account operation into a command, keeps the common request
// parameters, and routes every outcome back to the account object through CKyUserProtocolEvent,
// only for the command of each kind the account object still waits for.
//
// Owner-thread only: construction, every operation and every callback run on the thread that
// created the account object.
//
// Test seam: while a CKyUserProtocolTestHook is installed, every operation below that would start
// work (a request, the channel, a picture download, the process-wide services) is handed to the
// hook with its arguments instead, and the hook's answer is the operation's result. Pending ids
// are still kept, so the routing rule and ResetLogin behave as without the hook. Tests then drive
// the answers through the account object's CKyUserProtocolEvent.
#pragma once

#include <cstdint>
#include <string>

#include "account/KyUserRecords.h"

namespace ky {

class CKyUserProtocol;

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

    // Lower-case hexadecimal MD5 of the peer ID.
    std::string GetPeerIDHash();
    // Refreshes the server directory through the portal manager when it is old, with this
    // engine's request parameters.
    void CheckPortalInfo();
    // Starts the verification picture download; 0 started, 1 not started. The outcome arrives
    // through OnVerifyPicResult.
    int DownloadVerifyPic(const std::string& strVerifyType);

    // Outcomes of commands, applied to the routing rule: raised on the account object only for
    // the pending command of the outcome's kind.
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

private:
    bool IsPendingCmd(int nCmdID) const;

    CKyUserProtocolEvent* m_pEvent;
    std::string m_strSignKey;
    std::string m_strConfigPath;
    CommonRequestParams m_commonParams;
    int m_nLoginCmdID = 0;
    int m_nGetUserInfoCmdID = 0;
    int m_nLogoutCmdID = 0;
};

}  // namespace ky
