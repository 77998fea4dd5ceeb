// Every way a TLS peer can be wrong, in one table: the HTTPS client's code, the login command's
// outcome code, and that the bad server never received a request.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/KyOutcome.h"
#include "protocol_rig.h"
#include "support/LoopbackServer.h"
#include "support/TestPki.h"

namespace ky::protocol_test {
namespace {

using testkit::Answer;
using testkit::CertKind;
using testkit::LoopbackServer;
using testkit::PumpUntil;

struct TlsCase {
    const char* name;
    CertKind cert;
    bool plainServer;    // plain HTTP answering on the port the client speaks TLS to
    bool missingBundle;  // the CA bundle the settings name does not exist
    bool clockCorrect;   // the clock checker's verdict
    int clientCode;      // the HTTPS client's transport code
    int outcome;         // the login's first statistics record
    bool rotates;        // the login goes on to the next server and succeeds
};

const TlsCase kCases[] = {
    {"expired", CertKind::kExpired, false, false, true, 60, 1160, true},
    {"not yet valid", CertKind::kNotYetValid, false, false, true, 60, 1160, true},
    {"wrong host", CertKind::kWrongHost, false, false, true, 60, 1160, true},
    {"self-signed", CertKind::kSelfSigned, false, false, true, 60, 1160, true},
    {"unknown root", CertKind::kUntrusted, false, false, true, 60, 1160, true},
    {"plain HTTP on the TLS port", CertKind::kValid, true, false, true, 35, 1135, true},
    {"missing CA bundle", CertKind::kValid, false, true, true, 77, kOutcomeNoCABundle, false},
    {"expired while the clock is wrong", CertKind::kExpired, false, false, false, 60,
     kOutcomeClockWrong, false},
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class TlsMatrix : public ::testing::TestWithParam<TlsCase> {
protected:
    void SetUp() override {
        const TlsCase& c = GetParam();
        if (c.missingBundle) rig.settings.caBundlePath = rig.Dir() + "no-such-bundle.pem";
        bad = std::make_unique<LoopbackServer>(
            LoopbackServer::Options{.tls = !c.plainServer, .cert = c.cert});
        bad->SetDefaultAnswer(Answer::Json(kLoginOk));
        live.SetAnswer("/login", Answer::Json(kLoginOk));
    }

    LoginRig rig;
    RecordingEvents events;
    LoopbackServer live;
    std::unique_ptr<LoopbackServer> bad;
};

struct ClientRecorder : CKyHttpsClientEvent {
    void OnResponse(const char*, int) override { calls.push_back("response"); }
    void OnBufOverFlow(const char*, int) override { calls.push_back("overflow"); }
    void OnHttpError(int status) override { calls.push_back("http " + std::to_string(status)); }
    void OnNetError(int code) override { calls.push_back("net " + std::to_string(code)); }
    std::vector<std::string> calls;
};

TEST_P(TlsMatrix, FailsClosedWithItsCode) {
    const TlsCase& c = GetParam();

    // The HTTPS client alone.
    SetSettingsForTesting(rig.settings);
    InitHttpsEnvironment();
    {
        ClientRecorder rec;
        CKyHttpsClient client(&rec);
        client.SetTimeout(5, 5);
        const std::string url = "https://127.0.0.1:" + std::to_string(bad->Port()) + "/login";
        ASSERT_TRUE(client.Post(1, url, "Content-Type:application/json;charset=UTF-8", "{}"));
        ASSERT_TRUE(PumpUntil([&] { return !rec.calls.empty(); }));
        EXPECT_EQ(rec.calls, std::vector<std::string>{"net " + std::to_string(c.clientCode)});
    }

    // A login whose first server is the bad one.
    {
        CKyUserProtocol engine(&events);
        rig.Start(engine, {LoginRig::Pinned("bad", bad->Port()), LoginRig::Pinned("ok", live.Port())});
        CTimeChecker::GetInstance().SetLocalTimeCorrectForTesting(c.clockCorrect);
        ASSERT_EQ(engine.Login("demo", "pw", "", "", false), 0);
        ASSERT_TRUE(PumpUntil([&] { return !events.calls.empty(); }));
        EXPECT_EQ(events.calls, std::vector<std::string>{
                                    c.rotates ? "login 0" : "net " + std::to_string(c.clientCode)});
        ASSERT_TRUE(rig.WaitForStats("login", 1));
        ASSERT_TRUE(PumpUntil([&] { return engine.GetCmdCount() == 0; }));
        const std::vector<SentStat> stats = rig.Stats("login");
        ASSERT_FALSE(stats.empty());
        EXPECT_EQ(stats.front().errorCode, c.outcome);
        EXPECT_EQ(live.RequestCount(), c.rotates ? 1u : 0u);
        CTimeChecker::GetInstance().SetLocalTimeCorrectForTesting(true);
    }

    // Nothing the client meant for the server reached it: not the body, not even a request line.
    EXPECT_EQ(bad->RequestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Peers, TlsMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TlsCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

}  // namespace
}  // namespace ky::protocol_test
