/*
 * Implements a COM-style object by hand: a struct that starts with a function table pointer and
 * keeps a record of the latest event behind it. Each event function clears the record through
 * Called and then stores its own arguments, so a test has to read one event before firing the
 * next. Creating, reading and freeing the object go through three plain functions outside the
 * table.
 */
#include "c_sink.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct CSink {
    IKyUserEvents iface; /* first: a pointer to the sink is a pointer to its interface */
    CSinkRecord record;
} CSink;

static CSinkRecord* Rec(IKyUserEvents* This) { return &((CSink*)This)->record; }

/* Stops at the first zero unit or at room - 1, so the terminator fits: with room 128, at most 127
   units are kept. The null marker tells a missing string from an empty one. */
static void Copy(char* out, size_t room, BSTR text) {
    if (!text) {
        snprintf(out, room, "<null>");
        return;
    }
    size_t i = 0;
    for (; text[i] && i + 1 < room; ++i) out[i] = text[i] < 0x80 ? (char)text[i] : '?';
    out[i] = 0;
}

/* Has to run before the arguments are stored, since it wipes them all. A value left by the
   previous event can then not pass for one of this event. */
static void Called(IKyUserEvents* This, const char* name) {
    CSinkRecord* r = Rec(This);
    r->calls++;
    snprintf(r->last, sizeof r->last, "%s", name);
    r->code = 0;
    r->flag = 0;
    r->text1[0] = r->text2[0] = 0;
}

static HRESULT QueryInterface_(IKyUserEvents* This, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = NULL;
    if (!KyIsEqualGUID(riid, &IID_IUnknown) && !KyIsEqualGUID(riid, &IID_IKyUserEvents))
        return E_NOINTERFACE;
    *ppv = This;
    This->lpVtbl->AddRef(This);
    return S_OK;
}
static ULONG AddRef_(IKyUserEvents* This) { return (ULONG)++Rec(This)->refs; }
/* Reaching zero frees nothing, so refs can still be read after the last release. */
static ULONG Release_(IKyUserEvents* This) { return (ULONG)--Rec(This)->refs; }

static HRESULT OnRequestError_(IKyUserEvents* This, LONG code) {
    Called(This, "OnRequestError");
    Rec(This)->code = code;
    return S_OK;
}
static void Result(IKyUserEvents* This, const char* name, LONG code, BSTR desc, BSTR url,
                   BOOL retry) {
    Called(This, name);
    CSinkRecord* r = Rec(This);
    r->code = code;
    r->flag = retry;
    Copy(r->text1, sizeof r->text1, desc);
    Copy(r->text2, sizeof r->text2, url);
}
static HRESULT OnLoginResult_(IKyUserEvents* This, LONG c, BSTR d, BSTR u, BOOL f) {
    Result(This, "OnLoginResult", c, d, u, f);
    return S_OK;
}
static HRESULT OnUserInfoResult_(IKyUserEvents* This, LONG c, BSTR d, BSTR u, BOOL f) {
    Result(This, "OnUserInfoResult", c, d, u, f);
    return S_OK;
}
static HRESULT OnLogoutResult_(IKyUserEvents* This, LONG c, BSTR d, BSTR u, BOOL f) {
    Result(This, "OnLogoutResult", c, d, u, f);
    return S_OK;
}
static HRESULT OnVerifyCodePicture_(IKyUserEvents* This, BOOL ok, BSTR path) {
    Called(This, "OnVerifyCodePicture");
    Rec(This)->code = ok;
    Copy(Rec(This)->text1, sizeof Rec(This)->text1, path);
    return S_OK;
}
static HRESULT OnKickOut_(IKyUserEvents* This) {
    Called(This, "OnKickOut");
    return S_OK;
}
static HRESULT OnChannelOffline_(IKyUserEvents* This) {
    Called(This, "OnChannelOffline");
    return S_OK;
}
static HRESULT OnSessionTimeout_(IKyUserEvents* This) {
    Called(This, "OnSessionTimeout");
    return S_OK;
}
static HRESULT OnChannelMessage_(IKyUserEvents* This, BSTR type, BSTR text) {
    Called(This, "OnChannelMessage");
    Copy(Rec(This)->text1, sizeof Rec(This)->text1, type);
    Copy(Rec(This)->text2, sizeof Rec(This)->text2, text);
    return S_OK;
}
static HRESULT OnReserved_(IKyUserEvents* This, LONG value) {
    Called(This, "OnReserved");
    Rec(This)->code = value;
    return S_OK;
}

/* The initializer is positional and must follow the table's slot order. Swapping two entries of
   the same signature, such as OnKickOut_ and OnChannelOffline_, would still compile but record the
   wrong name. */
static const IKyUserEventsVtbl kVtbl = {
    QueryInterface_,   AddRef_,           Release_,          OnRequestError_,
    OnLoginResult_,    OnUserInfoResult_, OnLogoutResult_,   OnVerifyCodePicture_,
    OnKickOut_,        OnChannelOffline_, OnSessionTimeout_, OnChannelMessage_,
    OnReserved_,
};

IUnknown* CreateCSink(void) {
    /* Zeroed memory gives a record with no calls and empty strings before the first event. */
    CSink* sink = (CSink*)calloc(1, sizeof(CSink));
    if (!sink) return NULL;
    sink->iface.lpVtbl = &kVtbl;
    sink->record.refs = 1;
    return (IUnknown*)sink;
}

const CSinkRecord* CSinkRecordOf(IUnknown* sink) { return &((CSink*)sink)->record; }

void FreeCSink(IUnknown* sink) { free(sink); }
