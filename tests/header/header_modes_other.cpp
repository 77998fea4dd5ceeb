// The second translation unit of the C++ header check.
#include "kyaccount/KyAccount.h"

bool OtherUnitSeesTheSameConstants(const GUID& user, const GUID& events) {
    return user == IID_IKyUser && events == IID_IKyUserEvents;
}
