// A host that forks a helper process while the manager runs (the usual
// fork-then-exec, whose exec failed): the child calls exit() and must end at
// once.  The parent waits for it with a bound and reports a hang as failure.
// No emulated bus here: the manager just polls for a reader that never comes.
// With a file name the parent captures into it meanwhile: the capture is the
// parent's, and the child's exit must not wait for its writer either.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "vantrel.h"

int main(int argc, char **argv)
{
    const char *capture = argc > 1 ? argv[1] : nullptr;
    if (capture && wcid_capture_start(capture) != 0)
        return 1;
    if (wcid_manage_thread_init(nullptr, nullptr) != 0)
        return 1;
    for (int round = 0; round < 5; round++) {
        // Let the manager settle into its open poll, then fork at varying points.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 37 * round));
        std::fflush(stdout);
        pid_t child = fork();
        if (child < 0)
            return 1;
        if (child == 0) {
            // What the library offers a child: nothing runs here, and nothing waits.
            if (wcid_device_connect_state() != -1)
                _exit(3);
            uint8_t byte = 0;
            if (wcid_data_write(&byte, 1, 1) != -1 ||
                wcid_manage_thread_init(nullptr, nullptr) != -1)
                _exit(4);
            if (wcid_manage_thread_stop() != 0)
                _exit(5);
            // Refused before anything starts: the progress callback never runs.
            static bool progress_ran = false;
            fw_update_progress_set([](uint32_t, uint32_t) { progress_ran = true; });
            if (fw_update_send("fw.bin", &byte, 1) != -1 || progress_ran)
                _exit(6);
            if (capture && wcid_capture_stop() != -1)
                _exit(7);
            std::exit(0); // static destructors and exit handlers run
        }
        int status = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        pid_t r = 0;
        while ((r = waitpid(child, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (r == 0) {
            std::fprintf(stderr, "round %d: the child hung in exit()\n", round);
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return 1;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "round %d: child status %d\n", round, status);
            return 1;
        }
    }
    // The parent's manager is unaffected by its children.
    if (wcid_manage_thread_stop() != 0)
        return 1;
    return !capture || wcid_capture_stop() == 0 ? 0 : 1;
}
