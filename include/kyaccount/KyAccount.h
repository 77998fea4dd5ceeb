/* KyAccount, the client account component: everything a host application includes.
 *
 * Load libKyAccount.so (or link it), get the class factory of CLSID_KyUser with
 * DllGetClassObject, create the account object, connect an IKyUserEvents sink through its
 * IConnectionPointContainer, and pump the creating thread with KyAccount_PumpMessages. */
#ifndef KYACCOUNT_KYACCOUNT_H
#define KYACCOUNT_KYACCOUNT_H

#include "ky_export.h"
#include "ky_host.h"
#include "ky_com.h"
#include "ky_account.h"

#endif
