// Loads the services (from the shared probe library with dlopen, or linked in), lets their
// workers get busy, then unloads with dlclose or simply exits. Run under asan and tsan: a worker
// left running over destroyed objects or unmapped code fails the run.
//   shutdown_main dlclose <library>   |   shutdown_main exit
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

extern "C" void ky_probe_start_services(int silentPort) __attribute__((weak));

namespace {

// A listener that never accepts: connections complete in the backlog and never hear a word.
int SilentListener(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 8) != 0)
        return -1;
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

bool StillMapped(const char* path) {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps) return false;
    char line[4096];
    bool found = false;
    const char* name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    while (std::fgets(line, sizeof line, maps))
        if (std::strstr(line, name)) found = true;
    std::fclose(maps);
    return found;
}

int ThreadCount() {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    int n = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    int listener = SilentListener(port);
    if (listener < 0) return 2;

    if (argc >= 3 && std::strcmp(argv[1], "dlclose") == 0) {
        // A first thread makes the runtime start its own helpers (the thread sanitizer's) now.
        std::thread([] {}).join();
        const int threadsBefore = ThreadCount();
        void* lib = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            return 2;
        }
        auto start = reinterpret_cast<void (*)(int)>(dlsym(lib, "ky_probe_start_services"));
        if (!start) return 2;
        // Started from a thread that then ends: a thread that used the library holds it loaded
        // (its thread-local state) until it ends, and dlclose is meant to really unload here.
        std::thread user([start, port] { start(port); });
        user.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        if (dlclose(lib) != 0) return 3;
        if (StillMapped(argv[2])) {
            std::fprintf(stderr, "the library stayed loaded after dlclose\n");
            return 4;
        }
        // Every worker was stopped and joined, none left behind past the unload's wait.
        if (ThreadCount() != threadsBefore) {
            std::fprintf(stderr, "%d threads before loading, %d after dlclose\n", threadsBefore,
                         ThreadCount());
            return 5;
        }
        // Anything still running the library's code would crash in the time that follows.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(listener);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "exit") == 0 && ky_probe_start_services) {
        ky_probe_start_services(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return 0;  // the services are destroyed by exit while their workers are busy
    }
    return 2;
}
