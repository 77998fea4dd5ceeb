/* The account object CKyUser and its interfaces. Usable from C and C++ (see ky_com.h for how an
 * interface is laid out).
 *
 * Every method returns an HRESULT. S_FALSE (1) means the call was refused (wrong state, nobody
 * logged in, no such entry) and that out arguments were left untouched. BSTRs written to out
 * arguments belong to the caller. The object is single-threaded: call it on the thread that
 * created it, and pump that thread's messages (ky_host.h); every event arrives there. A call
 * from another thread returns RPC_E_WRONG_THREAD and does nothing (AddRef and Release excepted,
 * which work on any thread). */
#ifndef KYACCOUNT_KY_ACCOUNT_H
#define KYACCOUNT_KY_ACCOUNT_H

#include "ky_com.h"

/* These values never change: client applications are compiled against them. */
KY_DEFINE_GUID(CLSID_KyUser, 0xa3952f3f, 0x5021, 0x4536, 0x9e, 0xba, 0xcb, 0x18, 0xc3, 0x50, 0x2f,
               0x87);
KY_DEFINE_GUID(IID_IKyUser, 0x58e8c164, 0x9dc0, 0x45a9, 0x90, 0x13, 0x41, 0x46, 0x5c, 0x25, 0x81,
               0xff);
KY_DEFINE_GUID(IID_IKyLoginResult, 0x4ed5e574, 0x4f42, 0x4b72, 0xb4, 0x25, 0x88, 0x3e, 0x39, 0x86,
               0x4c, 0x32);
KY_DEFINE_GUID(IID_IKyUserInfo, 0xd5942b3e, 0xdae2, 0x4332, 0xa1, 0xa3, 0xca, 0xef, 0x50, 0x47,
               0xaa, 0xb5);
KY_DEFINE_GUID(IID_IKyUserVipInfo, 0x137671dd, 0x5b36, 0x433b, 0xb3, 0x73, 0x5e, 0x3b, 0x37, 0x11,
               0xf6, 0x16);
KY_DEFINE_GUID(IID_IKyUserEvents, 0xe4a36eef, 0xf5e5, 0x400f, 0x86, 0xbb, 0x86, 0xec, 0x08, 0x43,
               0xdd, 0x51);

/* The methods of each interface after the three of IUnknown, in table order, written once for
 * the C and the C++ declarations: X(T, name, arguments...) or X0(T, name) for none. */
#define KY_IKYUSER_METHODS(X, X0, T)                                                         \
    X(T, Init, DWORD dwBusinessType, BSTR wstrClientVersion, BSTR wstrPackageName,            \
      BSTR wstrSignKey, DWORD dwVasID, BSTR wstrConfigPath)                                   \
    X0(T, Uninit)                                                                             \
    X(T, Login, BSTR wstrUserName, BSTR wstrPassWord, BSTR wstrVerifyCode, DWORD bSavePassword, \
      DWORD bMD5Password)                                                                     \
    X(T, SessionLogin, ULONGLONG ullUserID, BSTR wstrSessionID, DWORD dwSessionType,          \
      DWORD dwOriBusinessType)                                                                \
    X(T, TokenLogin, BSTR wstrThirdType, BSTR wstrThirdID, BSTR wstrThirdToken,               \
      BSTR wstrThirdSig)                                                                      \
    X(T, KeyLogin, BSTR wstrName)                                                             \
    X(T, KeyLoginEx, ULONGLONG ullUserID, BSTR wstrLoginKey)                                  \
    X0(T, GetVerifyCodePicture)                                                               \
    X0(T, Logout)                                                                             \
    X0(T, ResetLogin)                                                                         \
    X(T, GetJumpKeyNew, DWORD dwParam, BSTR* pwstrJumpKey)                                    \
    X(T, Reserved, DWORD dw1, DWORD dw2, DWORD dw3, DWORD dw4, DWORD dw5, DWORD dw6)          \
    X(T, PostChannelMessage, BSTR wstrType, BOOL bNeedAck, LONGLONG llCreateTime,             \
      LONGLONG llOverdueTime, BSTR wstrData, BOOL bUrgent, LONG* plSequence)

#define KY_IKYLOGINRESULT_METHODS(X, X0, T) \
    X(T, GetSessionID, BSTR* pVal)          \
    X(T, GetUserID, ULONGLONG* pVal)        \
    X(T, GetUserName, BSTR* pVal)           \
    X(T, GetUserNewNo, ULONGLONG* pVal)     \
    X(T, GetNickName, BSTR* pVal)           \
    X(T, GetAccount, LONG* pVal)

#define KY_IKYUSERINFO_METHODS(X, X0, T) \
    X(T, GetRank, LONG* pVal)            \
    X(T, GetOrder, LONG* pVal)           \
    X(T, GetIsSubAccount, BOOL* pVal)    \
    X(T, GetCountry, BSTR* pVal)         \
    X(T, GetProvince, BSTR* pVal)        \
    X(T, GetCity, BSTR* pVal)            \
    X(T, GetBirthday, BSTR* pVal)        \
    X(T, GetSex, BSTR* pVal)             \
    X(T, GetIsSpecialNum, BOOL* pVal)    \
    X(T, GetRole, LONG* pVal)            \
    X(T, GetTodayScore, LONG* pVal)      \
    X(T, GetPersonalSign, BSTR* pVal)    \
    X(T, GetAvatarUrl, BSTR* pVal)       \
    X(T, GetMobile, BSTR* pVal)

/* The plain getter answers for the VAS id given to Init, its Ex partner for `lVasID`. */
#define KY_IKYUSERVIPINFO_METHODS(X, X0, T)          \
    X(T, GetIsVip, BOOL* pVal)                       \
    X(T, GetIsVipEx, LONG lVasID, BOOL* pVal)        \
    X(T, GetVipLevel, LONG* pVal)                    \
    X(T, GetVipLevelEx, LONG lVasID, LONG* pVal)     \
    X(T, GetExpireDate, BSTR* pVal)                  \
    X(T, GetExpireDateEx, LONG lVasID, BSTR* pVal)   \
    X(T, GetVasType, LONG* pVal)                     \
    X(T, GetVasTypeEx, LONG lVasID, LONG* pVal)      \
    X(T, GetPayId, LONG* pVal)                       \
    X(T, GetPayIdEx, LONG lVasID, LONG* pVal)        \
    X(T, GetPayName, BSTR* pVal)                     \
    X(T, GetPayNameEx, LONG lVasID, BSTR* pVal)      \
    X(T, GetVipGrow, LONGLONG* pVal)                 \
    X(T, GetVipGrowEx, LONG lVasID, LONGLONG* pVal)  \
    X(T, GetDayGrow, LONG* pVal)                     \
    X(T, GetDayGrowEx, LONG lVasID, LONG* pVal)      \
    X(T, GetIsAutoDeduct, BOOL* pVal)                \
    X(T, GetIsAutoDeductEx, LONG lVasID, BOOL* pVal) \
    X(T, GetIsRemind, BOOL* pVal)                    \
    X(T, GetIsRemindEx, LONG lVasID, BOOL* pVal)     \
    X(T, GetIsYear, BOOL* pVal)                      \
    X(T, GetIsYearEx, LONG lVasID, BOOL* pVal)       \
    X(T, GetRegisterTime, BSTR* pVal)                \
    X(T, GetRegisterTimeEx, LONG lVasID, BSTR* pVal)

/* The outgoing interface an application implements and connects with IConnectionPoint::Advise.
 * Results are ignored. BSTR arguments are freed when the call returns: copy what you keep. */
#define KY_IKYUSEREVENTS_METHODS(X, X0, T)                                                  \
    X(T, OnRequestError, LONG lErrorCode)                                                   \
    X(T, OnLoginResult, LONG lErrorCode, BSTR wstrErrorDesc, BSTR wstrErrorUrl,             \
      BOOL bIsRetry)                                                                        \
    X(T, OnUserInfoResult, LONG lErrorCode, BSTR wstrErrorDesc, BSTR wstrErrorDescUrl,      \
      BOOL bIsRetry)                                                                        \
    X(T, OnLogoutResult, LONG lErrorCode, BSTR wstrErrorDesc, BSTR wstrErrorDescUrl,        \
      BOOL bIsRetry)                                                                        \
    X(T, OnVerifyCodePicture, BOOL bSuccess, BSTR wstrPicturePath)                          \
    X0(T, OnKickOut)                                                                        \
    X0(T, OnChannelOffline)                                                                 \
    X0(T, OnSessionTimeout)                                                                 \
    X(T, OnChannelMessage, BSTR wstrType, BSTR wstrMessage)                                 \
    X(T, OnReserved, LONG lValue)

#ifdef __cplusplus

#define KY_CXX_METHOD(T, name, ...) virtual HRESULT name(__VA_ARGS__) = 0;
#define KY_CXX_METHOD0(T, name) virtual HRESULT name() = 0;

struct IKyUser : public IUnknown {
    KY_IKYUSER_METHODS(KY_CXX_METHOD, KY_CXX_METHOD0, IKyUser)
};
struct IKyLoginResult : public IUnknown {
    KY_IKYLOGINRESULT_METHODS(KY_CXX_METHOD, KY_CXX_METHOD0, IKyLoginResult)
};
struct IKyUserInfo : public IUnknown {
    KY_IKYUSERINFO_METHODS(KY_CXX_METHOD, KY_CXX_METHOD0, IKyUserInfo)
};
/* Extends IKyUserInfo: one table serves both. */
struct IKyUserVipInfo : public IKyUserInfo {
    KY_IKYUSERVIPINFO_METHODS(KY_CXX_METHOD, KY_CXX_METHOD0, IKyUserVipInfo)
};
struct IKyUserEvents : public IUnknown {
    KY_IKYUSEREVENTS_METHODS(KY_CXX_METHOD, KY_CXX_METHOD0, IKyUserEvents)
};

#undef KY_CXX_METHOD
#undef KY_CXX_METHOD0

#else /* C */

#define KY_C_METHOD(T, name, ...) HRESULT (*name)(T * This, __VA_ARGS__);
#define KY_C_METHOD0(T, name) HRESULT (*name)(T * This);

typedef struct IKyUser IKyUser;
typedef struct IKyLoginResult IKyLoginResult;
typedef struct IKyUserInfo IKyUserInfo;
typedef struct IKyUserVipInfo IKyUserVipInfo;
typedef struct IKyUserEvents IKyUserEvents;

typedef struct IKyUserVtbl {
    KY_IUNKNOWN_METHODS(IKyUser);
    KY_IKYUSER_METHODS(KY_C_METHOD, KY_C_METHOD0, IKyUser)
} IKyUserVtbl;
struct IKyUser {
    const IKyUserVtbl* lpVtbl;
};

typedef struct IKyLoginResultVtbl {
    KY_IUNKNOWN_METHODS(IKyLoginResult);
    KY_IKYLOGINRESULT_METHODS(KY_C_METHOD, KY_C_METHOD0, IKyLoginResult)
} IKyLoginResultVtbl;
struct IKyLoginResult {
    const IKyLoginResultVtbl* lpVtbl;
};

typedef struct IKyUserInfoVtbl {
    KY_IUNKNOWN_METHODS(IKyUserInfo);
    KY_IKYUSERINFO_METHODS(KY_C_METHOD, KY_C_METHOD0, IKyUserInfo)
} IKyUserInfoVtbl;
struct IKyUserInfo {
    const IKyUserInfoVtbl* lpVtbl;
};

/* The IKyUserInfo slots come first. */
typedef struct IKyUserVipInfoVtbl {
    KY_IUNKNOWN_METHODS(IKyUserVipInfo);
    KY_IKYUSERINFO_METHODS(KY_C_METHOD, KY_C_METHOD0, IKyUserVipInfo)
    KY_IKYUSERVIPINFO_METHODS(KY_C_METHOD, KY_C_METHOD0, IKyUserVipInfo)
} IKyUserVipInfoVtbl;
struct IKyUserVipInfo {
    const IKyUserVipInfoVtbl* lpVtbl;
};

typedef struct IKyUserEventsVtbl {
    KY_IUNKNOWN_METHODS(IKyUserEvents);
    KY_IKYUSEREVENTS_METHODS(KY_C_METHOD, KY_C_METHOD0, IKyUserEvents)
} IKyUserEventsVtbl;
struct IKyUserEvents {
    const IKyUserEventsVtbl* lpVtbl;
};

#undef KY_C_METHOD
#undef KY_C_METHOD0

#endif /* __cplusplus */

#endif /* KYACCOUNT_KY_ACCOUNT_H */
