/* A complete client written in C: loads the library, creates the account object through its
 * class factory, connects an event sink of its own and calls methods through the function
 * tables.
 *
 *   c_client                  every call of a fresh object, then a login that must fail with
 *                             exactly one transport error (nothing listens where it goes)
 *   c_client ENDPOINTS_FILE   the same, then against a sandbox (its endpoints file): a password
 *                             login, the identity, the profile and a VIP entry, and a logout
 *
 * Exits 0 when every step answered as expected; prints each failure otherwise. */
#define _XOPEN_SOURCE 700 /* nftw */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <ftw.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kyaccount/KyAccount.h"

#ifndef KY_LIBRARY_PATH
#error "KY_LIBRARY_PATH names the library under test"
#endif

static int g_failures = 0;

#define CHECK(cond)                                                         \
    do {                                                                    \
        if (!(cond)) {                                                      \
            fprintf(stderr, "c_client: %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++g_failures;                                                   \
        }                                                                   \
    } while (0)

/* ---- The library's exports, looked up by name ---------------------------------------------- */

typedef HRESULT (*GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT (*CanUnloadNowFn)(void);
typedef BSTR (*SysAllocStringFn)(const OLECHAR*);
typedef void (*SysFreeStringFn)(BSTR);
typedef unsigned int (*SysStringLenFn)(BSTR);
typedef int (*PumpFn)(uint32_t);

static SysAllocStringFn pSysAllocString;
static SysFreeStringFn pSysFreeString;

/* ---- An event sink in C -------------------------------------------------------------------- */

typedef struct Sink {
    IKyUserEvents iface; /* first: a pointer to the sink is a pointer to its interface */
    ULONG refs;
    int events;                 /* every event */
    int requestErrors, logins, userInfos, logouts;
    LONG lastCode;              /* of the last of those four */
} Sink;

static HRESULT Sink_QueryInterface(IKyUserEvents* This, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = NULL;
    /* Advise asks for IID_IKyUserEvents: a sink that does not answer it cannot connect. */
    if (!KyIsEqualGUID(riid, &IID_IUnknown) && !KyIsEqualGUID(riid, &IID_IKyUserEvents))
        return E_NOINTERFACE;
    *ppv = This;
    This->lpVtbl->AddRef(This);
    return S_OK;
}
static ULONG Sink_AddRef(IKyUserEvents* This) { return ++((Sink*)This)->refs; }
static ULONG Sink_Release(IKyUserEvents* This) { return --((Sink*)This)->refs; }
static HRESULT Sink_OnRequestError(IKyUserEvents* This, LONG code) {
    Sink* sink = (Sink*)This;
    sink->events++, sink->requestErrors++, sink->lastCode = code;
    return S_OK;
}
static void Sink_Result(Sink* sink, int* counter, LONG code) {
    sink->events++, (*counter)++, sink->lastCode = code;
}
static HRESULT Sink_OnLoginResult(IKyUserEvents* This, LONG code, BSTR desc, BSTR url,
                                  BOOL retry) {
    (void)desc, (void)url, (void)retry;
    Sink_Result((Sink*)This, &((Sink*)This)->logins, code);
    return S_OK;
}
static HRESULT Sink_OnUserInfoResult(IKyUserEvents* This, LONG code, BSTR desc, BSTR url,
                                     BOOL retry) {
    (void)desc, (void)url, (void)retry;
    Sink_Result((Sink*)This, &((Sink*)This)->userInfos, code);
    return S_OK;
}
static HRESULT Sink_OnLogoutResult(IKyUserEvents* This, LONG code, BSTR desc, BSTR url,
                                   BOOL retry) {
    (void)desc, (void)url, (void)retry;
    Sink_Result((Sink*)This, &((Sink*)This)->logouts, code);
    return S_OK;
}
static HRESULT Sink_OnVerifyCodePicture(IKyUserEvents* This, BOOL ok, BSTR path) {
    (void)ok, (void)path;
    ((Sink*)This)->events++;
    return S_OK;
}
static HRESULT Sink_OnNoArgs(IKyUserEvents* This) {
    ((Sink*)This)->events++;
    return S_OK;
}
static HRESULT Sink_OnChannelMessage(IKyUserEvents* This, BSTR type, BSTR text) {
    (void)type, (void)text;
    ((Sink*)This)->events++;
    return S_OK;
}
static HRESULT Sink_OnReserved(IKyUserEvents* This, LONG value) {
    (void)value;
    ((Sink*)This)->events++;
    return S_OK;
}

static const IKyUserEventsVtbl kSinkVtbl = {
    Sink_QueryInterface,   Sink_AddRef,           Sink_Release,       Sink_OnRequestError,
    Sink_OnLoginResult,    Sink_OnUserInfoResult, Sink_OnLogoutResult, Sink_OnVerifyCodePicture,
    Sink_OnNoArgs,         Sink_OnNoArgs,         Sink_OnNoArgs,      Sink_OnChannelMessage,
    Sink_OnReserved,
};

/* ---- The client ---------------------------------------------------------------------------- */

static BSTR Text(const OLECHAR* s) { return pSysAllocString(s); }

/* A loopback port nobody listens on (bound once, then released). */
static int RefusedPort(void) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 ||
        getsockname(fd, (struct sockaddr*)&a, &len) != 0) {
        if (fd >= 0) close(fd);
        return 9;
    }
    close(fd);
    return ntohs(a.sin_port);
}

/* Every endpoint of the component on loopback, so nothing this client starts leaves the
 * machine; the machine-wide identity store goes to the temporary folder too. */
static void WriteLoopbackEndpoints(const char* dir) {
    char path[4200], ep[64];
    snprintf(path, sizeof path, "%s/endpoints.json", dir);
    snprintf(ep, sizeof ep, "{\"host\": \"127.0.0.1\", \"port\": %d}", RefusedPort());
    FILE* f = fopen(path, "w");
    if (!f) return;
    fprintf(f,
            "{\"loginHosts\": [%s, %s, %s], \"portalHost\": %s,\n"
            " \"portalAddresses\": [\"127.0.0.1\", \"127.0.0.1\", \"127.0.0.1\", \"127.0.0.1\"],\n"
            " \"channelHosts\": [%s, %s, %s], \"statHost\": %s, \"pictureHost\": %s,\n"
            " \"updateHost\": %s, \"avatarHost\": %s, \"timeServers\": [%s, %s, %s, %s],\n"
            " \"caBundlePath\": \"%s/cacert.pem\", \"commonDataFolder\": \"%s/\"}\n",
            ep, ep, ep, ep, ep, ep, ep, ep, ep, ep, ep, ep, ep, ep, ep, dir, dir);
    fclose(f);
    setenv("KYACCOUNT_ENDPOINTS", path, 1);
}

static int RemoveEntry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
    (void)st, (void)flag, (void)ftw;
    return remove(path);
}

static char g_dir[4096];

/* Registered before the library is loaded, so it runs after the library's own exit-time
   shutdown: a write the library still had queued lands before the folder goes. */
static void RemoveTree(void) {
    if (g_dir[0] && nftw(g_dir, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        fprintf(stderr, "c_client: could not remove %s\n", g_dir);
}

/* Equal to the zero-terminated `s`. */
static int SameText(SysStringLenFn len, BSTR b, const OLECHAR* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return b && len(b) == n && memcmp(b, s, n * sizeof(OLECHAR)) == 0;
}

/* Pumps until `*counter` reaches `target`, a request fails, or 30 s pass. */
static void Await(PumpFn pump, const Sink* sink, const int* counter, int target) {
    for (int waited = 0; *counter < target && sink->requestErrors == 0 && waited < 30000;
         waited += 100)
        pump(100);
}

/* A whole session against a sandbox: password login, identity, profile, VIP entry, logout. */
static void SandboxSession(IKyUser* user, Sink* sink, PumpFn pump, SysStringLenFn len) {
    BSTR name = Text(u"demo"), password = Text(u"demo-password");
    CHECK(user->lpVtbl->Login(user, name, password, NULL, 1, 0) == S_OK);
    Await(pump, sink, &sink->userInfos, 1);
    CHECK(sink->requestErrors == 0);
    CHECK(sink->logins == 1 && sink->userInfos == 1 && sink->lastCode == 0);

    /* The results come from QueryInterface on the account object. */
    IKyLoginResult* login = NULL;
    CHECK(user->lpVtbl->QueryInterface(user, &IID_IKyLoginResult, (void**)&login) == S_OK);
    ULONGLONG userID = 0;
    BSTR userName = NULL, session = NULL;
    CHECK(login->lpVtbl->GetUserID(login, &userID) == S_OK && userID == 10001);
    CHECK(login->lpVtbl->GetUserName(login, &userName) == S_OK &&
          SameText(len, userName, u"demo"));
    /* The session ID is a secret: only its presence is checked. */
    CHECK(login->lpVtbl->GetSessionID(login, &session) == S_OK && len(session) > 0);
    pSysFreeString(userName);
    pSysFreeString(session);

    IKyUserVipInfo* vip = NULL;
    CHECK(user->lpVtbl->QueryInterface(user, &IID_IKyUserVipInfo, (void**)&vip) == S_OK);
    LONG rank = -1, level = -1;
    BSTR city = NULL;
    BOOL isVip = 7;
    CHECK(vip->lpVtbl->GetRank(vip, &rank) == S_OK);
    CHECK(vip->lpVtbl->GetCity(vip, &city) == S_OK && len(city) > 0);
    CHECK(vip->lpVtbl->GetIsVipEx(vip, 2, &isVip) == S_OK && (isVip == 0 || isVip == 1));
    CHECK(vip->lpVtbl->GetVipLevelEx(vip, 2, &level) == S_OK && level >= 0);
    CHECK(vip->lpVtbl->GetIsVipEx(vip, 12345, &isVip) == S_FALSE);
    pSysFreeString(city);

    CHECK(user->lpVtbl->Logout(user) == S_OK);
    Await(pump, sink, &sink->logouts, 1);
    CHECK(sink->logouts == 1 && sink->lastCode == 0);
    session = NULL;
    CHECK(login->lpVtbl->GetSessionID(login, &session) == S_FALSE && session == NULL);
    CHECK(vip->lpVtbl->GetRank(vip, &rank) == S_FALSE);
    vip->lpVtbl->Release(vip);
    login->lpVtbl->Release(login);
    pSysFreeString(name);
    pSysFreeString(password);
    if (g_failures == 0)
        printf("c_client: logged in as demo (user 10001), read the profile, logged out\n");
}

/* A login whose servers refuse the connection: exactly one transport error, nothing else. */
static void RefusedLogin(IKyUser* user, Sink* sink, PumpFn pump) {
    BSTR name = Text(u"c-user"), password = Text(u"c-password");
    CHECK(user->lpVtbl->Login(user, name, password, NULL, 0, 0) == S_OK);
    CHECK(user->lpVtbl->Login(user, name, password, NULL, 0, 0) == S_FALSE); /* already logging */
    Await(pump, sink, &sink->requestErrors, 1);
    for (int i = 0; i < 5; ++i) pump(20); /* nothing more may follow */
    CHECK(sink->requestErrors == 1 && sink->logins == 0 && sink->userInfos == 0);
    CHECK(sink->lastCode == 7); /* connection refused */
    CHECK(user->lpVtbl->ResetLogin(user) == S_OK);
    pSysFreeString(name);
    pSysFreeString(password);
}

int main(int argc, char** argv) {
    const char* sandbox = argc > 1 ? argv[1] : NULL;
    const char* tmp = getenv("TMPDIR");
    char* dir = g_dir;
    snprintf(g_dir, sizeof g_dir, "%s/kyaccount-c-client-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(g_dir)) {
        g_dir[0] = 0;
        return 2;
    }
    atexit(RemoveTree);
    if (sandbox)
        setenv("KYACCOUNT_ENDPOINTS", sandbox, 1);
    else
        WriteLoopbackEndpoints(dir);

    void* lib = dlopen(KY_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "c_client: dlopen: %s\n", dlerror());
        return 2;
    }
    /* The POSIX way to turn dlsym's answer into a function pointer. */
#define LOOKUP(var, name) (*(void**)(&(var)) = dlsym(lib, name))
    GetClassObjectFn pGetClassObject;
    CanUnloadNowFn pCanUnloadNow;
    SysStringLenFn pSysStringLen;
    PumpFn pPump;
    LOOKUP(pGetClassObject, "DllGetClassObject");
    LOOKUP(pCanUnloadNow, "DllCanUnloadNow");
    LOOKUP(pSysStringLen, "SysStringLen");
    LOOKUP(pPump, "KyAccount_PumpMessages");
    LOOKUP(pSysAllocString, "SysAllocString");
    LOOKUP(pSysFreeString, "SysFreeString");
#undef LOOKUP
    if (!pGetClassObject || !pCanUnloadNow || !pSysStringLen || !pPump || !pSysAllocString ||
        !pSysFreeString) {
        fprintf(stderr, "c_client: missing export\n");
        return 2;
    }

    IClassFactory* factory = NULL;
    CHECK(pGetClassObject(&CLSID_KyUser, &IID_IClassFactory, (void**)&factory) == S_OK);
    if (!factory) return 1;
    factory->lpVtbl->Release(factory);
    CHECK(pGetClassObject(&IID_IKyUser, &IID_IClassFactory, (void**)&factory) ==
          CLASS_E_CLASSNOTAVAILABLE);
    CHECK(factory == NULL);
    CHECK(pGetClassObject(&CLSID_KyUser, &IID_IClassFactory, (void**)&factory) == S_OK);

    IKyUser* user = NULL;
    CHECK(factory->lpVtbl->CreateInstance(factory, NULL, &IID_IKyUser, (void**)&user) == S_OK);
    factory->lpVtbl->Release(factory);
    if (!user) return 1;
    CHECK(pCanUnloadNow() == S_FALSE);

    /* Connect the sink. */
    IConnectionPointContainer* cpc = NULL;
    CHECK(user->lpVtbl->QueryInterface(user, &IID_IConnectionPointContainer, (void**)&cpc) ==
          S_OK);
    IConnectionPoint* cp = NULL;
    CHECK(cpc->lpVtbl->FindConnectionPoint(cpc, &IID_IKyUserEvents, &cp) == S_OK);
    Sink sink = {{&kSinkVtbl}, 1, 0, 0, 0, 0, 0, 0};
    DWORD cookie = 0;
    CHECK(cp->lpVtbl->Advise(cp, (IUnknown*)&sink, &cookie) == S_OK);
    CHECK(cookie == 1);
    CHECK(sink.refs == 2);
    IEnumConnections* connections = NULL;
    CHECK(cp->lpVtbl->EnumConnections(cp, &connections) == S_OK);
    CONNECTDATA cd = {NULL, 0};
    ULONG fetched = 0;
    CHECK(connections->lpVtbl->Next(connections, 1, &cd, &fetched) == S_OK);
    CHECK(fetched == 1 && cd.pUnk == (IUnknown*)&sink && cd.dwCookie == 1);
    cd.pUnk->lpVtbl->Release(cd.pUnk);
    connections->lpVtbl->Release(connections);

    /* Calls through the tables. The configuration folder is the temporary one. */
    OLECHAR wdir[4100];
    size_t n = strlen(dir);
    for (size_t i = 0; i < n; ++i) wdir[i] = (OLECHAR)dir[i];
    wdir[n] = u'/';
    wdir[n + 1] = 0;
    BSTR version = Text(u"1.0.0"), package = Text(u"c.client"), sign = Text(u"sign"),
         path = Text(wdir);
    CHECK(pSysStringLen(version) == 5);
    CHECK(user->lpVtbl->Init(user, 40, version, package, sign, 2, path) == S_OK);

    CHECK(user->lpVtbl->Logout(user) == S_FALSE);   /* nobody logged in */
    CHECK(user->lpVtbl->GetVerifyCodePicture(user) == S_FALSE);
    CHECK(user->lpVtbl->Reserved(user, 1, 2, 3, 4, 5, 6) == E_NOTIMPL);
    BSTR jump = NULL;
    CHECK(user->lpVtbl->GetJumpKeyNew(user, 0, &jump) == S_FALSE && jump == NULL);
    LONG sequence = -1;
    CHECK(user->lpVtbl->PostChannelMessage(user, NULL, 0, 0, 0, NULL, 0, &sequence) == S_FALSE);
    CHECK(user->lpVtbl->KeyLogin(user, version) == S_FALSE); /* no key saved under that name */
    CHECK(user->lpVtbl->ResetLogin(user) == S_OK);
    CHECK(user->lpVtbl->Uninit(user) == S_OK);

    IKyLoginResult* login = NULL;
    CHECK(user->lpVtbl->QueryInterface(user, &IID_IKyLoginResult, (void**)&login) == S_OK);
    ULONGLONG userID = 12345;
    CHECK(login->lpVtbl->GetUserID(login, &userID) == S_FALSE && userID == 12345);
    BSTR session = NULL;
    CHECK(login->lpVtbl->GetSessionID(login, &session) == S_FALSE && session == NULL);
    login->lpVtbl->Release(login);

    IKyUserVipInfo* vip = NULL;
    CHECK(user->lpVtbl->QueryInterface(user, &IID_IKyUserVipInfo, (void**)&vip) == S_OK);
    IKyUserInfo* info = NULL;
    CHECK(user->lpVtbl->QueryInterface(user, &IID_IKyUserInfo, (void**)&info) == S_OK);
    CHECK((void*)info == (void*)vip);
    BOOL isVip = 7;
    CHECK(vip->lpVtbl->GetIsVip(vip, &isVip) == S_FALSE && isVip == 7);
    BSTR avatar = NULL;
    CHECK(vip->lpVtbl->GetAvatarUrl(vip, &avatar) == S_FALSE && avatar == NULL);
    LONG rank = 3;
    CHECK(info->lpVtbl->GetRank(info, &rank) == S_FALSE && rank == 3);
    CHECK(vip->lpVtbl->GetRegisterTimeEx(vip, 2, NULL) == E_POINTER);
    info->lpVtbl->Release(info);
    vip->lpVtbl->Release(vip);

    /* A fresh Init, then a login: refused by every server, or a whole session with a sandbox. */
    CHECK(user->lpVtbl->Init(user, 40, version, package, sign, 2, path) == S_OK);
    if (sandbox)
        SandboxSession(user, &sink, pPump, pSysStringLen);
    else
        RefusedLogin(user, &sink, pPump);

    CHECK(cp->lpVtbl->Unadvise(cp, cookie) == S_OK);
    CHECK(sink.refs == 1);
    cp->lpVtbl->Release(cp);
    cpc->lpVtbl->Release(cpc);
    CHECK(user->lpVtbl->Release(user) == 0);
    CHECK(pCanUnloadNow() == S_OK);

    pSysFreeString(version);
    pSysFreeString(package);
    pSysFreeString(sign);
    pSysFreeString(path);
    dlclose(lib);
    if (g_failures) return 1;
    printf("c_client: ok\n");
    return 0;
}
