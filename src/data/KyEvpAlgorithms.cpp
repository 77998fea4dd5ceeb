/*
 * Supplies OpenSSL cipher and digest objects that are fetched once and then shared. A request goes
 * to a single holder, which fetches an algorithm on first use and caches it in an atomic slot,
 * without a lock. When a fetch fails, or after the holder has been destroyed at unload, the
 * built-in EVP object is returned instead. Asking for a cipher with a digest's enumerator, or the
 * reverse, gives null.
 */
#include "data/KyEvpAlgorithms.h"

#include <openssl/crypto.h>

#include <atomic>
#include <type_traits>

namespace ky {
namespace {

// Relies on kSha1 being the last enumerator.
constexpr int kCount = static_cast<int>(EvpAlgorithm::kSha1) + 1;

struct Entry {
    const char* name;
    bool digest;
};
// Rows stand in enumerator order, since Fetch uses the enumerator's value as the index.
constexpr Entry kEntries[kCount] = {
    {"AES-128-ECB", false}, {"AES-192-ECB", false}, {"AES-256-ECB", false},
    {"AES-128-CBC", false}, {"AES-192-CBC", false}, {"AES-256-CBC", false},
    {"MD5", true},          {"SHA1", true},
};

const EVP_CIPHER* BuiltInCipher(EvpAlgorithm a) {
    switch (a) {
        case EvpAlgorithm::kAes128Ecb: return EVP_aes_128_ecb();
        case EvpAlgorithm::kAes192Ecb: return EVP_aes_192_ecb();
        case EvpAlgorithm::kAes256Ecb: return EVP_aes_256_ecb();
        case EvpAlgorithm::kAes128Cbc: return EVP_aes_128_cbc();
        case EvpAlgorithm::kAes192Cbc: return EVP_aes_192_cbc();
        case EvpAlgorithm::kAes256Cbc: return EVP_aes_256_cbc();
        default: return nullptr;
    }
}

const EVP_MD* BuiltInDigest(EvpAlgorithm a) {
    return a == EvpAlgorithm::kMd5 ? EVP_md5() : a == EvpAlgorithm::kSha1 ? EVP_sha1() : nullptr;
}

// Set once the holder is gone: a trivially destructible flag, readable during any unload.
constinit std::atomic<bool> g_gone{false};

class Holder {
public:
    static Holder& Get() {
        static Holder holder;
        return holder;
    }

    void* Fetch(EvpAlgorithm a) {
        const int i = static_cast<int>(a);
        if (void* made = m_slots[i].load(std::memory_order_acquire)) return made;
        void* fetched = kEntries[i].digest
                            ? static_cast<void*>(EVP_MD_fetch(nullptr, kEntries[i].name, nullptr))
                            : static_cast<void*>(EVP_CIPHER_fetch(nullptr, kEntries[i].name, nullptr));
        // A failed fetch is not remembered, so the next request tries again.
        if (!fetched) return nullptr;
        void* expected = nullptr;
        if (m_slots[i].compare_exchange_strong(expected, fetched, std::memory_order_acq_rel))
            return fetched;
        Free(i, fetched);  // another thread was first
        // The failed exchange has loaded the winner's pointer into expected.
        return expected;
    }

    ~Holder() {
        // The flag goes up before the slots are emptied, so later requests take the built-in
        // objects and do not reach a destroyed holder.
        g_gone.store(true, std::memory_order_release);
        for (int i = 0; i < kCount; ++i)
            if (void* p = m_slots[i].exchange(nullptr)) Free(i, p);
    }

private:
    // OpenSSL registers its exit clean-up on its first initialisation: done here, before this
    // holder's own destructor is registered, so the destructor runs first.
    Holder() { OPENSSL_init_crypto(0, nullptr); }

    static void Free(int i, void* p) {
        if (kEntries[i].digest)
            EVP_MD_free(static_cast<EVP_MD*>(p));
        else
            EVP_CIPHER_free(static_cast<EVP_CIPHER*>(p));
    }

    std::atomic<void*> m_slots[kCount] = {};
};

}  // namespace

const EVP_CIPHER* FetchedCipher(EvpAlgorithm algorithm) {
    const EVP_CIPHER* builtIn = BuiltInCipher(algorithm);
    if (!builtIn || g_gone.load(std::memory_order_acquire)) return builtIn;
    const auto* fetched = static_cast<const EVP_CIPHER*>(Holder::Get().Fetch(algorithm));
    return fetched ? fetched : builtIn;
}

const EVP_MD* FetchedDigest(EvpAlgorithm algorithm) {
    const EVP_MD* builtIn = BuiltInDigest(algorithm);
    if (!builtIn || g_gone.load(std::memory_order_acquire)) return builtIn;
    const auto* fetched = static_cast<const EVP_MD*>(Holder::Get().Fetch(algorithm));
    return fetched ? fetched : builtIn;
}

// Creates the holder early without fetching anything. Static objects whose construction finishes
// later are destroyed before it, so their destructors can still use fetched algorithms.
void KeepEvpAlgorithms() { Holder::Get(); }

}  // namespace ky
