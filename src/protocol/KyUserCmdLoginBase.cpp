/*
 * Turns a login answer into a LoginResult for the login commands derived from this base, which
 * supply only the request. OnResponse parses the text, notes the user ID for the statistics, sends
 * them and then reports to the protocol; an unusable answer goes to HandleDataError instead.
 */
#include "protocol/KyUserCmdLoginBase.h"

#include "module/KyTrace.h"
#include "protocol/KyUserProtocol.h"

namespace ky {

namespace {

// "sk" + N + "." + key: the key after the first "." and N; anything else gives "" and 0.
void SplitSecureKey(const std::string& s, std::string& key, int& index) {
    key.clear();
    index = 0;
    const std::size_t dot = s.find('.');
    if (dot == std::string::npos || dot + 1 == s.size()) return;
    key = s.substr(dot + 1);
    const std::string prefix = s.substr(0, dot);
    // The comparison also proves that the prefix has two characters, so substr(2) cannot throw.
    // "sk3.a.b" gives key "a.b" and index 3; "xy3.abc" still gives key "abc", with index 0.
    if (prefix.compare(0, 2, "sk") == 0) index = KyAtoi(prefix.substr(2));
}

}  // namespace

bool CKyUserCmdLoginBase::ParseAnswer(const std::string& text, const std::string& strAccountName,
                                      LoginResult& result) {
    Json::Value root;
    if (!ParseJsonAnswer(text, root)) return false;
    CJsonReader r(root);
    ErrorRecord& error = result.errorRecord;
    LoginInfoRecord& info = result.loginInfo;
    ReadErrorRecord(r, error);
    // Read before the error code is looked at, so a refused login also delivers the verify type,
    // secure key and user ID.
    info.verifyType = r.String("verifyType");
    SplitSecureKey(r.String("secureKey"), info.secureKey, info.secureKeyIndex);
    const std::string userID = r.String("userID");
    info.userID = static_cast<std::uint64_t>(KyAtoi64(userID));
    if (error.errorCode == 0) {
        info.userName = r.String("userName");
        info.userNewNo = static_cast<std::uint64_t>(r.Int64("userNewNo"));
        info.nickName = r.String("nickName");
        info.account = r.Int("account");
        info.sessionID = r.String("sessionID");
        // Logins that set no account name get the ID text: an empty name and userID "1234" give
        // "1234".
        info.accountName = strAccountName.empty() ? userID : strAccountName;
        info.loginKey = r.String("loginKey");
        ReadVipList(r, result.vipMap, [](CJsonReader&, LoginVipRecord&) {});
    }
    return r.Usable();
}

void CKyUserCmdLoginBase::OnResponse(const char* pData, int nLen) {
    const std::string text = AnswerText(pData, nLen);
    KY_TRACE("strRecvData: %s", AnswerForTrace(text).c_str());
    LoginResult result;
    if (!ParseAnswer(text, m_strAccountName, result)) {
        HandleDataError();
        return;
    }
    // Must precede SendStat, as the ID is known only from the answer.
    m_stat.userID = result.loginInfo.userID;
    SendStat(result.errorRecord.errorCode, true);
    ReportAndRemove(
        [&](CKyUserProtocol& protocol, int id) { protocol.NotifyLoginResult(id, result); });
}

}  // namespace ky
