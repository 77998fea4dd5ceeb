// The library's module object: the lock count, the cached class factory of the one class it
// serves (CKyUser under CLSID_KyUser) and the registration entry points.
//
// Thread-safe: DllGetClassObject may be called on any thread; the factory is created once under
// the module's lock, and the lock count changes atomically.
#pragma once

#include <atomic>
#include <mutex>

#include "kyaccount/ky_com.h"

namespace ky {

class CKyAccountModule {
public:
    constexpr CKyAccountModule() = default;
    // Releases the cached factory; later calls answer E_UNEXPECTED.
    ~CKyAccountModule();
    CKyAccountModule(const CKyAccountModule&) = delete;
    CKyAccountModule& operator=(const CKyAccountModule&) = delete;

    static CKyAccountModule& Instance();

    // Held by every live account object, every IClassFactory::LockServer(TRUE) and every
    // reference to the cached factory beyond the module's own.
    LONG Lock();
    // Never below zero.
    LONG Unlock();
    // IClassFactory::LockServer: TRUE takes a lock; FALSE gives back one that TRUE took, and
    // does nothing when none is held.
    void LockServer(BOOL fLock);
    LONG GetLockCount() const { return m_nLockCount.load(std::memory_order_acquire); }

    HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
    HRESULT CanUnloadNow() const { return GetLockCount() == 0 ? S_OK : S_FALSE; }

    // The component has no registration scripts or type library: each returns the module path
    // error (HRESULT_FROM_WIN32(122) when the path does not fit 260 characters) or the
    // missing-resource error HRESULT_FROM_WIN32(1813), and writes nothing.
    HRESULT RegisterServer();
    HRESULT UnregisterServer();
    HRESULT Install(BOOL bInstall, LPCOLESTR pszCmdLine);

    // Set once by DllInstall with the command line "user"; never cleared.
    bool IsPerUserRegistration() const { return m_bPerUser.load(std::memory_order_acquire); }
    void ResetPerUserRegistrationForTesting() { m_bPerUser.store(false); }

private:
    HRESULT RunScript() const;

    std::atomic<LONG> m_nLockCount{0};
    std::atomic<LONG> m_nServerLocks{0};  // the part of m_nLockCount taken by LockServer(TRUE)
    std::atomic<bool> m_bPerUser{false};
    std::atomic<bool> m_bInitialized{true};
    std::mutex m_csObjMap;
    IClassFactory* m_pCachedFactory = nullptr;  // guarded by m_csObjMap
};

}  // namespace ky
