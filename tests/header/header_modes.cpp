// The public header in one C++ mode (the build chooses -std): it compiles without a warning and
// its constants and interfaces are what the library expects. Two translation units include it,
// so a constant defined twice would fail to link.
#include "kyaccount/KyAccount.h"

#include <cstdio>

bool OtherUnitSeesTheSameConstants(const GUID& user, const GUID& events);

int main() {
    bool bad = false;
    bad |= sizeof(GUID) != 16;
    bad |= !(IID_IUnknown == IID_IUnknown) || !(IID_IUnknown != IID_IKyUser);
    bad |= CLSID_KyUser.Data1 != 0xa3952f3fu;
    bad |= !OtherUnitSeesTheSameConstants(IID_IKyUser, IID_IKyUserEvents);
    // One table slot per method, in declaration order, after the three of IUnknown.
    struct Probe : IKyUserEvents {};
    bad |= sizeof(Probe) != sizeof(void*);
    if (bad) std::printf("header constants or layouts differ\n");
    return bad ? 1 : 0;
}
