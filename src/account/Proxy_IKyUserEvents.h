// The account object's connection point for IKyUserEvents and the functions that fire its
// events.
//
// Sinks live in a growable array: room for 4 at first, doubled when full; a new sink takes the
// first empty position and its cookie is that position counted from 1. Cookies are reused once
// their sink was unadvised.
//
// Firing (Fire_*) is synchronous, on the owner thread, with the rules of one pass:
// - the array's capacity is read once at the start; positions are re-read as the pass reaches
//   them, so a sink unadvised by an earlier sink during the pass is not called;
// - sinks advised during the pass are not called in it when they land beyond that capacity;
// - each sink is held by an extra reference for its call, so one that unadvises itself is
//   released only after its call returned;
// - a sink that throws does not stop the pass.
// Text arguments are converted to BSTRs once per pass and freed after it; a text that cannot be
// allocated is passed as a null BSTR (the empty text).
//
// Not thread-safe: the array is touched only on the owner thread; the connection point's
// methods answer RPC_E_WRONG_THREAD on any other.
#pragma once

#include <string>
#include <vector>

#include "kyaccount/ky_account.h"
#include "account/KyOwnerThread.h"
#include "module/KyClientCall.h"

namespace ky {

class CProxy_IKyUserEvents {
public:
    CProxy_IKyUserEvents(const CProxy_IKyUserEvents&) = delete;
    CProxy_IKyUserEvents& operator=(const CProxy_IKyUserEvents&) = delete;

    // The connection point (no reference added).
    IConnectionPoint* GetConnectionPoint() { return &m_point; }

    void Fire_OnRequestError(LONG lErrorCode);
    void Fire_OnLoginResult(LONG lErrorCode, const std::string& strErrorDesc,
                            const std::string& strErrorUrl, BOOL bIsRetry);
    void Fire_OnUserInfoResult(LONG lErrorCode, const std::string& strErrorDesc,
                               const std::string& strErrorDescUrl, BOOL bIsRetry);
    void Fire_OnLogoutResult(LONG lErrorCode, const std::string& strErrorDesc,
                             const std::string& strErrorDescUrl, BOOL bIsRetry);
    void Fire_OnVerifyCodePicture(BOOL bSuccess, const std::u16string& wstrPicturePath);
    void Fire_OnKickOut();
    void Fire_OnChannelOffline();
    void Fire_OnSessionTimeout();
    void Fire_OnChannelMessage(const std::string& strType, const std::string& strMessage);
    void Fire_OnReserved(LONG lValue);

protected:
    // `pOwner` is the object's controlling unknown: the connection point's references are the
    // object's. `pContainer` is what GetConnectionPointContainer answers.
    CProxy_IKyUserEvents(IUnknown* pOwner, IConnectionPointContainer* pContainer);
    // Releases every sink still connected.
    KY_CALLS_CLIENT_OBJECTS ~CProxy_IKyUserEvents();

private:
    class CPoint final : public IConnectionPoint {
    public:
        CPoint(CProxy_IKyUserEvents& proxy) : m_proxy(proxy) {}
        HRESULT QueryInterface(REFIID riid, void** ppv) override;
        KY_CALLS_CLIENT_OBJECTS ULONG AddRef() override;
        KY_CALLS_CLIENT_OBJECTS ULONG Release() override;
        HRESULT GetConnectionInterface(IID* pIID) override;
        HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
        KY_CALLS_CLIENT_OBJECTS HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
        KY_CALLS_CLIENT_OBJECTS HRESULT Unadvise(DWORD dwCookie) override;
        HRESULT EnumConnections(IEnumConnections** ppEnum) override;

    private:
        CProxy_IKyUserEvents& m_proxy;
    };

    // One firing pass calling `method` with `args` on every sink.
    template <typename... Params, typename... Args>
    KY_CALLS_CLIENT_OBJECTS void FireEach(HRESULT (IKyUserEvents::*method)(Params...),
                                          Args... args);

    // A result event: the texts go out as BSTRs that live for the pass.
    using ResultEvent = HRESULT (IKyUserEvents::*)(LONG, BSTR, BSTR, BOOL);
    KY_CALLS_CLIENT_OBJECTS void FireResult(ResultEvent method, LONG lErrorCode,
                                            const std::string& strErrorDesc,
                                            const std::string& strErrorUrl, BOOL bIsRetry);

    IUnknown* m_pOwner;
    IConnectionPointContainer* m_pContainer;
    CThreadBinding m_thread;
    CPoint m_point;
    std::vector<IKyUserEvents*> m_sinks;  // size() is the capacity; nullptr marks a free position
};

}  // namespace ky
