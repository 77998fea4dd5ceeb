// Runs a command on a new pseudo-terminal, waits until it prints `prompt`, then sends it a
// signal (ACTION a signal number) or ends the input at the prompt (ACTION "eof", as Ctrl-D
// does), and checks that it exits with STATUS, printed TEXT after the prompt and left the
// terminal echoing again.
// Usage: cli_pty PROMPT ACTION STATUS TEXT PROGRAM [ARG...]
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
    if (argc < 6) {
        std::fprintf(stderr, "usage: cli_pty PROMPT ACTION STATUS TEXT PROGRAM [ARG...]\n");
        return 2;
    }
    const std::string prompt = argv[1];
    const bool eof = std::string(argv[2]) == "eof";
    const int sig = eof ? 0 : std::atoi(argv[2]);
    const int want = std::atoi(argv[3]);
    const std::string text = argv[4];
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        std::perror("forkpty");
        return 2;
    }
    if (pid == 0) {
        execv(argv[5], argv + 5);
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
            if (eof) {
                const char ctrlD = 4;  // the terminal's end-of-file character
                if (write(master, &ctrlD, 1) != 1) std::perror("write");
            } else {
                kill(pid, sig);
            }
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != want) {
        std::fprintf(stderr, "cli_pty: exit status %d, expected %d\n",
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1, want);
        return 1;
    }
    if (seen.find(text, seen.find(prompt)) == std::string::npos) {
        std::fprintf(stderr, "cli_pty: no \"%s\" after the prompt\n", text.c_str());
        return 1;
    }
    if (!echo) {
        std::fprintf(stderr, "cli_pty: the terminal was left without echo\n");
        return 1;
    }
    return 0;
}
