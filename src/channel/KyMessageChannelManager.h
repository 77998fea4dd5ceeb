// The message channel: while a session lives, polls one of three channel hosts with an
// encrypted batch of the component's outgoing messages; each answer carries the service's
// messages for the user (kick-out, session time-out, new user information, anything else for
// the application) and the server's time. Messages asking for an acknowledgement are
// acknowledged at once; the last sequence received is kept per user in the account data store.
//
// Owner thread only (the thread of the account object): every method and every HTTPS callback.
// Events go to the protocol engine's event sink, which may end the session or release the
// account object (and so destroy this manager) from inside the event: nothing of the manager is
// touched afterwards.
//
// Sequence numbers: a ping takes two, every other message one, from one counter that is never
// reset. A post takes up to ten messages from the front of the queue; when it cannot start (the
// HTTPS client still busy with the previous post, the channel stopped) the messages go back to
// the front in their order and go out with the next post, at the latest when the running
// transfer is done. A body that fails on every host is dropped with its messages.
//
// The queue holds at most kMaxQueue messages: beyond that the oldest ordinary message is dropped
// (with a trace line), urgent messages and acknowledgements only when nothing else is left.
// Acknowledgements still queued after a good answer go out at once in the next post.
//
// Answers are read leniently: a member of an unexpected type counts as missing, an element of
// "messages" that is not an object is skipped alone. A kick-out or session end naming another
// session is ignored; several "update_info" in one answer ask for the user information once.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "channel/KyChannelWire.h"
#include "module/KySettings.h"
#include "net/KyHttpsClient.h"
#include "services/KyUserStat.h"

namespace ky {

class CKyUserProtocol;
class CKyUserProtocolEvent;

class CKyMessageChannelManager : public CKyHttpsClientEvent {
public:
    static constexpr std::size_t kMaxBatch = 10;
    static constexpr int kTimeoutSeconds = 10;
    static constexpr int kFallLineCycles = 3;
    static constexpr std::size_t kMaxQueue = 1000;

    // `pProtocol` owns the manager; its event sink receives the channel's events.
    explicit CKyMessageChannelManager(CKyUserProtocol* pProtocol);
    ~CKyMessageChannelManager();
    CKyMessageChannelManager(const CKyMessageChannelManager&) = delete;
    CKyMessageChannelManager& operator=(const CKyMessageChannelManager&) = delete;

    // Opens a session: sends nothing (the first post comes with the first Ping, an urgent
    // message or the tenth queued one). Resumes after the user's stored last sequence.
    void Start(const ChannelLoginInfo& info, std::uint64_t ullUserID,
               const std::string& strSecureKey, int nVersion);
    // Ends the session: the session values are forgotten; the queue, the pending
    // acknowledgements, the counters and the server time are kept for the next session.
    void Stop();
    // Puts a "ping" at the front of the queue and posts. The post's result.
    bool Ping();
    // Gives `msg` the next sequence number and queues it (urgent: at the front, and posts).
    // True while a non-urgent message waits; otherwise the post's result.
    bool AddMessage(ChannelMessage& msg, bool bUrgent);
    // The server's time (seconds since 1970): that of the last good answer, advanced by the
    // tick count since the answer arrived. 0 before the first, and once that answer is too old
    // for the tick count to measure (24 days).
    std::uint64_t GetServerTimeStamp() const;
    // Before the session ends at the service: posts what waits in the queue unless a post is
    // running already. True when a post of the channel is in flight afterwards; the engine is
    // told (OnChannelTransferEnded) when it ends, answered or not.
    bool PostBeforeEnd();

    // CKyHttpsClientEvent.
    void OnResponse(const char* pData, int nLen) override;
    void OnBufOverFlow(const char* pData, int nLen) override;
    void OnHttpError(int nHttpStatusCode) override;
    void OnNetError(int nErrorCode) override;

    bool IsStartedForTesting() const { return m_bStarted; }
    const std::list<ChannelMessage>& QueueForTesting() const { return m_lstMessage; }
    const std::vector<std::int32_t>& AckSequencesForTesting() const { return m_vecAckSequence; }
    std::int32_t LastSequenceForTesting() const { return m_nLastSequence; }
    std::int32_t SequenceForTesting() const { return m_nSequence; }
    int ErrorNumForTesting() const { return m_nErrorNum; }
    int CurServerNumForTesting() const { return m_nCurServerNum; }
    bool IsBusyForTesting() const { return m_httpsClient.IsBusy(); }
    // Replaces the hosts the next session uses (the settings' channel hosts otherwise).
    void SetServerHostsForTesting(std::vector<Endpoint> hosts) {
        m_vecServerHost = std::move(hosts);
        m_bHostsForTesting = true;
    }

private:
    CKyUserProtocolEvent* Sink() const;
    // MakeBase64Message + SendBase64Message over up to ten messages from the queue's front.
    bool Post();
    bool MakeBase64Message(const std::list<ChannelMessage>& taken, std::string& strBody);
    bool SendBase64Message();
    void HandleError(int nErrorCode);
    // Dispatches one message; false when the manager went away inside the event.
    bool ParseMessage(const ChannelIncoming& msg);
    void SendAck();
    void ReportStat(int nErrorCode);
    // Posts what a refused post left queued, once the client is idle again.
    void PostWaiting();
    // True when the transfer that just finished belongs to the current session.
    bool CurrentSessionAnswer();
    // Tells the engine that the running transfer ended; false when the manager went away.
    bool TransferEnded();
    // Drops messages beyond kMaxQueue: the oldest ordinary ones first.
    void TrimQueue();
    bool QueueHoldsAck() const;

    CKyUserProtocol* m_pProtocol;
    ChannelLoginInfo m_loginInfo;
    std::string m_strSecureKey;
    std::uint64_t m_ullUserID = 0;
    int m_nVersion = 0;
    std::int32_t m_nLastSequence = 0;
    std::int32_t m_nSequence = 0;
    CKyHttpsClient m_httpsClient;
    int m_nErrorNum = 0;
    std::string m_strCurServerIP;
    std::string m_strCurServerHost;
    std::uint32_t m_dwSendTick = 0;
    std::uint32_t m_dwBuildTick = 0;
    std::list<StatRecord> m_lstStat;
    std::string m_strRequestParam;
    std::list<ChannelMessage> m_lstMessage;
    std::vector<std::int32_t> m_vecAckSequence;
    std::uint64_t m_ullTimeStamp = 0;
    std::uint32_t m_dwTimeStampTick = 0;   // when the answer carrying m_ullTimeStamp arrived
    std::int64_t m_llTimeStampLocal = 0;   // the same moment by the system time
    int m_nCurServerNum = 0;
    std::string m_strBase64Message;
    std::vector<Endpoint> m_vecServerHost;
    bool m_bHostsForTesting = false;

    bool m_bStarted = false;
    // A post was refused while a transfer ran; its messages wait at the queue's front.
    bool m_bPostWaiting = false;
    // Counts Start and Stop calls: a message that ended the session is noticed.
    std::uint32_t m_nSession = 0;
    // The running transfer was posted for a session that has ended: its outcome changes nothing.
    bool m_bStaleTransfer = false;
    // Cleared by the destructor, so an event that destroyed the manager is noticed.
    std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);
};

}  // namespace ky
