// The plain records the account object and the protocol engine exchange, and the callback class
// through which the engine, the message channel and the picture downloader report to the account
// object. Records are values: copied, owned by whoever holds them. Text is UTF-8.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace ky {

// Carried by every request. A fresh record is all zero and empty; the engine's own copy starts
// with protocolVersion 200 and sdkVersion 109.
struct CommonRequestParams {
    std::int32_t protocolVersion = 0;
    std::int32_t platformVersion = 0;
    std::int32_t isCompressed = 0;
    std::int32_t businessType = 0;
    std::string clientVersion;
    std::string appName;  // the package name; requests send it as "PC-" + appName
    std::int32_t sdkVersion = 0;
    std::string peerID;
    std::string devicesign;
};

// In every answer of the account service; what a logout answer delivers.
struct ErrorRecord {
    std::int32_t errorCode = 0;  // 0: success
    std::string errorDesc;
    std::string errorDescUrl;
    std::int32_t errorIsRetry = 0;  // 1: the user may retry
};

// What a login answer says about the user and the session. An empty sessionID means nobody is
// logged in.
struct LoginInfoRecord {
    std::uint64_t userID = 0;
    std::string userName;
    std::uint64_t userNewNo = 0;
    std::string nickName;
    std::int32_t account = 0;
    std::string verifyType;  // kind of verification picture demanded; empty when none
    std::string secureKey;   // hexadecimal session key (after the "sk<N>." prefix)
    std::int32_t secureKeyIndex = 0;
    std::string sessionID;
    std::string loginKey;
    std::string accountName;  // the name the login key is saved under
};

// One element of a login answer's VIP list.
struct LoginVipRecord {
    std::int32_t isVip = 0;
    std::int32_t vasid = 0;
    std::int32_t vipLevel = 0;
    std::string expireDate;
    std::int32_t vasType = 0;
    std::int32_t vipGrow = 0;
    std::int32_t payId = 0;
    std::string payName;
    std::int32_t isYear = 0;
};

struct LoginResult {
    ErrorRecord errorRecord;
    LoginInfoRecord loginInfo;
    std::map<std::int32_t, LoginVipRecord> vipMap;  // by vasid
};

// The profile of a get-user-info answer.
struct UserInfoRecord {
    std::string nickName;
    std::int32_t account = 0;
    std::int32_t rank = 0;
    std::int32_t order = 0;
    std::int32_t isSubAccount = 0;
    std::string country;
    std::string province;
    std::string city;
    std::string birthday;
    std::string sex;
    std::int32_t isSpecialNum = 0;
    std::int32_t role = 0;
    std::int32_t todayScore = 0;
    std::string personalSign;
    std::string mobile;
};

// One element of a get-user-info answer's VIP list (longer than the login answer's element).
struct VipInfoRecord {
    std::int32_t vasid = 0;
    std::int32_t isVip = 0;
    std::int32_t vipLevel = 0;
    std::string expireDate;
    std::int32_t vasType = 0;
    std::int32_t payId = 0;
    std::string payName;
    std::int32_t vipGrow = 0;
    std::int32_t vipDayGrow = 0;
    std::int32_t isAutoDeduct = 0;
    std::int32_t isRemind = 0;
    std::int32_t isYear = 0;
    std::string registerTime;  // the answer's "register"
};

struct UserInfoResult {
    ErrorRecord errorRecord;
    UserInfoRecord userInfo;
    std::map<std::int32_t, VipInfoRecord> vipMap;  // by vasid
};

// What the engine, the message channel and the picture downloader report to the account object.
// Every call arrives on the thread that owns the account object; records are valid for the call
// only. Slots 5 and 12 are never raised but keep the numbering of the others.
class CKyUserProtocolEvent {
public:
    virtual void OnHttpError(int nHttpStatusCode) = 0;
    virtual void OnNetError(int nErrorCode) = 0;
    virtual void OnLoginResult(const LoginResult& result) = 0;
    virtual void OnLogoutResult(const ErrorRecord& result) = 0;
    virtual void OnGetUserInfo(const UserInfoResult& result) = 0;
    virtual void OnUnusedNotify(const ErrorRecord& result) = 0;
    virtual void OnVerifyPicResult(bool bSuccess, const std::u16string& wstrPicPath,
                                   const std::string& strVerifyKey) = 0;
    virtual void OnChannelFallLine() = 0;
    virtual void OnKickOut(const std::string& strSessionID) = 0;
    virtual void OnSessionTimeout(const std::string& strSessionID) = 0;
    virtual void OnUpdateUserInfo(std::uint64_t ullUserID) = 0;
    virtual void OnChannelMessage(const std::string& strType, const std::string& strMessage) = 0;
    virtual void OnReservedNotify(int nValue) = 0;

protected:
    ~CKyUserProtocolEvent() = default;
};

}  // namespace ky
