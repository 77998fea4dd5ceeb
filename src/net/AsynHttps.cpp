#include "net/AsynHttps.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <new>

#include "module/KySettings.h"
#include "platform/cpu.h"
#include "platform/thread.h"
#include "services/ServiceWorkers.h"

namespace ky {

namespace {

// ---- process-wide environment ----

std::mutex g_envMutex;
std::string g_caPath;
bool g_initialised = false;
int g_initResult = 0;

std::atomic<int> g_liveWorkers{0};
std::atomic<CAsynHttps::ThreadStarter> g_threadStarter{nullptr};

bool StartWorker(std::function<void()> fn) {
    CAsynHttps::ThreadStarter starter = g_threadStarter.load();
    return starter ? starter(std::move(fn)) : platform::StartDetachedThread(std::move(fn));
}

// ---- the trust store, parsed once per bundle file ----
//
// Handing libcurl the bundle path makes every fresh handle parse the whole file again (tens of
// milliseconds for a system-size bundle). Instead the parsed store is kept and given to each
// connection's SSL context; it is re-read only when the file changes, and a file that is gone or
// holds no certificate fails the transfer with 77 as libcurl itself would.

struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

class TrustStoreCache {
public:
    // A reference the caller frees with X509_STORE_free; null when the bundle is unusable.
    X509_STORE* Acquire(const std::string& path) {
        if (path.empty()) return nullptr;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
        FileStamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (Entry& e : m_entries)
                if (e.path == path && e.stamp == stamp) {
                    X509_STORE_up_ref(e.store);
                    return e.store;
                }
        }
        X509_STORE* store = Load(path);
        if (!store) return nullptr;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Entry& e : m_entries)
            if (e.path == path) {
                X509_STORE_free(e.store);
                e.stamp = stamp;
                e.store = store;
                X509_STORE_up_ref(store);
                return store;
            }
        m_entries.push_back({path, stamp, store});
        X509_STORE_up_ref(store);
        return store;
    }

private:
    struct Entry {
        std::string path;
        FileStamp stamp;
        X509_STORE* store;
    };

    static X509_STORE* Load(const std::string& path) {
        X509_STORE* store = X509_STORE_new();
        if (!store) return nullptr;
        if (X509_STORE_load_file(store, path.c_str()) != 1) {
            X509_STORE_free(store);
            return nullptr;
        }
        // The flags libcurl puts on the store it builds from CURLOPT_CAINFO.
        X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
        return store;
    }

    std::mutex m_mutex;
    std::list<Entry> m_entries;  // one per bundle path; stores live for the process
};

TrustStoreCache& Trust() {
    static TrustStoreCache* cache = new TrustStoreCache;  // used by workers up to exit
    return *cache;
}

}  // namespace

int InitHttpsEnvironment() {
    std::lock_guard<std::mutex> lock(g_envMutex);
    g_caPath = CaBundlePath(GetSettings());
    if (g_initialised) return 0;
    g_initResult = static_cast<int>(curl_global_init(CURL_GLOBAL_ALL));
    g_initialised = true;
    // OpenSSL 3 locks its shared state itself: there are no locking callbacks to install.
    // The warm-up runs as a counted service worker, so unloading waits for it: OpenSSL's own
    // exit-time clean-up would otherwise free the generator under it.
    static std::shared_ptr<CServiceWorkers> warmUp = CServiceWorkers::Create();
    warmUp->Start([] {
        unsigned char scratch[16];
        RAND_bytes(scratch, sizeof scratch);
        OPENSSL_cleanse(scratch, sizeof scratch);
    });
    return g_initResult;
}

bool IsCACertFileExist() {
    std::string path = GetHttpsCAPath();
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string GetHttpsCAPath() {
    std::lock_guard<std::mutex> lock(g_envMutex);
    return g_caPath;
}

void ResetHttpsEnvironmentForTesting() {
    std::lock_guard<std::mutex> lock(g_envMutex);
    g_caPath.clear();
}

// Owned jointly by the engine and its worker. While the engine is busy only the worker touches
// it; the completion message hands it back to the owner thread.
struct CAsynHttps::Transfer {
    bool m_bVerifyPeer = true;
    std::string m_strCAPath;
    int m_nId = 0;
    std::string m_strUrl;
    std::string m_strHeader;
    std::string m_strBody;
    std::string m_strMethod;
    std::unique_ptr<char[]> m_pRecvBuf;
    int m_nRecvBufSize = kRecvBufSize;
    int m_nRecvLen = 0;
    int m_nCurlCode = 0;
    bool m_bRecvOverflow = false;
    int m_nHttpCode = 0;
    std::list<ResolveEntry> m_lstResolve;
    int m_nConnectTimeout = 10;
    int m_nTimeout = 10;
    // Set by the engine's destructor: the worker stops early, its outcome is dropped.
    std::atomic<bool> m_bAbandoned{false};

    static size_t Write(char* data, size_t size, size_t count, void* user) {
        Transfer* t = static_cast<Transfer*>(user);
        const size_t n = size * count;
        if (t->m_bAbandoned.load(std::memory_order_relaxed)) return 0;
        if (t->m_bRecvOverflow) return n;
        const size_t room = static_cast<size_t>(t->m_nRecvBufSize - t->m_nRecvLen);
        const size_t take = n < room ? n : room;
        std::memcpy(t->m_pRecvBuf.get() + t->m_nRecvLen, data, take);
        t->m_nRecvLen += static_cast<int>(take);
        if (take < n) t->m_bRecvOverflow = true;
        return n;
    }

    static int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Transfer*>(user)->m_bAbandoned.load(std::memory_order_relaxed) ? 1 : 0;
    }

    static CURLcode SslContext(CURL*, void* sslctx, void* user) {
        X509_STORE* store = Trust().Acquire(static_cast<Transfer*>(user)->m_strCAPath);
        if (!store) return CURLE_SSL_CACERT_BADFILE;
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), store);
        X509_STORE_free(store);
        return CURLE_OK;
    }
};

CAsynHttps::CAsynHttps(CAsynHttpsEvent* pEvent)
    : m_pEvent(pEvent), m_transfer(std::make_shared<Transfer>()) {
    m_transfer->m_strCAPath = GetHttpsCAPath();
    m_hWnd = platform::CreateHiddenWindow(
        [this](platform::UINT msg, platform::WPARAM, platform::LPARAM) { return OnMessage(msg); });
}

CAsynHttps::~CAsynHttps() {
    m_transfer->m_bAbandoned.store(true, std::memory_order_relaxed);
    if (m_hWnd) platform::DestroyWindow(m_hWnd);
}

bool CAsynHttps::Post(int nId, const std::string& strUrl, const std::string& strHeader,
                      const std::string& strBody) {
    if (m_bBusy) return false;
    // Without an event or a window no completion could ever clear the busy mark again.
    if (!m_pEvent || !m_hWnd) return false;
    Transfer& t = *m_transfer;
    if (!t.m_pRecvBuf) {
        t.m_pRecvBuf.reset(new (std::nothrow) char[static_cast<size_t>(t.m_nRecvBufSize)]);
        if (!t.m_pRecvBuf) return false;
    }
    std::memset(t.m_pRecvBuf.get(), 0, static_cast<size_t>(t.m_nRecvBufSize));
    t.m_nRecvLen = 0;
    t.m_bRecvOverflow = false;
    t.m_nId = nId;
    t.m_strUrl = strUrl;
    t.m_strHeader = strHeader;
    t.m_strBody = strBody;
    t.m_strMethod = "POST";
    m_bBusy = true;
    // A lone transfer runs on the processor the owner thread is on (and sleeps on while it
    // waits): its caches still hold the TLS code and state of the last transfer, where a fresh
    // thread placed on an idle processor would start cold. Concurrent transfers spread freely.
    const int cpu = g_liveWorkers.fetch_add(1) == 0 ? platform::CurrentProcessor() : -1;
    std::shared_ptr<Transfer> shared = m_transfer;
    platform::HWND hwnd = m_hWnd;
    bool started = StartWorker([shared, hwnd, cpu]() mutable {
        if (cpu >= 0) platform::BindCurrentThreadToProcessor(cpu);
        RunTransfer(shared, hwnd);
        shared.reset();
        g_liveWorkers.fetch_sub(1);
    });
    if (!started) {
        g_liveWorkers.fetch_sub(1);
        m_bBusy = false;
        return false;
    }
    return true;
}

void CAsynHttps::RunTransfer(const std::shared_ptr<Transfer>& shared, platform::HWND hwnd) {
    Transfer& t = *shared;
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    CURL* curl = curl_easy_init();
    if (!curl) {
        t.m_nCurlCode = CURLE_FAILED_INIT;
    } else {
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(curl, CURLOPT_URL, t.m_strUrl.c_str());
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, nullptr);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::Write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(t.m_nConnectTimeout));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(t.m_nTimeout));
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, t.m_bVerifyPeer ? 1L : 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, t.m_bVerifyPeer ? 2L : 0L);
        // The bundle alone is trusted: no built-in bundle or certificate folder of the system's
        // libcurl; the parsed bundle comes through the SSL context hook.
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &Transfer::SslContext);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &t);
        if (!t.m_strHeader.empty()) {
            headers = curl_slist_append(nullptr, t.m_strHeader.c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        }
        if (!t.m_lstResolve.empty()) {
            for (const ResolveEntry& e : t.m_lstResolve) {
                std::string pin = e.strHost + ":" + e.strPort + ":" + e.strIp;
                curl_slist* next = curl_slist_append(resolve, pin.c_str());
                if (next) resolve = next;
            }
            curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
        }
        if (t.m_strMethod == "POST" && !t.m_strBody.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, t.m_strBody.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(t.m_strBody.size()));
        }
        // An empty proxy keeps proxy variables of the environment from redirecting the traffic.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        // Lets a destroyed engine's transfer end at once.
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::Progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

        t.m_nCurlCode = static_cast<int>(curl_easy_perform(curl));
        if (t.m_nCurlCode == CURLE_OK) {
            long code = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
            t.m_nHttpCode = static_cast<int>(code);
        }
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
    }
    t.m_lstResolve.clear();
    // Last touch of the transfer record: from here on it belongs to the owner thread again.
    // A destroyed window refuses the message.
    platform::PostMessage(hwnd, WM_ASYN_HTTPS_DONE, 0, 0);
}

bool CAsynHttps::OnMessage(platform::UINT msg) {
    if (msg != WM_ASYN_HTTPS_DONE) return false;
    m_bBusy = false;
    const Transfer& t = *m_transfer;
    // The callee may post again or destroy this engine: nothing of it is touched afterwards.
    if (t.m_nCurlCode != 0)
        m_pEvent->OnHttpsError(t.m_nId, t.m_nCurlCode);
    else
        m_pEvent->OnHttpsResponse(t.m_nId, t.m_nHttpCode);
    return true;
}

bool CAsynHttps::AddResolve(const std::string& strHost, const std::string& strPort,
                            const std::string& strIp) {
    if (m_bBusy || strHost.empty() || strPort.empty() || strIp.empty()) return false;
    std::list<ResolveEntry>& pins = m_transfer->m_lstResolve;
    for (auto it = pins.begin(); it != pins.end(); ++it)
        if (it->strHost == strHost && it->strPort == strPort) {
            pins.erase(it);
            break;
        }
    pins.push_back({strHost, strPort, strIp});
    return true;
}

void CAsynHttps::SetTimeout(int nConnectTimeout, int nTimeout) {
    if (m_bBusy) return;
    m_transfer->m_nConnectTimeout = nConnectTimeout;
    m_transfer->m_nTimeout = nTimeout;
}

const char* CAsynHttps::RecvBuf() const { return m_transfer->m_pRecvBuf.get(); }
int CAsynHttps::RecvLen() const { return m_transfer->m_nRecvLen; }
bool CAsynHttps::RecvOverflow() const { return m_transfer->m_bRecvOverflow; }
int CAsynHttps::HttpCode() const { return m_transfer->m_nHttpCode; }
int CAsynHttps::CurlCode() const { return m_transfer->m_nCurlCode; }
const std::string& CAsynHttps::CAPath() const { return m_transfer->m_strCAPath; }
std::size_t CAsynHttps::PendingResolveCount() const { return m_transfer->m_lstResolve.size(); }

int CAsynHttps::LiveWorkersForTesting() { return g_liveWorkers.load(); }

void CAsynHttps::SetThreadStarterForTesting(ThreadStarter starter) { g_threadStarter = starter; }

}  // namespace ky
