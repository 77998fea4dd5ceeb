/* The public header in one C mode (the build chooses -std): it compiles without a warning and
 * its constants and layouts are what the library expects. */
#include "kyaccount/KyAccount.h"

#include <stddef.h>
#include <stdio.h>

int main(void) {
    int bad = 0;
    bad |= sizeof(GUID) != 16;
    bad |= sizeof(OLECHAR) != 2;
    bad |= !KyIsEqualGUID(&IID_IUnknown, &IID_IUnknown) || KyIsEqualGUID(&IID_IUnknown, &IID_IKyUser);
    bad |= CLSID_KyUser.Data1 != 0xa3952f3fu;
    bad |= !FAILED(CONNECT_E_CANNOTCONNECT) || !SUCCEEDED(S_FALSE);
    bad |= offsetof(IKyUserVtbl, QueryInterface) != 0;
    bad |= offsetof(IKyUserVtbl, Init) != 3 * sizeof(void*);
    bad |= offsetof(IKyUserVipInfoVtbl, GetIsVip) != (3 + 14) * sizeof(void*);
    if (bad) printf("header constants or layouts differ\n");
    return bad;
}
