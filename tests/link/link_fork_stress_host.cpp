// A host that forks helper processes from one thread while another starts
// and stops the manager over and over: a child may be forked at any point of
// a start or a stop.  Each child calls exit(), which runs the static
// destructors and exit handlers, and must end at once; a child still there
// after 5 s is killed and the run fails.  No reader: the manager only polls.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "vantrel.h"

int main()
{
    using namespace std::chrono_literals;
    using clock = std::chrono::steady_clock;
    std::atomic<bool> done{false};
    std::atomic<long> cycles{0};
    std::thread churn([&] {
        while (!done) {
            wcid_manage_thread_init(nullptr, nullptr);
            wcid_manage_thread_stop();
            cycles++;
        }
    });
    constexpr int kChildren = 1000;
    const auto budget_end = clock::now() + 60s;
    int forked = 0;
    int failed = 0;
    for (; forked < kChildren && !failed && clock::now() < budget_end; forked++) {
        std::fflush(stdout);
        const pid_t child = fork();
        if (child < 0) {
            std::fprintf(stderr, "fork failed\n");
            failed = 1;
            break;
        }
        if (child == 0) {
            // The manager, if any, is the parent's: nothing of it here.
            if (wcid_device_connect_state() != -1)
                _exit(3);
            if (wcid_manage_thread_stop() != 0)
                _exit(5);
            std::exit(0);
        }
        int status = 0;
        pid_t r = 0;
        const auto end = clock::now() + 5s;
        while ((r = waitpid(child, &status, WNOHANG)) == 0 && clock::now() < end)
            std::this_thread::sleep_for(1ms);
        if (r == 0) {
            std::fprintf(stderr, "child %d hung\n", forked);
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            failed = 1;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "child %d: status %d\n", forked, status);
            failed = 1;
        }
    }
    done = true;
    churn.join();
    std::fprintf(stderr, "%d children forked, %ld starts and stops\n", forked, cycles.load());
    return failed;
}
