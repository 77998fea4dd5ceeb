// Jump keys and web verification codes: the tokens decrypt with the openssl command line under
// the secure key (key = IV) to their plain texts; the verification address of login errors
// 17 to 25; what the trace leaves out.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "account/KyJumpKey.h"
#include "account_fixture.h"
#include "data/KyHex.h"
#include "support/ChannelServer.h"
#include "services/TimeChecker.h"
#include "support/pump_util.h"

namespace ky::testing {
namespace {

// The plain text of a token's hexadecimal part, decrypted by `openssl enc`.
std::string OpensslDecrypt(const std::string& keyText, const std::string& token) {
    // With no dot in the token, rfind gives npos and adding 1 wraps to 0, so the whole text is
    // taken. The verification test relies on this when it passes bare digits.
    const std::string hex = token.substr(token.rfind('.') + 1);
    const std::string key = testkit::ChannelKeyBytes(keyText);
    // openssl wants the key as hexadecimal text. AES-128 takes 16 bytes, hence 32 digits, and the
    // key must hold at least that many bytes.
    const std::string keyHex =
        HexEncodeLower(reinterpret_cast<const unsigned char*>(key.data()), 16);
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/ky-token-XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs the string's own writable buffer.
    // It also creates the file, and only the name is needed after that.
    const int fd = mkstemp(path.data());
    if (fd < 0) return "<no temp file>";
    close(fd);
    // The stream is a temporary that closes at the end of this statement, so all bytes are in the
    // file before openssl opens it.
    std::ofstream(path, std::ios::binary) << HexDecode(hex);
    // Padding stays switched on, so openssl checks and strips it. The same digits serve as key and
    // IV.
    const std::string cmd = "openssl enc -d -aes-128-cbc -K " + keyHex + " -iv " + keyHex +
                            " -in " + path + " 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // The exit status is only known here. Output from a failed run is replaced by a marker, so
        // it cannot pass for a plain text.
        if (pclose(p) != 0) out = "<openssl failed>";
    }
    std::remove(path.c_str());
    return out;
}

class JumpKey : public AccountFixture {};

// Without a session the public call must leave the out pointer as it was. The address 1 is only a
// marker and must never be read or freed. The internal form reports the same refusal as an empty
// text.
TEST_F(JumpKey, RefusedWithoutASession) {
    BSTR out = reinterpret_cast<BSTR>(0x1);
    EXPECT_EQ(user->GetJumpKeyNew(2, &out), S_FALSE);
    EXPECT_EQ(out, reinterpret_cast<BSTR>(0x1));
    EXPECT_EQ(impl->GetJumpKeyInternal(2), "");
}

// Checks the readable prefix, then the decrypted fields in their order: session, server time,
// business type, argument.
TEST_F(JumpKey, KeyCarriesSessionServerTimeBusinessTypeAndArgument) {
    ReachState(3);
    // Any non-zero stamp counts as the server's time. The small 987 cannot be mistaken for a local
    // clock value.
    engine.serverTimeStamp = 987;
    BSTR out = nullptr;
    ASSERT_EQ(user->GetJumpKeyNew(2, &out), S_OK);
    const std::string key = Utf8FromBstr(out);
    SysFreeString(out);
    ASSERT_EQ(key.rfind("jk100.1001.", 0), 0u) << key;
    EXPECT_EQ(OpensslDecrypt(OkLogin().loginInfo.secureKey, key), "session-1001 987 40 2");
    const std::string trace = AllTrace();
    EXPECT_EQ(trace.find("session-1001"), std::string::npos);
    // "jk100.1001." is 11 characters long, so this looks for the encrypted part alone. The prefix
    // is no secret and may be traced.
    EXPECT_EQ(trace.find(key.substr(11)), std::string::npos);
    EXPECT_EQ(trace.find("use local timestamp"), std::string::npos);
    // A DWORD with its top bit set is written signed.
    EXPECT_EQ(OpensslDecrypt(OkLogin().loginInfo.secureKey, impl->GetJumpKeyInternal(0xFFFFFFFEu)),
              "session-1001 987 40 -2");
}

TEST_F(JumpKey, BeforeTheChannelAnsweredTheLocalTimeIsUsed) {
    ScopedVirtualClock clock(1000, 1767225600);
    ReachState(3);
    const std::string key = impl->GetJumpKeyInternal(7);
    EXPECT_EQ(OpensslDecrypt(OkLogin().loginInfo.secureKey, key), "session-1001 1767225600 40 7");
    const std::vector<std::string> lines = UserTrace();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "CKyUser::GetJumpKeyInternal|GetServerTimeStamp return 0, use local timestamp"),
              lines.end());
    // Corrected by the offset the clock checker measured (the service's clock 7200 s ahead).
    CTimeChecker::GetInstance().SetMeasuredOffsetForTesting(true, 7200);
    const std::string corrected = impl->GetJumpKeyInternal(7);
    CTimeChecker::GetInstance().SetMeasuredOffsetForTesting(false);
    EXPECT_EQ(OpensslDecrypt(OkLogin().loginInfo.secureKey, corrected),
              "session-1001 1767232800 40 7");
}

// A session ID of any length a login answer carries makes a key (none is silently empty).
TEST_F(JumpKey, ALongSessionIdStillMakesAKey) {
    ReachState(1);
    LoginResult login = OkLogin();
    login.loginInfo.sessionID = std::string(5000, 's');
    impl->OnLoginResult(login);
    engine.serverTimeStamp = 987;
    BSTR out = nullptr;
    ASSERT_EQ(user->GetJumpKeyNew(2, &out), S_OK);
    const std::string key = Utf8FromBstr(out);
    SysFreeString(out);
    EXPECT_EQ(OpensslDecrypt(login.loginInfo.secureKey, key), std::string(5000, 's') + " 987 40 2");
}

// Calls the token functions directly, with no account involved. The decrypting side starts from
// the same key text, so both sides must treat short, overlong and invalid texts alike.
TEST_F(JumpKey, KeyLengthsAndTheUserIdPart) {
    struct Case {
        std::string key;
    } cases[] = {{"00112233445566778899aabbccddeeff"},  // 16 bytes
                 {"a1b2c3d4"},                          // 4 bytes and 12 zero bytes
                 {"00112233445566778899aabbccddeeff0"},  // 33 digits: all zero
                 {"0g"}};                               // not hexadecimal: all zero
    for (const Case& c : cases) {
        const std::string token = MakeJumpKey(5, c.key, "S 1 2 3");
        EXPECT_EQ(OpensslDecrypt(c.key, token), "S 1 2 3") << c.key;
    }
    // The all-zero key of the bad texts is the same key.
    EXPECT_EQ(MakeJumpKey(5, "0g", "x"), MakeJumpKey(5, std::string(32, '0'), "x"));
    // Guards the equality above, which would also hold if the key text were ignored altogether.
    EXPECT_NE(MakeJumpKey(5, "a1b2c3d4", "x"), MakeJumpKey(5, "0g", "x"));
    // 16 bytes of plain text gain a whole block.
    EXPECT_EQ(EncryptTokenHex("a1b2c3d4", std::string(16, 'p')).size(), 64u);
    // The user id is written as a signed 64-bit number: 2^63 + 1 becomes -(2^63 - 1).
    EXPECT_EQ(MakeJumpKey(0x8000000000000001ull, "a1", "x").rfind("jk100.-9223372036854775807.", 0),
              0u);
    EXPECT_EQ(MakeWebVerifyCode(42, "a1", 1).rfind("mc100.42.", 0), 0u);
}

// Only codes 17 to 25 get an extended address. The table takes both ends, one value inside and the
// direct neighbours 16 and 26, which must pass the address on unchanged.
TEST_F(JumpKey, VerificationAddressForErrors17To25) {
    ScopedVirtualClock clock(1000, 1767225600);
    struct Case {
        int code;
        std::string url, desc;
        bool extended;
        std::string query;  // what follows the address when extended, before code's value
    } cases[] = {
        {16, "http://help.example/err", "bad", false, ""},
        {26, "http://help.example/err", "bad", false, ""},
        {17, "http://help.example/err", "abc", true, "?code="},
        {20, "http://help.example/err?a=1", "abc", true, "&code="},
        {25, "http://help.example/err", "", true, "?code="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The failed login of the round before fell back to state 0, so each round has to start a
        // new login before its answer is accepted.
        ReachState(1);
        LoginResult r = FailedLogin(c.code);
        r.errorRecord.errorDescUrl = c.url;
        r.errorRecord.errorDesc = c.desc;
        // The code is encrypted with the key that came with this failed answer, so the same text
        // must be used for decrypting below.
        r.loginInfo.secureKey = "0102030405060708";
        impl->OnLoginResult(r);
        ASSERT_EQ(sink.events.size(), 1u);
        const std::string& e = sink.events[0];
        if (!c.extended) {
            EXPECT_EQ(e, "OnLoginResult(" + std::to_string(c.code) + "," + c.desc + "," + c.url + ",1)");
            continue;
        }
        // The separator depends on the address: one that already has a query ("?a=1") continues
        // with "&", the others start with "?".
        const std::string prefix = "OnLoginResult(" + std::to_string(c.code) + "," + c.desc + "," +
                                   c.url + c.query + "mc100.1001.";
        ASSERT_EQ(e.rfind(prefix, 0), 0u) << e;
        const std::string rest = e.substr(prefix.size());
        // The digits end at the next parameter. Everything from that "&" on is compared as plain
        // text below.
        const std::string hex = rest.substr(0, rest.find('&'));
        // Unlike a jump key, the verification code encrypts nothing but the time.
        EXPECT_EQ(OpensslDecrypt("0102030405060708", hex), "1767225600");
        // The description travels in Base64, so "abc" appears as "YWJj".
        EXPECT_EQ(rest.substr(hex.size()),
                  "&bizid=40&err_desc=" + std::string(c.desc == "abc" ? "YWJj" : "") +
                      "&devid=0123456789abcdef0123456789abcdef,1)");
        EXPECT_EQ(AllTrace().find(hex), std::string::npos);
    }
}

}  // namespace
}  // namespace ky::testing
