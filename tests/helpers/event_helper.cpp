// Opens the named event given on the command line and signals it; exit status 0 on success.
// With "--create-and-leave" it creates the event instead and exits without closing it, as a
// process whose services live until exit does.
#include <cstring>

#include "platform/thread.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--create-and-leave") == 0) {
        // Kept open until exit through a global, as a process-wide service keeps its own.
        static ky::platform::NamedEvent* kept = nullptr;
        kept = ky::platform::NamedEvent::Create(argv[2], false).release();
        return kept ? 0 : 1;
    }
    if (argc != 2) return 2;
    auto ev = ky::platform::NamedEvent::Open(argv[1]);
    if (!ev) return 1;
    ev->Set();
    return 0;
}
