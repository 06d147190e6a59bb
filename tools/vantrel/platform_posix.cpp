// The tool's operating-system pieces on POSIX systems.
#ifndef _WIN32

#include "platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tool.h"
#include "vantrel.h"

namespace tool
{
namespace platform
{

void line_buffered(FILE *stream)
{
    setvbuf(stream, nullptr, _IOLBF, 0);
}

bool file_kind(FILE *file, FileKind *kind)
{
    struct stat st {
    };
    if (fstat(fileno(file), &st) != 0)
        return false;
    kind->regular = S_ISREG(st.st_mode);
    kind->directory = S_ISDIR(st.st_mode);
    kind->size = kind->regular && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
}

void safe_library_search() {}

namespace
{
constexpr char udev_rule_name[] = "70-vantrel.rules";

bool readable(const std::string &path)
{
    return access(path.c_str(), R_OK) == 0;
}

// <prefix>/lib/udev/rules.d/70-vantrel.rules of the prefix the tool runs
// from (<prefix>/bin/vantrel), when it is there.
std::string rule_next_to_the_tool()
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    std::string dir(exe, static_cast<size_t>(n));
    dir.resize(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
    const std::string rule = dir + "/../lib/udev/rules.d/" + udev_rule_name;
    char *real = realpath(rule.c_str(), nullptr);
    if (!real)
        return "";
    std::string path = real;
    std::free(real);
    return readable(path) ? path : "";
}
} // namespace

std::string open_hint(int32_t reason)
{
    if (reason != WCID_ERR_ACCESS)
        return "";
    const std::string reload = "sudo udevadm control --reload && sudo udevadm trigger, then plug "
                               "the reader in again";
    // Where udev reads rules: the rule is there, but not yet in force for
    // this reader, or this user is not the one at the seat.
    for (const char *dir : {"/etc/udev/rules.d/", "/usr/lib/udev/rules.d/", "/lib/udev/rules.d/"}) {
        const std::string rule = std::string(dir) + udev_rule_name;
        if (readable(rule))
            return "the udev rule " + rule + " is installed: " + reload +
                   " (it gives access to the user logged in at the seat)";
    }
    std::string rule = rule_next_to_the_tool();
    if (rule.empty())
        rule = std::string(udev_rule_name); // udev/ in the sources
    return "install the udev rule: sudo cp " + rule + " /etc/udev/rules.d/ && " + reload;
}

std::string device_holder(std::uint8_t bus, std::uint8_t address)
{
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, address);
    // The same file, whatever path it was opened by.
    struct stat want {
    };
    if (stat(node, &want) != 0)
        return "";
    DIR *proc = opendir("/proc");
    if (!proc)
        return "";
    std::string found;
    const std::string self = std::to_string(getpid());
    while (dirent *p = readdir(proc)) {
        if (p->d_name[0] < '1' || p->d_name[0] > '9' || self == p->d_name)
            continue;
        const std::string fds = std::string("/proc/") + p->d_name + "/fd";
        DIR *dir = opendir(fds.c_str()); // another user's: not ours to look into
        if (!dir)
            continue;
        while (dirent *f = readdir(dir)) {
            struct stat st {
            };
            if (f->d_name[0] != '.' && stat((fds + "/" + f->d_name).c_str(), &st) == 0 &&
                st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
                std::string name;
                std::getline(std::ifstream(std::string("/proc/") + p->d_name + "/comm"), name);
                found += std::string(found.empty() ? "" : "; ") + "pid " + p->d_name +
                         (name.empty() ? "" : ", " + name);
                break;
            }
        }
        closedir(dir);
    }
    closedir(proc);
    return found;
}

bool is_terminal(FILE *stream)
{
    return isatty(fileno(stream)) == 1;
}

std::tm calendar_time(std::time_t secs, bool utc)
{
    std::tm tm{};
    if (utc)
        gmtime_r(&secs, &tm);
    else
        localtime_r(&secs, &tm);
    return tm;
}

// --- stop requests ------------------------------------------------------------
// A thread of its own waits for the blocked signals with sigwait and calls
// the handler; the instance's end wakes it with a signal sent to it alone.

namespace
{
std::thread watcher;
std::atomic<bool> watcher_done{false};
sigset_t stop_signals;
} // namespace

StopRequests::StopRequests(std::function<void()> on_stop)
{
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (int error = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr)) {
        note("cannot block SIGINT and SIGTERM: %s", std::strerror(error));
        return;
    }
    watcher_done = false;
    watcher = std::thread([on_stop] {
        int sig = 0;
        while (sigwait(&stop_signals, &sig) != 0) {
        }
        if (!watcher_done)
            on_stop();
    });
    ok_ = true;
}

StopRequests::~StopRequests()
{
    if (!watcher.joinable())
        return;
    watcher_done = true;
    // Wakes the watcher if no request came; one that came ended it already
    // and the signal is then dropped with the ended thread.
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
}

} // namespace platform
} // namespace tool

#endif
