// The engine as the account object sees it: one method per operation the object asks of it.
// The object holds one engine for its life, made by an engine factory when the object is
// created: the protocol engine (CKyUserProtocol) by default, a fake in tests.
//
// Owner-thread only: the engine is created, called and destroyed on the thread that owns the
// account object, and reports back on that thread through the CKyUserProtocolEvent it was made
// for. An engine never raises an event from inside one of these calls unless the method says so.
//
// Adding an operation: a pure virtual method here, its body in CKyUserProtocol, and its
// recording in the test kit's fake (tests/support/account_fakes.*).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "account/KyUserRecords.h"

namespace ky {

class IKyUserEngine {
public:
    virtual ~IKyUserEngine() = default;

    // Stores the arguments in the common request parameters, computes the identity and starts
    // the process-wide services. Returns 0.
    virtual int Init(const std::string& strSignKey, std::uint32_t dwBusinessType,
                     const std::string& strClientVersion, const std::string& strPackageName,
                     const std::string& strConfigPath) = 0;

    // The command operations: 0 when the command was started (it becomes the pending command of
    // its kind, and its outcome is reported later), 1 when it could not be (nothing will be
    // reported for it, and the pending command of its kind stays what it was).
    virtual int Login(const std::string& strUserName, const std::string& strPassword,
                      const std::string& strVerifyCode, const std::string& strVerifyKey,
                      bool bMD5) = 0;
    virtual int KeyLogin(const std::string& strLoginKey, std::uint64_t ullUserID,
                         const std::string& strUserName) = 0;
    virtual int SessionLogin(const std::string& strSessionID, std::uint64_t ullUserID,
                             std::uint32_t dwSessionType, std::uint32_t dwOriBusinessType) = 0;
    virtual int TokenLogin(const std::string& strThirdType, const std::string& strThirdID,
                           const std::string& strThirdToken, const std::string& strThirdSig) = 0;
    virtual int Logout(const std::string& strSessionID, std::uint64_t ullUserID) = 0;
    virtual int GetUserInfo(const std::string& strSessionID, std::uint64_t ullUserID,
                            std::uint32_t dwVasID) = 0;
    // Silences the outstanding login, if any: its outcome is reported to nobody.
    virtual void CancelLogin() = 0;

    // The message channel of a logged-in user.
    virtual void StartMessageChannel(std::uint64_t ullUserID, const std::string& strSessionID,
                                     const std::string& strSecureKey, int nSecureKeyIndex) = 0;
    virtual void StopMessageChannel() = 0;
    // Queues an outgoing channel message; `nSequence` receives the number the channel gave it.
    // Returns 0.
    virtual int AddChannelMessage(const std::string& strType, bool bNeedAck,
                                  std::int64_t llCreateTime, std::int64_t llOverdueTime,
                                  const std::string& strData, bool bUrgent, int& nSequence) = 0;
    // The server's time of the channel's last good answer, advanced since that answer arrived
    // (seconds since 1970); 0 before it.
    virtual std::uint64_t GetServerTimeStamp() = 0;

    // Lower-case hexadecimal MD5 of the machine's peer ID.
    virtual std::string GetPeerIDHash() = 0;
    // Refreshes the server directory when it is old, with this engine's request parameters.
    virtual void CheckPortalInfo() = 0;
    // Starts the verification picture download: 0 started (the outcome arrives through
    // OnVerifyPicResult), 1 not started.
    virtual int DownloadVerifyPic(const std::string& strVerifyType) = 0;
};

// Makes the engine of a new account object; `pEvent` is that object (never owned). May throw
// std::bad_alloc.
using KyUserEngineFactory = std::function<std::unique_ptr<IKyUserEngine>(CKyUserProtocolEvent*)>;

// The factory of the protocol engine.
KyUserEngineFactory DefaultKyUserEngineFactory();

}  // namespace ky
