// Opens the named event given on the command line and signals it; exit status 0 on success.
#include "platform/thread.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto ev = ky::platform::NamedEvent::Open(argv[1]);
    if (!ev) return 1;
    ev->Set();
    return 0;
}
