#include "module/KyAccountModule.h"

#include <dlfcn.h>

#include <new>
#include <string>

#include "account/KyUser.h"
#include "data/KyStringConv.h"
#include "kyaccount/ky_account.h"
#include "module/KyComGuard.h"
#include "platform/errors.h"

namespace ky {

namespace {

// constinit makes the compiler reject any initialisation at run time, so the module is ready
// before dynamic initialisers run and an early call finds it complete.
constinit CKyAccountModule g_module;

// The standard factory of CKyUser, cached by the module. The module keeps one reference for
// itself; while anybody else holds one, the module is locked, so the library cannot be unloaded
// under a factory pointer.
class CKyUserClassFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (KY_NULL_REF(riid)) return E_POINTER;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override {
        const ULONG ref = m_ref.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (ref == 2) g_module.Lock();
        return ref;
    }
    ULONG Release() override {
        const ULONG ref = m_ref.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (ref == 0)
            delete this;
        else if (ref == 1)
            g_module.Unlock();
        return ref;
    }
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (KY_NULL_REF(riid)) return E_POINTER;
        if (pUnkOuter && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
        try {
            return CKyUser::CreateInstance(pUnkOuter, riid, ppv);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    HRESULT LockServer(BOOL fLock) override {
        g_module.LockServer(fLock);
        return S_OK;
    }

private:
    std::atomic<ULONG> m_ref{0};
};

constexpr std::size_t kMaxPath = 260;  // the buffer the module path is read into

}  // namespace

CKyAccountModule& CKyAccountModule::Instance() { return g_module; }

// Clears the flag first, so that GetClassObject refuses new requests, then takes the pointer out
// under the lock and gives up the module's own reference. The factory is deleted here if no client
// holds it.
CKyAccountModule::~CKyAccountModule() {
    m_bInitialized.store(false, std::memory_order_release);
    IClassFactory* factory;
    {
        std::lock_guard<std::mutex> lock(m_csObjMap);
        factory = m_pCachedFactory;
        m_pCachedFactory = nullptr;
    }
    if (factory) factory->Release();
}

LONG CKyAccountModule::Lock() { return m_nLockCount.fetch_add(1, std::memory_order_acq_rel) + 1; }

LONG CKyAccountModule::Unlock() {
    // An unbalanced LockServer(FALSE) finds the count at 0 and leaves it there: a count below
    // zero would let DllCanUnloadNow answer S_OK while an object lives.
    LONG count = m_nLockCount.load(std::memory_order_acquire);
    while (count > 0 &&
           !m_nLockCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel))
        ;
    return count > 0 ? count - 1 : 0;
}

void CKyAccountModule::LockServer(BOOL fLock) {
    if (fLock) {
        m_nServerLocks.fetch_add(1, std::memory_order_acq_rel);
        Lock();
        return;
    }
    // Only a lock taken by LockServer(TRUE) is given back: an unbalanced FALSE changes nothing,
    // so it can neither release an object's lock nor drive the count below zero.
    LONG locks = m_nServerLocks.load(std::memory_order_acquire);
    while (locks > 0) {
        if (m_nServerLocks.compare_exchange_weak(locks, locks - 1, std::memory_order_acq_rel)) {
            Unlock();
            return;
        }
    }
}

HRESULT CKyAccountModule::GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (KY_NULL_REF(rclsid) || KY_NULL_REF(riid)) return E_POINTER;
    if (!m_bInitialized.load(std::memory_order_acquire)) return E_UNEXPECTED;
    if (rclsid != CLSID_KyUser) return CLASS_E_CLASSNOTAVAILABLE;
    try {
        std::lock_guard<std::mutex> lock(m_csObjMap);
        if (!m_pCachedFactory) {
            auto* factory = new (std::nothrow) CKyUserClassFactory();
            if (!factory) return E_OUTOFMEMORY;
            factory->AddRef();  // the module's own reference
            m_pCachedFactory = factory;
        }
        const HRESULT hr = m_pCachedFactory->QueryInterface(riid, ppv);
        if (SUCCEEDED(hr) && !*ppv) return CLASS_E_CLASSNOTAVAILABLE;
        return hr;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

HRESULT CKyAccountModule::RunScript() const {
    Dl_info info{};
    // Looks up an address inside this library, so the path found is the library's own and not that
    // of the host program.
    if (!dladdr(reinterpret_cast<void*>(&DllGetClassObject), &info) || !info.dli_fname)
        return HRESULT_FROM_WIN32(platform::kErrInvalidHandle);
    try {
        const std::u16string path = Utf8ToUtf16(info.dli_fname);
        // Counted in UTF-16 units and with room for a terminator: 259 units pass, 260 do not.
        if (path.size() >= kMaxPath) return HRESULT_FROM_WIN32(platform::kErrInsufficientBuffer);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return HRESULT_FROM_WIN32(platform::kErrResourceTypeNotFound);
}

HRESULT CKyAccountModule::RegisterServer() { return RunScript(); }

HRESULT CKyAccountModule::UnregisterServer() { return RunScript(); }

HRESULT CKyAccountModule::Install(BOOL bInstall, LPCOLESTR pszCmdLine) {
    // "user", any letter case, and nothing after it.
    static constexpr char16_t kUser[] = u"user";
    if (pszCmdLine) {
        bool same = true;
        // Runs over five units, the terminator included. "users" therefore fails at its "s", and
        // "use" fails at its own terminator, before anything beyond it is read.
        for (std::size_t i = 0; i < sizeof(kUser) / sizeof(kUser[0]); ++i) {
            char16_t c = pszCmdLine[i];
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
            if (c != kUser[i]) {
                same = false;
                break;
            }
        }
        if (same) m_bPerUser.store(true, std::memory_order_release);
    }
    if (!bInstall) return UnregisterServer();
    const HRESULT hr = RegisterServer();
    // Undoes whatever a failed registration left behind. The result of the undo is dropped, so the
    // caller gets the original error.
    if (FAILED(hr)) UnregisterServer();
    return hr;
}

}  // namespace ky
