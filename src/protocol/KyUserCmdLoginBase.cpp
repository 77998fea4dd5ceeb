#include "protocol/KyUserCmdLoginBase.h"

#include "module/KyTrace.h"
#include "protocol/KyUserAnswer.h"
#include "protocol/KyUserProtocol.h"

namespace ky {

namespace {

const char* const kAnswerSecrets[] = {"loginKey", "secureKey", "sessionID", nullptr};

// "sk" + N + "." + key: the key after the first "." and N; anything else gives "" and 0.
void SplitSecureKey(const std::string& s, std::string& key, int& index) {
    key.clear();
    index = 0;
    const std::size_t dot = s.find('.');
    if (dot == std::string::npos || dot + 1 == s.size()) return;
    key = s.substr(dot + 1);
    const std::string prefix = s.substr(0, dot);
    if (prefix.compare(0, 2, "sk") == 0) index = KyAtoi(prefix.substr(2));
}

}  // namespace

bool CKyUserCmdLoginBase::ParseAnswer(const std::string& text, const std::string& strAccountName,
                                      LoginResult& result) {
    CKyUserAnswer answer;
    if (!answer.Parse(text)) return false;
    ErrorRecord& error = result.errorRecord;
    LoginInfoRecord& info = result.loginInfo;
    if (!answer.ReadErrorRecord(error)) return false;
    std::string secureKey, userID;
    if (!answer.Text("verifyType", info.verifyType) || !answer.Text("secureKey", secureKey) ||
        !answer.Text("userID", userID))
        return false;
    SplitSecureKey(secureKey, info.secureKey, info.secureKeyIndex);
    info.userID = static_cast<std::uint64_t>(KyAtoi64(userID));
    if (error.errorCode != 0) return true;

    if (!answer.Text("userName", info.userName) || !answer.UInt64("userNewNo", info.userNewNo) ||
        !answer.Text("nickName", info.nickName) || !answer.Int("account", info.account) ||
        !answer.Text("sessionID", info.sessionID) || !answer.Text("loginKey", info.loginKey))
        return false;
    info.accountName = strAccountName.empty() ? userID : strAccountName;

    return answer.ForEach("vipList", [&](const CKyUserAnswer& vip) {
        LoginVipRecord record;
        if (!vip.Int("vasid", record.vasid) || !vip.Int("isVip", record.isVip) ||
            !vip.Int("vipLevel", record.vipLevel) || !vip.Text("expireDate", record.expireDate) ||
            !vip.Int("vasType", record.vasType) || !vip.Int("vipGrow", record.vipGrow) ||
            !vip.Int("payId", record.payId) || !vip.Text("payName", record.payName) ||
            !vip.Int("isYear", record.isYear))
            return false;
        result.vipMap[record.vasid] = record;
        return true;
    });
}

std::string CKyUserCmdLoginBase::AnswerForTrace(const std::string& text) {
    return CKyUserAnswer::Masked(text, kAnswerSecrets);
}

void CKyUserCmdLoginBase::OnResponse(const char* pData, int nLen) {
    const std::string text = AnswerText(pData, nLen);
    KY_TRACE("strRecvData: %s", AnswerForTrace(text).c_str());
    LoginResult result;
    if (!ParseAnswer(text, m_strAccountName, result)) {
        HandleDataError();
        return;
    }
    m_stat.userID = result.loginInfo.userID;
    SendStat(result.errorRecord.errorCode, true);
    ReportAndRemove([&](CKyUserProtocol& protocol, int id) { protocol.NotifyLoginResult(id, result); });
}

}  // namespace ky
