// The tool's operating-system pieces on POSIX systems.
#ifndef _WIN32

#include "platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "tool.h"

namespace tool
{
namespace platform
{

FILE *divert_stdout()
{
    std::fflush(stdout);
    int copy = fcntl(1, F_DUPFD_CLOEXEC, 3);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    FILE *stream = copy >= 0 ? fdopen(copy, "w") : nullptr;
    if (!stream || null < 0 || dup2(null, 1) < 0) {
        const int error = errno;
        if (stream)
            std::fclose(stream);
        else if (copy >= 0)
            close(copy);
        if (null >= 0)
            close(null);
        errno = error;
        return nullptr;
    }
    close(null);
    line_buffered(stream);
    return stream;
}

void line_buffered(FILE *stream)
{
    setvbuf(stream, nullptr, _IOLBF, 0);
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
