// kyaccount-sandbox: serves the account, portal and statistics services on loopback ports with
// its own certificate authority, and writes the endpoints file and the CA bundle a client needs.
//
//   kyaccount-sandbox [--dir DIR] [--accounts FILE] [--verify-after N]
//
// Stops cleanly on SIGINT or SIGTERM, printing what it served.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "SandboxService.h"
#include "ky_build_config.h"
#include "module/KySettings.h"
#include "support/LoopbackServer.h"
#include "support/RawTcpServer.h"
#include "support/TestPki.h"

namespace {

using ky::testkit::Answer;
using ky::testkit::CapturedRequest;
using ky::testkit::LoopbackServer;

const char kUsage[] =
    "usage: kyaccount-sandbox [--dir DIR] [--accounts FILE] [--verify-after N]\n"
    "  --dir DIR          where the endpoints file, the CA bundle and the data folder go\n"
    "                     (default: a new folder under /tmp)\n"
    "  --accounts FILE    accounts as JSON (default: the demo accounts, see README.md)\n"
    "  --verify-after N   wrong passwords in a row before a verification code is demanded (3)\n";

bool WriteFileAtomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!(out << text)) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

Answer Serve(ky::sandbox::SandboxService& service, const CapturedRequest& request) {
    const ky::sandbox::Reply reply = service.Handle(request.path, request.body);
    Answer answer = Answer::Json(reply.body, reply.status);
    answer.contentType = reply.contentType;
    return answer;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir, accountsFile;
    int verifyAfter = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--version") {
            std::printf("kyaccount-sandbox %s\n", KY_VERSION_STRING);
            return 0;
        }
        if ((a == "--dir" || a == "--accounts" || a == "--verify-after") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--dir") dir = v;
            else if (a == "--accounts") accountsFile = v;
            else verifyAfter = std::atoi(v.c_str());
        } else {
            std::fprintf(stderr, "%s", kUsage);
            return a == "-h" || a == "--help" ? 0 : 1;
        }
    }
    if (dir.empty()) {
        char templ[] = "/tmp/kyaccount-sandbox-XXXXXX";
        if (!mkdtemp(templ)) {
            std::perror("kyaccount-sandbox: mkdtemp");
            return 1;
        }
        dir = templ;
    }
    if (dir.back() != '/') dir += '/';
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "common").c_str(), 0700);

    ky::sandbox::SandboxService service;
    service.SetVerifyThreshold(verifyAfter);
    if (!accountsFile.empty()) {
        std::string text, error;
        if (!ReadFile(accountsFile, text) || !service.LoadAccounts(text, error)) {
            std::fprintf(stderr, "kyaccount-sandbox: %s: %s\n", accountsFile.c_str(),
                         error.empty() ? "cannot read" : error.c_str());
            return 1;
        }
    }

    // The servers' threads inherit this mask, so the signals reach only sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const ky::testkit::TestPki& pki = ky::testkit::TestPki::Shared();
    const std::string caBundle = dir + "cacert.pem";
    if (!ky::testkit::WriteCaBundle(caBundle, {pki.CaPem()})) {
        std::fprintf(stderr, "kyaccount-sandbox: cannot write %s\n", caBundle.c_str());
        return 1;
    }

    LoopbackServer https(LoopbackServer::Options{.tls = true, .threads = 32});
    LoopbackServer http(LoopbackServer::Options{.tls = false, .threads = 16});
    ky::testkit::DaytimeServer daytime(ky::testkit::DaytimeServer::LineFor(std::time(nullptr)));

    const std::string httpsPort = std::to_string(https.Port());
    service.SetPublicBase("https://localhost:" + httpsPort);
    service.SetPortalLoginServers({{"127.0.0.1", httpsPort}});
    for (const char* path : {"/portal", "/login", "/loginkey", "/sessionlogin", "/unionlogin",
                             "/getuserinfo", "/logout", "/webverify"})
        https.SetHandler(path, [&service, &https](const CapturedRequest& r) {
            if (https.RequestCount() > 1000) https.ClearRequests();
            return Serve(service, r);
        });
    http.SetHandler("/loginstat", [&service, &http](const CapturedRequest& r) {
        if (http.RequestCount() > 1000) http.ClearRequests();
        return Serve(service, r);
    });

    ky::Settings settings = ky::DefaultSettings();
    const auto httpsEndpoint = ky::Endpoint{"localhost", static_cast<std::uint16_t>(https.Port())};
    const auto httpEndpoint = ky::Endpoint{"127.0.0.1", static_cast<std::uint16_t>(http.Port())};
    settings.loginHosts.assign(3, httpsEndpoint);
    settings.portalHost = httpsEndpoint;
    settings.portalAddresses.assign(4, "127.0.0.1");
    settings.channelHosts.assign(3, httpEndpoint);
    settings.statHost = httpEndpoint;
    settings.pictureHost = httpEndpoint;
    settings.updateHost = httpEndpoint;
    settings.avatarHost = httpEndpoint;
    settings.timeServers.assign(4, ky::Endpoint{"127.0.0.1", static_cast<std::uint16_t>(daytime.Port())});
    settings.caBundlePath = caBundle;
    settings.commonDataFolder = dir + "common/";
    const std::string endpoints = dir + "endpoints.json";
    if (!WriteFileAtomically(endpoints, ky::EndpointsJson(settings))) {
        std::fprintf(stderr, "kyaccount-sandbox: cannot write %s\n", endpoints.c_str());
        return 1;
    }

    std::printf("kyaccount-sandbox ready\n");
    std::printf("  account and portal service  https://localhost:%d\n", https.Port());
    std::printf("  statistics service          http://127.0.0.1:%d/loginstat\n", http.Port());
    std::printf("  daytime service             127.0.0.1:%d\n", daytime.Port());
    std::printf("  CA bundle                   %s\n", caBundle.c_str());
    std::printf("  endpoints file              %s\n", endpoints.c_str());
    std::printf("use it with:  export KYACCOUNT_ENDPOINTS=%s\n", endpoints.c_str());
    for (const ky::sandbox::Account& a : service.Accounts())
        std::printf("  account %-10s userID %llu\n", a.userName.c_str(),
                    static_cast<unsigned long long>(a.userID));
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);

    const ky::sandbox::Counters c = service.GetCounters();
    std::printf("kyaccount-sandbox stopping (signal %d): logins %d, key logins %d, session logins "
                "%d, token logins %d, user info %d, logouts %d, portal %d, error answers %d, "
                "statistics %d records in %d batches\n",
                sig, c.logins, c.keyLogins, c.sessionLogins, c.tokenLogins, c.userInfos,
                c.logouts, c.portals, c.failures, c.statRecords, c.statBatches);
    std::fflush(stdout);
    return 0;
}
