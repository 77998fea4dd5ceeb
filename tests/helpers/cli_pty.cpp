// Runs a command on a new pseudo-terminal, waits until it prints `prompt`, sends it `signal`,
// and checks that it exits with 128 + signal and leaves the terminal echoing again.
// Usage: cli_pty PROMPT SIGNAL PROGRAM [ARG...]
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: cli_pty PROMPT SIGNAL PROGRAM [ARG...]\n");
        return 2;
    }
    const std::string prompt = argv[1];
    const int sig = std::atoi(argv[2]);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        std::perror("forkpty");
        return 2;
    }
    if (pid == 0) {
        execv(argv[3], argv + 3);
        _exit(127);
    }
    std::string seen;
    bool signalled = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[512];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;  // the child closed the terminal
            seen.append(buf, static_cast<std::size_t>(n));
        }
        if (!signalled && seen.find(prompt) != std::string::npos) {
            // The prompt is written just before the read: give the read a moment to start.
            usleep(200 * 1000);
            termios t{};
            tcgetattr(master, &t);
            if (t.c_lflag & ECHO) {
                std::fprintf(stderr, "cli_pty: echo still on at the prompt\n");
                kill(pid, SIGKILL);
                return 1;
            }
            kill(pid, sig);
            signalled = true;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    termios t{};
    const bool echo = tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO);
    std::printf("%s\n", seen.c_str());
    if (!signalled) {
        std::fprintf(stderr, "cli_pty: no prompt \"%s\" seen\n", prompt.c_str());
        return 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 128 + sig) {
        std::fprintf(stderr, "cli_pty: exit status %d, expected %d\n",
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1, 128 + sig);
        return 1;
    }
    if (!echo) {
        std::fprintf(stderr, "cli_pty: the terminal was left without echo\n");
        return 1;
    }
    return 0;
}
