// An account object made the way an application makes one (DllGetClassObject, the class
// factory, the connection point), with a sink advised and Init called; the sink is unadvised
// and the object released with it. Header only.
#pragma once

#include <string>

#include "kyaccount/KyAccount.h"
#include "module/KyBstr.h"

namespace ky::testing {

// A BSTR argument for one call: `user->Login(BstrArg("demo"), ...)`.
class BstrArg : public CBstrHolder {
public:
    explicit BstrArg(const std::string& text) : CBstrHolder(BstrFromUtf8(text)) {}
    operator BSTR() const { return get(); }
};

class AbiUser {
public:
    AbiUser(IKyUserEvents* sink, const std::string& configDir, const std::string& signKey = "sign-key",
            DWORD businessType = 7, DWORD vasId = 2) {
        IClassFactory* factory = nullptr;
        if (DllGetClassObject(CLSID_KyUser, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK)
            return;
        const HRESULT created =
            factory->CreateInstance(nullptr, IID_IKyUser, reinterpret_cast<void**>(&m_user));
        factory->Release();
        if (created != S_OK) return;
        IConnectionPointContainer* container = nullptr;
        if (m_user->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)) != S_OK)
            return;
        container->FindConnectionPoint(IID_IKyUserEvents, &m_point);
        container->Release();
        if (!m_point || m_point->Advise(sink, &m_cookie) != S_OK) return;
        m_ok = m_user->Init(businessType, BstrArg("3.1.4"), BstrArg("com.example.app"),
                            BstrArg(signKey), vasId, BstrArg(configDir)) == S_OK;
    }
    ~AbiUser() {
        if (m_point) {
            m_point->Unadvise(m_cookie);
            m_point->Release();
        }
        if (m_user) m_user->Release();
    }
    AbiUser(const AbiUser&) = delete;
    AbiUser& operator=(const AbiUser&) = delete;

    // True once the object was made, the sink advised and Init answered S_OK.
    bool ok() const { return m_ok; }
    IKyUser* operator->() const { return m_user; }
    IKyUser* get() const { return m_user; }

private:
    IKyUser* m_user = nullptr;
    IConnectionPoint* m_point = nullptr;
    DWORD m_cookie = 0;
    bool m_ok = false;
};

}  // namespace ky::testing
