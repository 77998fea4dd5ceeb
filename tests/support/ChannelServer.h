// A channel service for tests: three plain-HTTP hosts on loopback ("/channel/put"), speaking
// the channel's encrypted format with each user's key, with the codec written directly on
// OpenSSL (so it checks the component's bytes rather than sharing its code).
//
// Every request is decrypted with the key registered for its "userid" and captured; it is
// answered by the queue of scripted answers (plain JSON, encrypted on the way out), else by
// the responder, else with {"errorCode":200,"timestamp":<now>,"messages":[]}. FailHost makes
// one host answer a status (still captured); other faults go through Host(i).QueueAnswers on
// kPath, which answer before the channel handler and are not captured here. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackServer.h"

namespace ky::testkit {

// The 16 key bytes of a secure key text (all zero unless an even number of at most 32
// hexadecimal digits).
std::string ChannelKeyBytes(const std::string& strKeyText);
// AES-128-CBC (key = IV), PKCS#7, Base64 without line breaks.
std::string ChannelEncrypt(const std::string& strKeyText, const std::string& plain);
// The same without padding (`bytes` whole blocks): answers with a chosen last byte.
std::string ChannelEncryptRaw(const std::string& strKeyText, const std::string& bytes);
// Decrypts raw cipher bytes (the hexadecimal part of a token, decoded); false on a bad length
// or padding.
bool ChannelDecryptBytes(const std::string& strKeyText, const std::string& cipher,
                         std::string& plain);
// The inverse of ChannelEncrypt; false on bad Base64, length or padding.
bool ChannelDecrypt(const std::string& strKeyText, const std::string& body, std::string& plain);

struct ChannelRequest {
    int host = 0;            // 0, 1, 2
    std::string target;      // path and query as sent
    std::string contentType;
    std::uint64_t userID = 0;
    int version = 0;
    std::string body;        // as received
    bool decrypted = false;
    std::string plain;       // the request JSON text
};

class ChannelServer {
public:
    static constexpr const char* kPath = "/channel/put";
    using Responder = std::function<std::string(const ChannelRequest&)>;

    ChannelServer();
    ~ChannelServer();
    ChannelServer(const ChannelServer&) = delete;
    ChannelServer& operator=(const ChannelServer&) = delete;

    int Port(int host) const;
    LoopbackServer& Host(int host);

    void SetKey(std::uint64_t userID, const std::string& strKeyText);
    // One answer per request, in order (plain JSON; encrypted with the request's key).
    void QueueAnswer(std::string plain);
    // Raw bodies (not encrypted), one per request, before the plain queue.
    void QueueRawAnswer(std::string body);
    void SetResponder(Responder responder);
    // Host `host` answers every request with `status` (0: serves again).
    void FailHost(int host, int status);

    std::vector<ChannelRequest> Requests() const;
    bool WaitForRequests(std::size_t count, std::uint32_t timeoutMs) const;
    void ClearRequests();

    // {"errorCode":200,"timestamp":ts,"messages":[...]} with `messages` a JSON array text.
    static std::string AnswerJson(const std::string& messages = "[]", std::uint64_t ts = 0,
                                  int errorCode = 200);

private:
    Answer Serve(int host, const CapturedRequest& request);

    mutable std::mutex m_mutex;
    std::map<std::uint64_t, std::string> m_keys;
    std::vector<std::string> m_queue;
    std::vector<std::string> m_rawQueue;
    Responder m_responder;
    int m_failStatus[3] = {0, 0, 0};
    std::vector<ChannelRequest> m_requests;
    std::vector<std::unique_ptr<LoopbackServer>> m_hosts;
};

}  // namespace ky::testkit
