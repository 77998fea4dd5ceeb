// The library's exports, the class factory, aggregation and registration.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "account/KyUser.h"
#include "kyaccount/KyAccount.h"
#include "module/KyAccountModule.h"
#include "support/account_fakes.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

using ky::testing::RunCommand;

// Calls the library's COM exports in process and checks their results, their reference and lock
// counts, and what registration and tracing report. Most tests take the class factory from
// GetFactory, create an object through it and release every pointer they took. That matters across
// tests, because DllCanUnloadNow answers for the whole process: a pointer left behind by one test
// turns the S_OK another expects into S_FALSE. GetFactory passes one reference to its caller, and
// its EXPECT records a failure without stopping the test. The symbol list, the long-path copy and
// the C client are checked through nm, dlopen and a child process instead.
IClassFactory* GetFactory() {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(DllGetClassObject(CLSID_KyUser, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory)),
              S_OK);
    return factory;
}

TEST(Module, ExportsOnlyThePublicFunctions) {
    int status = 0;
    // Standard error is merged into the output so that a failing nm explains itself in the
    // assertion message. The status is asserted before parsing, or that error text would be read
    // as symbols.
    const std::string out =
        RunCommand("nm -D --defined-only '" KY_TEST_LIBRARY_PATH "' 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    std::set<std::string> symbols;
    std::istringstream lines(out);
    // A defined symbol is listed as three fields, such as "0000000000012340 T
    // SysStringLen@@KYACCOUNT_1.0". Only the name is kept, since addresses change with each build.
    std::string address, kind, name;
    while (lines >> address >> kind >> name) symbols.insert(name);
    // Every export carries the version node; the node itself is listed as an absolute symbol.
    std::set<std::string> expected = {"KYACCOUNT_1.0"};
    // The sets must match exactly, so a new export fails the test just as a lost one does. Sixteen
    // functions and the version node make 17 entries; a function added to the public interface has
    // to be added here too.
    for (const char* f : {"DllCanUnloadNow", "DllGetClassObject", "DllInstall", "DllRegisterServer",
                          "DllUnregisterServer", "KyAccount_DescribeError",
                          "KyAccount_DescribeServiceError",
                          "KyAccount_GetEndpointsStatus", "KyAccount_GetMessageFd",
                          "KyAccount_PumpMessages", "KyAccount_SetTraceFile",
                          "KyAccount_SetTraceLevel", "SysAllocString", "SysAllocStringLen",
                          "SysFreeString", "SysStringLen"})
        expected.insert(std::string(f) + "@@KYACCOUNT_1.0");
    EXPECT_EQ(symbols, expected);
}

TEST(Module, ClassObjectAnswers) {
    // The out pointer starts as a non-null dummy, so finding null afterwards proves that the
    // failing call cleared it. An interface identifier stands in for an unknown class here.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(DllGetClassObject(IID_IKyUser, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(DllGetClassObject(CLSID_KyUser, IID_IClassFactory, nullptr), E_POINTER);
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(DllGetClassObject(CLSID_KyUser, IID_IKyUser, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);

    // Both calls give the same factory but each takes its own reference, so first and second are
    // released separately although they are equal.
    IClassFactory* first = GetFactory();
    IClassFactory* second = GetFactory();
    EXPECT_EQ(first, second);
    IUnknown* asUnknown = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_KyUser, IID_IUnknown, reinterpret_cast<void**>(&asUnknown)),
              S_OK);
    EXPECT_EQ(asUnknown, static_cast<IUnknown*>(first));
    asUnknown->Release();
    second->Release();

    // A null out pointer is refused before anything is created. The next call has a valid pointer
    // but asks the account object for an interface it does not have.
    EXPECT_EQ(first->CreateInstance(nullptr, IID_IKyUser, nullptr), E_POINTER);
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(first->CreateInstance(nullptr, IID_IClassFactory, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    first->Release();
}

TEST(Module, CanUnloadOnlyWhenNothingIsAlive) {
    // This holds only if the earlier tests in the process released everything they took.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    IClassFactory* factory = GetFactory();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // a factory pointer outside the module
    IKyUser* user = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IKyUser, reinterpret_cast<void**>(&user)),
              S_OK);
    // From here the module is held in three ways: by the factory pointer, the object and the
    // server lock. They are given up one at a time, so each S_FALSE below shows that what remains
    // is enough.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    user->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // still locked
    // The first factory pointer is gone, so unlocking needs a new one. That pointer holds the
    // module as well and must be released before S_OK can be expected.
    factory = GetFactory();
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// LockServer(FALSE) gives back only what LockServer(TRUE) took: an unbalanced one neither
// releases an object's lock nor leaves a debt that a later object would pay off.
TEST(Module, UnbalancedLockServerFalseChangesNothing) {
    // Nothing is locked yet, so both calls ask for more than was taken. If they drove the count to
    // -2, the object created next would raise it only to -1 and the module would look free while
    // the object lives.
    IClassFactory* factory = GetFactory();
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    IKyUser* user = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IKyUser, reinterpret_cast<void**>(&user)), S_OK);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the object lives
    factory = GetFactory();
    // The count is above zero now, but the object put it there, not LockServer(TRUE). A count that
    // merely stopped at zero would pass the first half of this test and fail here.
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);  // with an object alive, too
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    EXPECT_GE(ky::CKyAccountModule::Instance().GetLockCount(), 1);
    user->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    // The count itself is read as well, because S_OK alone would not tell zero from a negative
    // value.
    EXPECT_EQ(ky::CKyAccountModule::Instance().GetLockCount(), 0);
}

// An enumerator outlives the object that made it; the module must not be unloaded under it.
TEST(Module, CanUnloadOnlyWhenNoEnumeratorIsAlive) {
    // An assertion rather than an expectation: with something already alive, the S_FALSE checks
    // below would prove nothing about the enumerators.
    ASSERT_EQ(DllCanUnloadNow(), S_OK);
    IClassFactory* factory = GetFactory();
    IKyUser* user = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IKyUser, reinterpret_cast<void**>(&user)),
              S_OK);
    factory->Release();
    IConnectionPointContainer* cpc = nullptr;
    ASSERT_EQ(user->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)),
              S_OK);
    IConnectionPoint* cp = nullptr;
    ASSERT_EQ(cpc->FindConnectionPoint(IID_IKyUserEvents, &cp), S_OK);
    IEnumConnections* connections = nullptr;
    ASSERT_EQ(cp->EnumConnections(&connections), S_OK);
    IEnumConnections* clone = nullptr;
    ASSERT_EQ(connections->Clone(&clone), S_OK);
    // This second kind of enumerator lists connection points rather than connections. Its clone is
    // released after the user pointer, so it is the last thing that reaches the object from this
    // test.
    IEnumConnectionPoints* points = nullptr;
    ASSERT_EQ(cpc->EnumConnectionPoints(&points), S_OK);
    IEnumConnectionPoints* pointsClone = nullptr;
    ASSERT_EQ(points->Clone(&pointsClone), S_OK);
    points->Release();
    cp->Release();
    cpc->Release();
    user->Release();
    pointsClone->Release();  // it held the object through its connection point
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the enumerator and its clone
    // The original goes before its clone, which shows that a clone holds the module by itself and
    // not through the enumerator it was copied from.
    connections->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the clone
    clone->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// An outer object that aggregates the account object.
class Outer final : public IUnknown {
public:
    // Answers IUnknown with its own address, since COM identity requires one IUnknown for the
    // whole aggregate, and passes other interfaces to the inner object. Each call is counted,
    // forwarded or not, which lets the tests see whether a query reached the outer object.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        ++queries;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    // Plain counters that never delete: the tests keep Outer on the stack, so reaching zero must
    // not free it.
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    // The inner object's own, non-delegating IUnknown. Outer has no destructor to release it, so
    // each test does that by hand.
    IUnknown* inner = nullptr;
    // Starts at 1 for the test's own hold, so any value above 1 counts interface pointers handed
    // out by the aggregate.
    ULONG refs = 1;
    int queries = 0;
};

TEST(Module, AggregatedObjectDelegatesToItsOuter) {
    IClassFactory* factory = GetFactory();
    Outer outer;
    void* p = reinterpret_cast<void*>(1);
    // With an outer object the only interface that may be requested at creation is IUnknown,
    // because the outer needs the non-delegating one to control the inner object's lifetime.
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IKyUser, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    factory->Release();
    // Creation leaves no reference on the outer object. One kept by the inner object would form a
    // cycle, as the outer already holds the inner.
    EXPECT_EQ(outer.refs, 1u);

    // Interfaces of the inner object count on the outer one and answer with its identity.
    IKyUser* user = nullptr;
    // The query goes in through the inner IUnknown, but the reference it adds lands on the outer:
    // 1 becomes 2.
    ASSERT_EQ(outer.inner->QueryInterface(IID_IKyUser, reinterpret_cast<void**>(&user)), S_OK);
    EXPECT_EQ(outer.refs, 2u);
    IUnknown* identity = nullptr;
    ASSERT_EQ(user->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    // Only the query made through user reached the outer object; the one made through outer.inner
    // was answered by the inner object itself.
    EXPECT_EQ(outer.queries, 1);
    identity->Release();
    // The connection point's references are the outer's too.
    IConnectionPointContainer* cpc = nullptr;
    ASSERT_EQ(user->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)),
              S_OK);
    IConnectionPoint* cp = nullptr;
    ASSERT_EQ(cpc->FindConnectionPoint(IID_IKyUserEvents, &cp), S_OK);
    // Releasing identity brought the count back to 2; the container and the connection point add
    // one each.
    EXPECT_EQ(outer.refs, 4u);  // user, container, connection point
    cp->Release();
    cpc->Release();
    user->Release();
    EXPECT_EQ(outer.refs, 1u);

    // The inner IUnknown is the only one that is not delegated.
    IUnknown* again = nullptr;
    ASSERT_EQ(outer.inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, outer.inner);
    again->Release();
    // The factory and all delegated interfaces are released, so the inner object alone keeps the
    // module loaded. Its last Release must return 0 and free the module.
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(outer.inner->Release(), 0u);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// A C client passes REFIID and REFCLSID as pointers; these call each method through its table
// slot the way such a client does, with NULL in the identifier's place.
using CQueryInterface = HRESULT (*)(void* self, const IID* riid, void** ppv);
using CCreateInstance = HRESULT (*)(void* self, IUnknown* outer, const IID* riid, void** ppv);
using CFindConnectionPoint = HRESULT (*)(void* self, const IID* riid, void** ppv);
using CGetClassObject = HRESULT (*)(const CLSID* rclsid, const IID* riid, void** ppv);

// Reads the method table pointer at the start of the object and casts one entry to Fn. Slots
// follow declaration order after QueryInterface, AddRef and Release (0 to 2), so CreateInstance is
// 3 and FindConnectionPoint, second in its interface, is 4. The cast is unchecked: Fn must match
// the slot, and object must be the interface pointer itself, because each interface has its own
// table.
template <class Fn>
Fn Slot(void* object, int slot) {
    return reinterpret_cast<Fn>((*static_cast<void***>(object))[slot]);
}

TEST(Module, NullIdentifiersAreRefusedAtEveryEntryPoint) {
    IClassFactory* factory = GetFactory();
    IKyUser* user = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IKyUser, reinterpret_cast<void**>(&user)), S_OK);
    IKyLoginResult* login = nullptr;
    ASSERT_EQ(user->QueryInterface(IID_IKyLoginResult, reinterpret_cast<void**>(&login)), S_OK);
    IConnectionPointContainer* cpc = nullptr;
    ASSERT_EQ(user->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)),
              S_OK);
    IConnectionPoint* cp = nullptr;
    ASSERT_EQ(cpc->FindConnectionPoint(IID_IKyUserEvents, &cp), S_OK);
    IEnumConnectionPoints* points = nullptr;
    ASSERT_EQ(cpc->EnumConnectionPoints(&points), S_OK);
    IEnumConnections* connections = nullptr;
    ASSERT_EQ(cp->EnumConnections(&connections), S_OK);
    Outer outer;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    IKyUser* aggregated = nullptr;
    ASSERT_EQ(outer.inner->QueryInterface(IID_IKyUser, reinterpret_cast<void**>(&aggregated)), S_OK);
    // Taken after the set-up, so that the comparison at the end counts only queries caused by the
    // rows.
    const int outerQueries = outer.queries;

    // DllGetClassObject takes references, which the ABI passes as pointers, so it can be called
    // through a type that admits null. The cast goes by way of void (*)(), which GCC accepts as a
    // neutral function type without a warning.
    const auto getClassObject =
        reinterpret_cast<CGetClassObject>(reinterpret_cast<void (*)()>(&DllGetClassObject));
    // Builds a call for any COM interface, since QueryInterface is slot 0 in all of them. The
    // object pointer is captured by value, so the row stays usable after qi returns.
    const auto qi = [](void* object) {
        return [object](void** out) { return Slot<CQueryInterface>(object, 0)(object, nullptr, out); };
    };
    // Each row binds everything but the out pointer, so one loop can try every entry point with a
    // valid and with a null one.
    const struct {
        const char* entry;
        std::function<HRESULT(void**)> call;
    } rows[] = {
        {"DllGetClassObject, class", [&](void** out) { return getClassObject(nullptr, &IID_IClassFactory, out); }},
        {"DllGetClassObject, interface", [&](void** out) { return getClassObject(&CLSID_KyUser, nullptr, out); }},
        {"IClassFactory::QueryInterface", qi(factory)},
        {"IClassFactory::CreateInstance",
         [&](void** out) { return Slot<CCreateInstance>(factory, 3)(factory, nullptr, nullptr, out); }},
        {"IClassFactory::CreateInstance, aggregated",
         [&](void** out) { return Slot<CCreateInstance>(factory, 3)(factory, &outer, nullptr, out); }},
        {"IKyUser::QueryInterface", qi(user)},
        {"IKyLoginResult::QueryInterface", qi(login)},
        {"IConnectionPointContainer::QueryInterface", qi(cpc)},
        {"IConnectionPointContainer::FindConnectionPoint",
         [&](void** out) { return Slot<CFindConnectionPoint>(cpc, 4)(cpc, nullptr, out); }},
        {"IConnectionPoint::QueryInterface", qi(cp)},
        {"IEnumConnectionPoints::QueryInterface", qi(points)},
        {"IEnumConnections::QueryInterface", qi(connections)},
        {"inner IUnknown::QueryInterface", qi(outer.inner)},
        {"aggregated IKyUser::QueryInterface", qi(aggregated)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.entry);
        // The first call must clear the dummy value as well as fail. The second has both arguments
        // null and must fail without writing through the out pointer.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(row.call(&out), E_POINTER);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(row.call(nullptr), E_POINTER);
    }
    EXPECT_EQ(outer.queries, outerQueries);  // never handed on to the outer object

    // The aggregated pointer goes before outer.inner: its reference counts on the outer object and
    // does not keep the inner one alive, so it would dangle once the inner IUnknown is released.
    aggregated->Release();
    outer.inner->Release();
    connections->Release();
    points->Release();
    cp->Release();
    cpc->Release();
    login->Release();
    user->Release();
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(Module, RegistrationReportsTheMissingScripts) {
    const HRESULT kMissing = static_cast<HRESULT>(0x80070715u);
    auto& module = ky::CKyAccountModule::Instance();
    // The per-user flag belongs to the process-wide module object, so it is reset first to make
    // the checks independent of earlier calls.
    module.ResetPerUserRegistrationForTesting();
    EXPECT_EQ(DllRegisterServer(), kMissing);
    EXPECT_EQ(DllUnregisterServer(), kMissing);
    // The whole word must match: "users" and a null command line leave the flag clear, while
    // "User" sets it whatever its case. The flag changes even though each call returns the failure
    // code.
    EXPECT_EQ(DllInstall(TRUE, u"users"), kMissing);
    EXPECT_FALSE(module.IsPerUserRegistration());
    EXPECT_EQ(DllInstall(FALSE, nullptr), kMissing);
    EXPECT_FALSE(module.IsPerUserRegistration());
    EXPECT_EQ(DllInstall(TRUE, u"User"), kMissing);
    EXPECT_TRUE(module.IsPerUserRegistration());
    // The flag is still set from the call before; this one must leave it set. It also stays set
    // after the test, so other code that relies on it has to reset it.
    EXPECT_EQ(DllInstall(FALSE, u"USER"), kMissing);
    EXPECT_TRUE(module.IsPerUserRegistration());
}

// A copy of the library under a path of 260 characters or more cannot read its own path.
TEST(Module, RegistrationFromAPathTooLongForTheBuffer) {
    const ky::testing::TempDir base("kyaccount-long");
    ASSERT_FALSE(base.path().empty());
    // The path grows by folders of 60 letters, since a single name may not exceed 255 bytes on
    // common Linux file systems. A base of 30 characters takes four rounds to reach about 273,
    // past the 270 the loop asks for.
    std::filesystem::path dir(base.path());
    while (dir.string().size() < 270) dir /= std::string(60, 'd');
    std::filesystem::create_directories(dir);
    const std::filesystem::path copy = dir / "libKyAccount.so";
    // A real copy is needed: the loader recognises a file by device and inode, so a link would
    // give back the library already loaded under its short path.
    std::filesystem::copy_file(KY_TEST_LIBRARY_PATH, copy);
    void* lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    HRESULT (*registerServer)() = nullptr;
    *reinterpret_cast<void**>(&registerServer) = dlsym(lib, "DllRegisterServer");
    ASSERT_NE(registerServer, nullptr);
    EXPECT_EQ(registerServer(), static_cast<HRESULT>(0x8007007Au));
    dlclose(lib);
}

// The C client proves the ABI; run under a trace file it also shows the load and unload lines.
TEST(Module, CClientRunsAndLoadAndUnloadAreTraced) {
    const ky::testing::TempDir dir("kyaccount-trace");
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.path() + "trace.log";
    int status = 0;
    const std::string out =
        RunCommand("KYACCOUNT_TRACE='4:" + file + "' '" KY_TEST_C_CLIENT "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    std::ifstream in(file);
    std::stringstream trace;
    trace << in.rdbuf();
    const std::string text = trace.str();
    const auto attach = text.find("[.\\dllmain - DllMain - ");
    ASSERT_NE(attach, std::string::npos) << text;
    EXPECT_NE(text.find("] INIT KyAccount 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] INIT KyAccount 0\n"), std::string::npos) << text;
    // Finding both lines is not enough; the load line has to come before the unload line.
    EXPECT_LT(text.find("INIT KyAccount 1"), text.find("INIT KyAccount 0"));
}

}  // namespace

namespace {

// The factory is created once under the module's lock whichever thread asks first; objects made
// on several threads at once keep the lock count straight.
TEST(Module, ClassObjectFromManyThreads) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::vector<IClassFactory*> seen(kThreads, nullptr);
    std::atomic<int> created{0};
    // Each thread captures its index by value because the loop variable moves on. It writes only
    // its own element of seen, so the vector needs no lock, and the joins below keep the captured
    // locals alive long enough.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A thread that gets no factory leaves null in seen and adds nothing to created, so
            // the checks after the joins report it.
            IClassFactory* factory = nullptr;
            if (DllGetClassObject(CLSID_KyUser, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory)) != S_OK)
                return;
            seen[t] = factory;
            for (int i = 0; i < 20; ++i) {
                IKyUser* user = nullptr;
                if (factory->CreateInstance(nullptr, IID_IKyUser,
                                            reinterpret_cast<void**>(&user)) == S_OK) {
                    ++created;
                    user->Release();
                }
            }
            factory->Release();
        });
    }
    for (auto& t : threads) t.join();
    // Eight threads with 20 objects each must give 160. The final S_OK then shows that no
    // increment or decrement of the lock count was lost between threads.
    EXPECT_EQ(created.load(), kThreads * 20);
    for (IClassFactory* f : seen) EXPECT_EQ(f, seen[0]);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

}  // namespace
