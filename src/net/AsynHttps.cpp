#include "net/AsynHttps.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <thread>
#include <vector>

#include "module/KySettings.h"
#include "platform/errors.h"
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
        // One parse at a time: a caller that comes during the warm-up's parse waits for it
        // instead of parsing the same file again.
        std::lock_guard<std::mutex> loading(m_loadMutex);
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

    std::mutex m_loadMutex;  // held while a bundle is parsed
    std::mutex m_mutex;
    std::list<Entry> m_entries;  // one per bundle path; stores live for the process
    std::uint64_t m_lastGeneration = 0;
};

TrustStoreCache& Trust() {
    static TrustStoreCache* cache = new TrustStoreCache;  // used by transfers up to exit
    return *cache;
}

class LoopDriver;
class CrowdHelper;
struct DriverInbox;
// Set once the library unloads: no transfer starts afterwards.
std::atomic<bool> g_unloading{false};
struct UnloadMark {
    ~UnloadMark() { g_unloading.store(true); }
} g_unloadMark;

// A number of the calling thread, never reused within the process (kernel thread ids are).
std::uint64_t ThreadToken() {
    static std::atomic<std::uint64_t> next{0};
    thread_local const std::uint64_t token = ++next;
    return token;
}

// The worker that readies the random generator and the parsed CA bundle ahead of the first
// handshake; joined when the library unloads. Its work comes once per bundle, so its thread ends
// as soon as it is done instead of parking.
CServiceWorkers& WarmUpWorkers() {
    static std::shared_ptr<CServiceWorkers> workers = CServiceWorkers::Create("ky-https-warmup", 0);
    return *workers;
}
std::string g_warmedPath;  // guarded by g_envMutex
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
        // OpenSSL 3 locks its shared state itself: there are no locking callbacks to install.
        // The random generator and the bundle are readied on a worker, off the caller's thread,
        // once per bundle path, so the first handshake finds them ready.
        if (g_caPath != g_warmedPath) {
            g_warmedPath = g_caPath;
            const std::string path = g_caPath;
            WarmUpWorkers().Start([path] {
                unsigned char scratch[16];
                RAND_bytes(scratch, sizeof scratch);
                OPENSSL_cleanse(scratch, sizeof scratch);
                std::uint64_t generation = 0;
                if (X509_STORE* store = Trust().Acquire(path, generation)) X509_STORE_free(store);
            });
        }
    }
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

// The engine's request and answer. While the engine is busy only its thread's driver touches
// them; the completion message hands them back to the engine.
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

    // Between the start and the end of one transfer.
    CURL* m_curl = nullptr;
    curl_slist* m_headers = nullptr;
    curl_slist* m_resolve = nullptr;
    X509_STORE* m_store = nullptr;
    void* m_pool = nullptr;  // the driver's pool the transfer's share belongs to
    std::string m_pinsGiven;  // the pins handed to libcurl with this transfer, if any
    std::string m_headerText;  // what m_headers was made of: kept for the next transfer

    ~Transfer() { curl_slist_free_all(m_headers); }

    // Set on the owner thread when the transfer went to a crowd helper thread.
    CrowdHelper* m_helper = nullptr;
    // Set on the owner thread when the transfer went to another thread's driver.
    std::shared_ptr<DriverInbox> m_inbox;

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

// The door of a thread's driver for engines of other threads: what they hand it, and the
// cancels of engines that went meanwhile. Closed (under its lock) when the driver ends; what
// is handed to a closed door is refused, what waited inside is answered as a failed transfer.
struct DriverInbox {
    static constexpr platform::UINT kWake = platform::WM_USER + 2002;

    std::mutex lock;
    bool open = true;
    platform::HWND hwnd = 0;  // the driver's window
    std::uint64_t thread = 0;
    std::vector<TransferPtr> submits;
    std::vector<TransferPtr> cancels;

    // Any thread. False when the driver is gone.
    bool Hand(TransferPtr t, bool cancel) {
        platform::HWND to;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!open) return false;
            (cancel ? cancels : submits).push_back(std::move(t));
            to = hwnd;
        }
        platform::PostMessage(to, kWake, 0, 0);
        return true;
    }
};

// The host and port a URL's connection goes to ("https://host[:port]/..."; a bracketed IPv6
// host keeps its brackets), with the scheme's port when the URL names none.
void UrlDestination(const std::string& url, bool tls, std::string& host, std::string& port) {
    std::size_t begin = url.find("://");
    begin = begin == std::string::npos ? 0 : begin + 3;
    std::size_t end = url.find_first_of("/?#", begin);
    if (end == std::string::npos) end = url.size();
    const std::string authority = url.substr(begin, end - begin);
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    } else {
        host = authority;
        port.clear();
    }
    if (port.empty()) port = tls ? "443" : "80";
}

bool SameHost(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// An address as libcurl reports the one it reached: without the brackets of an IPv6 pin.
std::string BareAddress(const std::string& ip) {
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') return ip.substr(1, ip.size() - 2);
    return ip;
}

// An address as a pin names it: an IPv6 one in brackets.
std::string PinAddress(const std::string& ip) {
    return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
}

// Connections, TLS sessions and name lookups live in pools, one libcurl share object per pool
// key: the trust store generation, the proxy, the transfer's destination (host and port of its
// URL) and the address that destination is reached at, plus any pin for another destination.
// libcurl reuses a connection for the same host and port whatever address it reached, so every
// transfer of a pool goes to the pool's address: a pinned transfer names it; a transfer
// without a pin either takes the address a pool of its destination reached within the time
// libcurl would keep its own name lookup (and is pinned to it), or goes to a pool still
// learning its address, which is named after the address its first transfers reached once they
// are done. So a connection opened without a pin serves a later transfer pinned to where it
// went, and the reverse, while a connection opened for one address never serves a transfer
// pinned elsewhere. A changed bundle makes another pool, with connections of its own, verified
// afresh. Each thread's driver has pools of its own: libcurl does not share a connection cache
// between threads.
class Pools {
public:
    // How long the address a pool reached stands for its name: libcurl's own name cache time.
    static constexpr std::chrono::seconds kAddressLife{60};

    // What a transfer asks for: `base` (generation, proxy and destination), `others` (pins of
    // other destinations) and the pinned address, empty for none.
    struct Want {
        std::string base;
        std::string others;
        std::string address;
    };

    ~Pools() {
        for (auto& [key, pool] : m_pools) curl_share_cleanup(pool->share);
    }

    // The address a transfer without a pin goes to: the one a pool of the same destination
    // reached most recently, when that lies within kAddressLife; else empty.
    std::string RecentAddress(const Want& want) const {
        const Pool* best = nullptr;
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [key, pool] : m_pools)
            if (!pool->address.empty() && pool->base == want.base && pool->others == want.others &&
                now - pool->usedAt <= kAddressLife && (!best || pool->lastUse > best->lastUse))
                best = pool.get();
        return best ? best->address : std::string();
    }

    // The share of the pool `want` names, made on first use, counted as used until Release;
    // `pool` gets the pool for Release. A pinned transfer whose address has no pool yet takes
    // the learning pool of its destination whose finished transfers all reached that address:
    // named after it from now on, its kept connection serves the pinned transfer. Null when
    // libcurl cannot make a share (the transfer then runs without reuse). Its driver's thread
    // only: the shares serve that thread alone, so they need no locks.
    CURLSH* Acquire(const Want& want, void*& pool) {
        std::string key = Key(want.base, want.address, want.others);
        auto it = m_pools.find(key);
        if (it == m_pools.end() && !want.address.empty()) {
            auto learning = m_pools.find(Key(want.base, "", want.others));
            if (learning != m_pools.end() && !learning->second->mixed &&
                learning->second->reached == want.address)
                it = Rename(learning, std::move(key), want.address);
        }
        if (it == m_pools.end()) {
            if (m_pools.size() >= kMaxPools) DropIdlePool();
            auto made = std::make_unique<Pool>();
            made->share = curl_share_init();
            if (!made->share) return nullptr;
            curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            made->base = want.base;
            made->others = want.others;
            made->address = want.address;
            it = m_pools.emplace(std::move(key), std::move(made)).first;
        }
        Pool& p = *it->second;
        ++p.users;
        p.lastUse = ++m_useCount;
        p.usedAt = std::chrono::steady_clock::now();
        pool = &p;
        return p.share;
    }

    // True when the pool's share holds exactly `pins` already (none counts only for none).
    bool HasPins(void* pool, const std::string& pins) const {
        const Pool* p = static_cast<const Pool*>(pool);
        return p && p->pins == pins;
    }

    // `reached`: the address the transfer's connection went to, empty when it did not finish.
    // A learning pool whose transfers are all done, and all reached one address, takes that
    // address as its name, unless a pool of that name is there already. A named pool whose
    // transfer reached another address (one that was in flight without a pin when the pool
    // took its name) serves nobody again.
    // `pins`: the pins a finished transfer handed to libcurl (now in the share for good).
    void Release(void* pool, const char* reached, const std::string* pins) {
        auto it = m_pools.begin();
        while (it != m_pools.end() && it->second.get() != pool) ++it;
        if (it == m_pools.end()) return;
        Pool& p = *it->second;
        if (pins && !pins->empty()) p.pins = *pins;
        if (p.users > 0) --p.users;
        p.usedAt = std::chrono::steady_clock::now();
        const bool went = reached && *reached;
        if (!p.address.empty()) {
            if (went && p.address != reached && !p.retired)
                Rename(it, "\n!" + std::to_string(++m_retired), "")->second->retired = true;
            return;
        }
        if (p.retired || p.mixed) return;
        if (went) {
            if (p.reached.empty())
                p.reached = reached;
            else if (p.reached != reached)
                p.mixed = true;  // a name of several addresses: it stays a pool without one
        }
        if (p.users > 0 || p.mixed || p.reached.empty()) return;
        std::string named = Key(p.base, p.reached, p.others);
        if (!m_pools.count(named)) Rename(it, std::move(named), p.reached);
    }

private:
    static constexpr std::size_t kMaxPools = 32;

    struct Pool {
        CURLSH* share = nullptr;
        int users = 0;
        std::uint64_t lastUse = 0;
        std::chrono::steady_clock::time_point usedAt;
        std::string base, others;
        std::string address;  // empty while the pool learns it
        std::string reached;  // what its transfers reached, while it learns
        bool mixed = false;
        bool retired = false;  // under a key no transfer asks for, until it is dropped
        std::string pins;      // the pins its share's name cache holds
    };
    using Map = std::map<std::string, std::unique_ptr<Pool>>;

    static std::string Key(const std::string& base, const std::string& address,
                           const std::string& others) {
        std::string key = base;
        key += address.empty() ? "\n?" : "\n@";
        key += address;
        key += others;
        return key;
    }

    // The pool of `it` under `key`, named after `address`.
    Map::iterator Rename(Map::iterator it, std::string key, const std::string& address) {
        auto node = m_pools.extract(it);
        node.mapped()->address = address;
        node.key() = std::move(key);
        return m_pools.insert(std::move(node)).position;
    }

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

    Map m_pools;
    std::uint64_t m_useCount = 0;
    std::uint64_t m_retired = 0;
};

// The transfers of one thread: one libcurl multi handle driven by that thread's message loop.
// Its sockets are watched by the loop and its timer is a timerfd the loop watches too, so a
// request goes out and its answer comes back on the thread that asked, with no hand-off to
// another thread. The engines of the thread share it. It lives as long as the thread's loop (a
// hidden window of that loop owns it), so its kept connections outlive the short-lived
// engines of single commands. Every method runs on that thread.
class LoopDriver {
public:
    // The calling thread's driver, made on first use; null when libcurl or the loop cannot
    // give what it needs (the thread's loop has ended, say).
    static std::shared_ptr<LoopDriver> ForThisThread() {
        if (t_driver) return t_driver->m_self.lock();
        std::shared_ptr<LoopDriver> driver(new (std::nothrow) LoopDriver);
        if (!driver || !driver->m_multi || driver->m_timerFd < 0 || !driver->m_timerWatched)
            return nullptr;
        // The window's handler holds the driver: it goes when the loop does (thread end or
        // EndThreadLoop), on this thread.
        driver->m_self = driver;
        driver->m_hWnd = platform::CreateHiddenWindow(
            [driver](platform::UINT msg, platform::WPARAM, platform::LPARAM) {
                if (msg != DriverInbox::kWake) return false;
                driver->TakeInbox();
                return true;
            });
        if (!driver->m_hWnd) return nullptr;
        driver->m_inbox->hwnd = driver->m_hWnd;
        driver->m_inbox->thread = driver->m_thread;
        t_driver = driver.get();
        return driver;
    }

    ~LoopDriver() {
        if (t_driver == this) t_driver = nullptr;
        m_closing = true;
        if (OnOwnerThread()) {
            for (int fd : m_watched) platform::UnwatchSocket(fd);
            if (m_timerWatched) platform::UnwatchSocket(m_timerFd);
        }
        m_watched.clear();
        std::vector<TransferPtr> waiting;
        {
            std::lock_guard<std::mutex> guard(m_inbox->lock);
            m_inbox->open = false;
            waiting.swap(m_inbox->submits);
            m_inbox->cancels.clear();
        }
        // Another thread's engine waits for its outcome: it hears of a failed transfer.
        for (TransferPtr& t : waiting) Refuse(t);
        while (!m_active.empty()) {
            const bool remote = m_active.begin()->second->m_inbox != nullptr;
            End(m_active.begin(), CURLE_ABORTED_BY_CALLBACK, remote);
        }
        for (TransferPtr& t : m_backlog) {
            if (t->m_inbox) {
                t->m_nCurlCode = CURLE_ABORTED_BY_CALLBACK;
                Deliver(t);
            } else {
                Drop();
            }
        }
        m_backlog.clear();
        for (CURL* curl : m_spareHandles) curl_easy_cleanup(curl);
        m_spareHandles.clear();
        if (m_multi) curl_multi_cleanup(m_multi);
        if (m_timerFd >= 0) close(m_timerFd);
        // m_pools goes last: every handle has left its share.
    }

    LoopDriver(const LoopDriver&) = delete;
    LoopDriver& operator=(const LoopDriver&) = delete;

    // Starts the transfer, or queues it for a turn while the thread runs kMaxActive. Called
    // from an event handler, it is set up and takes its first step as the pass ends (before the
    // wake-ups of other threads the pass handed work to), so the handler goes on before any of
    // that work is done; called from elsewhere, the request goes out at once. Either way any
    // outcome comes from a later pump.
    void Submit(TransferPtr t) {
        // A crowd: beyond kOwnMax transfers of its own the thread hands new ones to helpers.
        if (!m_helperThread && !t->m_inbox && m_active.size() + m_backlog.size() >= kOwnMax &&
            SubmitToHelper(t))
            return;
        g_liveTransfers.fetch_add(1);
        m_backlog.push_back(std::move(t));
        if (!platform::InsidePass()) {
            FirstStep();
        } else if (!m_stepQueued) {
            m_stepQueued = true;
            platform::RunAfterPass(
                [weak = m_self] {
                    if (std::shared_ptr<LoopDriver> self = weak.lock()) {
                        self->m_stepQueued = false;
                        if (!self->m_closing) self->FirstStep();
                    }
                },
                platform::AfterPass::kFirst);
        }
    }

    // What was submitted is set up and takes its first step; one timer wish for both.
    void FirstStep() {
        Step step(*this);
        StartFromBacklog();
        Act(CURL_SOCKET_TIMEOUT, 0);
    }

    // This driver runs on a crowd helper thread (it never hands work on).
    void MarkHelperThread() { m_helperThread = true; }

    const std::shared_ptr<DriverInbox>& Inbox() const { return m_inbox; }

    // What engines of other threads handed over since the last wake.
    void TakeInbox() {
        std::vector<TransferPtr> submits, cancels;
        {
            std::lock_guard<std::mutex> guard(m_inbox->lock);
            submits.swap(m_inbox->submits);
            cancels.swap(m_inbox->cancels);
        }
        for (TransferPtr& t : submits) Submit(std::move(t));
        for (TransferPtr& t : cancels) Cancel(t);
    }

    // A handed-over transfer that never started, answered as one that failed to.
    static void Refuse(TransferPtr& t) {
        t->m_nCurlCode = CURLE_FAILED_INIT;
        t->m_lstResolve.clear();
        const platform::HWND hwnd = t->m_hWnd;
        t.reset();
        platform::PostMessage(hwnd, WM_ASYN_HTTPS_DONE, 0, 0);
    }

    // The engine of `t` is going: its transfer ends without an outcome.
    void Cancel(const TransferPtr& t) {
        Step step(*this);
        auto it = t->m_curl ? m_active.find(t->m_curl) : m_active.end();
        if (it != m_active.end() && it->second == t) {
            End(it, CURLE_ABORTED_BY_CALLBACK, false);
            StartFromBacklog();
            return;
        }
        auto queued = std::find(m_backlog.begin(), m_backlog.end(), t);
        if (queued != m_backlog.end()) {
            m_backlog.erase(queued);
            Drop();
        }
    }

private:
    // Transfers a thread runs itself before a crowd's further ones go to helper threads.
    static constexpr std::size_t kOwnMax = 8;
    static bool SubmitToHelper(const TransferPtr& t);

    static constexpr long kKeptConnections = 16;
    static constexpr std::size_t kSpareHandles = 16;
    // Transfers one thread runs at once; more wait their turn, so a crowd of logins holds a
    // bounded number of connections and buffers instead of one of each per login.
    static constexpr std::size_t kMaxActive = 32;

    LoopDriver()
        : m_multi(curl_multi_init()),
          m_thread(ThreadToken()),
          m_timerFd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
        if (!m_multi || m_timerFd < 0) return;
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &LoopDriver::OnSocket);
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &LoopDriver::OnTimer);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
        KeepConnections();
        // The time-outs run on the real clock whatever clock the loop's timers follow.
        m_timerWatched = platform::WatchSocket(m_timerFd, POLLIN, [this](short) {
            std::uint64_t expirations = 0;
            if (read(m_timerFd, &expirations, sizeof expirations) < 0 && errno == EAGAIN) return;
            EventStep step(*this);
            Act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    bool OnOwnerThread() const { return ThreadToken() == m_thread; }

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

    // libcurl asks for a socket to be watched (or not any more).
    static int OnSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
        LoopDriver* self = static_cast<LoopDriver*>(user);
        if (!self->OnOwnerThread()) return 0;
        if (what == CURL_POLL_REMOVE || self->m_closing) {
            if (self->m_watched.erase(fd)) platform::UnwatchSocket(fd);
            return 0;
        }
        short events = 0;
        if (what & CURL_POLL_IN) events |= POLLIN;
        if (what & CURL_POLL_OUT) events |= POLLOUT;
        if (platform::WatchSocket(fd, events, [self, fd](short revents) { self->OnReady(fd, revents); }))
            self->m_watched.insert(fd);
        return 0;
    }

    // libcurl asks to be called back after `ms` (0: at once, -1: not). Inside a step of ours
    // only the last wish counts, set as the step ends: a transfer's start asks for "at once",
    // which the step's own call of libcurl then answers.
    static int OnTimer(CURLM*, long ms, void* user) {
        LoopDriver* self = static_cast<LoopDriver*>(user);
        if (self->m_closing) return 0;
        self->m_timerWish = ms;
        if (self->m_stepDepth == 0) self->ArmTimer();
        return 0;
    }

    // Everything the driver does with libcurl runs inside one of these.
    struct Step {
        explicit Step(LoopDriver& d) : driver(d) { ++d.m_stepDepth; }
        ~Step() {
            if (--driver.m_stepDepth == 0 && driver.m_timerWish != kNoWish && !driver.m_closing)
                driver.ArmTimer();
        }
        LoopDriver& driver;
    };

    void ArmTimer() {
        const long ms = m_timerWish;
        m_timerWish = kNoWish;
        itimerspec when{};
        if (ms == 0)
            when.it_value.tv_nsec = 1;  // due now: runs on the loop's next pass, not inside libcurl
        else if (ms > 0) {
            when.it_value.tv_sec = ms / 1000;
            when.it_value.tv_nsec = (ms % 1000) * 1000000L;
        }
        timerfd_settime(m_timerFd, 0, &when, nullptr);
    }

    void OnReady(int fd, short revents) {
        int flags = 0;
        if (revents & POLLIN) flags |= CURL_CSELECT_IN;
        if (revents & POLLOUT) flags |= CURL_CSELECT_OUT;
        if (revents & (POLLERR | POLLHUP)) flags |= CURL_CSELECT_ERR;
        EventStep step(*this);
        Act(fd, flags);
    }

    // A step the loop called for (a socket ready, the time-out timer): its pass began after every
    // transfer it can end was posted, so their outcomes may go as that pass ends.
    struct EventStep {
        explicit EventStep(LoopDriver& d) : driver(d), outer(d.m_inEventStep) {
            d.m_inEventStep = true;
        }
        ~EventStep() { driver.m_inEventStep = outer; }
        LoopDriver& driver;
        const bool outer;
    };

    // One step of libcurl, then the outcomes of what ended and the start of what waits.
    void Act(curl_socket_t fd, int flags) {
        Step step(*this);
        int running = 0;
        curl_multi_socket_action(m_multi, fd, flags, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = m_active.find(msg->easy_handle);
            if (it != m_active.end()) End(it, msg->data.result, true);
        }
        StartFromBacklog();
    }

    void StartFromBacklog() {
        while (!m_backlog.empty() && m_active.size() < kMaxActive && !m_closing) {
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
        const bool tls = x.m_strUrl.compare(0, 8, "https://") == 0;
        if (tls) x.m_store = Trust().Acquire(x.m_strCAPath, generation);
        std::string host, port;
        UrlDestination(x.m_strUrl, tls, host, port);
        Pools::Want want;
        want.base = std::to_string(generation);
        want.base += '\n';
        want.base += x.m_strProxy;
        want.base += '\n';
        want.base += host;
        want.base += ':';
        want.base += port;
        std::vector<std::string> pins;  // "host:port:address": the pins as libcurl takes them
        for (const ResolveEntry& e : x.m_lstResolve) {
            pins.push_back(e.strHost + ":" + e.strPort + ":" + e.strIp);
            if (SameHost(e.strHost, host) && e.strPort == port) {
                want.address = BareAddress(e.strIp);
            } else {
                want.others += '\n';
                want.others += pins.back();
            }
        }
        if (want.address.empty()) {
            // Where a connection of the same destination went a moment ago is where libcurl's
            // own name cache would send this one: pinned there, it may ride that connection.
            want.address = m_pools.RecentAddress(want);
            if (!want.address.empty()) pins.push_back(host + ":" + port + ":" + PinAddress(want.address));
        }
        CURLSH* share = m_pools.Acquire(want, x.m_pool);
        // A pool's pins stay in its share's name cache for good once a transfer took them
        // (libcurl keeps pinned entries without a time-out), and every transfer of the pool
        // carries the same ones: only a pool that has not taken them yet is handed them.
        std::string pinText;
        for (const std::string& pin : pins) {
            pinText += pin;
            pinText += '\n';
        }
        if (!share || !m_pools.HasPins(x.m_pool, pinText)) {
            for (const std::string& pin : pins)
                if (curl_slist* next = curl_slist_append(x.m_resolve, pin.c_str())) x.m_resolve = next;
            if (x.m_resolve) x.m_pinsGiven = std::move(pinText);
        }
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
        if (x.m_headers && x.m_headerText != x.m_strHeader) {
            curl_slist_free_all(x.m_headers);
            x.m_headers = nullptr;
        }
        if (!x.m_strHeader.empty()) {
            if (!x.m_headers) {
                x.m_headers = curl_slist_append(nullptr, x.m_strHeader.c_str());
                x.m_headerText = x.m_strHeader;
            }
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, x.m_headers);
        }
        if (x.m_resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, x.m_resolve);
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
        // libcurl reports every failed connect as 7; one that found no route gets the
        // platform's own number (10051, 10065), so it is not taken for a refusal.
        long osErrno = 0;
        if (result == CURLE_COULDNT_CONNECT &&
            curl_easy_getinfo(x.m_curl, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK) {
            if (const int unreachable = platform::UnreachableError(static_cast<int>(osErrno)))
                x.m_nCurlCode = unreachable;
        }
        if (result == CURLE_OK) {
            long code = 0;
            curl_easy_getinfo(x.m_curl, CURLINFO_RESPONSE_CODE, &code);
            x.m_nHttpCode = static_cast<int>(code);
        }
        long opened = 0;
        if (curl_easy_getinfo(x.m_curl, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK)
            g_connectionsOpened.fetch_add(opened);
        // The address a finished transfer's connection went to (libcurl's text lives as long
        // as the handle's next transfer does not start).
        std::string reached;
        char* ip = nullptr;
        if (result == CURLE_OK && curl_easy_getinfo(x.m_curl, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip)
            reached = ip;
        curl_multi_remove_handle(m_multi, x.m_curl);
        Release(x, reached.c_str());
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
    void Release(Transfer& x, const char* reached = nullptr) {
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
        curl_slist_free_all(x.m_resolve);
        x.m_resolve = nullptr;
        if (x.m_store) X509_STORE_free(x.m_store);
        x.m_store = nullptr;
        if (x.m_pool) m_pools.Release(x.m_pool, reached, reached && *reached ? &x.m_pinsGiven : nullptr);
        x.m_pool = nullptr;
        x.m_pinsGiven.clear();
    }

    // Last touch of the transfer record: from here on it belongs to the owner thread again. A
    // destroyed window refuses the message.
    void Deliver(TransferPtr& t) {
        t->m_lstResolve.clear();
        const platform::HWND hwnd = t->m_hWnd;
        t.reset();
        // Found by a step of a later pass than the Post: handled as that pass ends, without a
        // wake-up and a pass of its own. Otherwise (or for another thread's window) posted.
        if (m_inEventStep)
            platform::PostMessageAtPassEnd(hwnd, WM_ASYN_HTTPS_DONE, 0, 0);
        else
            platform::PostMessage(hwnd, WM_ASYN_HTTPS_DONE, 0, 0);
        Drop();
    }

    // One transfer fewer in flight.
    void Drop() { g_liveTransfers.fetch_sub(1); }

    // Trivially destructible, so it never keeps the library loaded until the thread ends.
    static thread_local LoopDriver* t_driver;

    Pools m_pools;
    std::weak_ptr<LoopDriver> m_self;
    platform::HWND m_hWnd = 0;
    CURLM* const m_multi;
    const std::uint64_t m_thread;
    const int m_timerFd;
    bool m_timerWatched = false;
    bool m_closing = false;
    bool m_helperThread = false;
    bool m_stepQueued = false;  // a step is queued for the end of the running pass
    bool m_inEventStep = false;
    static constexpr long kNoWish = -2;
    int m_stepDepth = 0;
    long m_timerWish = kNoWish;  // libcurl's last timer wish inside the running step
    long m_keptConnections = 0;
    std::unordered_set<int> m_watched;  // the sockets the loop watches for libcurl
    std::unordered_map<CURL*, TransferPtr> m_active;
    std::deque<TransferPtr> m_backlog;  // submitted, waiting for a turn
    std::vector<CURL*> m_spareHandles;
    const std::shared_ptr<DriverInbox> m_inbox = std::make_shared<DriverInbox>();
};

thread_local LoopDriver* LoopDriver::t_driver = nullptr;

// A crowd helper: a library thread with a loop and a driver of its own, running the transfers
// a busy thread hands it. The handshakes of a crowd of logins on one thread so spread over the
// processors. Outcomes go to the engines' windows as from any driver.
class CrowdHelper {
public:
    explicit CrowdHelper(CServiceWorkers& workers) {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!workers.Start([this, &workers] { Run(workers); })) return;
        m_changed.wait(lock, [this] { return m_state != State::kStarting; });
    }

    bool Running() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_state == State::kRunning;
    }

    // Any thread. False when the helper does not run (any more).
    bool Submit(TransferPtr t) {
        platform::HWND hwnd;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_state != State::kRunning) return false;
            t->m_helper = this;
            m_inbox.push_back(std::move(t));
            hwnd = m_hWnd;
        }
        platform::PostMessage(hwnd, kWake, 0, 0);
        return true;
    }

    void Cancel(TransferPtr t) {
        platform::HWND hwnd;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_state != State::kRunning) return;
            m_cancels.push_back(std::move(t));
            hwnd = m_hWnd;
        }
        platform::PostMessage(hwnd, kWake, 0, 0);
    }

private:
    enum class State { kStarting, kRunning, kEnded };
    static constexpr platform::UINT kWake = platform::WM_USER + 2001;

    void Run(CServiceWorkers& workers) {
        bool stop = false;
        std::shared_ptr<LoopDriver> driver;
        platform::HWND hwnd = 0;
        if (platform::BeginThreadLoop()) {
            driver = LoopDriver::ForThisThread();
            hwnd = platform::CreateHiddenWindow([this, &driver](platform::UINT msg, platform::WPARAM,
                                                                platform::LPARAM) {
                if (msg != kWake) return false;
                Take(*driver);
                return true;
            });
            if (workers.StopFd() >= 0)
                platform::WatchSocket(workers.StopFd(), POLLIN, [&stop](short) { stop = true; });
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_hWnd = hwnd;
            m_state = driver && hwnd ? State::kRunning : State::kEnded;
        }
        m_changed.notify_all();
        if (driver && hwnd) {
            driver->MarkHelperThread();
            while (!stop && !workers.StopRequested()) platform::PumpMessages(kIdleWaitMs);
        }
        std::vector<TransferPtr> dropped;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_state = State::kEnded;
            dropped.swap(m_inbox);  // never counted: nothing to undo
            m_cancels.clear();
        }
        if (workers.StopFd() >= 0) platform::UnwatchSocket(workers.StopFd());
        driver.reset();
        platform::EndThreadLoop();  // the driver goes with the loop, its transfers with it
    }

    // On the helper's thread: what was handed over since the last wake.
    void Take(LoopDriver& driver) {
        std::vector<TransferPtr> inbox, cancels;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            inbox.swap(m_inbox);
            cancels.swap(m_cancels);
        }
        for (TransferPtr& t : inbox) driver.Submit(std::move(t));
        for (TransferPtr& t : cancels) driver.Cancel(t);
    }

    static constexpr int kIdleWaitMs = 3600 * 1000;

    std::mutex m_lock;
    std::condition_variable m_changed;
    State m_state = State::kStarting;
    platform::HWND m_hWnd = 0;
    std::vector<TransferPtr> m_inbox;
    std::vector<TransferPtr> m_cancels;
};

// The crowd helpers of the process, started as crowds need them (one more while every running
// one has kPerHelper handed to it since the last start), at most one per processor up to 8.
// They stay for the process, asleep when idle, and stop when the library unloads.
class CrowdHelpers {
public:
    static CrowdHelpers& Get() {
        static CrowdHelpers* helpers = new CrowdHelpers;  // its threads stop with the library
        return *helpers;
    }

    bool Submit(const TransferPtr& t) {
        CrowdHelper* helper = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (g_unloading.load() || m_workers->StopRequested()) return false;
            ++m_handed;
            if (m_helpers.size() < m_max && m_handed > m_helpers.size() * kPerHelper) {
                auto fresh = std::make_unique<CrowdHelper>(*m_workers);
                if (fresh->Running()) m_helpers.push_back(std::move(fresh));
            }
            if (m_helpers.empty()) return false;
            helper = m_helpers[m_next++ % m_helpers.size()].get();
        }
        return helper->Submit(t);
    }

private:
    static constexpr std::size_t kPerHelper = 32;

    CrowdHelpers() : m_workers(CServiceWorkers::Create("ky-https")) {
        const unsigned cpus = std::thread::hardware_concurrency();
        m_max = std::max<std::size_t>(1, std::min<std::size_t>(8, cpus ? cpus : 1));
    }

    std::shared_ptr<CServiceWorkers> m_workers;
    std::mutex m_lock;
    std::vector<std::unique_ptr<CrowdHelper>> m_helpers;  // kept for the process
    std::size_t m_max = 1;
    std::size_t m_handed = 0;
    std::size_t m_next = 0;
};

bool LoopDriver::SubmitToHelper(const TransferPtr& t) { return CrowdHelpers::Get().Submit(t); }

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
    if (m_bBusy) {
        if (m_transfer->m_inbox)
            m_transfer->m_inbox->Hand(m_transfer, true);
        else if (m_transfer->m_helper)
            m_transfer->m_helper->Cancel(m_transfer);
        else if (std::shared_ptr<void> driver = m_driver.lock())
            static_cast<LoopDriver*>(driver.get())->Cancel(m_transfer);
    }
    if (m_hWnd) platform::DestroyWindow(m_hWnd);
}

bool CAsynHttps::Post(int nId, const std::string& strUrl, const std::string& strHeader,
                      const std::string& strBody) {
    if (m_bBusy) return false;
    // Without an event or a window no completion could ever clear the busy mark again.
    if (!m_pEvent || !m_hWnd || g_refusePosts.load() || g_unloading.load()) return false;
    Transfer& t = *m_transfer;
    if (!t.BeginReceive()) return false;
    t.m_nId = nId;
    t.m_strUrl = strUrl;
    t.m_strHeader = strHeader;
    t.m_strBody = strBody;
    t.m_strMethod = "POST";
    t.m_strProxy = GetHttpsProxy();  // the environment's at the time of the request
    t.m_posted = std::chrono::steady_clock::now();
    t.m_helper = nullptr;
    t.m_inbox.reset();
    // Run where the thread named for it keeps its connections, when that is another thread.
    if (std::shared_ptr<void> there = m_transferThread.lock()) {
        std::shared_ptr<DriverInbox> inbox = std::static_pointer_cast<DriverInbox>(there);
        if (inbox->thread != ThreadToken()) {
            m_bBusy = true;
            t.m_inbox = inbox;
            if (inbox->Hand(m_transfer, false)) return true;
            t.m_inbox.reset();
            m_bBusy = false;
        }
    }
    std::shared_ptr<void> driver = m_driver.lock();
    if (!driver) {
        {
            std::lock_guard<std::mutex> lock(g_envMutex);
            InitCurlLocked();
        }
        driver = LoopDriver::ForThisThread();
        if (!driver) return false;
        m_driver = driver;
    }
    m_bBusy = true;
    static_cast<LoopDriver*>(driver.get())->Submit(m_transfer);
    return true;
}

CAsynHttps::TransferThread CAsynHttps::CallersTransferThread() {
    {
        std::lock_guard<std::mutex> lock(g_envMutex);
        InitCurlLocked();
    }
    std::shared_ptr<LoopDriver> driver = LoopDriver::ForThisThread();
    if (!driver) return {};
    return std::shared_ptr<void>(driver->Inbox());
}

void CAsynHttps::SetTransferThread(TransferThread thread) { m_transferThread = std::move(thread); }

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
