#include "net/AsynHttps.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "module/KySettings.h"
#include "services/ServiceWorkers.h"

namespace ky {

namespace {

// ---- process-wide environment ----

std::mutex g_envMutex;
std::string g_caPath;
std::string g_proxy;
bool g_initialised = false;
int g_initResult = 0;

std::atomic<int> g_liveTransfers{0};
std::atomic<bool> g_refusePosts{false};
std::atomic<long> g_connectionsOpened{0};

// libcurl's global set-up, once; later calls return 0. REQUIRES: g_envMutex held.
int InitCurlLocked() {
    if (g_initialised) return 0;
    g_initResult = static_cast<int>(curl_global_init(CURL_GLOBAL_ALL));
    g_initialised = true;
    return g_initResult;
}

// ---- the trust store, parsed once per bundle file ----
//
// Handing libcurl the bundle path makes every fresh handle parse the whole file again (tens of
// milliseconds for a system-size bundle). Instead the parsed store is kept and given to each
// connection's SSL context; it is re-read only when the file changes, and a file that is gone or
// holds no certificate fails the transfer with 77 as libcurl itself would. Each parse gets its
// own generation number: connections and TLS sessions are pooled per generation, so a changed
// bundle is never bypassed by a connection verified against the old one.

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
    // A reference the caller frees with X509_STORE_free, and its generation (never 0); null
    // (generation 0) when the bundle is unusable.
    X509_STORE* Acquire(const std::string& path, std::uint64_t& generation) {
        generation = 0;
        if (path.empty()) return nullptr;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
        FileStamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (Entry& e : m_entries)
                if (e.path == path && e.stamp == stamp) return Take(e, generation);
        }
        X509_STORE* store = Load(path);
        if (!store) return nullptr;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Entry& e : m_entries)
            if (e.path == path) {
                X509_STORE_free(e.store);
                e.stamp = stamp;
                e.store = store;
                e.generation = ++m_lastGeneration;
                return Take(e, generation);
            }
        m_entries.push_back({path, stamp, store, ++m_lastGeneration});
        return Take(m_entries.back(), generation);
    }

private:
    struct Entry {
        std::string path;
        FileStamp stamp;
        X509_STORE* store;
        std::uint64_t generation;
    };

    static X509_STORE* Take(Entry& e, std::uint64_t& generation) {
        X509_STORE_up_ref(e.store);
        generation = e.generation;
        return e.store;
    }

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
    std::uint64_t m_lastGeneration = 0;
};

TrustStoreCache& Trust() {
    static TrustStoreCache* cache = new TrustStoreCache;  // used by the transfer thread up to exit
    return *cache;
}

class TransferHub;
class Hubs;
// The transfer threads, started on first use; null once destroyed (the library unloads).
Hubs* Hub();
std::atomic<bool> g_hubDestroyed{false};

}  // namespace

int InitHttpsEnvironment() {
    int result;
    {
        std::lock_guard<std::mutex> lock(g_envMutex);
        const Settings& settings = GetSettings();
        g_caPath = CaBundlePath(settings);
        // A proxy without a port is reached on 1080, libcurl's default for one.
        g_proxy = settings.proxy.host.empty()
                      ? std::string()
                      : "http://" + settings.proxy.host + ":" +
                            std::to_string(settings.proxy.port ? settings.proxy.port : 1080);
        result = InitCurlLocked();
    }
    // OpenSSL 3 locks its shared state itself: there are no locking callbacks to install. The
    // transfer thread starts now, so it has warmed the random generator before the first
    // handshake needs it.
    Hub();
    return result;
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

std::string GetHttpsProxy() {
    std::lock_guard<std::mutex> lock(g_envMutex);
    return g_proxy;
}

void ResetHttpsEnvironmentForTesting() {
    std::lock_guard<std::mutex> lock(g_envMutex);
    g_caPath.clear();
    g_proxy.clear();
}

// Owned jointly by the engine and the transfer thread. While the engine is busy only the
// transfer thread touches the request and answer fields; the completion message hands them back
// to the owner thread.
struct CAsynHttps::Transfer {
    bool m_bVerifyPeer = true;
    std::string m_strCAPath;
    std::string m_strProxy;
    int m_nId = 0;
    std::string m_strUrl;
    std::string m_strHeader;
    std::string m_strBody;
    std::string m_strMethod;
    std::unique_ptr<char[]> m_pRecvBuf;
    int m_nRecvBufSize = kRecvBufSize;  // the cap: what a body may fill
    int m_nRecvCapacity = 0;            // allocated so far; grows with the bodies, up to the cap
    int m_nRecvLen = 0;
    int m_nCurlCode = 0;
    bool m_bRecvOverflow = false;
    int m_nHttpCode = 0;
    std::list<ResolveEntry> m_lstResolve;
    int m_nConnectTimeout = 10;
    int m_nTimeout = 10;
    platform::HWND m_hWnd = 0;
    std::chrono::steady_clock::time_point m_posted;  // the time-outs count from here
    // Set by the engine's destructor: the transfer is dropped, its outcome with it.
    std::atomic<bool> m_bAbandoned{false};

    // The transfer thread it was handed to (set and read on the owner thread).
    class TransferHub* m_hub = nullptr;

    // Transfer thread only, between the start and the end of one transfer.
    CURL* m_curl = nullptr;
    curl_slist* m_headers = nullptr;
    curl_slist* m_resolve = nullptr;
    X509_STORE* m_store = nullptr;
    std::string m_poolKey;

    // Room for `bytes` in all, and for the zero byte after them below the cap. False when the
    // memory cannot be had.
    bool Reserve(int bytes) {
        const int need = bytes < m_nRecvBufSize ? bytes + 1 : m_nRecvBufSize;
        if (need <= m_nRecvCapacity) return true;
        int capacity = m_nRecvCapacity ? m_nRecvCapacity : kInitialRecvCapacity;
        while (capacity < need) capacity *= 2;
        if (capacity > m_nRecvBufSize) capacity = m_nRecvBufSize;
        std::unique_ptr<char[]> bigger(new (std::nothrow) char[static_cast<size_t>(capacity)]);
        if (!bigger) return false;
        if (m_nRecvLen) std::memcpy(bigger.get(), m_pRecvBuf.get(), static_cast<size_t>(m_nRecvLen));
        m_pRecvBuf = std::move(bigger);
        m_nRecvCapacity = capacity;
        return true;
    }

    static constexpr int kInitialRecvCapacity = 4096;

    // Empties the answer fields for the next transfer. False when the buffer cannot be had.
    bool BeginReceive() {
        // The buffer grows with the bodies up to the 64 KiB cap and is kept for the next
        // transfer; only the bytes a body fills are written, and one zero byte after them
        // (clearing all of it for every transfer cost more than the usual answer).
        m_nRecvLen = 0;
        if (!Reserve(0)) return false;
        m_pRecvBuf[0] = 0;
        m_bRecvOverflow = false;
        return true;
    }

    static size_t Write(char* data, size_t size, size_t count, void* user) {
        Transfer* t = static_cast<Transfer*>(user);
        const size_t n = size * count;
        if (t->m_bRecvOverflow) return n;
        const size_t room = static_cast<size_t>(t->m_nRecvBufSize - t->m_nRecvLen);
        const size_t take = n < room ? n : room;
        if (!t->Reserve(t->m_nRecvLen + static_cast<int>(take))) return 0;  // fails the transfer
        std::memcpy(t->m_pRecvBuf.get() + t->m_nRecvLen, data, take);
        t->m_nRecvLen += static_cast<int>(take);
        if (take < n) t->m_bRecvOverflow = true;
        return n;
    }

    // Every new connection verifies against the store this transfer was pooled under.
    static CURLcode SslContext(CURL*, void* sslctx, void* user) {
        X509_STORE* store = static_cast<Transfer*>(user)->m_store;
        if (!store) return CURLE_SSL_CACERT_BADFILE;
        SSL_CTX* ctx = static_cast<SSL_CTX*>(sslctx);
        SSL_CTX_set1_cert_store(ctx, store);
        // A connection waiting for its answer, or kept for the next request, holds no record
        // buffers (about 34 KiB each): a crowd of logins in flight would otherwise hold them all.
        SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
        return CURLE_OK;
    }
};

namespace {

using Transfer = CAsynHttps::Transfer;
using TransferPtr = std::shared_ptr<Transfer>;

// Connections, TLS sessions and name lookups live in pools, one libcurl share object per pool
// key: the trust store generation, the proxy and the transfer's host pins. Within a pool libcurl
// reuses a connection only for the same host and port, and every transfer of a pool resolves
// its host the same way, so a connection always goes where its transfer is pinned. A changed
// bundle or other pins make another pool, with connections of its own, verified afresh. Pools
// serve every transfer thread, under their own locks.
class Pools {
public:
    ~Pools() {
        for (auto& [key, pool] : m_pools) curl_share_cleanup(pool->share);
    }

    // The share of `key`, made on first use, counted as used until Release; null when libcurl
    // cannot make one (the transfer then runs without reuse). Any thread.
    CURLSH* Acquire(const std::string& key) {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_pools.find(key);
        if (it == m_pools.end()) {
            if (m_pools.size() >= kMaxPools) DropIdlePool();
            auto pool = std::make_unique<Pool>();
            pool->share = curl_share_init();
            if (!pool->share) return nullptr;
            curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &Pool::Lock);
            curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
            curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
            curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            it = m_pools.emplace(key, std::move(pool)).first;
        }
        ++it->second->users;
        it->second->lastUse = ++m_useCount;
        return it->second->share;
    }

    void Release(const std::string& key) {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_pools.find(key);
        if (it != m_pools.end() && it->second->users > 0) --it->second->users;
    }

private:
    static constexpr std::size_t kMaxPools = 32;

    struct Pool {
        CURLSH* share = nullptr;
        int users = 0;
        std::uint64_t lastUse = 0;
        std::mutex locks[CURL_LOCK_DATA_LAST];

        static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
            static_cast<Pool*>(user)->locks[data].lock();
        }
        static void Unlock(CURL*, curl_lock_data data, void* user) {
            static_cast<Pool*>(user)->locks[data].unlock();
        }
    };

    // REQUIRES: m_lock held.
    void DropIdlePool() {
        auto oldest = m_pools.end();
        for (auto it = m_pools.begin(); it != m_pools.end(); ++it)
            if (it->second->users == 0 &&
                (oldest == m_pools.end() || it->second->lastUse < oldest->second->lastUse))
                oldest = it;
        if (oldest == m_pools.end()) return;
        curl_share_cleanup(oldest->second->share);
        m_pools.erase(oldest);
    }

    std::mutex m_lock;
    std::map<std::string, std::unique_ptr<Pool>> m_pools;
    std::uint64_t m_useCount = 0;
};

// One transfer thread: drives its transfers through one multi handle and posts each outcome to
// its engine's window. Engines hand it transfers from any thread.
class TransferHub {
public:
    // `warm`: the first thread of the process, which readies what the first handshake needs.
    TransferHub(Pools& pools, const std::shared_ptr<CServiceWorkers>& workers, bool warm)
        : m_pools(pools), m_multi(curl_multi_init()), m_workers(workers), m_warm(warm) {
        if (!m_multi) return;
        KeepConnections();
        std::lock_guard<std::mutex> lock(m_lock);
        m_running = m_workers->Start([this] { Run(); });
    }

    // REQUIRES: the thread has ended (or never ran).
    ~TransferHub() {
        std::lock_guard<std::mutex> lock(m_lock);
        Teardown();
        if (m_multi) curl_multi_cleanup(m_multi);
    }

    TransferHub(const TransferHub&) = delete;
    TransferHub& operator=(const TransferHub&) = delete;

    // Transfers handed over and not yet ended.
    int Load() const { return m_load.load(std::memory_order_relaxed); }

    // False when the thread does not run (any more): nothing will come of the transfer.
    bool Submit(TransferPtr t) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_running || m_workers->StopRequested()) return false;
            t->m_hub = this;
            m_incoming.push_back(std::move(t));
            g_liveTransfers.fetch_add(1);
            m_load.fetch_add(1, std::memory_order_relaxed);
        }
        curl_multi_wakeup(m_multi);
        return true;
    }

    // The engine of `t` is gone: its transfer ends without an outcome.
    void Cancel(TransferPtr t) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_running) return;
            m_cancelled.push_back(std::move(t));
        }
        curl_multi_wakeup(m_multi);
    }

private:
    static constexpr long kKeptConnections = 16;
    static constexpr std::size_t kSpareHandles = 16;
    // Transfers one thread runs at once; more wait their turn, so a crowd of logins holds a
    // bounded number of connections and buffers instead of one of each per login.
    static constexpr std::size_t kMaxActive = 32;

    // A connection whose transfer ended goes back to its pool while the pool holds fewer than
    // this; else the oldest idle one is closed. During a crowd of transfers the bound follows the
    // crowd, so the next request of each client still finds its connection; afterwards it falls
    // back and the surplus is closed as transfers end (and dead ones whenever a pool is used).
    void KeepConnections() {
        const long want = kKeptConnections + g_liveTransfers.load(std::memory_order_relaxed);
        if (want == m_keptConnections) return;
        m_keptConnections = want;
        curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, want);
    }
    // A wait with nothing in flight: the thread sleeps until work, a stop or this much time.
    static constexpr int kIdleWaitMs = 3600 * 1000;

    void Run() {
        pthread_setname_np(pthread_self(), "ky-https");
        if (m_warm) {
            // The random generator and the parsed CA bundle, before the first handshake waits
            // for them.
            unsigned char scratch[16];
            RAND_bytes(scratch, sizeof scratch);
            OPENSSL_cleanse(scratch, sizeof scratch);
            std::uint64_t generation = 0;
            if (X509_STORE* store = Trust().Acquire(GetHttpsCAPath(), generation))
                X509_STORE_free(store);
        }

        curl_waitfd stop{};
        stop.fd = m_workers->StopFd();
        stop.events = CURL_WAIT_POLLIN;
        std::vector<TransferPtr> incoming, cancelled;
        while (!m_workers->StopRequested()) {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                incoming.swap(m_incoming);
                cancelled.swap(m_cancelled);
            }
            for (TransferPtr& t : incoming) m_backlog.push_back(std::move(t));
            incoming.clear();
            for (TransferPtr& t : cancelled) {
                auto it = t->m_curl ? m_active.find(t->m_curl) : m_active.end();
                if (it != m_active.end() && it->second == t) End(it, CURLE_ABORTED_BY_CALLBACK, false);
            }
            cancelled.clear();

            KeepConnections();
            StartFromBacklog();
            int stillRunning = 0;
            curl_multi_perform(m_multi, &stillRunning);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = m_active.find(msg->easy_handle);
                if (it != m_active.end()) End(it, msg->data.result, true);
            }
            // Room again for transfers that wait: start them before sleeping.
            if (!m_backlog.empty() && m_active.size() < kMaxActive) continue;
            curl_multi_poll(m_multi, &stop, stop.fd >= 0 ? 1 : 0, kIdleWaitMs, nullptr);
        }
        std::lock_guard<std::mutex> lock(m_lock);
        Teardown();
    }

    // Starts waiting transfers while fewer than kMaxActive run; dropped ones just go.
    void StartFromBacklog() {
        while (!m_backlog.empty() && m_active.size() < kMaxActive) {
            TransferPtr t = std::move(m_backlog.front());
            m_backlog.pop_front();
            if (t->m_bAbandoned.load(std::memory_order_relaxed))
                Drop();
            else
                Begin(std::move(t));
        }
    }

    // A time-out in seconds as milliseconds left since the transfer was posted (at least 1);
    // 0 stays "none".
    static long MsLeft(int seconds, std::chrono::steady_clock::time_point posted) {
        if (seconds <= 0) return 0;
        const long waited = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - posted)
                                                  .count());
        const long left = seconds * 1000L - waited;
        return left > 0 ? left : 1;
    }

    void Begin(TransferPtr t) {
        Transfer& x = *t;
        std::uint64_t generation = 0;
        if (x.m_strUrl.compare(0, 8, "https://") == 0)
            x.m_store = Trust().Acquire(x.m_strCAPath, generation);
        x.m_poolKey = std::to_string(generation);
        x.m_poolKey += '\n';
        x.m_poolKey += x.m_strProxy;
        for (const ResolveEntry& e : x.m_lstResolve) {
            x.m_poolKey += '\n';
            x.m_poolKey += e.strHost + ":" + e.strPort + ":" + e.strIp;
        }
        CURLSH* share = m_pools.Acquire(x.m_poolKey);
        CURL* curl = TakeHandle();
        if (!curl) {
            Release(x);
            x.m_nCurlCode = CURLE_FAILED_INIT;
            Deliver(t);
            return;
        }
        x.m_curl = curl;
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(curl, CURLOPT_URL, x.m_strUrl.c_str());
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, nullptr);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::Write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // Counted from the Post, so a wait for a turn (in a crowd) is part of them.
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, MsLeft(x.m_nConnectTimeout, x.m_posted));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, MsLeft(x.m_nTimeout, x.m_posted));
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, x.m_bVerifyPeer ? 1L : 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, x.m_bVerifyPeer ? 2L : 0L);
        // The bundle alone is trusted: no built-in bundle or certificate folder of the system's
        // libcurl; the parsed bundle comes through the SSL context hook.
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        // libcurl would otherwise keep the first connection's store in the multi handle and put
        // it in place of ours on later connections, whatever bundle they were meant to use.
        curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &Transfer::SslContext);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &x);
        if (!x.m_strHeader.empty()) {
            x.m_headers = curl_slist_append(nullptr, x.m_strHeader.c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, x.m_headers);
        }
        if (!x.m_lstResolve.empty()) {
            for (const ResolveEntry& e : x.m_lstResolve) {
                std::string pin = e.strHost + ":" + e.strPort + ":" + e.strIp;
                curl_slist* next = curl_slist_append(x.m_resolve, pin.c_str());
                if (next) x.m_resolve = next;
            }
            curl_easy_setopt(curl, CURLOPT_RESOLVE, x.m_resolve);
        }
        if (x.m_strMethod == "POST" && !x.m_strBody.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, x.m_strBody.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(x.m_strBody.size()));
        }
        // A proxy named by the endpoints file; without one libcurl applies the environment's.
        if (!x.m_strProxy.empty()) curl_easy_setopt(curl, CURLOPT_PROXY, x.m_strProxy.c_str());
        if (share) curl_easy_setopt(curl, CURLOPT_SHARE, share);
        if (curl_multi_add_handle(m_multi, curl) != CURLM_OK) {
            Release(x);
            x.m_nCurlCode = CURLE_FAILED_INIT;
            Deliver(t);
            return;
        }
        m_active.emplace(curl, std::move(t));
    }

    // Ends the transfer of `it`: its handle goes back, then (when `deliver`) its outcome.
    void End(std::unordered_map<CURL*, TransferPtr>::iterator it, CURLcode result, bool deliver) {
        TransferPtr t = std::move(it->second);
        m_active.erase(it);
        Transfer& x = *t;
        x.m_nCurlCode = static_cast<int>(result);
        if (result == CURLE_OK) {
            long code = 0;
            curl_easy_getinfo(x.m_curl, CURLINFO_RESPONSE_CODE, &code);
            x.m_nHttpCode = static_cast<int>(code);
        }
        long opened = 0;
        if (curl_easy_getinfo(x.m_curl, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK)
            g_connectionsOpened.fetch_add(opened);
        curl_multi_remove_handle(m_multi, x.m_curl);
        Release(x);
        if (deliver)
            Deliver(t);
        else
            Drop();
    }

    // A handle with every option at its default: a kept one when there is one, else a new one.
    CURL* TakeHandle() {
        if (m_spareHandles.empty()) return curl_easy_init();
        CURL* curl = m_spareHandles.back();
        m_spareHandles.pop_back();
        return curl;
    }

    // Frees what the transfer held on this thread. The pool keeps its connections; the handle,
    // out of its share (so the pool may go) and reset, is kept for the next transfer.
    void Release(Transfer& x) {
        if (x.m_curl) {
            curl_easy_setopt(x.m_curl, CURLOPT_SHARE, nullptr);
            if (m_spareHandles.size() < kSpareHandles) {
                curl_easy_reset(x.m_curl);
                m_spareHandles.push_back(x.m_curl);
            } else {
                curl_easy_cleanup(x.m_curl);
            }
        }
        x.m_curl = nullptr;
        curl_slist_free_all(x.m_headers);
        x.m_headers = nullptr;
        curl_slist_free_all(x.m_resolve);
        x.m_resolve = nullptr;
        if (x.m_store) X509_STORE_free(x.m_store);
        x.m_store = nullptr;
        if (!x.m_poolKey.empty()) m_pools.Release(x.m_poolKey);
        x.m_poolKey.clear();
    }

    // Last touch of the transfer record: from here on it belongs to the owner thread again. A
    // destroyed window refuses the message.
    void Deliver(TransferPtr& t) {
        t->m_lstResolve.clear();
        const platform::HWND hwnd = t->m_hWnd;
        t.reset();
        platform::PostMessage(hwnd, WM_ASYN_HTTPS_DONE, 0, 0);
        Drop();
    }

    // One transfer fewer in flight.
    void Drop() {
        m_load.fetch_sub(1, std::memory_order_relaxed);
        g_liveTransfers.fetch_sub(1);
    }

    // Drops every transfer (no outcome: the process is going).
    // REQUIRES: m_lock held, the thread not running (or it is the thread itself, ending).
    void Teardown() {
        while (!m_active.empty()) End(m_active.begin(), CURLE_ABORTED_BY_CALLBACK, false);
        for (std::size_t i = 0; i < m_incoming.size() + m_backlog.size(); ++i) Drop();
        m_incoming.clear();
        m_backlog.clear();
        m_cancelled.clear();
        for (CURL* curl : m_spareHandles) curl_easy_cleanup(curl);
        m_spareHandles.clear();
        m_running = false;
    }

    Pools& m_pools;
    std::mutex m_lock;
    CURLM* const m_multi;
    std::shared_ptr<CServiceWorkers> m_workers;
    const bool m_warm;
    std::atomic<int> m_load{0};
    long m_keptConnections = 0;              // the transfer thread's
    bool m_running = false;                  // guarded by m_lock
    std::vector<TransferPtr> m_incoming;     // guarded by m_lock
    std::vector<TransferPtr> m_cancelled;    // guarded by m_lock
    // The transfer thread's own.
    std::unordered_map<CURL*, TransferPtr> m_active;
    std::deque<TransferPtr> m_backlog;  // handed over, waiting for a turn
    std::vector<CURL*> m_spareHandles;
};

// The transfer threads of the process: one from the start, more (up to one per processor, at
// most kMaxHubs) while every running one is busy with several transfers, so a crowd of logins
// spreads its handshakes over the processors. A thread, once started, stays for the process and
// sleeps while there is nothing to do.
class Hubs {
public:
    Hubs() : m_workers(CServiceWorkers::Create()) {
        const unsigned cpus = std::thread::hardware_concurrency();
        m_max = std::max<std::size_t>(1, std::min<std::size_t>(kMaxHubs, cpus ? cpus : 1));
        m_hubs.push_back(std::make_unique<TransferHub>(m_pools, m_workers, true));
    }

    ~Hubs() {
        g_hubDestroyed.store(true);
        // A thread that overran the wait keeps what it uses: nothing is freed under it.
        if (!m_workers->StopAndWait(kServiceShutdownWaitMs)) {
            for (auto& hub : m_hubs) (void)hub.release();
            return;
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_hubs.clear();  // every handle leaves its share before the pools go
    }

    Hubs(const Hubs&) = delete;
    Hubs& operator=(const Hubs&) = delete;

    bool Submit(TransferPtr t) {
        TransferHub* hub = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            for (auto& h : m_hubs)
                if (!hub || h->Load() < hub->Load()) hub = h.get();
            if (hub->Load() >= kBusyLoad && m_hubs.size() < m_max) {
                m_hubs.push_back(std::make_unique<TransferHub>(m_pools, m_workers, false));
                hub = m_hubs.back().get();
            }
        }
        return hub->Submit(std::move(t));
    }

    // REQUIRES: `t` was submitted (its hub is set).
    void Cancel(const TransferPtr& t) {
        if (t->m_hub) t->m_hub->Cancel(t);
    }

private:
    static constexpr std::size_t kMaxHubs = 8;
    // Transfers in flight on every running thread before another one starts.
    static constexpr int kBusyLoad = 4;

    Pools m_pools;  // destroyed after the hubs
    std::shared_ptr<CServiceWorkers> m_workers;
    std::mutex m_lock;
    std::vector<std::unique_ptr<TransferHub>> m_hubs;
    std::size_t m_max = 1;
};

Hubs* Hub() {
    if (g_hubDestroyed.load()) return nullptr;
    // Made after libcurl's (and so OpenSSL's) set-up, so it is destroyed before their exit-time
    // clean-up runs.
    {
        std::lock_guard<std::mutex> lock(g_envMutex);
        InitCurlLocked();
    }
    static Hubs hubs;
    return g_hubDestroyed.load() ? nullptr : &hubs;
}

}  // namespace

CAsynHttps::CAsynHttps(CAsynHttpsEvent* pEvent)
    : m_pEvent(pEvent), m_transfer(std::make_shared<Transfer>()) {
    m_transfer->m_strCAPath = GetHttpsCAPath();
    m_hWnd = platform::CreateHiddenWindow(
        [this](platform::UINT msg, platform::WPARAM, platform::LPARAM) { return OnMessage(msg); });
    m_transfer->m_hWnd = m_hWnd;
}

CAsynHttps::~CAsynHttps() {
    m_transfer->m_bAbandoned.store(true, std::memory_order_relaxed);
    if (m_bBusy)
        if (Hubs* hubs = Hub()) hubs->Cancel(m_transfer);
    if (m_hWnd) platform::DestroyWindow(m_hWnd);
}

bool CAsynHttps::Post(int nId, const std::string& strUrl, const std::string& strHeader,
                      const std::string& strBody) {
    if (m_bBusy) return false;
    // Without an event or a window no completion could ever clear the busy mark again.
    if (!m_pEvent || !m_hWnd || g_refusePosts.load()) return false;
    Transfer& t = *m_transfer;
    if (!t.BeginReceive()) return false;
    t.m_nId = nId;
    t.m_strUrl = strUrl;
    t.m_strHeader = strHeader;
    t.m_strBody = strBody;
    t.m_strMethod = "POST";
    t.m_strProxy = GetHttpsProxy();  // the environment's at the time of the request
    t.m_posted = std::chrono::steady_clock::now();
    m_bBusy = true;
    Hubs* hubs = Hub();
    if (!hubs || !hubs->Submit(m_transfer)) {
        m_bBusy = false;
        return false;
    }
    return true;
}

bool CAsynHttps::OnMessage(platform::UINT msg) {
    if (msg != WM_ASYN_HTTPS_DONE) return false;
    m_bBusy = false;
    Transfer& t = *m_transfer;
    if (t.m_nRecvLen < t.m_nRecvBufSize) t.m_pRecvBuf[t.m_nRecvLen] = 0;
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

bool CAsynHttps::CompleteForTesting(const std::vector<std::string>& chunks, int nCurlCode,
                                    int nHttpCode) {
    if (m_bBusy || !m_pEvent) return false;
    Transfer& t = *m_transfer;
    if (!t.BeginReceive()) return false;
    int code = CURLE_OK;
    for (const std::string& chunk : chunks) {
        // libcurl ends the transfer when the callback takes less than it was given. The
        // callback only reads the bytes; its signature is libcurl's.
        if (Transfer::Write(const_cast<char*>(chunk.data()), 1, chunk.size(), &t) != chunk.size()) {
            code = CURLE_WRITE_ERROR;
            break;
        }
    }
    if (code == CURLE_OK) code = nCurlCode;
    t.m_nCurlCode = code;
    if (code == CURLE_OK) t.m_nHttpCode = nHttpCode;
    m_bBusy = true;
    return OnMessage(WM_ASYN_HTTPS_DONE);
}

int CAsynHttps::LiveWorkersForTesting() { return g_liveTransfers.load(); }

void CAsynHttps::SetRefusePostsForTesting(bool refuse) { g_refusePosts = refuse; }

long CAsynHttps::ConnectionsOpenedForTesting() { return g_connectionsOpened.load(); }

}  // namespace ky
