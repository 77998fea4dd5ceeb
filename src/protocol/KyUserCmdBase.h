// One command of the account protocol: its body, the login server it is sent to, the rotation
// over the login list after failures, the statistics records and its own removal.
//
// Everything except the server check runs on the thread that created the engine. The check
// thread works on a copy of the records and touches nothing else of the command; the command
// waits for it in its destructor (bounded by one echo), so a command is never freed under it.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "account/KyUserRecords.h"
#include "data/KyJson.h"
#include "net/KyHttpsClient.h"
#include "services/KyUserStat.h"

namespace ky {

class CKyUserProtocol;

class CKyUserCmdBase : public CKyHttpsClientEvent {
public:
    CKyUserCmdBase(int nCmdID, CKyUserProtocol* pProtocol, const CommonRequestParams& params);
    CKyUserCmdBase(const CKyUserCmdBase&) = delete;
    CKyUserCmdBase& operator=(const CKyUserCmdBase&) = delete;

    // CKyHttpsClientEvent
    void OnResponse(const char* pData, int nLen) override = 0;
    void OnBufOverFlow(const char* pData, int nLen) override;
    void OnHttpError(int nHttpStatusCode) override;
    void OnNetError(int nErrorCode) override;
    virtual ~CKyUserCmdBase();

    virtual void SendStat(int nErrorCode, bool bFinal);
    virtual void MakeCmdJsonData() = 0;

    // Sends (or resends) the body to the server at m_nCurServerIndex or the next usable one.
    // True when the HTTPS client accepted the request.
    bool SendCmd();
    bool GetCurLoginServerInfo();
    bool IsLoginServerAvailable();
    // An answer arrived but cannot be used (not JSON, too large, unreadable members).
    void HandleDataError();

    // Commands alive in the process, across every engine: what a soak run watches for growth.
    static std::size_t LiveCountForTesting();

    int CmdID() const { return m_nCmdID; }
    const std::string& Json() const { return m_strJson; }
    StatRecord& Stat() { return m_stat; }
    const std::list<StatRecord>& StatList() const { return m_lstStat; }
    bool NeedCheckServer() const { return m_bNeedCheckServer; }

    // Server check of one address: round trip in ms, 1000 when no reply came within the
    // time-out (or a stop cut the wait short: `stopFd` turned readable), 0 when no echo could be
    // sent (not an IPv4 text, no ICMP socket).
    static int PingServer(const std::string& strIp, int stopFd = -1);

    // Adds the common envelope of every request to `body`.
    static void AddEnvelope(const CommonRequestParams& params, int nSequenceNo,
                            std::int64_t llFlowID, CTextObject& body);
    // Writes `body` with the secret members' values masked, for the trace.
    static std::string MaskedForTrace(const Json::Value& body, const char* const* secretNames);
    // An answer for the trace with the secret top-level members' values masked; an answer
    // that cannot be read is written only as its size, since it could hold anything.
    static std::string MaskedAnswer(const std::string& text, const char* const* secretNames);
    // Any answer of the service as it may be traced: the values of loginKey, secureKey and
    // sessionID masked (a service may echo them in any answer).
    static std::string AnswerForTrace(const std::string& text);
    // errorCode, errorDesc, errorDescUrl, errorIsRetry of any answer.
    static void ReadErrorRecord(CJsonReader& reader, ErrorRecord& record);

protected:
    // Names the command: the URL path "/" + szCommand, the statistics command, and a new flow ID.
    void SetCommand(const char* szCommand);
    // Reads the members both kinds of VIP list element carry into `vipMap` (by vasid);
    // `readMore(element, record)` reads the rest.
    template <class Vip, class ReadMore>
    static void ReadVipList(CJsonReader& reader, std::map<std::int32_t, Vip>& vipMap,
                            ReadMore readMore);

    // Ends the command at the current attempt: final record, the engine told, removal posted
    // (by the server check when one runs).
    enum class FailKind { Http, Net, Data };
    virtual void FinishFailure(FailKind kind, int nStatCode, int nNotifyCode);
    // The resend step; a resend that cannot start ends the command with the last code.
    void Resend(FailKind kind, int nStatCode, int nNotifyCode);
    void PostRemove();
    // Hands the outcome to the engine, then posts the removal unless the server check will.
    // Safe when the account object is released from inside the event it receives.
    void ReportAndRemove(const std::function<void(CKyUserProtocol&, int)>& report);
    // The answer as text up to its first NUL, never reading past the received bytes.
    static std::string AnswerText(const char* pData, int nLen);
    // Hands the records over (through the server check when one is needed).
    void ReleaseStat();

    CKyUserProtocol* m_pProtocol;
    int m_nCmdID;
    std::string m_strJson;
    std::string m_strUrlPath;
    CKyHttpsClient m_httpsClient;
    CommonRequestParams m_commonParams;
    std::string m_strCurServerIP;
    std::string m_strCurServerHost;
    std::string m_strCurServerPort;  // decimal text; "443" or empty for the default
    std::uint32_t m_dwSendTick = 0;
    std::uint32_t m_dwCreateTick = 0;
    int m_nCurServerIndex = 0;
    StatRecord m_stat;
    std::list<StatRecord> m_lstStat;
    bool m_bNeedCheckServer = false;
    int m_nTryNum = 0;

private:
    struct CheckState;
    std::shared_ptr<CheckState> m_check;
    // Cleared by the destructor, so a report that destroyed the engine is noticed.
    std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);
};

template <class Vip, class ReadMore>
void CKyUserCmdBase::ReadVipList(CJsonReader& reader, std::map<std::int32_t, Vip>& vipMap,
                                 ReadMore readMore) {
    reader.ForEach("vipList", [&](CJsonReader& vip) {
        Vip record;
        record.vasid = vip.Int("vasid");
        record.isVip = vip.Int("isVip");
        record.vipLevel = vip.Int("vipLevel");
        record.expireDate = vip.String("expireDate");
        record.vasType = vip.Int("vasType");
        record.vipGrow = vip.Int("vipGrow");
        record.payId = vip.Int("payId");
        record.payName = vip.String("payName");
        record.isYear = vip.Int("isYear");
        readMore(vip, record);
        vipMap[record.vasid] = record;
    });
}

}  // namespace ky
