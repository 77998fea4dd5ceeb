// Arbitrary bytes as a channel answer, with a fixed session key: the whole answer handling
// (Base64, decryption, reading, dispatch, acknowledgements, host switching) must never crash
// or throw. The first byte chooses whether the rest is the body as received or a plain text
// encrypted first, so the reader is reached past the cipher. No channel host is configured,
// and what the answers set off elsewhere (statistics, a user-information request) goes to a
// closed loopback port.
#include <cstddef>
#include <cstdint>
#include <string>

#include "channel/KyChannelWire.h"
#include "channel/KyMessageChannelManager.h"
#include "data/KyDataManager.h"
#include "module/KySettings.h"
#include "protocol/KyUserProtocol.h"
#include "loopback_only.h"

namespace {

constexpr char kKey[] = "00112233445566778899aabbccddeeff";

struct Sink : ky::CKyUserProtocolEvent {
    void OnHttpError(int) override {}
    void OnNetError(int) override {}
    void OnLoginResult(const ky::LoginResult&) override {}
    void OnLogoutResult(const ky::ErrorRecord&) override {}
    void OnGetUserInfo(const ky::UserInfoResult&) override {}
    void OnUnusedNotify(const ky::ErrorRecord&) override {}
    void OnVerifyPicResult(bool, const std::u16string&, const std::string&) override {}
    void OnChannelFallLine() override {}
    void OnKickOut(const std::string&) override {}
    void OnSessionTimeout(const std::string&) override {}
    void OnUpdateUserInfo(std::uint64_t) override {}
    void OnChannelMessage(const std::string&, const std::string& m) override { bytes += m.size(); }
    void OnReservedNotify(int) override {}
    std::size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool loopbackOnly = (ky::fuzz::PointEndpointsAtClosedLoopbackPort(), true);
    (void)loopbackOnly;
    if (size == 0) return 0;
    Sink sink;
    ky::CKyUserProtocol engine(&sink);
    ky::CKyMessageChannelManager& channel = engine.ChannelForTesting();
    channel.SetServerHostsForTesting({});
    ky::ChannelLoginInfo info;
    info.strSessionID = "S";
    channel.Start(info, 1, kKey, 1);
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        std::string encrypted;
        if (!body.empty() && ky::EncryptChannelText(ky::ChannelKeyFromText(kKey), body, encrypted))
            body = encrypted;
    }
    channel.OnResponse(body.data(), static_cast<int>(body.size()));
    channel.OnResponse(body.data(), static_cast<int>(body.size()));  // with the state it left
    // The stored sequence is written behind the answer: done before the next input.
    ky::CKyDataManager::GetInstance().FlushDeferredWrites();
    return 0;
}
