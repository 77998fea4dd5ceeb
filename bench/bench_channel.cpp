// Handling one channel answer that carries 100 application messages (Base64, decryption,
// reading, the stored last sequence, dispatch to the sink with each message's data written as
// styled JSON), per message, against the same decode, decrypt and parse done directly with
// OpenSSL and jsoncpp in the same run.
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "bench_ratio.h"
#include "channel/KyMessageChannelManager.h"
#include "data/KyDataManager.h"
#include "data/KyJson.h"
#include "protocol/KyUserProtocol.h"
#include "support/ChannelServer.h"
#include "support/account_fakes.h"

namespace {

constexpr char kKey[] = "00112233445566778899aabbccddeeff";
constexpr int kMessages = 100;

std::string AnswerPlain() {
    std::string messages = "[";
    for (int i = 0; i < kMessages; ++i) {
        if (i) messages += ",";
        messages += R"({"type":"news","sequence":)" + std::to_string(i + 1) +
                    R"(,"needAck":0,"data":{"title":"Message )" + std::to_string(i) +
                    R"(","body":"The service has something to say to this user.","id":)" +
                    std::to_string(1000 + i) + R"(,"tags":["a","b"]}})";
    }
    messages += "]";
    return ky::testkit::ChannelServer::AnswerJson(messages, 1767225600);
}

const std::string& AnswerBody() {
    static const std::string body = ky::testkit::ChannelEncrypt(kKey, AnswerPlain());
    return body;
}

struct CountingSink : ky::testing::NullProtocolEvents {
    void OnChannelMessage(const std::string&, const std::string& m) override {
        ++count;
        bytes += m.size();
    }
    int count = 0;
    std::size_t bytes = 0;
};

void BM_ChannelAnswer(benchmark::State& state) {
    CountingSink sink;
    ky::CKyUserProtocol engine(&sink);
    ky::CKyMessageChannelManager& channel = engine.ChannelForTesting();
    channel.SetServerHostsForTesting({});
    ky::ChannelLoginInfo info;
    info.strSessionID = "S";
    channel.Start(info, 1, kKey, 1);
    const std::string& body = AnswerBody();
    for (auto _ : state) {
        channel.OnResponse(body.data(), static_cast<int>(body.size()));
        benchmark::DoNotOptimize(sink.count);
    }
    if (sink.count != kMessages * static_cast<int>(state.iterations()))
        state.SkipWithError("messages were not all dispatched");
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ChannelAnswer);

// The floor: EVP Base64 decoding and AES-128-CBC decryption with a fresh context, then the
// classic reader, as a direct caller of the two libraries would write it.
void BM_BareDecodeDecryptParse(benchmark::State& state) {
    const std::string& body = AnswerBody();
    const std::string keyBytes = ky::testkit::ChannelKeyBytes(kKey);
    const auto* key = reinterpret_cast<const unsigned char*>(keyBytes.data());
    std::string cipher(body.size(), '\0');
    std::string plain(body.size(), '\0');
    for (auto _ : state) {
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(cipher.data()),
                                reinterpret_cast<const unsigned char*>(body.data()),
                                static_cast<int>(body.size()));
        if (body[body.size() - 1] == '=') --n;
        if (body[body.size() - 2] == '=') --n;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0, fin = 0;
        EVP_DecryptInit_ex2(ctx, EVP_aes_128_cbc(), key, key, nullptr);
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                          reinterpret_cast<const unsigned char*>(cipher.data()), n);
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin);
        EVP_CIPHER_CTX_free(ctx);
        Json::Value root;
        ky::ParseJsonAnswer(std::string_view(plain.data(), static_cast<std::size_t>(len + fin)),
                            root);
        if (root["messages"].size() != kMessages) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(root);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_BareDecodeDecryptParse);

}  // namespace

int main(int argc, char** argv) {
    // The stored last sequence goes to a real account data file, as in a session.
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/ky-bench-channel-XXXXXX";
    if (!mkdtemp(dir.data())) return 2;
    ky::CKyDataManager::GetInstance().Init(dir + "/");
    const int rc = ky::bench::RunAndCheck(
        argc, argv, {{"BM_ChannelAnswer", "BM_BareDecodeDecryptParse", false, 1.5}});
    std::system(("rm -rf '" + dir + "'").c_str());
    return rc;
}
