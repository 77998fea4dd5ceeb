// CKyUser: the account object the application creates (CLSID_KyUser). It runs the login state
// machine, keeps the copies of the last answers that the read-only interfaces serve, and fires
// IKyUserEvents. It never talks to the network itself: its engine (an IKyUserEngine, the
// protocol engine unless a test gives it another) does, and reports back through this object's
// CKyUserProtocolEvent.
//
// Apartment-bound: every method of the object and of the interfaces it hands out (connection
// point, enumerators) answers RPC_E_WRONG_THREAD with nothing done when called on a thread other
// than the one that created the object, which must pump its messages. AddRef and Release work on
// any thread; the object is destroyed on its own thread (see COwnerThread). Every callback runs
// on the owner thread. Events fire synchronously from inside the callbacks, after the
// state and the copies were updated; a sink may call back into the object, and may release it
// (the object lives until the callback that fired the event returns).
//
// Created plain or aggregated: an aggregated object delegates IUnknown to its outer object;
// the outer holds the inner IUnknown returned by CreateInstance.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
#include <string>

#include "account/KyUserRecords.h"
#include "account/Proxy_IKyUserEvents.h"
#include "kyaccount/ky_account.h"
#include "module/KyClientCall.h"
#include "platform/message_loop.h"
#include "account/KyOwnerThread.h"
#include "protocol/KyUserEngine.h"

namespace ky {

class CKyUser final : public IKyUser,
                      public IKyUserVipInfo,
                      public IKyLoginResult,
                      public IConnectionPointContainer,
                      public CProxy_IKyUserEvents,
                      public CKyUserProtocolEvent {
public:
    // The instance creator of the class factory: a plain object queried for `riid`, or, with an
    // outer object, an aggregated one whose inner IUnknown is returned (`riid` must then be
    // IID_IUnknown). REQUIRES: ppv != nullptr.
    static HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv);
    // The same with the engine `makeEngine` makes in place of the protocol engine.
    static HRESULT CreateInstanceForTesting(IUnknown* pUnkOuter, REFIID riid, void** ppv,
                                            const KyUserEngineFactory& makeEngine);

    // Login states.
    enum State : std::int32_t {
        kNotLoggedIn = 0,
        kLoggingIn = 1,          // login command outstanding
        kLoggedInNoInfoYet = 2,  // login succeeded, get-user-info outstanding
        kLoggedIn = 3,           // logged in with user information
        kLoggedInNoInfo = 4,     // logged in without user information
    };

    // IUnknown (delegating when aggregated)
    KY_CALLS_CLIENT_OBJECTS HRESULT QueryInterface(REFIID riid, void** ppv) override;
    KY_CALLS_CLIENT_OBJECTS ULONG AddRef() override;
    KY_CALLS_CLIENT_OBJECTS ULONG Release() override;

    // IKyUser
    HRESULT Init(DWORD dwBusinessType, BSTR wstrClientVersion, BSTR wstrPackageName,
                 BSTR wstrSignKey, DWORD dwVasID, BSTR wstrConfigPath) override;
    HRESULT Uninit() override;
    HRESULT Login(BSTR wstrUserName, BSTR wstrPassWord, BSTR wstrVerifyCode, DWORD bSavePassword,
                  DWORD bMD5Password) override;
    HRESULT SessionLogin(ULONGLONG ullUserID, BSTR wstrSessionID, DWORD dwSessionType,
                         DWORD dwOriBusinessType) override;
    HRESULT TokenLogin(BSTR wstrThirdType, BSTR wstrThirdID, BSTR wstrThirdToken,
                       BSTR wstrThirdSig) override;
    HRESULT KeyLogin(BSTR wstrName) override;
    HRESULT KeyLoginEx(ULONGLONG ullUserID, BSTR wstrLoginKey) override;
    HRESULT GetVerifyCodePicture() override;
    HRESULT Logout() override;
    HRESULT ResetLogin() override;
    HRESULT GetJumpKeyNew(DWORD dwParam, BSTR* pwstrJumpKey) override;
    HRESULT Reserved(DWORD, DWORD, DWORD, DWORD, DWORD, DWORD) override;
    HRESULT PostChannelMessage(BSTR wstrType, BOOL bNeedAck, LONGLONG llCreateTime,
                               LONGLONG llOverdueTime, BSTR wstrData, BOOL bUrgent,
                               LONG* plSequence) override;

    // IKyLoginResult
    HRESULT GetSessionID(BSTR* pVal) override;
    HRESULT GetUserID(ULONGLONG* pVal) override;
    HRESULT GetUserName(BSTR* pVal) override;
    HRESULT GetUserNewNo(ULONGLONG* pVal) override;
    HRESULT GetNickName(BSTR* pVal) override;
    HRESULT GetAccount(LONG* pVal) override;

    // IKyUserInfo
    HRESULT GetRank(LONG* pVal) override;
    HRESULT GetOrder(LONG* pVal) override;
    HRESULT GetIsSubAccount(BOOL* pVal) override;
    HRESULT GetCountry(BSTR* pVal) override;
    HRESULT GetProvince(BSTR* pVal) override;
    HRESULT GetCity(BSTR* pVal) override;
    HRESULT GetBirthday(BSTR* pVal) override;
    HRESULT GetSex(BSTR* pVal) override;
    HRESULT GetIsSpecialNum(BOOL* pVal) override;
    HRESULT GetRole(LONG* pVal) override;
    HRESULT GetTodayScore(LONG* pVal) override;
    HRESULT GetPersonalSign(BSTR* pVal) override;
    HRESULT GetAvatarUrl(BSTR* pVal) override;
    HRESULT GetMobile(BSTR* pVal) override;

    // IKyUserVipInfo
    HRESULT GetIsVip(BOOL* pVal) override;
    HRESULT GetIsVipEx(LONG lVasID, BOOL* pVal) override;
    HRESULT GetVipLevel(LONG* pVal) override;
    HRESULT GetVipLevelEx(LONG lVasID, LONG* pVal) override;
    HRESULT GetExpireDate(BSTR* pVal) override;
    HRESULT GetExpireDateEx(LONG lVasID, BSTR* pVal) override;
    HRESULT GetVasType(LONG* pVal) override;
    HRESULT GetVasTypeEx(LONG lVasID, LONG* pVal) override;
    HRESULT GetPayId(LONG* pVal) override;
    HRESULT GetPayIdEx(LONG lVasID, LONG* pVal) override;
    HRESULT GetPayName(BSTR* pVal) override;
    HRESULT GetPayNameEx(LONG lVasID, BSTR* pVal) override;
    HRESULT GetVipGrow(LONGLONG* pVal) override;
    HRESULT GetVipGrowEx(LONG lVasID, LONGLONG* pVal) override;
    HRESULT GetDayGrow(LONG* pVal) override;
    HRESULT GetDayGrowEx(LONG lVasID, LONG* pVal) override;
    HRESULT GetIsAutoDeduct(BOOL* pVal) override;
    HRESULT GetIsAutoDeductEx(LONG lVasID, BOOL* pVal) override;
    HRESULT GetIsRemind(BOOL* pVal) override;
    HRESULT GetIsRemindEx(LONG lVasID, BOOL* pVal) override;
    HRESULT GetIsYear(BOOL* pVal) override;
    HRESULT GetIsYearEx(LONG lVasID, BOOL* pVal) override;
    HRESULT GetRegisterTime(BSTR* pVal) override;
    HRESULT GetRegisterTimeEx(LONG lVasID, BSTR* pVal) override;

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    // CKyUserProtocolEvent
    void OnHttpError(int nHttpStatusCode) override;
    void OnNetError(int nErrorCode) override;
    void OnLoginResult(const LoginResult& result) override;
    void OnLogoutResult(const ErrorRecord& result) override;
    void OnGetUserInfo(const UserInfoResult& result) override;
    void OnUnusedNotify(const ErrorRecord& result) override;
    void OnVerifyPicResult(bool bSuccess, const std::u16string& wstrPicPath,
                           const std::string& strVerifyKey) override;
    void OnChannelFallLine() override;
    void OnKickOut(const std::string& strSessionID) override;
    void OnSessionTimeout(const std::string& strSessionID) override;
    void OnUpdateUserInfo(std::uint64_t ullUserID) override;
    void OnChannelMessage(const std::string& strType, const std::string& strMessage) override;
    void OnReservedNotify(int nValue) override;

    // For tests.
    std::int32_t GetState() const { return m_nState; }

private:
    // The non-delegating IUnknown of an aggregated object, held by the outer object.
    class CInnerUnknown final : public IUnknown {
    public:
        explicit CInnerUnknown(CKyUser& owner) : m_owner(owner) {}
        HRESULT QueryInterface(REFIID riid, void** ppv) override;
        ULONG AddRef() override;
        ULONG Release() override;

    private:
        CKyUser& m_owner;
    };

    CKyUser(IUnknown* pUnkOuter, const KyUserEngineFactory& makeEngine);
    static HRESULT Create(IUnknown* pUnkOuter, REFIID riid, void** ppv,
                          const KyUserEngineFactory& makeEngine);
    ~CKyUser();

    HRESULT InternalQueryInterface(REFIID riid, void** ppv);
    ULONG InternalAddRef();
    ULONG InternalRelease();
    IUnknown* ControllingUnknown();

    // Forgets the login and user information and both VIP maps (the held result stays).
    void ClearLoginData();
    // The end of a session announced by the message channel.
    void EndSession(bool bClearSavePassword);
    // The address passed with a failed login's event for the codes that demand web verification.
    std::string LoginErrorUrl(const ErrorRecord& error);

public:
    // The jump key for `dwParam`: empty without a session (or should the cipher refuse). Under
    // the server's time of the message channel, or before its first answer the local time
    // corrected by the clock checker's measured offset.
    std::string GetJumpKeyInternal(DWORD dwParam);
    // The web verification code of the login information (no session needed).
    std::string GetWebVerifyCode();

private:

    // Getter helpers: the login guard, then the value written to the out argument.
    template <typename T>
    HRESULT WriteIfLoggedIn(T* pVal, T value);
    HRESULT WriteTextIfLoggedIn(BSTR* pVal, const std::string& text);
    // `read` applied to the VIP entry for `lVasID` of the map the state selects; S_FALSE when
    // the state selects none or the entry is missing.
    template <typename Read>
    HRESULT ReadVip(LONG lVasID, const Read& read);
    // `read` applied to the entry for `lVasID` of the user-information VIP map, whatever the
    // state; S_FALSE when it is missing.
    template <typename Read>
    HRESULT ReadUserInfoVip(LONG lVasID, const Read& read);

    // Runs when the last reference went on another thread and the owner thread pumps.
    void DestroyIfUnreferenced();

    COwnerThread m_owner;
    std::unique_ptr<IKyUserEngine> m_engine;
    ErrorRecord m_result;
    LoginInfoRecord m_loginInfo;
    std::map<std::int32_t, LoginVipRecord> m_mapLoginVip;
    UserInfoRecord m_userInfo;
    std::map<std::int32_t, VipInfoRecord> m_mapUserInfoVip;
    bool m_bSavePassword = false;
    std::string m_strVerifyKey;
    CommonRequestParams m_commonParams;
    std::uint32_t m_dwVasID = 2;
    std::int32_t m_nState = kNotLoggedIn;

    IUnknown* m_pOuterUnknown;  // null unless aggregated
    CInnerUnknown m_innerUnknown;
    std::atomic<ULONG> m_dwRef{0};
};

}  // namespace ky
