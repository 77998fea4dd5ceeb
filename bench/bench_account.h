// Shared by the login benchmarks: an account object made through the class factory, with a sink
// that counts its events and notes when the last of each kind came.
#pragma once

#include <time.h>

#include <string>

#include "kyaccount/KyAccount.h"
#include "module/KyBstr.h"

namespace ky::bench {

// Monotonic milliseconds.
inline double NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Owns one BSTR: made from UTF-8, freed by the destructor, and not copyable, so it is freed
// exactly once. A temporary passed as an argument lives until the call returns, so the pointer is
// valid just that long.
struct Bstr {
    explicit Bstr(const std::string& s) : b(BstrFromUtf8(s)) {}
    ~Bstr() { SysFreeString(b); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return b; }
    BSTR b;
};

// The counters are plain fields with no lock, so the events and the code that polls the counts
// must run on one thread.
class Sink final : public IKyUserEvents {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IKyUserEvents) {
            *ppv = static_cast<IKyUserEvents*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The sink is a member of Account, not a heap object, so the counts are constants: no Release
    // can delete it, and QueryInterface has nothing to add.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT OnRequestError(LONG) override {
        // No login is counted here, so a wait for a login must look at `errors` as well or it runs
        // to its time limit.
        ++errors;
        return S_OK;
    }
    HRESULT OnLoginResult(LONG code, BSTR, BSTR, BOOL) override {
        loginAt = NowMs();
        ++logins;
        // A refused login counts as both a login and an error.
        if (code != 0) ++errors;
        return S_OK;
    }
    HRESULT OnUserInfoResult(LONG, BSTR, BSTR, BOOL) override {
        infoAt = NowMs();
        ++infos;
        return S_OK;
    }
    HRESULT OnLogoutResult(LONG, BSTR, BSTR, BOOL) override {
        logoutAt = NowMs();
        ++logouts;
        return S_OK;
    }
    HRESULT OnVerifyCodePicture(BOOL, BSTR) override { return S_OK; }
    HRESULT OnKickOut() override { return S_OK; }
    HRESULT OnChannelOffline() override { return S_OK; }
    HRESULT OnSessionTimeout() override { return S_OK; }
    HRESULT OnChannelMessage(BSTR, BSTR) override { return S_OK; }
    HRESULT OnReserved(LONG) override { return S_OK; }

    int logins = 0, infos = 0, logouts = 0, errors = 0;
    double loginAt = 0, infoAt = 0, logoutAt = 0;  // NowMs() of the last of each
};

struct Account {
    IKyUser* user = nullptr;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    Sink sink;

    // Makes the object, advises the sink and initialises it over `config`.
    bool Open(const std::string& config, const std::string& signKey = "demo-sign-key") {
        IClassFactory* factory = nullptr;
        if (DllGetClassObject(CLSID_KyUser, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK)
            return false;
        factory->CreateInstance(nullptr, IID_IKyUser, reinterpret_cast<void**>(&user));
        factory->Release();
        if (!user) return false;
        IConnectionPointContainer* c = nullptr;
        user->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&c));
        c->FindConnectionPoint(IID_IKyUserEvents, &point);
        c->Release();
        // Advised before Init, so an event raised from Init onwards finds the sink in place.
        point->Advise(&sink, &cookie);
        return user->Init(7, Bstr("3.1.4"), Bstr("com.example.bench"), Bstr(signKey), 2,
                          Bstr(config)) == S_OK;
    }
    // A password login of the sandbox's demo account.
    bool Login() {
        // True means just that the request was started; the outcome comes later through
        // OnLoginResult.
        return user->Login(Bstr("demo"), Bstr("demo-password"), Bstr(""), 1, 0) == S_OK;
    }
    ~Account() {
        if (point) {
            // This body runs before the member `sink` is destroyed, so the connection point lets
            // go of it while it still exists.
            point->Unadvise(cookie);
            point->Release();
        }
        if (user) user->Release();
    }
};

}  // namespace ky::bench
