// Child process for the replacement crash test:
//   update_replacer <target> <backup> <file A> <file B>
// puts A and B in place of <target> by turns, forever, and writes one byte to stdout after the
// first replacement.
#include <unistd.h>

#include <string>

#include "platform/files.h"
#include "platform/library_replace.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    std::string files[2];
    if (!ky::platform::ReadWholeFile(argv[3], files[0]) || !ky::platform::ReadWholeFile(argv[4], files[1]))
        return 3;
    for (unsigned n = 0;; ++n) {
        if (!ky::platform::ReplaceLibraryFile(argv[1], argv[2], files[n % 2])) return 4;
        if (n == 0 && ::write(STDOUT_FILENO, "+", 1) != 1) return 5;
    }
}
