// A COM enumerator over a snapshot of interface references (IEnumConnectionPoints) or of
// connection records (IEnumConnections).
//
// The enumerator holds one reference on every item for its own life; Next hands out a further
// reference per item, which the caller releases. Clones share nothing but copies of the items.
// Apartment-bound, like the object that creates it: its methods answer RPC_E_WRONG_THREAD on any
// thread but the one that created it, and it is destroyed there (see COwnerThread). Each one
// holds a lock on the module for its life, so the library is never unloaded under it.
#pragma once

#include <atomic>
#include <new>
#include <utility>
#include <vector>

#include "account/KyOwnerThread.h"
#include "kyaccount/ky_com.h"
#include "module/KyAccountModule.h"
#include "module/KyClientCall.h"
#include "module/KyComGuard.h"

namespace ky {

namespace enum_detail {

inline IUnknown* Referenced(IConnectionPoint* p) { return p; }
inline IUnknown* Referenced(const CONNECTDATA& cd) { return cd.pUnk; }

}  // namespace enum_detail

// Base: IEnumConnectionPoints with Item = IConnectionPoint*, or IEnumConnections with
// Item = CONNECTDATA.
template <typename Base, typename Item>
class CKyEnum final : public Base {
public:
    // A new enumerator with one reference (owned by the caller), or nullptr when memory is short.
    // Takes a reference on every item.
    KY_CALLS_CLIENT_OBJECTS static CKyEnum* Create(const std::vector<Item>& items,
                                                   std::size_t position = 0) {
        CKyEnum* e = nullptr;
        try {
            e = new CKyEnum();
            e->m_items = items;
        } catch (...) {
            delete e;
            return nullptr;
        }
        for (const Item& item : e->m_items) enum_detail::Referenced(item)->AddRef();
        e->m_position = position;
        return e;
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        KY_OWNER_THREAD_ONLY(m_owner);
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (KY_NULL_REF(riid)) return E_POINTER;
        if (riid != IID_IUnknown && riid != InterfaceId()) return E_NOINTERFACE;
        *ppv = static_cast<Base*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return m_ref.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        const ULONG ref = m_ref.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (ref == 0) m_owner.DestroyFromAnyThread();
        return ref;
    }

    // S_OK when `count` items were written, S_FALSE when fewer remained.
    KY_CALLS_CLIENT_OBJECTS HRESULT Next(ULONG count, Item* out, ULONG* pFetched) override {
        KY_OWNER_THREAD_ONLY(m_owner);
        if (pFetched) *pFetched = 0;
        if (!out || (count > 1 && !pFetched)) return E_POINTER;
        ULONG fetched = 0;
        while (fetched < count && m_position < m_items.size()) {
            out[fetched] = m_items[m_position++];
            enum_detail::Referenced(out[fetched])->AddRef();
            ++fetched;
        }
        if (pFetched) *pFetched = fetched;
        return fetched == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        KY_OWNER_THREAD_ONLY(m_owner);
        const std::size_t left = m_items.size() - m_position;
        if (count > left) {
            m_position = m_items.size();
            return S_FALSE;
        }
        m_position += count;
        return S_OK;
    }
    HRESULT Reset() override {
        KY_OWNER_THREAD_ONLY(m_owner);
        m_position = 0;
        return S_OK;
    }
    HRESULT Clone(Base** ppEnum) override {
        KY_OWNER_THREAD_ONLY(m_owner);
        if (!ppEnum) return E_POINTER;
        *ppEnum = Create(m_items, m_position);
        return *ppEnum ? S_OK : E_OUTOFMEMORY;
    }

private:
    // Last in the constructor: nothing after the lock may throw.
    CKyEnum() : m_owner([this] { DestroyIfUnreferenced(); }) { CKyAccountModule::Instance().Lock(); }
    KY_CALLS_CLIENT_OBJECTS ~CKyEnum() {
        for (const Item& item : m_items) enum_detail::Referenced(item)->Release();
        CKyAccountModule::Instance().Unlock();
    }
    void DestroyIfUnreferenced() {
        if (m_ref.load(std::memory_order_acquire) == 0) delete this;
    }

    static const IID& InterfaceId();

    COwnerThread m_owner;
    std::atomic<ULONG> m_ref{1};
    std::vector<Item> m_items;
    std::size_t m_position = 0;
};

using CKyEnumConnectionPoints = CKyEnum<IEnumConnectionPoints, IConnectionPoint*>;
using CKyEnumConnections = CKyEnum<IEnumConnections, CONNECTDATA>;

template <>
inline const IID& CKyEnumConnectionPoints::InterfaceId() {
    return IID_IEnumConnectionPoints;
}
template <>
inline const IID& CKyEnumConnections::InterfaceId() {
    return IID_IEnumConnections;
}

}  // namespace ky
