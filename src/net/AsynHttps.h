// The HTTPS engine: one POST at a time on a detached worker thread with libcurl's easy
// interface, a fixed 64 KiB receive buffer, and the outcome delivered on the thread that
// constructed the engine, through its hidden window.
//
// Threads: the constructing (owner) thread calls every method and receives every callback; it
// must pump messages. The worker owns a shared transfer record, never the engine: destroying
// the engine while a transfer runs is safe, the transfer is cut short and its outcome dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "platform/message_loop.h"

namespace ky {

constexpr platform::UINT WM_ASYN_HTTPS_DONE = platform::WM_USER + 2000;  // 0x0BD0

// One-time process set-up: the CA bundle path (the settings' caBundlePath, else "cacert.pem"
// beside the host executable; recomputed on every call), libcurl's global initialisation and a
// warm-up of OpenSSL's random generator on a short detached thread. Returns libcurl's
// initialisation result on the first call, 0 on later calls. Call before constructing engines:
// each copies the CA path when it is constructed. Thread-safe.
int InitHttpsEnvironment();
// True when the environment's CA path is non-empty and names an existing file, not a folder.
bool IsCACertFileExist();
// The environment's CA path (empty before the first InitHttpsEnvironment).
std::string GetHttpsCAPath();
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

    // Starts one POST (a GET when the body is empty). True when the worker started; then
    // exactly one of OnHttpsResponse / OnHttpsError follows on the owner thread, after the
    // engine is idle again. False, with no callback and the engine left idle, while a transfer
    // runs, without an event, window, buffer or thread.
    bool Post(int nId, const std::string& strUrl, const std::string& strHeader,
              const std::string& strBody);
    // Pins host:port to ip for the next transfer only; a pin for the same host and port is
    // replaced. False while busy or when a string is empty.
    bool AddResolve(const std::string& strHost, const std::string& strPort,
                    const std::string& strIp);
    // Connect and whole-transfer time-outs, in seconds. Ignored while busy.
    void SetTimeout(int nConnectTimeout, int nTimeout);
    bool IsBusy() const { return m_bBusy; }

    // The last transfer, valid while idle: the buffer holds the first RecvLen() bytes of the
    // body (zero bytes after them), overwritten by the next Post.
    const char* RecvBuf() const;
    int RecvLen() const;
    bool RecvOverflow() const;
    int HttpCode() const;
    int CurlCode() const;
    const std::string& CAPath() const;
    std::size_t PendingResolveCount() const;

    // Workers still running in the process (tests wait for 0 before checking memory).
    static int LiveWorkersForTesting();
    // Replaces the thread starter (null restores the platform's), to fail thread creation.
    using ThreadStarter = bool (*)(std::function<void()>);
    static void SetThreadStarterForTesting(ThreadStarter starter);

private:
    struct Transfer;
    static void RunTransfer(const std::shared_ptr<Transfer>& t, platform::HWND hwnd);
    bool OnMessage(platform::UINT msg);

    platform::HWND m_hWnd = 0;
    CAsynHttpsEvent* m_pEvent;
    bool m_bBusy = false;
    // Everything the worker reads or writes; shared so it outlives a destroyed engine.
    std::shared_ptr<Transfer> m_transfer;
};

}  // namespace ky
