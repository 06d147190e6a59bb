// Diagnostic lines on standard output, safe against a closed pipe.
#include "log/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#include <time.h>
#endif

namespace
{

#if !defined(_WIN32)
// SIGPIPE blocked on this thread while it lives; the signal raised by a write
// to a closed pipe meanwhile is taken back, unless one was pending already
// (the host's own, which stays for the host).
class sigpipe_guard
{
  public:
    sigpipe_guard()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
    }
    ~sigpipe_guard()
    {
        if (!blocked_)
            return;
        if (!was_pending_) {
            sigset_t pending;
            sigemptyset(&pending);
            if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
                const timespec now{0, 0};
                while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    sigpipe_guard(const sigpipe_guard &) = delete;
    sigpipe_guard &operator=(const sigpipe_guard &) = delete;

  private:
    sigset_t pipe_;
    sigset_t old_;
    bool was_pending_ = false;
    bool blocked_ = false;
};
#else
// No SIGPIPE on Windows: a write to a closed pipe only fails.
struct sigpipe_guard {
    sigpipe_guard() {}
    ~sigpipe_guard() {}
};
#endif

} // namespace

void vantrel_log(const char *format, ...)
{
    const int saved_errno = errno;
    {
        sigpipe_guard guard;
        va_list args;
        va_start(args, format);
        std::vfprintf(stdout, format, args);
        va_end(args);
        if (std::fflush(stdout) != 0)
            std::clearerr(stdout); // the line is lost; the next one tries again
    }
    errno = saved_errno;
}

void vantrel_log_block_sigpipe()
{
#if !defined(_WIN32)
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
}
