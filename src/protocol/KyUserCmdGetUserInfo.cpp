/*
 * Asks the service for a user's profile and VIP data and turns the answer into a UserInfoResult.
 * MakeCmdJsonData expects the user ID, session ID and vasid fields to be filled in beforehand and
 * leaves the request text in m_strJson. OnResponse passes the received text through ParseAnswer:
 * an unusable answer ends in HandleDataError, while a usable one goes to the statistics and then
 * to the protocol, even when it carries a server error code.
 */
#include "protocol/KyUserCmdGetUserInfo.h"

#include "module/KyTrace.h"
#include "protocol/KyUserProtocol.h"

namespace ky {

CKyUserCmdGetUserInfo::CKyUserCmdGetUserInfo(int nCmdID, CKyUserProtocol* pProtocol,
                                             const CommonRequestParams& params)
    : CKyUserCmdBase(nCmdID, pProtocol, params) {
    SetCommand("getuserinfo");
}

void CKyUserCmdGetUserInfo::MakeCmdJsonData() {
    static const char* const kSecrets[] = {"sessionID", nullptr};
    CTextObject body;
    AddEnvelope(m_commonParams, m_nCmdID, m_stat.flowID, body);
    // The ID is written as a signed number, so values from 2^63 up come out negative:
    // 18446744073709551615 is sent as "-1".
    body.Set("userID", std::to_string(static_cast<std::int64_t>(m_ullUserID)));
    body.Set("sessionID", m_strSessionID);
    body.Set("vasid", std::to_string(m_nVasID));
    m_strJson = body.Styled();
    KY_TRACE("m_strJson: %s", body.Styled(kSecrets).c_str());
}

bool CKyUserCmdGetUserInfo::ParseAnswer(const std::string& text, UserInfoResult& result) {
    Json::Value root;
    if (!ParseJsonAnswer(text, root)) return false;
    CJsonReader r(root);
    ReadErrorRecord(r, result.errorRecord);
    // With a nonzero error code userInfo and vipMap stay as the caller passed them, but the answer
    // can still be usable and is then reported.
    if (result.errorRecord.errorCode == 0) {
        UserInfoRecord& info = result.userInfo;
        info.nickName = r.String("nickName");
        info.account = r.Int("account");
        info.rank = r.Int("rank");
        info.order = r.Int("order");
        info.isSubAccount = r.Int("isSubAccount");
        info.country = r.String("country");
        info.province = r.String("province");
        info.city = r.String("city");
        info.birthday = r.String("birthday");
        info.sex = r.String("sex");
        info.isSpecialNum = r.Int("isSpecialNum");
        info.role = r.Int("role");
        info.todayScore = r.Int("todayScore");
        info.personalSign = r.String("personalSign");
        info.mobile = r.String("mobile");
        ReadVipList(r, result.vipMap, [](CJsonReader& vip, VipInfoRecord& record) {
            record.vipDayGrow = vip.Int("vipDayGrow");
            record.isAutoDeduct = vip.Int("isAutoDeduct");
            record.isRemind = vip.Int("isRemind");
            record.registerTime = vip.String("register");
        });
    }
    return r.Usable();
}

void CKyUserCmdGetUserInfo::OnResponse(const char* pData, int nLen) {
    const std::string text = AnswerText(pData, nLen);
    KY_TRACE("strRecvData: %s", AnswerForTrace(text).c_str());
    UserInfoResult result;
    if (!ParseAnswer(text, result)) {
        HandleDataError();
        return;
    }
    SendStat(result.errorRecord.errorCode, true);
    // The lambda borrows result by reference, so it must not be kept beyond this call.
    ReportAndRemove([&](CKyUserProtocol& protocol, int id) { protocol.NotifyGetUserInfo(id, result); });
}

}  // namespace ky
