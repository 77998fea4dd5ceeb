// Fakes around the account object: a recording IKyUserEvents sink, an engine event sink that
// ignores everything, and an engine that records every operation it receives and answers with
// scripted results.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kyaccount/ky_account.h"
#include "account/KyUserRecords.h"
#include "protocol/KyUserEngine.h"

namespace ky::testing {

// Writes each event as one entry, e.g. "OnLoginResult(20,desc,url,1)", "OnKickOut()". Texts are
// UTF-8 and null BSTRs are written as "<null>". `onEvent` (if set) runs inside each call, after
// the entry was recorded. Reference counted; starts with one reference owned by the creator.
class RecordingUserEvents final : public IKyUserEvents {
public:
    RecordingUserEvents() = default;

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override;

    HRESULT OnRequestError(LONG lErrorCode) override;
    HRESULT OnLoginResult(LONG lErrorCode, BSTR desc, BSTR url, BOOL bIsRetry) override;
    HRESULT OnUserInfoResult(LONG lErrorCode, BSTR desc, BSTR url, BOOL bIsRetry) override;
    HRESULT OnLogoutResult(LONG lErrorCode, BSTR desc, BSTR url, BOOL bIsRetry) override;
    HRESULT OnVerifyCodePicture(BOOL bSuccess, BSTR path) override;
    HRESULT OnKickOut() override;
    HRESULT OnChannelOffline() override;
    HRESULT OnSessionTimeout() override;
    HRESULT OnChannelMessage(BSTR type, BSTR message) override;
    HRESULT OnReserved(LONG lValue) override;

    std::string Joined() const;  // entries joined with ";"
    void Clear() { events.clear(); }

    ULONG refs = 1;
    bool deleteAtZero = false;  // heap sinks; stack sinks just count
    std::vector<std::string> events;
    std::function<void(const std::string& event)> onEvent;

private:
    void Record(std::string event);
};

// An engine event sink that ignores every event; sinks derive from it and override what they watch.
struct NullProtocolEvents : CKyUserProtocolEvent {
    void OnHttpError(int) override {}
    void OnNetError(int) override {}
    void OnLoginResult(const LoginResult&) override {}
    void OnLogoutResult(const ErrorRecord&) override {}
    void OnGetUserInfo(const UserInfoResult&) override {}
    void OnUnusedNotify(const ErrorRecord&) override {}
    void OnVerifyPicResult(bool, const std::u16string&, const std::string&) override {}
    void OnChannelFallLine() override {}
    void OnKickOut(const std::string&) override {}
    void OnSessionTimeout(const std::string&) override {}
    void OnUpdateUserInfo(std::uint64_t) override {}
    void OnChannelMessage(const std::string&, const std::string&) override {}
    void OnReservedNotify(int) override {}
};

// What a FakeEngine did and will answer: each operation recorded as "Name(arg,arg,...)";
// command operations answer `commandResult`, DownloadVerifyPic `pictureResult`. Outlives the
// engines that write to it.
struct EngineRecord {
    // Operation names only, joined with "," (e.g. "GetUserInfo,StartMessageChannel").
    std::string Names() const;
    void Clear() { calls.clear(); }

    int commandResult = 0;
    int pictureResult = 0;
    int nextSequence = 1;
    std::uint64_t serverTimeStamp = 0;  // what GetServerTimeStamp answers
    std::vector<std::string> calls;
    bool destroyed = false;  // set by the engine's destructor
};

// The account object's engine in tests: records every operation in an EngineRecord and starts
// nothing. Tests drive the answers through the account object's CKyUserProtocolEvent.
class FakeEngine final : public IKyUserEngine {
public:
    explicit FakeEngine(EngineRecord& record) : m_record(record) {}
    ~FakeEngine() override { m_record.destroyed = true; }

    // A factory for CKyUser::CreateInstanceForTesting whose engines write to `record`.
    static KyUserEngineFactory Factory(EngineRecord& record);

    int Init(const std::string& signKey, std::uint32_t businessType,
             const std::string& clientVersion, const std::string& packageName,
             const std::string& configPath) override;
    int Login(const std::string& userName, const std::string& password,
              const std::string& verifyCode, const std::string& verifyKey, bool md5) override;
    int KeyLogin(const std::string& loginKey, std::uint64_t userID,
                 const std::string& userName) override;
    int SessionLogin(const std::string& sessionID, std::uint64_t userID,
                     std::uint32_t sessionType, std::uint32_t oriBusinessType) override;
    int TokenLogin(const std::string& thirdType, const std::string& thirdID,
                   const std::string& thirdToken, const std::string& thirdSig) override;
    int Logout(const std::string& sessionID, std::uint64_t userID) override;
    int GetUserInfo(const std::string& sessionID, std::uint64_t userID,
                    std::uint32_t vasID) override;
    void CancelLogin() override;
    void StartMessageChannel(std::uint64_t userID, const std::string& sessionID,
                             const std::string& secureKey, int secureKeyIndex) override;
    void StopMessageChannel() override;
    int AddChannelMessage(const std::string& type, bool needAck, std::int64_t createTime,
                          std::int64_t overdueTime, const std::string& data, bool urgent,
                          int& sequence) override;
    std::uint64_t GetServerTimeStamp() override;
    std::string GetPeerIDHash() override;
    void CheckPortalInfo() override;
    int DownloadVerifyPic(const std::string& verifyType) override;

private:
    EngineRecord& m_record;
};

}  // namespace ky::testing
