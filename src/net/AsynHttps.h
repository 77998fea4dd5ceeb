// The HTTPS engine: one POST at a time, a receive buffer capped at 64 KiB (grown as bodies need
// it, kept for the next transfer), and the outcome delivered on the thread that constructed the
// engine, through its hidden window.
//
// The engines of one thread run their transfers on that thread's message loop, through one
// libcurl multi handle whose sockets and timer the loop watches: a request and its answer cost
// no hand-off to another thread, and transfers progress while the thread pumps. A crowd (more
// than a few transfers of one thread at once) spills over to helper threads of the library,
// each with a loop and a multi handle of its own, so its handshakes run in parallel; their
// outcomes still arrive on the owner thread. Transfers to the same host and port reached at
// the same address (and with the same trust store and proxy) share one pool of connections, TLS
// sessions and name lookups, so a request to a server that was reached before reuses the kept
// connection instead of connecting and handshaking again, whether either request was pinned or
// not: a request without a pin goes where its destination's connections went a moment ago (or,
// with none, its pool learns the address its connections reach). A connection opened for one
// address never serves a transfer pinned elsewhere, and every new connection is verified
// against the CA bundle as before.
//
// Threads: the constructing (owner) thread calls every method and receives every callback; it
// must pump messages. Destroying the engine while a transfer runs is safe: the transfer is cut
// short and its outcome dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/message_loop.h"

namespace ky {

constexpr platform::UINT WM_ASYN_HTTPS_DONE = platform::WM_USER + 2000;  // 0x0BD0

// One-time process set-up: the CA bundle path and the proxy (from the settings; recomputed on
// every call), libcurl's global initialisation, and a worker that warms OpenSSL's random
// generator and parses the CA bundle (again when the path changed). Returns libcurl's
// initialisation result on the first call, 0 on later calls. Call before constructing engines: each copies the CA path when it is
// constructed (the proxy is read at each Post). Thread-safe.
int InitHttpsEnvironment();
// True when the environment's CA path is non-empty and names an existing file, not a folder.
bool IsCACertFileExist();
// The environment's CA path (empty before the first InitHttpsEnvironment).
std::string GetHttpsCAPath();
// The proxy every transfer is sent through ("http://host:port"), or empty: then libcurl's own
// rules for the proxy variables of the environment apply (http_proxy, HTTPS_PROXY, NO_PROXY...).
std::string GetHttpsProxy();
// Forgets the CA path, as before the first InitHttpsEnvironment (libcurl stays initialised).
void ResetHttpsEnvironmentForTesting();

class CAsynHttpsEvent {
public:
    virtual void OnHttpsResponse(int nId, int nHttpStatusCode) = 0;
    virtual void OnHttpsError(int nId, int nErrorCode) = 0;

protected:
    ~CAsynHttpsEvent() = default;
};

struct ResolveEntry {
    std::string strHost;
    std::string strPort;
    std::string strIp;
};

class CAsynHttps {
public:
    static constexpr int kRecvBufSize = 0x10000;

    // REQUIRES: called on the thread that will pump the outcomes.
    explicit CAsynHttps(CAsynHttpsEvent* pEvent);
    ~CAsynHttps();
    CAsynHttps(const CAsynHttps&) = delete;
    CAsynHttps& operator=(const CAsynHttps&) = delete;

    // Starts one POST (a GET when the body is empty). True when it started (or waits for a turn
    // while the thread runs many); then exactly one of OnHttpsResponse / OnHttpsError follows on
    // the owner thread, from a later pump, after the engine is idle again. False, with no
    // callback and the engine left idle, while a transfer runs, without an event, window or
    // buffer, or once the library is unloading.
    bool Post(int nId, const std::string& strUrl, const std::string& strHeader,
              const std::string& strBody);
    // Pins host:port to ip for the next transfer only; a pin for the same host and port is
    // replaced. False while busy or when a string is empty.
    bool AddResolve(const std::string& strHost, const std::string& strPort,
                    const std::string& strIp);
    // A thread's transfer driver, as an engine of another thread may run its transfers on it.
    using TransferThread = std::weak_ptr<void>;
    // The calling thread's (made on first use); empty when the thread has no message loop.
    static TransferThread CallersTransferThread();
    // Later Posts run on `thread`'s driver while it lives, else on this engine's own thread;
    // either way the outcome arrives on this engine's thread. A process-wide requester serving
    // an object of another thread so leaves its kept connection where that object's own
    // requests find it. An empty handle goes back to this thread. Owner thread.
    void SetTransferThread(TransferThread thread);
    // Connect and whole-transfer time-outs, in seconds. Ignored while busy.
    void SetTimeout(int nConnectTimeout, int nTimeout);
    bool IsBusy() const { return m_bBusy; }

    // The last transfer, valid while idle: the buffer holds the first RecvLen() bytes of the
    // body (and a zero byte after them when they are fewer than the buffer holds), overwritten
    // by the next Post.
    const char* RecvBuf() const;
    int RecvLen() const;
    bool RecvOverflow() const;
    int HttpCode() const;
    int CurlCode() const;
    const std::string& CAPath() const;
    std::size_t PendingResolveCount() const;

    // Ends a transfer that was never started as one that received `chunks` (one write of
    // libcurl each) and finished with `nCurlCode` and, when that is 0, status `nHttpCode`: the
    // buffer, the cap and the outcome's callback as after a real transfer, with no network.
    // False, with no callback, while busy, without an event or without memory for the buffer.
    bool CompleteForTesting(const std::vector<std::string>& chunks, int nCurlCode, int nHttpCode);

    // Transfers handed over and not yet finished, in the whole process (tests wait for 0
    // before checking memory).
    static int LiveWorkersForTesting();
    // While true, every Post is refused as when the library is unloading.
    static void SetRefusePostsForTesting(bool refuse);
    // Connections the transfers opened so far, in the whole process.
    static long ConnectionsOpenedForTesting();

    struct Transfer;

private:
    bool OnMessage(platform::UINT msg);

    platform::HWND m_hWnd = 0;
    CAsynHttpsEvent* m_pEvent;
    bool m_bBusy = false;
    // The request and its answer, as the thread's driver sees them.
    std::shared_ptr<Transfer> m_transfer;
    // The thread's transfer driver (found by the first Post); it lives as long as the thread's
    // loop, which may end before this engine.
    std::weak_ptr<void> m_driver;
    TransferThread m_transferThread;
};

}  // namespace ky
