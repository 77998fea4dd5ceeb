/* The COM base of the KyAccount ABI: result codes, GUIDs, BSTRs, IUnknown, IClassFactory and the
 * connection-point interfaces. Usable from C and C++.
 *
 * An interface pointer points at an object whose first member points at the interface's table of
 * functions. C sees each interface as `struct I { const IVtbl* lpVtbl; }` and calls
 * `p->lpVtbl->Method(p, ...)`; C++ sees a class of pure virtual functions without a virtual
 * destructor, so the table slots are exactly the methods, in the order written here.
 *
 * Strings are BSTRs: UTF-16 code units preceded by a 32-bit byte length and followed by a zero
 * unit. A null BSTR is the empty text. Strings the component hands out belong to the caller, who
 * frees them with SysFreeString; strings passed in stay the caller's.
 *
 * The headers compile as C99 and later and as C++11 and later. */
#ifndef KYACCOUNT_KY_COM_H
#define KYACCOUNT_KY_COM_H

#include <stdint.h>
#include <string.h>

#include "ky_export.h"

#ifndef __cplusplus
#include <uchar.h>
#endif

/* ---- Basic types --------------------------------------------------------------------------- */

typedef int32_t HRESULT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;
typedef const OLECHAR* LPCOLESTR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ---- Result codes -------------------------------------------------------------------------- */

#define KY_HRESULT(v) ((HRESULT)(v))

#define S_OK KY_HRESULT(0)
#define S_FALSE KY_HRESULT(1)
#define E_NOTIMPL KY_HRESULT(0x80004001u)
#define E_NOINTERFACE KY_HRESULT(0x80004002u)
#define E_POINTER KY_HRESULT(0x80004003u)
#define E_FAIL KY_HRESULT(0x80004005u)
#define E_UNEXPECTED KY_HRESULT(0x8000FFFFu)
#define E_OUTOFMEMORY KY_HRESULT(0x8007000Eu)
#define E_INVALIDARG KY_HRESULT(0x80070057u)
#define CLASS_E_NOAGGREGATION KY_HRESULT(0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE KY_HRESULT(0x80040111u)
#define CONNECT_E_NOCONNECTION KY_HRESULT(0x80040200u)
#define CONNECT_E_ADVISELIMIT KY_HRESULT(0x80040201u)
#define CONNECT_E_CANNOTCONNECT KY_HRESULT(0x80040202u)
/* A call on an object from a thread other than the one that created it. */
#define RPC_E_WRONG_THREAD KY_HRESULT(0x8001010Eu)

/* A system error number as a result code (0 stays S_OK). */
#define HRESULT_FROM_WIN32(e) \
    ((HRESULT)(e) <= 0 ? (HRESULT)(e) : KY_HRESULT((((uint32_t)(e)) & 0x0000FFFFu) | 0x80070000u))

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

/* ---- GUIDs --------------------------------------------------------------------------------- */

typedef struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;

#ifdef __cplusplus
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
inline bool operator==(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
#if __cplusplus >= 201703L
#define KY_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#else /* C++11 and C++14: one constant per translation unit */
#define KY_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    static const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#endif
#else
typedef const IID* REFIID;
typedef const CLSID* REFCLSID;
#define KY_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    static const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#endif

/* Nonzero when both GUIDs are equal. */
static inline int KyIsEqualGUID(const GUID* a, const GUID* b) {
    return memcmp(a, b, sizeof(GUID)) == 0;
}

KY_DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
               0x46);
KY_DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
               0x00, 0x46);
KY_DEFINE_GUID(IID_IConnectionPointContainer, 0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA,
               0x00, 0x34, 0x1D, 0x07);
KY_DEFINE_GUID(IID_IEnumConnectionPoints, 0xB196B285, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00,
               0x34, 0x1D, 0x07);
KY_DEFINE_GUID(IID_IConnectionPoint, 0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34,
               0x1D, 0x07);
KY_DEFINE_GUID(IID_IEnumConnections, 0xB196B287, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34,
               0x1D, 0x07);

/* ---- BSTR functions ------------------------------------------------------------------------ */

/* A copy of the zero-terminated text; NULL for NULL or when memory is short. */
KYACCOUNT_EXPORT BSTR SysAllocString(const OLECHAR* psz);
/* `len` units copied from `pch` (zero-filled when `pch` is NULL), then a terminator; NULL when
 * memory is short. */
KYACCOUNT_EXPORT BSTR SysAllocStringLen(const OLECHAR* pch, unsigned int len);
/* Frees a BSTR of these functions; NULL is ignored. */
KYACCOUNT_EXPORT void SysFreeString(BSTR bstr);
/* Number of units (without the terminator); 0 for NULL. */
KYACCOUNT_EXPORT unsigned int SysStringLen(BSTR bstr);

/* ---- Interfaces ---------------------------------------------------------------------------- */

#ifdef __cplusplus

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};

struct IClassFactory : public IUnknown {
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;
};

struct IConnectionPoint;
struct IConnectionPointContainer;

typedef struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
} CONNECTDATA;

struct IEnumConnections : public IUnknown {
    virtual HRESULT Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;
};

struct IEnumConnectionPoints : public IUnknown {
    virtual HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;
};

struct IConnectionPoint : public IUnknown {
    virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
    virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    virtual HRESULT Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;
};

struct IConnectionPointContainer : public IUnknown {
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;
};

#else /* C */

typedef struct IUnknown IUnknown;
typedef struct IClassFactory IClassFactory;
typedef struct IConnectionPoint IConnectionPoint;
typedef struct IConnectionPointContainer IConnectionPointContainer;
typedef struct IEnumConnections IEnumConnections;
typedef struct IEnumConnectionPoints IEnumConnectionPoints;

typedef struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
} CONNECTDATA;

#define KY_IUNKNOWN_METHODS(T)                                          \
    HRESULT (*QueryInterface)(T * This, REFIID riid, void** ppvObject); \
    ULONG (*AddRef)(T * This);                                          \
    ULONG (*Release)(T * This)

typedef struct IUnknownVtbl {
    KY_IUNKNOWN_METHODS(IUnknown);
} IUnknownVtbl;
struct IUnknown {
    const IUnknownVtbl* lpVtbl;
};

typedef struct IClassFactoryVtbl {
    KY_IUNKNOWN_METHODS(IClassFactory);
    HRESULT (*CreateInstance)(IClassFactory* This, IUnknown* pUnkOuter, REFIID riid,
                              void** ppvObject);
    HRESULT (*LockServer)(IClassFactory* This, BOOL fLock);
} IClassFactoryVtbl;
struct IClassFactory {
    const IClassFactoryVtbl* lpVtbl;
};

typedef struct IEnumConnectionsVtbl {
    KY_IUNKNOWN_METHODS(IEnumConnections);
    HRESULT (*Next)(IEnumConnections* This, ULONG cConnections, CONNECTDATA* rgcd,
                    ULONG* pcFetched);
    HRESULT (*Skip)(IEnumConnections* This, ULONG cConnections);
    HRESULT (*Reset)(IEnumConnections* This);
    HRESULT (*Clone)(IEnumConnections* This, IEnumConnections** ppEnum);
} IEnumConnectionsVtbl;
struct IEnumConnections {
    const IEnumConnectionsVtbl* lpVtbl;
};

typedef struct IEnumConnectionPointsVtbl {
    KY_IUNKNOWN_METHODS(IEnumConnectionPoints);
    HRESULT (*Next)(IEnumConnectionPoints* This, ULONG cConnections, IConnectionPoint** ppCP,
                    ULONG* pcFetched);
    HRESULT (*Skip)(IEnumConnectionPoints* This, ULONG cConnections);
    HRESULT (*Reset)(IEnumConnectionPoints* This);
    HRESULT (*Clone)(IEnumConnectionPoints* This, IEnumConnectionPoints** ppEnum);
} IEnumConnectionPointsVtbl;
struct IEnumConnectionPoints {
    const IEnumConnectionPointsVtbl* lpVtbl;
};

typedef struct IConnectionPointVtbl {
    KY_IUNKNOWN_METHODS(IConnectionPoint);
    HRESULT (*GetConnectionInterface)(IConnectionPoint* This, IID* pIID);
    HRESULT (*GetConnectionPointContainer)(IConnectionPoint* This,
                                           IConnectionPointContainer** ppCPC);
    HRESULT (*Advise)(IConnectionPoint* This, IUnknown* pUnkSink, DWORD* pdwCookie);
    HRESULT (*Unadvise)(IConnectionPoint* This, DWORD dwCookie);
    HRESULT (*EnumConnections)(IConnectionPoint* This, IEnumConnections** ppEnum);
} IConnectionPointVtbl;
struct IConnectionPoint {
    const IConnectionPointVtbl* lpVtbl;
};

typedef struct IConnectionPointContainerVtbl {
    KY_IUNKNOWN_METHODS(IConnectionPointContainer);
    HRESULT (*EnumConnectionPoints)(IConnectionPointContainer* This,
                                    IEnumConnectionPoints** ppEnum);
    HRESULT (*FindConnectionPoint)(IConnectionPointContainer* This, REFIID riid,
                                   IConnectionPoint** ppCP);
} IConnectionPointContainerVtbl;
struct IConnectionPointContainer {
    const IConnectionPointContainerVtbl* lpVtbl;
};

#endif /* __cplusplus */

/* ---- Module exports ------------------------------------------------------------------------ */

/* The class factory of `rclsid` queried for `riid`. E_POINTER for a null `ppv` (which is cleared
 * first otherwise), CLASS_E_CLASSNOTAVAILABLE for a class other than CLSID_KyUser. Any thread. */
KYACCOUNT_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
/* S_OK when no object, no extra factory reference and no server lock is alive, else S_FALSE. */
KYACCOUNT_EXPORT HRESULT DllCanUnloadNow(void);
/* The component carries no registration scripts: these return HRESULT_FROM_WIN32(1813), the
 * system's missing-resource error, and write nothing. */
KYACCOUNT_EXPORT HRESULT DllRegisterServer(void);
KYACCOUNT_EXPORT HRESULT DllUnregisterServer(void);
/* A command line of "user" (any letter case) selects per-user registration first; then registers
 * (bInstall true, undoing on failure) or unregisters. */
KYACCOUNT_EXPORT HRESULT DllInstall(BOOL bInstall, LPCOLESTR pszCmdLine);

#endif /* KYACCOUNT_KY_COM_H */
