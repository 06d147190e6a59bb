// A host whose callbacks fork or take the host's own locks.  "log-fork": the
// log callback forks (a host that runs a helper program when it sees a
// line); the library must not hold a lock that the fork needs meanwhile.
// "link-fork": a link callback is running on the delivery thread when the
// host forks; the child, which has no such thread, must not wait for that
// callback in wcid_link_callback_set().  "log-lock": the log callback waits
// for a lock of the host's that a host thread holds while it updates the
// firmware, which logs too; the library must not make that thread wait for
// the callback.  Every wait has a bound: a hang ends the program with a
// failure (_exit, so that no destructor waits for the hung thread).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "vantrel.h"
#include "vantrel_emu.h"

namespace
{

using namespace std::chrono_literals;
constexpr auto kBound = 10s;

[[noreturn]] void fail(int code, const char *what)
{
    std::fprintf(stderr, "fork callback host: %s\n", what);
    std::fflush(stderr);
    _exit(code);
}

// Waits for a child with a bound; true when it exited with status 0.
bool child_exited(pid_t child)
{
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + kBound;
    pid_t r = 0;
    while ((r = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    if (r == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::mutex mutex;
std::condition_variable cv;
bool log_forked = false;
bool log_child_ok = false;
bool in_link_cb = false;
bool release_link_cb = false;

bool wait_for(bool &flag)
{
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kBound, [&flag] { return flag; });
}

void set(bool &flag)
{
    std::lock_guard<std::mutex> lock(mutex);
    flag = true;
    cv.notify_all();
}

void forking_log_cb(const char *, void *)
{
    static std::atomic<bool> once{false};
    if (once.exchange(true))
        return;
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    const bool ok = child > 0 && child_exited(child);
    {
        std::lock_guard<std::mutex> lock(mutex);
        log_child_ok = ok;
    }
    set(log_forked);
}

// The host's own lock, held by the thread that updates.
std::mutex host_lock;
bool in_log_cb = false;

void locking_log_cb(const char *, void *)
{
    set(in_log_cb);
    std::lock_guard<std::mutex> lock(host_lock);
}

void blocking_link_cb(int32_t state, int32_t, void *)
{
    if (state == -1)
        return;
    set(in_link_cb);
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, kBound, [] { return release_link_cb; });
}

} // namespace

int main(int argc, char **argv)
{
    vantrel_emu::ensure_preloaded(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    vantrel_emu::Bus::create();
    vantrel_emu::Reader::Options opt;
    opt.pid = vantrel_emu::kPidBoot;
    vantrel_emu::Reader reader(opt);
    std::fflush(stdout);
    std::unique_lock<std::mutex> held(host_lock, std::defer_lock);
    if (mode == "log-fork") {
        wcid_log_set(forking_log_cb, nullptr);
    } else if (mode == "log-lock") {
        held.lock();
        wcid_log_set(locking_log_cb, nullptr);
    } else if (mode == "link-fork") {
        wcid_link_callback_set(blocking_link_cb, nullptr);
    } else {
        fail(1, "usage: log-fork | link-fork | log-lock");
    }
    if (wcid_manage_thread_init(nullptr, nullptr) != 0)
        fail(2, "the manager did not start");
    if (mode == "log-lock") {
        // The reader's "wcid_device_connect" line is in the callback, which
        // waits for the host's lock; this thread, holding it, updates.
        if (!wait_for(in_log_cb))
            fail(3, "no log line");
        std::thread watchdog([] {
            std::this_thread::sleep_for(kBound);
            fail(4, "the update waited for the log callback");
        });
        watchdog.detach();
        uint8_t image[100] = {};
        if (fw_update_send("fw.bin", image, sizeof image) != 0)
            fail(5, "the update failed");
        held.unlock();
        wcid_log_set(nullptr, nullptr);
    } else if (mode == "log-fork") {
        // The reader's "wcid_device_connect" line forks.
        if (!wait_for(log_forked))
            fail(3, "the log callback's fork hung");
        if (!log_child_ok)
            fail(4, "the child forked by the log callback did not exit");
        wcid_log_set(nullptr, nullptr);
    } else {
        if (!wait_for(in_link_cb))
            fail(3, "no link callback");
        const pid_t child = fork();
        if (child < 0)
            fail(4, "no fork");
        if (child == 0) {
            wcid_link_callback_set(nullptr, nullptr); // must not wait for the parent's thread
            _exit(0);
        }
        if (!child_exited(child))
            fail(5, "the child hung in wcid_link_callback_set");
        set(release_link_cb);
        wcid_link_callback_set(nullptr, nullptr);
    }
    if (wcid_manage_thread_stop() != 0)
        fail(6, "the stop failed");
    return 0;
}
