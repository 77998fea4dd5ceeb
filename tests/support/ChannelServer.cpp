#include "support/ChannelServer.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace ky::testkit {

namespace {

// Returns -1 for anything that is not a hex digit; ChannelKeyBytes relies on this to check the
// text before converting it.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// AES-128 in CBC mode, with the key bytes serving as the initialization vector too, so equal text
// under one key gives equal cipher text. Without padding, the input length must be a multiple of
// 16 or the final step fails.
bool Cbc(bool encrypt, const std::string& keyText, const std::string& in, std::string& out,
         bool pad = true) {
    const std::string key = ChannelKeyBytes(keyText);
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    // Padding adds at most one block of 16 bytes, so 32 spare bytes are enough in both directions.
    out.assign(in.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k, k, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                               reinterpret_cast<const unsigned char*>(in.data()),
                               static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // On failure the output is emptied, so a caller never sees half-decrypted bytes.
    out.resize(ok ? static_cast<std::size_t>(n1 + n2) : 0);
    return ok;
}

}  // namespace

// Fills the 16 key bytes from the left and leaves the rest zero: "0aff" gives the bytes 10 and
// 255, then fourteen zeros. Text of odd length, over 32 characters or with a character that is not
// hex gives sixteen zero bytes, not an error.
std::string ChannelKeyBytes(const std::string& strKeyText) {
    std::string key(16, '\0');
    if (strKeyText.size() % 2 != 0 || strKeyText.size() > 32) return key;
    for (char c : strKeyText)
        if (HexDigit(c) < 0) return key;
    for (std::size_t i = 0; i < strKeyText.size(); i += 2)
        key[i / 2] = static_cast<char>(HexDigit(strKeyText[i]) * 16 + HexDigit(strKeyText[i + 1]));
    return key;
}

namespace {

std::string Base64(const std::string& cipher) {
    // Four characters for each started group of three bytes, plus the terminator EVP_EncodeBlock
    // writes: 16 bytes need 24 + 1. The resize below drops the terminator again.
    std::string text(4 * ((cipher.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(cipher.data()),
                                  static_cast<int>(cipher.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

}  // namespace

std::string ChannelEncrypt(const std::string& strKeyText, const std::string& plain) {
    std::string cipher;
    if (!Cbc(true, strKeyText, plain, cipher)) return {};
    return Base64(cipher);
}

// Adds no padding, so a test can choose the last bytes itself, including ones a receiver must
// refuse. Bytes that do not fill whole blocks give an empty string.
std::string ChannelEncryptRaw(const std::string& strKeyText, const std::string& bytes) {
    std::string cipher;
    if (!Cbc(true, strKeyText, bytes, cipher, false)) return {};
    return Base64(cipher);
}

// Takes raw cipher bytes, where ChannelDecrypt takes Base64 text. Empty input and partial blocks
// are refused before the cipher is set up.
bool ChannelDecryptBytes(const std::string& strKeyText, const std::string& cipher,
                         std::string& plain) {
    return !cipher.empty() && cipher.size() % 16 == 0 && Cbc(false, strKeyText, cipher, plain);
}

bool ChannelDecrypt(const std::string& strKeyText, const std::string& body, std::string& plain) {
    std::string clean;
    for (char c : body)
        if (c != '\r' && c != '\n') clean += c;
    if (clean.empty() || clean.size() % 4 != 0) return false;
    std::string cipher(clean.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(cipher.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()),
                                  static_cast<int>(clean.size()));
    if (n < 0) return false;
    std::size_t len = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding characters as zero bytes. 24 characters ending in "=="
    // decode to 18, and taking off one for each "=" leaves the real 16; the extra bytes would
    // break the block length.
    if (clean.back() == '=') --len;
    if (clean[clean.size() - 2] == '=') --len;
    cipher.resize(len);
    return Cbc(false, strKeyText, cipher, plain);
}

ChannelServer::ChannelServer() {
    for (int i = 0; i < 3; ++i) {
        m_hosts.push_back(std::make_unique<LoopbackServer>(LoopbackServer::Options{.tls = false}));
        // The index is captured by value, so each server reports its own number; the handler also
        // keeps a pointer to this object.
        m_hosts.back()->SetHandler(kPath, [this, i](const CapturedRequest& r) { return Serve(i, r); });
    }
}

// The servers go first, while the mutex and queues their handlers use still exist.
ChannelServer::~ChannelServer() { m_hosts.clear(); }

int ChannelServer::Port(int host) const { return m_hosts.at(static_cast<std::size_t>(host))->Port(); }

LoopbackServer& ChannelServer::Host(int host) { return *m_hosts.at(static_cast<std::size_t>(host)); }

void ChannelServer::SetKey(std::uint64_t userID, const std::string& strKeyText) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keys[userID] = strKeyText;
}

// Each text answers one request, whichever host receives it. An empty one is taken from the queue
// but counts as no answer, so the responder or the default steps in.
void ChannelServer::QueueAnswer(std::string plain) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(plain));
}

// Sent as given, without encryption, and ahead of the plain queue; useful for bodies the client
// cannot decrypt.
void ChannelServer::QueueRawAnswer(std::string body) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rawQueue.push_back(std::move(body));
}

// Stays in force for that host until it is set again; 0 ends it.
void ChannelServer::FailHost(int host, int status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failStatus[host] = status;
}

void ChannelServer::SetResponder(Responder responder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responder = std::move(responder);
}

std::vector<ChannelRequest> ChannelServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// Counts all requests recorded since the last clear, not just new ones. The count is checked
// before the deadline, so a time-out of 0 still looks once.
bool ChannelServer::WaitForRequests(std::size_t count, std::uint32_t timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_requests.size() >= count) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ChannelServer::ClearRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

std::string ChannelServer::AnswerJson(const std::string& messages, std::uint64_t ts,
                                      int errorCode) {
    // A timestamp of 0 means the current time. The messages go in unquoted, so they have to be
    // valid JSON already.
    if (ts == 0) ts = static_cast<std::uint64_t>(std::time(nullptr));
    return "{\"errorCode\":" + std::to_string(errorCode) + ",\"timestamp\":" +
           std::to_string(ts) + ",\"messages\":" + messages + "}";
}

Answer ChannelServer::Serve(int host, const CapturedRequest& r) {
    ChannelRequest req;
    req.host = host;
    req.target = r.target;
    req.contentType = r.Header("Content-Type");
    req.body = r.body;
    const std::size_t u = r.target.find("userid=");
    // Skips the 7 characters of the name; the conversion stops at the next "&". Without the
    // parameter the user keeps its initial value.
    if (u != std::string::npos) req.userID = std::strtoull(r.target.c_str() + u + 7, nullptr, 10);
    const std::size_t v = r.target.find("version=");
    if (v != std::string::npos) req.version = std::atoi(r.target.c_str() + v + 8);
    std::string key, plain;
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_keys.find(req.userID);
        key = it == m_keys.end() ? std::string() : it->second;
        req.decrypted = ChannelDecrypt(key, r.body, req.plain);
        // Recorded before an answer is chosen, so requests that fail to decrypt or meet a failing
        // host are counted too.
        m_requests.push_back(req);
        // Returns before the queues are touched: a queued answer waits for the next host the
        // client tries.
        if (m_failStatus[host] != 0) return Answer::Status(m_failStatus[host]);
        if (!m_rawQueue.empty()) {
            std::string raw = std::move(m_rawQueue.front());
            m_rawQueue.erase(m_rawQueue.begin());
            return Answer::Json(raw);
        }
        if (!m_queue.empty()) {
            plain = std::move(m_queue.front());
            m_queue.erase(m_queue.begin());
        }
        // Copied so that it runs after the lock is released. A responder may then call QueueAnswer
        // or Requests, which would deadlock under the lock.
        responder = m_responder;
    }
    if (plain.empty()) plain = responder ? responder(req) : AnswerJson();
    return Answer::Json(ChannelEncrypt(key, plain));
}

}  // namespace ky::testkit
