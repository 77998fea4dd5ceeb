#include "protocol/KyUserCmdGetUserInfo.h"

#include "module/KyTrace.h"
#include "platform/clock.h"
#include "protocol/KyUserAnswer.h"
#include "protocol/KyUserProtocol.h"

namespace ky {

CKyUserCmdGetUserInfo::CKyUserCmdGetUserInfo(int nCmdID, CKyUserProtocol* pProtocol,
                                             const CommonRequestParams& params)
    : CKyUserCmdBase(nCmdID, pProtocol, params) {
    m_strUrlPath = "/getuserinfo";
    m_stat.reqCommand = "getuserinfo";
    m_stat.flowID = platform::GetSystemTime();
}

void CKyUserCmdGetUserInfo::MakeCmdJsonData() {
    static const char* const kSecrets[] = {"sessionID", nullptr};
    Json::Value body(Json::objectValue);
    AddEnvelope(m_commonParams, m_nCmdID, m_stat.flowID, body);
    body["userID"] = std::to_string(static_cast<std::int64_t>(m_ullUserID));
    body["sessionID"] = m_strSessionID;
    body["vasid"] = std::to_string(m_nVasID);
    m_strJson = WriteStyledJson(body);
    KY_TRACE("m_strJson: %s", MaskedForTrace(body, kSecrets).c_str());
}

bool CKyUserCmdGetUserInfo::ParseAnswer(const std::string& text, UserInfoResult& result) {
    CKyUserAnswer answer;
    if (!answer.Parse(text) || !answer.ReadErrorRecord(result.errorRecord)) return false;
    if (result.errorRecord.errorCode != 0) return true;
    UserInfoRecord& info = result.userInfo;
    if (!answer.Text("nickName", info.nickName) || !answer.Int("account", info.account) ||
        !answer.Int("rank", info.rank) || !answer.Int("order", info.order) ||
        !answer.Int("isSubAccount", info.isSubAccount) || !answer.Text("country", info.country) ||
        !answer.Text("province", info.province) || !answer.Text("city", info.city) ||
        !answer.Text("birthday", info.birthday) || !answer.Text("sex", info.sex) ||
        !answer.Int("isSpecialNum", info.isSpecialNum) || !answer.Int("role", info.role) ||
        !answer.Int("todayScore", info.todayScore) ||
        !answer.Text("personalSign", info.personalSign) || !answer.Text("mobile", info.mobile))
        return false;
    return answer.ForEach("vipList", [&](const CKyUserAnswer& vip) {
        VipInfoRecord record;
        if (!vip.Int("vasid", record.vasid) || !vip.Int("isVip", record.isVip) ||
            !vip.Int("vipLevel", record.vipLevel) || !vip.Text("expireDate", record.expireDate) ||
            !vip.Int("vasType", record.vasType) || !vip.Int("payId", record.payId) ||
            !vip.Text("payName", record.payName) || !vip.Int("vipGrow", record.vipGrow) ||
            !vip.Int("vipDayGrow", record.vipDayGrow) ||
            !vip.Int("isAutoDeduct", record.isAutoDeduct) ||
            !vip.Int("isRemind", record.isRemind) || !vip.Int("isYear", record.isYear) ||
            !vip.Text("register", record.registerTime))
            return false;
        result.vipMap[record.vasid] = record;
        return true;
    });
}

void CKyUserCmdGetUserInfo::OnResponse(const char* pData, int nLen) {
    const std::string text = AnswerText(pData, nLen);
    KY_TRACE("strRecvData: %s", text.c_str());
    UserInfoResult result;
    if (!ParseAnswer(text, result)) {
        HandleDataError();
        return;
    }
    SendStat(result.errorRecord.errorCode, true);
    ReportAndRemove([&](CKyUserProtocol& protocol, int id) { protocol.NotifyGetUserInfo(id, result); });
}

}  // namespace ky
