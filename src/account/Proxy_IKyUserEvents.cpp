#include "account/Proxy_IKyUserEvents.h"

#include "account/KyEnum.h"
#include "module/KyBstr.h"
#include "module/KyComGuard.h"

namespace ky {

namespace {

// Must not be zero: the table grows by doubling, and an empty one would stay empty.
constexpr std::size_t kInitialSinks = 4;

}  // namespace

CProxy_IKyUserEvents::CProxy_IKyUserEvents(IUnknown* pOwner, IConnectionPointContainer* pContainer)
    : m_pOwner(pOwner), m_pContainer(pContainer), m_point(*this) {}

CProxy_IKyUserEvents::~CProxy_IKyUserEvents() {
    // Emptied position by position: a sink's Release may reach back into the object.
    for (std::size_t i = 0; i < m_sinks.size(); ++i) {
        IKyUserEvents* sink = m_sinks[i];
        m_sinks[i] = nullptr;
        if (sink) sink->Release();
    }
}

HRESULT CProxy_IKyUserEvents::CPoint::QueryInterface(REFIID riid, void** ppv) {
    KY_OWNER_THREAD_ONLY(m_proxy.m_thread);
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (KY_NULL_REF(riid)) return E_POINTER;
    if (riid != IID_IUnknown && riid != IID_IConnectionPoint) return E_NOINTERFACE;
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
}

// The point keeps no count of its own: a client that holds only the point thereby holds the owner,
// in which the point is embedded.
ULONG CProxy_IKyUserEvents::CPoint::AddRef() { return m_proxy.m_pOwner->AddRef(); }

ULONG CProxy_IKyUserEvents::CPoint::Release() { return m_proxy.m_pOwner->Release(); }

HRESULT CProxy_IKyUserEvents::CPoint::GetConnectionInterface(IID* pIID) {
    KY_OWNER_THREAD_ONLY(m_proxy.m_thread);
    if (!pIID) return E_POINTER;
    *pIID = IID_IKyUserEvents;
    return S_OK;
}

HRESULT CProxy_IKyUserEvents::CPoint::GetConnectionPointContainer(
    IConnectionPointContainer** ppCPC) {
    KY_OWNER_THREAD_ONLY(m_proxy.m_thread);
    if (!ppCPC) return E_POINTER;
    *ppCPC = m_proxy.m_pContainer;
    m_proxy.m_pContainer->AddRef();
    return S_OK;
}

// Stores the reference that QueryInterface returned, so no further AddRef is needed; Unadvise or
// the destructor gives it back. The cookie is the slot index plus one, which keeps 0 free to mean
// no connection: the sink in slot 0 gets cookie 1. A cookie is reused once its slot has been
// emptied, and a sink advised twice takes two slots and hears each event twice.
HRESULT CProxy_IKyUserEvents::CPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
    KY_OWNER_THREAD_ONLY(m_proxy.m_thread);
    if (!pdwCookie) return E_POINTER;
    *pdwCookie = 0;
    if (!pUnkSink) return E_POINTER;
    IKyUserEvents* sink = nullptr;
    HRESULT hr;
    try {
        hr = pUnkSink->QueryInterface(IID_IKyUserEvents, reinterpret_cast<void**>(&sink));
    } catch (...) {
        hr = E_UNEXPECTED;
        sink = nullptr;
    }
    if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
    if (FAILED(hr)) return hr;
    if (!sink) return CONNECT_E_CANNOTCONNECT;

    // The slot is looked for only after QueryInterface, since that call runs client code that may
    // itself advise or unadvise.
    std::vector<IKyUserEvents*>& sinks = m_proxy.m_sinks;
    std::size_t pos = 0;
    while (pos < sinks.size() && sinks[pos]) ++pos;
    if (pos == sinks.size()) {
        try {
            // Grows 4, 8, 16 and so on; the new slots are null, so pos, the old size, is the first
            // free one. If the allocation throws, the table is unchanged and only the new sink's
            // reference has to be dropped.
            sinks.resize(sinks.empty() ? kInitialSinks : sinks.size() * 2, nullptr);
        } catch (...) {
            sink->Release();
            return CONNECT_E_ADVISELIMIT;
        }
    }
    sinks[pos] = sink;
    *pdwCookie = static_cast<DWORD>(pos + 1);
    return S_OK;
}

HRESULT CProxy_IKyUserEvents::CPoint::Unadvise(DWORD dwCookie) {
    KY_OWNER_THREAD_ONLY(m_proxy.m_thread);
    std::vector<IKyUserEvents*>& sinks = m_proxy.m_sinks;
    if (dwCookie == 0 || dwCookie > sinks.size() || !sinks[dwCookie - 1])
        return CONNECT_E_NOCONNECTION;
    IKyUserEvents* sink = sinks[dwCookie - 1];
    // Emptied before Release, which may destroy the sink and re-enter: a second Unadvise with this
    // cookie then gets CONNECT_E_NOCONNECTION instead of releasing twice.
    sinks[dwCookie - 1] = nullptr;
    sink->Release();
    return S_OK;
}

HRESULT CProxy_IKyUserEvents::CPoint::EnumConnections(IEnumConnections** ppEnum) {
    KY_OWNER_THREAD_ONLY(m_proxy.m_thread);
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    std::vector<CONNECTDATA> items;
    try {
        const std::vector<IKyUserEvents*>& sinks = m_proxy.m_sinks;
        // Skips empty slots but keeps their numbering, so each dwCookie listed is the one Advise
        // returned. With no sinks the enumerator is created from an empty list.
        for (std::size_t i = 0; i < sinks.size(); ++i)
            if (sinks[i]) items.push_back(CONNECTDATA{sinks[i], static_cast<DWORD>(i + 1)});
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    *ppEnum = CKyEnumConnections::Create(items);
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

// Calls one event method on each connected sink, in slot order. The table is indexed afresh at
// each step because a callback may make it grow and move its storage. The bound is taken at the
// start: with 4 full slots, a sink advised during the event lands in slot 4 and misses it, while
// one put in a free slot further on still hears it. A sink unadvised before its turn is skipped.
template <typename... Params, typename... Args>
void CProxy_IKyUserEvents::FireEach(HRESULT (IKyUserEvents::*method)(Params...), Args... args) {
    const std::size_t capacity = m_sinks.size();
    for (std::size_t i = 0; i < capacity; ++i) {
        IKyUserEvents* sink = m_sinks[i];
        if (!sink) continue;
        // Holds the sink through its own callback, in which it may unadvise itself and lose the
        // table's reference.
        sink->AddRef();
        try {
            (sink->*method)(args...);
        } catch (...) {
            // A sink's failure is its own; the others still hear of the event.
        }
        sink->Release();
    }
}

void CProxy_IKyUserEvents::Fire_OnRequestError(LONG lErrorCode) {
    FireEach(&IKyUserEvents::OnRequestError, lErrorCode);
}

void CProxy_IKyUserEvents::FireResult(ResultEvent method, LONG lErrorCode,
                                      const std::string& strErrorDesc,
                                      const std::string& strErrorUrl, BOOL bIsRetry) {
    // Converted once for all sinks; the holders keep the BSTRs until FireEach returns, so a sink
    // that wants the text later must copy it.
    CBstrHolder desc(BstrFromUtf8(strErrorDesc));
    CBstrHolder url(BstrFromUtf8(strErrorUrl));
    FireEach(method, lErrorCode, desc.get(), url.get(), bIsRetry);
}

void CProxy_IKyUserEvents::Fire_OnLoginResult(LONG lErrorCode, const std::string& strErrorDesc,
                                              const std::string& strErrorUrl, BOOL bIsRetry) {
    FireResult(&IKyUserEvents::OnLoginResult, lErrorCode, strErrorDesc, strErrorUrl, bIsRetry);
}

void CProxy_IKyUserEvents::Fire_OnUserInfoResult(LONG lErrorCode, const std::string& strErrorDesc,
                                                 const std::string& strErrorDescUrl,
                                                 BOOL bIsRetry) {
    FireResult(&IKyUserEvents::OnUserInfoResult, lErrorCode, strErrorDesc, strErrorDescUrl,
               bIsRetry);
}

void CProxy_IKyUserEvents::Fire_OnLogoutResult(LONG lErrorCode, const std::string& strErrorDesc,
                                               const std::string& strErrorDescUrl,
                                               BOOL bIsRetry) {
    FireResult(&IKyUserEvents::OnLogoutResult, lErrorCode, strErrorDesc, strErrorDescUrl,
               bIsRetry);
}

void CProxy_IKyUserEvents::Fire_OnVerifyCodePicture(BOOL bSuccess,
                                                    const std::u16string& wstrPicturePath) {
    CBstrHolder path(BstrFromUtf16(wstrPicturePath));
    FireEach(&IKyUserEvents::OnVerifyCodePicture, bSuccess, path.get());
}

void CProxy_IKyUserEvents::Fire_OnKickOut() {
    FireEach(&IKyUserEvents::OnKickOut);
}

void CProxy_IKyUserEvents::Fire_OnChannelOffline() {
    FireEach(&IKyUserEvents::OnChannelOffline);
}

void CProxy_IKyUserEvents::Fire_OnSessionTimeout() {
    FireEach(&IKyUserEvents::OnSessionTimeout);
}

void CProxy_IKyUserEvents::Fire_OnChannelMessage(const std::string& strType,
                                                 const std::string& strMessage) {
    CBstrHolder type(BstrFromUtf8(strType));
    CBstrHolder message(BstrFromUtf8(strMessage));
    FireEach(&IKyUserEvents::OnChannelMessage, type.get(), message.get());
}

void CProxy_IKyUserEvents::Fire_OnReserved(LONG lValue) {
    FireEach(&IKyUserEvents::OnReserved, lValue);
}

}  // namespace ky
