// asyn_tcp_socket against real loopback peers: lookup, connect, refused, close, partial
// consumption, time-out, and shutdown or destruction from inside a callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "net/asyn/asyn_tcp_socket.h"
#include "net_asyn_util.h"
#include "support/LoopbackServer.h"
#include "support/RawTcpServer.h"
#include "support/fake_env.h"
#include "support/pump_util.h"

namespace ky::testing {
namespace {

using win32::net::asyn_tcp_socket;

// Writes each callback into one list, in order, so a test can check the sequence as well as the
// content. All callbacks return 0 unless a test supplies its own recv.
struct SocketRecorder : win32::net::asyn_tcp_socket_event {
    std::vector<std::string> calls;
    // Filled only by the default on_recv; a test that sets recv must collect the data itself.
    std::string received;
    std::function<int(const char*, int, int&)> recv;  // default: consume all
    asyn_tcp_socket* socket = nullptr;

    int on_connect(std::uint32_t, std::uint16_t, std::uint32_t ra, std::uint16_t rp) override {
        calls.push_back("connect");
        return 0;
    }
    int on_send_complete(int total) override {
        calls.push_back("sent " + std::to_string(total));
        return 0;
    }
    int on_recv(const char* data, int len, int& consumed) override {
        // Recorded before the hook runs, so the call is counted even if the hook shuts down or
        // destroys the socket.
        calls.push_back("recv");
        if (recv) return recv(data, len, consumed);
        received.append(data, static_cast<std::size_t>(len));
        consumed = len;
        return 0;
    }
    int on_error(int code) override {
        calls.push_back("error " + std::to_string(code));
        return 0;
    }
    int on_close() override {
        calls.push_back("close");
        return 0;
    }
    // Looks only at the last entry, so it holds while "close" or "error ..." is the latest call. A
    // quiet shutdown leaves no such entry, and a test for that must wait for something else.
    bool Ended() const {
        return !calls.empty() && (calls.back() == "close" || calls.back().rfind("error", 0) == 0);
    }
};

TEST(AsynTcpSocket, RefusedConnectionReportsTenThousandSixtyOneAndReturnsToIdle) {
    SocketRecorder ev;
    asyn_tcp_socket s(&ev);
    // open succeeds although nobody listens on the port, since the connection is only started by
    // the first send.
    ASSERT_TRUE(s.open("127.0.0.1", static_cast<std::uint16_t>(testkit::UnusedLoopbackPort())));
    ASSERT_TRUE(s.send("x", 1));
    EXPECT_TRUE(ev.calls.empty());  // never inside send
    ASSERT_TRUE(PumpUntil([&] { return ev.Ended(); }));
    // 10061 is Winsock's code for a refused connection. It comes alone, with no "connect" before
    // it and no "close" after it.
    EXPECT_EQ(ev.calls, (std::vector<std::string>{"error 10061"}));
    EXPECT_EQ(s.state(), asyn_tcp_socket::idle);
    EXPECT_TRUE(s.has_window());  // the next send reconnects
}

TEST(AsynTcpSocket, MisuseIsRefusedAndABufferedSendStays) {
    SocketRecorder ev;
    asyn_tcp_socket s(&ev);
    EXPECT_FALSE(s.send("x", 1));  // no window
    EXPECT_FALSE(s.open("", 80));
    EXPECT_FALSE(s.open("127.0.0.1", 0));
    // Reads until it has the 6 bytes of "first!" and echoes them, so anything added by a refused
    // send could show up in the echo.
    ScriptServer server([](int fd, ScriptServer&) {
        std::string got;
        char buf[64];
        ssize_t n;
        while (got.size() < 6 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
        ScriptServer::Send(fd, "echo:" + got);
    });
    ASSERT_TRUE(s.open("127.0.0.1", static_cast<std::uint16_t>(server.Port())));
    EXPECT_FALSE(s.open("127.0.0.1", 1));  // a window exists
    ASSERT_TRUE(s.send("first!", 6));
    EXPECT_FALSE(s.send("second", 6));  // still buffered while connecting
    EXPECT_FALSE(s.send("", 0));
    ASSERT_TRUE(PumpUntil([&] { return ev.Ended(); }));
    EXPECT_EQ(ev.received, "echo:first!");
    EXPECT_EQ(ev.calls.front(), "connect");
    // The total is 6 and not 12: the refused second send left nothing in the buffer.
    EXPECT_EQ(ev.calls[1], "sent 6");
    EXPECT_EQ(ev.calls.back(), "close");
}

TEST(AsynTcpSocket, HostNamesAreLookedUpOffTheOwnerThread) {
    FakeEnv env;
    env.SetHost("pictures.test", {"127.0.0.1"});
    ScopedFakeEnv scoped(&env);
    ScriptServer server([](int fd, ScriptServer&) {
        char c;
        if (::recv(fd, &c, 1, 0) == 1) ScriptServer::Send(fd, "hi");
    });
    SocketRecorder ok;
    asyn_tcp_socket s(&ok);
    ASSERT_TRUE(s.open("pictures.test", static_cast<std::uint16_t>(server.Port())));
    ASSERT_TRUE(s.send("x", 1));
    // The lookup's result reaches the socket only through the pump, so straight after send the
    // state is still resolving.
    EXPECT_EQ(s.state(), asyn_tcp_socket::resolving);
    ASSERT_TRUE(PumpUntil([&] { return ok.Ended(); }));
    EXPECT_EQ(ok.calls.front(), "connect");
    EXPECT_EQ(ok.received, "hi");

    SocketRecorder bad;
    asyn_tcp_socket unknown(&bad);
    // open does not look the name up. The failure comes later as 11001, Winsock's code for a host
    // not found, and without a "connect".
    ASSERT_TRUE(unknown.open("nowhere.test", 80));
    ASSERT_TRUE(unknown.send("x", 1));
    ASSERT_TRUE(PumpUntil([&] { return bad.Ended(); }));
    EXPECT_EQ(bad.calls, (std::vector<std::string>{"error 11001"}));
}

// IPv6: a literal host, and a name that has no IPv4 address.
TEST(AsynTcpSocket, IPv6LiteralsAndNamesWithoutIPv4Connect) {
    FakeEnv env;
    // This name has only an IPv6 address, while "both.test" has one of each kind to show which is
    // preferred.
    env.hosts6["v6only.test"] = {"::1"};
    env.hosts["both.test"] = {"127.0.0.1"};
    env.hosts6["both.test"] = {"::1"};
    ScopedFakeEnv scoped(&env);
    auto script = [](int fd, ScriptServer&) {
        char c;
        if (::recv(fd, &c, 1, 0) == 1) ScriptServer::Send(fd, "six");
    };
    ScriptServer server6(script, true);
    // A literal is accepted with or without brackets, and all three hosts must lead to the IPv6
    // server.
    for (const char* host : {"[::1]", "::1", "v6only.test"}) {
        SCOPED_TRACE(host);
        SocketRecorder ev;
        asyn_tcp_socket s(&ev);
        ASSERT_TRUE(s.open(host, static_cast<std::uint16_t>(server6.Port())));
        ASSERT_TRUE(s.send("x", 1));
        ASSERT_TRUE(PumpUntil([&] { return ev.Ended(); }));
        EXPECT_EQ(ev.calls.front(), "connect");
        EXPECT_EQ(ev.received, "six");
    }
    // A name with a reachable IPv4 address keeps to it.
    ScriptServer server4(script);
    SocketRecorder ev;
    asyn_tcp_socket s(&ev);
    ASSERT_TRUE(s.open("both.test", static_cast<std::uint16_t>(server4.Port())));
    ASSERT_TRUE(s.send("x", 1));
    ASSERT_TRUE(PumpUntil([&] { return ev.Ended(); }));
    EXPECT_EQ(ev.received, "six");
    // Both servers run the same script, so the text "six" does not tell them apart. The count on
    // the IPv4 server does.
    EXPECT_EQ(server4.Connections(), 1);
}

TEST(AsynTcpSocket, PeerCloseComesOnceAfterAllDataAndUnconsumedBytesWait) {
    ScriptServer server([](int fd, ScriptServer& self) {
        ScriptServer::Send(fd, "abc");
        // Keeps the two sends apart, so that "def" arrives after the first callback has left bytes
        // behind.
        self.Pause(100);
        ScriptServer::Send(fd, "def");
    });
    SocketRecorder ev;
    std::string seen;
    int calls = 0;
    ev.recv = [&](const char* d, int len, int& consumed) {
        // The bars mark the calls. The first sees "abc" and takes 1 byte; the leftover "bc" is not
        // offered again on its own but comes in front of the next data, as "bcdef".
        seen += std::string(d, static_cast<std::size_t>(len)) + "|";
        consumed = ++calls == 1 ? 1 : len;  // first time only "a" is taken
        return 0;
    };
    asyn_tcp_socket s(&ev);
    ASSERT_TRUE(s.open("127.0.0.1", static_cast<std::uint16_t>(server.Port())));
    ASSERT_TRUE(s.send("go", 2));
    ASSERT_TRUE(PumpUntil([&] { return ev.Ended(); }));
    EXPECT_EQ(seen, "abc|bcdef|");
    EXPECT_EQ(std::count(ev.calls.begin(), ev.calls.end(), "close"), 1);
    EXPECT_EQ(ev.calls.back(), "close");
}

TEST(AsynTcpSocket, InactivityTimeOutReportsNineNinetyFive) {
    testkit::RawTcpServer server(testkit::TcpBehaviour::Hold());
    SocketRecorder ev;
    asyn_tcp_socket s(&ev);
    ASSERT_TRUE(s.open("127.0.0.1", static_cast<std::uint16_t>(server.Port())));
    s.set_timeout(150);
    ASSERT_TRUE(s.send("x", 1));
    ASSERT_TRUE(PumpUntil([&] { return ev.Ended(); }));
    // 995 is the Windows code for an aborted operation. Only the last call is compared, because
    // the connect and the send may be recorded before the time runs out.
    EXPECT_EQ(ev.calls.back(), "error 995");
    EXPECT_EQ(s.state(), asyn_tcp_socket::idle);
}

TEST(AsynTcpSocket, ShutdownOrDestructionInsideOnRecvEndsQuietly) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "shutdown");
        ScriptServer server([](int fd, ScriptServer& self) {
            ScriptServer::Send(fd, "one");
            self.Pause(50);
            ScriptServer::Send(fd, "two");
        });
        SocketRecorder ev;
        // Held by pointer so that the callback can destroy the socket while the socket is still
        // calling it.
        auto s = std::make_unique<asyn_tcp_socket>(&ev);
        ev.recv = [&](const char*, int len, int& consumed) {
            // Set before the socket goes, so nothing is written through the reference after the
            // destruction.
            consumed = len;
            if (destroy)
                s.reset();
            else
                s->shutdown();
            return 0;
        };
        ASSERT_TRUE(s->open("127.0.0.1", static_cast<std::uint16_t>(server.Port())));
        ASSERT_TRUE(s->send("go", 2));
        ASSERT_TRUE(PumpUntil([&] { return std::count(ev.calls.begin(), ev.calls.end(), "recv") == 1; }));
        // Pumps past the script's pause of 50, so that "two", a close or an error would be
        // recorded if the ended socket still reported anything.
        PumpUntil([] { return false; }, 150);
        EXPECT_EQ(ev.calls.back(), "recv");
        EXPECT_EQ(std::count(ev.calls.begin(), ev.calls.end(), "recv"), 1);
    }
}

}  // namespace
}  // namespace ky::testing
