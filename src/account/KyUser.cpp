#include "account/KyUser.h"

#include <new>

#include "account/KyEnum.h"
#include "account/KyJumpKey.h"
#include "data/KyDataManager.h"
#include "module/KyAccountModule.h"
#include "module/KyBstr.h"
#include "module/KyComGuard.h"
#include "module/KySettings.h"
#include "module/KyTrace.h"
#include "platform/clock.h"
#include "services/TimeChecker.h"

namespace ky {

namespace {

// Flags arrive as integers and 1 alone counts as set: 0, 2 and -1 all give FALSE.
BOOL IsOne(std::int32_t value) { return value == 1 ? TRUE : FALSE; }

// For %lld in traces, so that a user ID reads there as it does in the tokens: 18446744073709551615
// shows as -1.
long long AsSigned(std::uint64_t value) { return static_cast<long long>(value); }

// COM methods and callbacks end here when the standard library throws (memory exhausted): the
// exception must not reach the client or the message loop.
template <typename Body>
HRESULT Guarded(const Body& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// A callback has no result to carry an error, so an exception ends here without a report. What the
// handler changed before the throw, such as m_nState, stays changed.
template <typename Body>
void GuardedCallback(const Body& body) {
    try {
        body();
    } catch (...) {
    }
}

// Writes *pVal only once the string exists, so a failure leaves the caller's variable as it was.
// On success the caller owns the BSTR and frees it.
HRESULT WriteBstr(BSTR* pVal, const std::string& text) {
    BSTR b = BstrFromUtf8(text);
    if (!b) return E_OUTOFMEMORY;
    *pVal = b;
    return S_OK;
}

}  // namespace

// ---- Creation and identity -------------------------------------------------------------------

HRESULT CKyUser::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
    return Create(pUnkOuter, riid, ppv, DefaultKyUserEngineFactory());
}

HRESULT CKyUser::CreateInstanceForTesting(IUnknown* pUnkOuter, REFIID riid, void** ppv,
                                          const KyUserEngineFactory& makeEngine) {
    return Create(pUnkOuter, riid, ppv, makeEngine);
}

HRESULT CKyUser::Create(IUnknown* pUnkOuter, REFIID riid, void** ppv,
                        const KyUserEngineFactory& makeEngine) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (KY_NULL_REF(riid)) return E_POINTER;
    if (pUnkOuter && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    CKyUser* p = nullptr;
    try {
        p = new CKyUser(pUnkOuter, makeEngine);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = pUnkOuter ? p->m_innerUnknown.QueryInterface(riid, ppv)
                                 : p->QueryInterface(riid, ppv);
    if (FAILED(hr)) delete p;
    return hr;
}

// The event proxy is given the controlling unknown, which is the outer object in an aggregate, and
// the engine is given this object as the receiver of its callbacks.
CKyUser::CKyUser(IUnknown* pUnkOuter, const KyUserEngineFactory& makeEngine)
    : CProxy_IKyUserEvents(pUnkOuter ? pUnkOuter : static_cast<IKyUser*>(this),
                           static_cast<IConnectionPointContainer*>(this)),
      m_owner([this] { DestroyIfUnreferenced(); }),
      m_engine(makeEngine(this)),
      m_pOuterUnknown(pUnkOuter),
      m_innerUnknown(*this) {
    // A throw here skips the destructor, and so its Unlock too; that is right because Lock has not
    // been called yet.
    if (!m_engine) throw std::bad_alloc();
    // Last: nothing after it may throw, or the lock would outlive a half-built object.
    CKyAccountModule::Instance().Lock();
}

CKyUser::~CKyUser() {
    // The engine goes first: it may still hold this object as its event sink.
    m_engine.reset();
    CKyAccountModule::Instance().Unlock();
}

// Run by m_owner on the owner thread, perhaps some time after the count reached zero. If a
// callback has taken a new reference in between, the count is no longer 0 and nothing happens; the
// Release that ends that reference starts the destruction again.
void CKyUser::DestroyIfUnreferenced() {
    if (m_dwRef.load(std::memory_order_acquire) == 0) delete this;
}

// Returned without a reference of its own; a caller that needs the object to stay alive takes one,
// as CKeepAlive does.
IUnknown* CKyUser::ControllingUnknown() {
    return m_pOuterUnknown ? m_pOuterUnknown : static_cast<IKyUser*>(this);
}

HRESULT CKyUser::InternalQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (KY_NULL_REF(riid)) return E_POINTER;
    IUnknown* p = nullptr;
    if (riid == IID_IKyUser || riid == IID_IUnknown)
        p = static_cast<IKyUser*>(this);
    else if (riid == IID_IKyUserInfo || riid == IID_IKyUserVipInfo)
        p = static_cast<IKyUserVipInfo*>(this);
    else if (riid == IID_IKyLoginResult)
        p = static_cast<IKyLoginResult*>(this);
    else if (riid == IID_IConnectionPointContainer)
        p = static_cast<IConnectionPointContainer*>(this);
    if (!p) return E_NOINTERFACE;
    p->AddRef();
    *ppv = p;
    return S_OK;
}

// Counts work on any thread; the object is destroyed on its own.
ULONG CKyUser::InternalAddRef() { return m_dwRef.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG CKyUser::InternalRelease() {
    // The count is kept in a local variable because the object may already be deleted when
    // DestroyFromAnyThread returns; no member may be read after that call.
    const ULONG ref = m_dwRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (ref == 0) m_owner.DestroyFromAnyThread();
    return ref;
}

HRESULT CKyUser::QueryInterface(REFIID riid, void** ppv) {
    KY_OWNER_THREAD_ONLY(m_owner);
    // Answered here, not handed to an outer object that may not expect NULL.
    if (ppv && KY_NULL_REF(riid)) *ppv = nullptr;
    if (!ppv || KY_NULL_REF(riid)) return E_POINTER;
    if (m_pOuterUnknown) return m_pOuterUnknown->QueryInterface(riid, ppv);
    return InternalQueryInterface(riid, ppv);
}

// Delegated so that the interfaces of an aggregate share one count, the outer object's.
ULONG CKyUser::AddRef() {
    return m_pOuterUnknown ? m_pOuterUnknown->AddRef() : InternalAddRef();
}

ULONG CKyUser::Release() {
    return m_pOuterUnknown ? m_pOuterUnknown->Release() : InternalRelease();
}

HRESULT CKyUser::CInnerUnknown::QueryInterface(REFIID riid, void** ppv) {
    KY_OWNER_THREAD_ONLY(m_owner.m_owner);
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (KY_NULL_REF(riid)) return E_POINTER;
    if (riid == IID_IUnknown) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    return m_owner.InternalQueryInterface(riid, ppv);
}

// Counts the outer object's hold on this one, so it goes to m_dwRef directly. When the outer
// object lets go, m_dwRef falls to 0 and this object is destroyed.
ULONG CKyUser::CInnerUnknown::AddRef() { return m_owner.InternalAddRef(); }

ULONG CKyUser::CInnerUnknown::Release() { return m_owner.InternalRelease(); }

// ---- IConnectionPointContainer ---------------------------------------------------------------

HRESULT CKyUser::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    KY_OWNER_THREAD_ONLY(m_owner);
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    // The enumeration holds a single connection point, the same one that FindConnectionPoint hands
    // out. Building the list can throw, hence the guard.
    return Guarded([&] {
        *ppEnum = CKyEnumConnectionPoints::Create({GetConnectionPoint()});
        return *ppEnum ? S_OK : E_OUTOFMEMORY;
    });
}

HRESULT CKyUser::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    KY_OWNER_THREAD_ONLY(m_owner);
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    if (KY_NULL_REF(riid)) return E_POINTER;
    if (riid != IID_IKyUserEvents) return CONNECT_E_NOCONNECTION;
    *ppCP = GetConnectionPoint();
    (*ppCP)->AddRef();
    return S_OK;
}

// ---- IKyUser ---------------------------------------------------------------------------------

HRESULT CKyUser::Init(DWORD dwBusinessType, BSTR wstrClientVersion, BSTR wstrPackageName,
                      BSTR wstrSignKey, DWORD dwVasID, BSTR wstrConfigPath) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return Guarded([&] {
        const std::string strClientVersion = Utf8FromBstr(wstrClientVersion);
        const std::string strPackageName = Utf8FromBstr(wstrPackageName);
        const std::string strSignKey = Utf8FromBstr(wstrSignKey);
        std::string strConfigPath = Utf8FromBstr(wstrConfigPath);
        // Every store appends its file name to the folder: without the separator some files would
        // land beside the folder instead of in it.
        if (!strConfigPath.empty() && strConfigPath.back() != '/') strConfigPath += '/';
        KY_TRACE("dwBusinessType %u, wstrClientVersion %s, wstrPackageName %s, dwVasID %u, "
                 "wstrConfigPath %s",
                 dwBusinessType, strClientVersion.c_str(), strPackageName.c_str(), dwVasID,
                 strConfigPath.c_str());
        m_commonParams.businessType = static_cast<std::int32_t>(dwBusinessType);
        m_commonParams.clientVersion = strClientVersion;
        m_commonParams.appName = strPackageName;
        m_dwVasID = dwVasID;
        CKyDataManager::GetInstance().Init(strConfigPath);
        m_engine->Init(strSignKey, dwBusinessType, strClientVersion, strPackageName,
                        strConfigPath);
        m_engine->CheckPortalInfo();
        return S_OK;
    });
}

HRESULT CKyUser::Uninit() {
    KY_OWNER_THREAD_ONLY(m_owner);
    return S_OK;
}

HRESULT CKyUser::Login(BSTR wstrUserName, BSTR wstrPassWord, BSTR wstrVerifyCode,
                       DWORD bSavePassword, DWORD bMD5Password) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return Guarded([&] {
        // A second login may not start while one is running or while its user information is
        // awaited, as the answers could not be told apart by state. kLoggedIn and kLoggedInNoInfo
        // do not block a new login.
        if (m_nState == kLoggingIn || m_nState == kLoggedInNoInfoYet) {
            KY_TRACE("already logging");
            return S_FALSE;
        }
        m_bSavePassword = (bSavePassword == 1);
        const std::string strUserName = Utf8FromBstr(wstrUserName);
        const std::string strPassword = Utf8FromBstr(wstrPassWord);
        const std::string strVerifyCode = Utf8FromBstr(wstrVerifyCode);
        KY_TRACE("wstrUserName %s, wstrVerifyCode %s, bSavePassword %u, bMD5Password %u",
                 strUserName.c_str(), strVerifyCode.c_str(), bSavePassword, bMD5Password);
        int nRet;
        unsigned long long ullSavedUserID = 0;
        std::string strSavedKey;
        // With bMD5Password 1 and a key saved for this name, the saved key is used and the
        // password given is ignored. With 1 and no saved key the lookup returns non-zero and the
        // password goes out, marked as MD5. With 0 the lookup is not made at all.
        if (bMD5Password == 1 &&
            CKyDataManager::GetInstance().GetUserLoginKey(strUserName, ullSavedUserID,
                                                           strSavedKey) == 0) {
            nRet = m_engine->KeyLogin(strSavedKey, ullSavedUserID, strUserName);
        } else {
            // m_strVerifyKey comes from the latest OnVerifyPicResult and ties the code the user
            // typed to the picture it was read from.
            nRet = m_engine->Login(strUserName, strPassword, strVerifyCode, m_strVerifyKey,
                                    bMD5Password == 1);
        }
        m_nState = kLoggingIn;
        // S_OK says that the request was started, not that the user is logged in. The outcome
        // comes later through OnLoginResult, or through OnHttpError or OnNetError.
        return nRet == 0 ? S_OK : S_FALSE;
    });
}

HRESULT CKyUser::SessionLogin(ULONGLONG ullUserID, BSTR wstrSessionID, DWORD dwSessionType,
                              DWORD dwOriBusinessType) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return Guarded([&] {
        if (m_nState == kLoggingIn || m_nState == kLoggedInNoInfoYet) {
            KY_TRACE("already logging");
            return S_FALSE;
        }
        m_bSavePassword = true;
        const std::string strSessionID = Utf8FromBstr(wstrSessionID);
        // The session ID gives access to the account and is therefore missing from this trace.
        KY_TRACE("ullUserID %lld, dwSessionType %u, dwOriBusinessType %u", AsSigned(ullUserID),
                 dwSessionType, dwOriBusinessType);
        const int nRet =
            m_engine->SessionLogin(strSessionID, ullUserID, dwSessionType, dwOriBusinessType);
        m_nState = kLoggingIn;
        return nRet == 0 ? S_OK : S_FALSE;
    });
}

HRESULT CKyUser::TokenLogin(BSTR wstrThirdType, BSTR wstrThirdID, BSTR wstrThirdToken,
                            BSTR wstrThirdSig) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return Guarded([&] {
        if (m_nState == kLoggingIn || m_nState == kLoggedInNoInfoYet) {
            KY_TRACE("already logging");
            return S_FALSE;
        }
        m_bSavePassword = true;
        const std::string strThirdType = Utf8FromBstr(wstrThirdType);
        const std::string strThirdID = Utf8FromBstr(wstrThirdID);
        const std::string strThirdToken = Utf8FromBstr(wstrThirdToken);
        const std::string strThirdSig = Utf8FromBstr(wstrThirdSig);
        // Type and ID are traced; the token and its signature are credentials and are not.
        KY_TRACE("wstrThirdType %s, wstrThirdID %s", strThirdType.c_str(), strThirdID.c_str());
        const int nRet =
            m_engine->TokenLogin(strThirdType, strThirdID, strThirdToken, strThirdSig);
        m_nState = kLoggingIn;
        return nRet == 0 ? S_OK : S_FALSE;
    });
}

// Logs in again with the key stored after an earlier login, so the client needs no more than the
// name.
HRESULT CKyUser::KeyLogin(BSTR wstrName) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return Guarded([&] {
        if (m_nState == kLoggingIn || m_nState == kLoggedInNoInfoYet) {
            KY_TRACE("already logging");
            return S_FALSE;
        }
        m_bSavePassword = true;
        const std::string strName = Utf8FromBstr(wstrName);
        unsigned long long ullUserID = 0;
        std::string strLoginKey;
        // Without a stored key no request goes out and the state stays as it was, so the client
        // can call Login at once.
        if (CKyDataManager::GetInstance().GetUserLoginKey(strName, ullUserID, strLoginKey) != 0)
            return S_FALSE;
        KY_TRACE("wstrName %s, ullUserID %lld", strName.c_str(), AsSigned(ullUserID));
        const int nRet = m_engine->KeyLogin(strLoginKey, ullUserID, strName);
        m_nState = kLoggingIn;
        return nRet == 0 ? S_OK : S_FALSE;
    });
}

HRESULT CKyUser::KeyLoginEx(ULONGLONG ullUserID, BSTR wstrLoginKey) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return Guarded([&] {
        if (m_nState == kLoggingIn || m_nState == kLoggedInNoInfoYet) {
            KY_TRACE("already logging");
            return S_FALSE;
        }
        m_bSavePassword = true;
        const std::string strLoginKey = Utf8FromBstr(wstrLoginKey);
        KY_TRACE("ullUserID %lld", AsSigned(ullUserID));
        // The caller supplies the ID and the key, so the data manager is not asked; the name is
        // not known here and is passed empty.
        const int nRet = m_engine->KeyLogin(strLoginKey, ullUserID, std::string());
        m_nState = kLoggingIn;
        return nRet == 0 ? S_OK : S_FALSE;
    });
}

HRESULT CKyUser::GetVerifyCodePicture() {
    KY_OWNER_THREAD_ONLY(m_owner);
    return Guarded([&] {
        // The type comes with a login answer, a failed one included, as OnLoginResult stores the
        // login record before it looks at the error code. ClearLoginData empties it again.
        if (m_loginInfo.verifyType.empty()) {
            KY_TRACE("strVerifyType empty");
            return S_FALSE;
        }
        // The picture itself arrives later, through OnVerifyPicResult; the engine's return code
        // goes to the client unchanged.
        const int hRet = m_engine->DownloadVerifyPic(m_loginInfo.verifyType);
        KY_TRACE("hRet %d, wstrVerifyType %s", hRet, m_loginInfo.verifyType.c_str());
        return static_cast<HRESULT>(hRet);
    });
}

HRESULT CKyUser::Logout() {
    KY_OWNER_THREAD_ONLY(m_owner);
    return Guarded([&] {
        // Needs a session to end, with or without user information. A login still under way is
        // stopped with ResetLogin instead.
        if (m_nState == kNotLoggedIn || m_nState == kLoggingIn) {
            KY_TRACE("not login or logging");
            return S_FALSE;
        }
        KY_TRACE("ullUserID %lld", AsSigned(m_loginInfo.userID));
        m_bSavePassword = false;
        // Must come before ClearLoginData, which empties the session ID and the user ID that the
        // request carries.
        m_engine->Logout(m_loginInfo.sessionID, m_loginInfo.userID);
        ClearLoginData();
        // OnLogoutResult accepts the answer in this state only.
        m_nState = kNotLoggedIn;
        m_engine->StopMessageChannel();
        return S_OK;
    });
}

HRESULT CKyUser::ResetLogin() {
    KY_OWNER_THREAD_ONLY(m_owner);
    return Guarded([&] {
        m_nState = kNotLoggedIn;
        m_engine->CancelLogin();
        if (m_loginInfo.userID != 0) m_engine->Logout(m_loginInfo.sessionID, m_loginInfo.userID);
        ClearLoginData();
        m_bSavePassword = false;
        // As after Logout: what the channel brings from here on belongs to no session (a
        // kick-out in flight must not end a login made after the reset).
        m_engine->StopMessageChannel();
        return S_OK;
    });
}

HRESULT CKyUser::GetJumpKeyNew(DWORD dwParam, BSTR* pwstrJumpKey) {
    KY_OWNER_THREAD_ONLY(m_owner);
    if (!pwstrJumpKey) return E_POINTER;
    return Guarded([&] {
        if (m_loginInfo.sessionID.empty()) return S_FALSE;
        // The key is a token: never traced. Empty only when the cipher refused its input.
        const std::string strKey = GetJumpKeyInternal(dwParam);
        if (strKey.empty()) return E_FAIL;
        return WriteBstr(pwstrJumpKey, strKey);
    });
}

std::string CKyUser::GetJumpKeyInternal(DWORD dwParam) {
    if (m_loginInfo.sessionID.empty()) return std::string();
    std::int64_t llTimeStamp = static_cast<std::int64_t>(m_engine->GetServerTimeStamp());
    const std::int64_t llLocal = platform::GetSystemTime();
    if (llTimeStamp == 0) {
        KY_TRACE("GetServerTimeStamp return 0, use local timestamp");
        // Corrected by what the clock checker measured against the service's time servers.
        std::int64_t llOffset = 0;
        if (CTimeChecker::GetInstance().GetMeasuredOffset(llOffset))
            KY_TRACE("clock checker offset: %lld", static_cast<long long>(llOffset));
        llTimeStamp = llLocal + llOffset;
    }
    KY_TRACE("local timestamp: %lld", static_cast<long long>(llLocal));
    KY_TRACE("nTimeStamp: %lld", static_cast<long long>(llTimeStamp));
    const std::uint32_t dwBusinessType = static_cast<std::uint32_t>(m_commonParams.businessType);
    KY_TRACE("nTimeStamp: %lld, dwBusinessType: %d, dwParam: %d",
             static_cast<long long>(llTimeStamp), static_cast<int>(dwBusinessType),
             static_cast<int>(dwParam));
    return MakeJumpKey(m_loginInfo.userID, m_loginInfo.secureKey,
                       JumpKeyPlainText(m_loginInfo.sessionID, llTimeStamp, dwBusinessType,
                                        dwParam));
}

// User ID and secure key are read from m_loginInfo, so the login answer must be stored before this
// is called. Unlike the jump key it takes the local time without asking for the server's.
std::string CKyUser::GetWebVerifyCode() {
    const std::int64_t llLocal = platform::GetSystemTime();
    // The plain text is the token's content: not traced.
    KY_TRACE("ullUserID: %lld", static_cast<long long>(m_loginInfo.userID));
    return MakeWebVerifyCode(m_loginInfo.userID, m_loginInfo.secureKey, llLocal);
}

HRESULT CKyUser::Reserved(DWORD, DWORD, DWORD, DWORD, DWORD, DWORD) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return E_NOTIMPL;
}

HRESULT CKyUser::PostChannelMessage(BSTR wstrType, BOOL bNeedAck, LONGLONG llCreateTime,
                                    LONGLONG llOverdueTime, BSTR wstrData, BOOL bUrgent,
                                    LONG* plSequence) {
    KY_OWNER_THREAD_ONLY(m_owner);
    if (!plSequence) return E_POINTER;
    return Guarded([&] {
        // Messages belong to a session; without one nothing is queued and *plSequence keeps its
        // old value.
        if (m_loginInfo.sessionID.empty()) return S_FALSE;
        const std::string strType = Utf8FromBstr(wstrType);
        const std::string strData = Utf8FromBstr(wstrData);
        int nSequence = 0;
        // The engine returns the message's number through nSequence. For both flags 1 alone means
        // yes, so a BOOL of -1 counts as no.
        m_engine->AddChannelMessage(strType, bNeedAck == 1, llCreateTime, llOverdueTime,
                                     strData, bUrgent == 1, nSequence);
        *plSequence = nSequence;
        return S_OK;
    });
}

// ---- CKyUserProtocolEvent --------------------------------------------------------------------
//
// Each callback holds a reference on the object while it runs: a sink may release the object
// from inside an event.

namespace {

// Takes the reference on entry and gives it back when the handler's scope ends. If the sink
// released the last client reference, that Release deletes the object, so a handler may not touch
// a member once its CKeepAlive is gone.
class CKeepAlive {
public:
    KY_CALLS_CLIENT_OBJECTS explicit CKeepAlive(IUnknown* p) : m_p(p) { m_p->AddRef(); }
    KY_CALLS_CLIENT_OBJECTS ~CKeepAlive() { m_p->Release(); }
    // A copy would give back a reference that it never took.
    CKeepAlive(const CKeepAlive&) = delete;
    CKeepAlive& operator=(const CKeepAlive&) = delete;

private:
    IUnknown* m_p;
};

}  // namespace

// The empty session ID is what makes the login and user getters answer S_FALSE. m_result stays,
// since OnLogoutResult still reports from it, and m_strVerifyKey stays for the next Login.
void CKyUser::ClearLoginData() {
    m_loginInfo = LoginInfoRecord();
    m_userInfo = UserInfoRecord();
    m_mapLoginVip.clear();
    m_mapUserInfoVip.clear();
}

void CKyUser::OnHttpError(int nHttpStatusCode) {
    GuardedCallback([&] {
        // Errors count only while an answer is awaited; in the settled states they are ignored and
        // the client hears nothing.
        if (m_nState != kLoggingIn && m_nState != kLoggedInNoInfoYet) return;
        CKeepAlive keep(ControllingUnknown());
        // What is lost depends on which answer was awaited. During the login itself there is no
        // session yet; after it the session stays and only the user information is missing, so the
        // VIP getters go on with the login answer's map.
        m_nState = (m_nState == kLoggingIn) ? kNotLoggedIn : kLoggedInNoInfo;
        Fire_OnRequestError(nHttpStatusCode);
    });
}

// Follows the same rules as OnHttpError and fires the same event, so the client sees a number
// without being told which kind of error it is.
void CKyUser::OnNetError(int nErrorCode) {
    GuardedCallback([&] {
        if (m_nState != kLoggingIn && m_nState != kLoggedInNoInfoYet) return;
        CKeepAlive keep(ControllingUnknown());
        m_nState = (m_nState == kLoggingIn) ? kNotLoggedIn : kLoggedInNoInfo;
        Fire_OnRequestError(nErrorCode);
    });
}

// Call it after the login record has been stored: GetWebVerifyCode encrypts with the user ID and
// the key of the answer being reported, not those of an earlier one.
std::string CKyUser::LoginErrorUrl(const ErrorRecord& error) {
    return MakeVerifyUrl(error.errorDescUrl, error.errorDesc, GetWebVerifyCode(),
                         static_cast<std::uint32_t>(m_commonParams.businessType),
                         m_engine->GetPeerIDHash());
}

void CKyUser::OnLoginResult(const LoginResult& result) {
    GuardedCallback([&] {
        // Drops an answer that comes after ResetLogin, or a second one for the same login.
        if (m_nState != kLoggingIn) {
            KY_TRACE("not logining");
            return;
        }
        CKeepAlive keep(ControllingUnknown());
        // Stored before the error code is tested, because a failed login needs the record too:
        // LoginErrorUrl reads its user ID and key, and GetVerifyCodePicture its type.
        m_result = result.errorRecord;
        m_loginInfo = result.loginInfo;
        m_mapLoginVip = result.vipMap;
        KY_TRACE("dwErrorCode: %d", m_result.errorCode);
        std::string strUrl;
        if (m_result.errorCode == 0) {
            // Set before the request, since OnGetUserInfo and the error handlers drop what reaches
            // them in kLoggingIn.
            m_nState = kLoggedInNoInfoYet;
            m_engine->GetUserInfo(m_loginInfo.sessionID, m_loginInfo.userID, m_dwVasID);
            // The fsync'd write runs behind the login: the table is updated at once.
            CKyDataManager::GetInstance().SaveUserLoginKeyDeferred(
                m_loginInfo.accountName, m_loginInfo.loginKey, m_loginInfo.userID);
            // Ended again by Logout or EndSession through StopMessageChannel.
            m_engine->StartMessageChannel(m_loginInfo.userID, m_loginInfo.sessionID,
                                           m_loginInfo.secureKey, m_loginInfo.secureKeyIndex);
            strUrl = m_result.errorDescUrl;
        } else {
            m_nState = kNotLoggedIn;
            // Codes 17 to 25, both ends included, are sent to the address with the verification
            // code. Codes 16 and 26 get the service's address unchanged.
            strUrl = (m_result.errorCode >= 17 && m_result.errorCode <= 25)
                         ? LoginErrorUrl(m_result)
                         : m_result.errorDescUrl;
        }
        // Fired last, when state and records are settled: the sink may call back into this object
        // from inside the event, for instance to read the user ID or to log in again.
        Fire_OnLoginResult(m_result.errorCode, m_result.errorDesc, strUrl,
                           IsOne(m_result.errorIsRetry));
    });
}

void CKyUser::OnGetUserInfo(const UserInfoResult& result) {
    GuardedCallback([&] {
        // kLoggedIn is accepted as well because OnUpdateUserInfo asks for the information again
        // during a session.
        if (m_nState != kLoggedInNoInfoYet && m_nState != kLoggedIn) {
            KY_TRACE("not login");
            return;
        }
        CKeepAlive keep(ControllingUnknown());
        if (m_result.errorCode != 0) {
            m_nState = kLoggedInNoInfo;
        } else {
            m_result = result.errorRecord;
            m_userInfo = result.userInfo;
            m_mapUserInfoVip = result.vipMap;
            // From here on ReadVip looks in m_mapUserInfoVip and no longer in the map of the login
            // answer.
            m_nState = kLoggedIn;
        }
        Fire_OnUserInfoResult(m_result.errorCode, m_result.errorDesc, m_result.errorDescUrl,
                              IsOne(m_result.errorIsRetry));
    });
}

void CKyUser::OnLogoutResult(const ErrorRecord& result) {
    GuardedCallback([&] {
        // Logout has already set kNotLoggedIn. If the client has started a new login since, the
        // state is kLoggingIn and the late answer is dropped, so it cannot clear the new login's
        // data.
        if (m_nState != kNotLoggedIn) {
            KY_TRACE("not logouting");
            return;
        }
        CKeepAlive keep(ControllingUnknown());
        m_result = result;
        ClearLoginData();
        Fire_OnLogoutResult(m_result.errorCode, m_result.errorDesc, m_result.errorDescUrl,
                            IsOne(m_result.errorIsRetry));
    });
}

void CKyUser::OnUnusedNotify(const ErrorRecord&) {}

void CKyUser::OnVerifyPicResult(bool bSuccess, const std::u16string& wstrPicPath,
                                const std::string& strVerifyKey) {
    GuardedCallback([&] {
        CKeepAlive keep(ControllingUnknown());
        // Stored whether or not the download worked and whatever the state, since a picture is
        // usually wanted when no one is logged in. The next Login sends it along with the typed
        // code.
        m_strVerifyKey = strVerifyKey;
        Fire_OnVerifyCodePicture(bSuccess ? TRUE : FALSE, wstrPicPath);
    });
}

// Ends the session on this side only: unlike Logout it sends nothing to the service, as the news
// came from there or the connection is gone.
void CKyUser::EndSession(bool bClearSavePassword) {
    ClearLoginData();
    m_engine->StopMessageChannel();
    m_nState = kNotLoggedIn;
    if (bClearSavePassword) m_bSavePassword = false;
}

void CKyUser::OnChannelFallLine() {
    GuardedCallback([&] {
        CKeepAlive keep(ControllingUnknown());
        // The state is kNotLoggedIn before the event goes out, so a sink may start a new login
        // from inside it. The save-password flag is kept here, while a kick-out or a session
        // timeout clears it.
        EndSession(false);
        Fire_OnChannelOffline();
    });
}

// The text that comes with the notice is not passed on; the client's event has no argument.
void CKyUser::OnKickOut(const std::string&) {
    GuardedCallback([&] {
        CKeepAlive keep(ControllingUnknown());
        EndSession(true);
        Fire_OnKickOut();
    });
}

void CKyUser::OnSessionTimeout(const std::string&) {
    GuardedCallback([&] {
        CKeepAlive keep(ControllingUnknown());
        EndSession(true);
        Fire_OnSessionTimeout();
    });
}

// Asks again for the user of the held session and ignores the ID in the notice. No event is fired
// here, hence no CKeepAlive; the client hears of it through OnGetUserInfo.
void CKyUser::OnUpdateUserInfo(std::uint64_t) {
    GuardedCallback(
        [&] { m_engine->GetUserInfo(m_loginInfo.sessionID, m_loginInfo.userID, m_dwVasID); });
}

// Handed on in any state, without a look at m_nState.
void CKyUser::OnChannelMessage(const std::string& strType, const std::string& strMessage) {
    GuardedCallback([&] {
        CKeepAlive keep(ControllingUnknown());
        Fire_OnChannelMessage(strType, strMessage);
    });
}

void CKyUser::OnReservedNotify(int nValue) {
    GuardedCallback([&] {
        CKeepAlive keep(ControllingUnknown());
        Fire_OnReserved(nValue);
    });
}

// ---- IKyLoginResult and IKyUserInfo: only while a session is held ---------------------------

template <typename T>
HRESULT CKyUser::WriteIfLoggedIn(T* pVal, T value) {
    KY_OWNER_THREAD_ONLY(m_owner);
    if (!pVal) return E_POINTER;
    // The test is the session ID, not m_nState, so login fields can be read before the user
    // information arrives. Until then the m_userInfo getters return what the record holds at that
    // time. *pVal is not written on S_FALSE.
    if (m_loginInfo.sessionID.empty()) return S_FALSE;
    *pVal = value;
    return S_OK;
}

// The text is passed by reference and copied into a BSTR only after the three checks.
HRESULT CKyUser::WriteTextIfLoggedIn(BSTR* pVal, const std::string& text) {
    KY_OWNER_THREAD_ONLY(m_owner);
    if (!pVal) return E_POINTER;
    if (m_loginInfo.sessionID.empty()) return S_FALSE;
    return WriteBstr(pVal, text);
}

HRESULT CKyUser::GetSessionID(BSTR* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    if (!pVal) return E_POINTER;
    if (m_loginInfo.sessionID.empty()) {
        KY_TRACE("not login");
        return S_FALSE;
    }
    return WriteBstr(pVal, m_loginInfo.sessionID);
}

HRESULT CKyUser::GetUserID(ULONGLONG* pVal) {
    // The check is repeated here although WriteIfLoggedIn makes it too: the argument is read from
    // m_loginInfo before that call starts, and another thread must not get as far as reading it.
    // The getters below do the same.
    KY_OWNER_THREAD_ONLY(m_owner);
    return WriteIfLoggedIn(pVal, m_loginInfo.userID);
}
HRESULT CKyUser::GetUserName(BSTR* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return WriteTextIfLoggedIn(pVal, m_loginInfo.userName);
}
HRESULT CKyUser::GetUserNewNo(ULONGLONG* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return WriteIfLoggedIn(pVal, m_loginInfo.userNewNo);
}
HRESULT CKyUser::GetNickName(BSTR* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return WriteTextIfLoggedIn(pVal, m_loginInfo.nickName);
}
HRESULT CKyUser::GetAccount(LONG* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return WriteIfLoggedIn(pVal, m_loginInfo.account);
}

HRESULT CKyUser::GetRank(LONG* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    // The value comes from the user information, but the check inside is still on the login's
    // session ID.
    return WriteIfLoggedIn(pVal, m_userInfo.rank);
}
HRESULT CKyUser::GetOrder(LONG* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return WriteIfLoggedIn(pVal, m_userInfo.order);
}
HRESULT CKyUser::GetIsSubAccount(BOOL* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    // IsOne runs on the stored value before the session check; its result is thrown away when no
    // session is held.
    return WriteIfLoggedIn(pVal, IsOne(m_userInfo.isSubAccount));
}
HRESULT CKyUser::GetCountry(BSTR* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return WriteTextIfLoggedIn(pVal, m_userInfo.country);
}
HRESULT CKyUser::GetProvince(BSTR* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return WriteTextIfLoggedIn(pVal, m_userInfo.province);
}
HRESULT CKyUser::GetCity(BSTR* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return WriteTextIfLoggedIn(pVal, m_userInfo.city);
}
HRESULT CKyUser::GetBirthday(BSTR* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return WriteTextIfLoggedIn(pVal, m_userInfo.birthday);
}
HRESULT CKyUser::GetSex(BSTR* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return WriteTextIfLoggedIn(pVal, m_userInfo.sex);
}
HRESULT CKyUser::GetIsSpecialNum(BOOL* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return WriteIfLoggedIn(pVal, IsOne(m_userInfo.isSpecialNum));
}
HRESULT CKyUser::GetRole(LONG* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return WriteIfLoggedIn(pVal, m_userInfo.role);
}
HRESULT CKyUser::GetTodayScore(LONG* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return WriteIfLoggedIn(pVal, m_userInfo.todayScore);
}
HRESULT CKyUser::GetPersonalSign(BSTR* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return WriteTextIfLoggedIn(pVal, m_userInfo.personalSign);
}
HRESULT CKyUser::GetMobile(BSTR* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return WriteTextIfLoggedIn(pVal, m_userInfo.mobile);
}

HRESULT CKyUser::GetAvatarUrl(BSTR* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    if (!pVal) return E_POINTER;
    if (m_loginInfo.sessionID.empty()) return S_FALSE;
    // Joining the strings can throw, hence the guard. User ID 1234 gives an address ending in
    // "/usrimg/1234/"; the ID is written unsigned here, unlike in the tokens.
    return Guarded([&] {
        return WriteBstr(pVal, "http://" + GetSettings().avatarHost.Authority(false) +
                                   "/usrimg/" + std::to_string(m_loginInfo.userID) + "/");
    });
}

// ---- IKyUserVipInfo --------------------------------------------------------------------------

template <typename Read>
HRESULT CKyUser::ReadVip(LONG lVasID, const Read& read) {
    KY_OWNER_THREAD_ONLY(m_owner);
    // Until user information has arrived, or when it failed to, the login answer's map is the
    // source.
    if (m_nState == kLoggedInNoInfoYet || m_nState == kLoggedInNoInfo) {
        auto it = m_mapLoginVip.find(lVasID);
        if (it == m_mapLoginVip.end()) return S_FALSE;
        return read(it->second);
    }
    if (m_nState == kLoggedIn) {
        auto it = m_mapUserInfoVip.find(lVasID);
        // There is no way back to the login map. A service listed only there can be read in
        // kLoggedInNoInfo and answers S_FALSE once the state is kLoggedIn.
        if (it == m_mapUserInfoVip.end()) return S_FALSE;
        return read(it->second);
    }
    // kNotLoggedIn and kLoggingIn: no VIP data counts as current, even if a map still has entries.
    return S_FALSE;
}

template <typename Read>
HRESULT CKyUser::ReadUserInfoVip(LONG lVasID, const Read& read) {
    KY_OWNER_THREAD_ONLY(m_owner);
    // No state test is needed to cover a cleared session: ClearLoginData empties this map, so the
    // search fails and the answer is S_FALSE.
    auto it = m_mapUserInfoVip.find(lVasID);
    if (it == m_mapUserInfoVip.end()) return S_FALSE;
    return read(it->second);
}

// Makes the reader that ReadVip and ReadUserInfoVip call with the record found; `expr` names that
// record `vip`. The parameter is auto because ReadVip applies one reader to the records of both
// maps. `out` is written without a check, so the getter must refuse null first.
#define KY_VIP_VALUE(out, expr)                      \
    [&](const auto& vip) {                           \
        *out = (expr);                               \
        return S_OK;                                 \
    }

HRESULT CKyUser::GetIsVip(BOOL* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    // The getters without "Ex" pass on the service ID given to Init. It is a DWORD there and a
    // LONG here: 4294967295 searches for -1.
    return GetIsVipEx(static_cast<LONG>(m_dwVasID), pVal);
}
HRESULT CKyUser::GetIsVipEx(LONG lVasID, BOOL* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    // Checked before the search, so a null pointer gives E_POINTER even when the service is not
    // listed.
    if (!pVal) return E_POINTER;
    return ReadVip(lVasID, KY_VIP_VALUE(pVal, IsOne(vip.isVip)));
}

HRESULT CKyUser::GetVipLevel(LONG* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return GetVipLevelEx(static_cast<LONG>(m_dwVasID), pVal);
}
HRESULT CKyUser::GetVipLevelEx(LONG lVasID, LONG* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    if (!pVal) return E_POINTER;
    return ReadVip(lVasID, KY_VIP_VALUE(pVal, vip.vipLevel));
}

HRESULT CKyUser::GetExpireDate(BSTR* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return GetExpireDateEx(static_cast<LONG>(m_dwVasID), pVal);
}
HRESULT CKyUser::GetExpireDateEx(LONG lVasID, BSTR* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    if (!pVal) return E_POINTER;
    // Unlike the number getters this one makes a string, which can throw. The guard lies outside
    // the search, and the HRESULT of WriteBstr passes through both.
    return Guarded([&] {
        return ReadVip(lVasID, [&](const auto& vip) { return WriteBstr(pVal, vip.expireDate); });
    });
}

HRESULT CKyUser::GetVasType(LONG* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return GetVasTypeEx(static_cast<LONG>(m_dwVasID), pVal);
}
HRESULT CKyUser::GetVasTypeEx(LONG lVasID, LONG* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    if (!pVal) return E_POINTER;
    return ReadVip(lVasID, KY_VIP_VALUE(pVal, vip.vasType));
}

HRESULT CKyUser::GetPayId(LONG* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return GetPayIdEx(static_cast<LONG>(m_dwVasID), pVal);
}
HRESULT CKyUser::GetPayIdEx(LONG lVasID, LONG* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    if (!pVal) return E_POINTER;
    return ReadVip(lVasID, KY_VIP_VALUE(pVal, vip.payId));
}

HRESULT CKyUser::GetPayName(BSTR* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return GetPayNameEx(static_cast<LONG>(m_dwVasID), pVal);
}
HRESULT CKyUser::GetPayNameEx(LONG lVasID, BSTR* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    if (!pVal) return E_POINTER;
    // Guarded for the string, as in GetExpireDateEx.
    return Guarded([&] {
        return ReadVip(lVasID, [&](const auto& vip) { return WriteBstr(pVal, vip.payName); });
    });
}

HRESULT CKyUser::GetVipGrow(LONGLONG* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return GetVipGrowEx(static_cast<LONG>(m_dwVasID), pVal);
}
HRESULT CKyUser::GetVipGrowEx(LONG lVasID, LONGLONG* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    if (!pVal) return E_POINTER;
    // Converted because this out value is a LONGLONG, where the other VIP numbers are LONG.
    return ReadVip(lVasID, KY_VIP_VALUE(pVal, static_cast<LONGLONG>(vip.vipGrow)));
}

HRESULT CKyUser::GetIsYear(BOOL* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return GetIsYearEx(static_cast<LONG>(m_dwVasID), pVal);
}
HRESULT CKyUser::GetIsYearEx(LONG lVasID, BOOL* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    if (!pVal) return E_POINTER;
    return ReadVip(lVasID, KY_VIP_VALUE(pVal, IsOne(vip.isYear)));
}

// The next four read the user-information VIP map only, whatever the state.

HRESULT CKyUser::GetDayGrow(LONG* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return GetDayGrowEx(static_cast<LONG>(m_dwVasID), pVal);
}
HRESULT CKyUser::GetDayGrowEx(LONG lVasID, LONG* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    KY_TRACE("Enter");
    if (!pVal) return E_POINTER;
    // After a first login this answers S_FALSE until OnGetUserInfo has stored its map, although
    // GetVipLevelEx may already succeed from the login answer.
    return ReadUserInfoVip(lVasID, KY_VIP_VALUE(pVal, vip.vipDayGrow));
}

HRESULT CKyUser::GetIsAutoDeduct(BOOL* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return GetIsAutoDeductEx(static_cast<LONG>(m_dwVasID), pVal);
}
HRESULT CKyUser::GetIsAutoDeductEx(LONG lVasID, BOOL* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    KY_TRACE("Enter");
    if (!pVal) return E_POINTER;
    // S_FALSE means that the service is not listed, which differs from S_OK with FALSE: listed,
    // but the flag is not 1.
    return ReadUserInfoVip(lVasID, KY_VIP_VALUE(pVal, IsOne(vip.isAutoDeduct)));
}

HRESULT CKyUser::GetIsRemind(BOOL* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    return GetIsRemindEx(static_cast<LONG>(m_dwVasID), pVal);
}
HRESULT CKyUser::GetIsRemindEx(LONG lVasID, BOOL* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    KY_TRACE("Enter");
    if (!pVal) return E_POINTER;
    // *pVal keeps its old value when the service is not listed, so the caller must look at the
    // HRESULT before using it.
    return ReadUserInfoVip(lVasID, KY_VIP_VALUE(pVal, IsOne(vip.isRemind)));
}

HRESULT CKyUser::GetRegisterTime(BSTR* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    KY_TRACE("Enter");
    return GetRegisterTimeEx(static_cast<LONG>(m_dwVasID), pVal);
}
HRESULT CKyUser::GetRegisterTimeEx(LONG lVasID, BSTR* pVal) {
    KY_OWNER_THREAD_ONLY(m_owner);
    if (!pVal) return E_POINTER;
    // The one string among these four, so it needs the guard that the number getters do without.
    return Guarded([&] {
        return ReadUserInfoVip(lVasID,
                               [&](const auto& vip) { return WriteBstr(pVal, vip.registerTime); });
    });
}

#undef KY_VIP_VALUE

}  // namespace ky
