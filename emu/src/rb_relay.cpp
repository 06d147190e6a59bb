#include "rb_relay.h"

#include "boot_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vantrel_emu
{

namespace
{

// rb's bytes that arrive within this gap form one message.
constexpr int kGatherMs = 5;
// rb's ACK and 'C' after the file header come more than kGatherMs apart on a
// slow machine (rb creates the file in between): joined into one message.
constexpr int kJoinAfterHeaderMs = 3000;
// rb exits right after its last ACK; this long at most.
constexpr int kFinalAckMs = 2000;

} // namespace

RbRelay::RbRelay(std::function<void(const Bytes &)> send, std::function<void()> done)
    : send_(std::move(send)), done_(std::move(done))
{
}

RbRelay::~RbRelay()
{
    int pid;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pid = finished_ ? -1 : pid_;
    }
    if (pid > 0)
        kill(pid, SIGKILL);
    if (from_rb_ >= 0)
        shutdown(from_rb_, SHUT_RDWR); // ends the relay's read loop in any case
    if (thread_.joinable())
        thread_.join();
    if (to_rb_ >= 0)
        close(to_rb_);
    if (from_rb_ >= 0)
        close(from_rb_);
    // VANTREL_RB_LOG set: rb's own account of the transfer, on standard error.
    if (std::getenv("VANTREL_RB_LOG") && !folder_.empty()) {
        std::ifstream log(folder_ + "/rb.log");
        std::string line;
        while (std::getline(log, line))
            std::fprintf(stderr, "rb: %s\n", line.c_str());
    }
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

bool RbRelay::start(std::string &error)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantrel-rb-XXXXXX";
    if (!mkdtemp(templ.data())) {
        error = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    folder_ = templ;
    const std::string rx = folder_ + "/rx";
    const std::string log = folder_ + "/rb.log";
    if (mkdir(rx.c_str(), 0700) != 0) {
        error = std::string("mkdir: ") + std::strerror(errno);
        return false;
    }
    int in[2], out[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    const int logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // rb runs without the preloads of this process (the umockdev preload, a
    // sanitizer runtime): it is an ordinary program on plain sockets.
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("LD_PRELOAD=", 0) != 0 && v.rfind("UMOCKDEV_DIR=", 0) != 0 &&
            v.rfind("ASAN_OPTIONS=", 0) != 0)
            env_text.push_back(v);
    }
    std::vector<char *> env;
    for (auto &v : env_text)
        env.push_back(v.data());
    env.push_back(nullptr);
    char arg0[] = "rb", arg1[] = "-b", arg2[] = "-v";
    char *args[] = {arg0, arg1, arg2, nullptr};
    // posix_spawn: no code of this process (or of its preloads) runs in the
    // child between fork and exec, so no lock held by another thread matters.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, rx.c_str());
    posix_spawn_file_actions_adddup2(&actions, in[1], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (logfd >= 0)
        posix_spawn_file_actions_adddup2(&actions, logfd, 2);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, "rb", &actions, nullptr, args, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (logfd >= 0)
        close(logfd);
    close(in[1]);
    close(out[1]);
    if (err != 0) {
        close(in[0]);
        close(out[0]);
        error = std::string("rb: ") + std::strerror(err);
        return false;
    }
    to_rb_ = in[0];
    from_rb_ = out[0];
    pid_ = pid;
    thread_ = std::thread([this] { run(); });
    // rb waits about a second before its first 'C' unless a byte reaches it;
    // a zero byte is no block start, so it only wakes rb.
    const std::uint8_t wake = 0;
    if (send(to_rb_, &wake, 1, MSG_NOSIGNAL) != 1) {
        error = "can't write to rb";
        return false;
    }
    return true;
}

void RbRelay::host_bytes(const Bytes &bytes)
{
    bool ack = false, held = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_ || to_rb_ < 0)
            return;
        if (first_block_.size() < 133)
            first_block_.insert(first_block_.end(), bytes.begin(),
                                bytes.begin() + static_cast<long>(std::min<std::size_t>(
                                                    bytes.size(), 133 - first_block_.size())));
        if (eot_answered_ && !bytes.empty() && bytes[0] == kSoh)
            closing_ = true; // the closing block 0: rb's ACK to it is its last word
        else if (!header_answered_ && bytes.size() >= 2 && bytes[0] == kSoh && bytes[1] == 0)
            after_header_ = true; // the file header: rb's ACK and 'C' to it go together
        if (bytes.size() == 1 && bytes[0] == kEot) {
            // rb answers EOT only after a second of silence: a repeated EOT
            // while it has not answered would restart that second, and one
            // after its answer is the host's repeat of what rb has answered.
            if (eot_outstanding_ || eot_answered_)
                return;
            eot_outstanding_ = true;
        }
        if (c_owed_) { // rb is not listening yet: the bytes wait for its 'C'
            held = true;
            held_.insert(held_.end(), bytes.begin(), bytes.end());
            // The closing block 0, whole: acknowledged at once, as the host
            // had the 'C' at once; rb's own ACK to it is dropped.
            ack = closing_ && held_.size() >= 133 && !final_acked_;
            final_acked_ = final_acked_ || ack;
        }
    }
    if (ack)
        send_(Bytes{kAck});
    if (!held)
        to_rb(bytes);
}

void RbRelay::to_rb(const Bytes &bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = send(to_rb_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        at += static_cast<std::size_t>(n);
    }
}

void RbRelay::run()
{
    Bytes gathered;
    for (;;) {
        int timeout = -1;
        bool closing = false;
        if (!gathered.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            timeout = after_header_ && gathered == Bytes{kAck} ? kJoinAfterHeaderMs : kGatherMs;
            closing = closing_;
        }
        // The last ACK goes to the host only once rb has exited and its file is
        // read, so a host that has its ACK finds the report complete.
        if (closing)
            timeout = kFinalAckMs;
        pollfd pfd{from_rb_, POLLIN, 0};
        const int r = poll(&pfd, 1, timeout);
        if (r < 0 && errno == EINTR)
            continue;
        if (r > 0) {
            std::uint8_t buf[256];
            const ssize_t n = read(from_rb_, buf, sizeof buf);
            if (n > 0) {
                gathered.insert(gathered.end(), buf, buf + n);
                Bytes held;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (c_owed_ && gathered[0] == kC) {
                        // The 'C' the host already has: what it sent since goes to rb now.
                        gathered.erase(gathered.begin());
                        c_owed_ = false;
                        held.swap(held_);
                    }
                }
                if (!held.empty())
                    to_rb(held);
                continue;
            }
        }
        if (r > 0) // end of rb's output
            break;
        if (!gathered.empty()) {
            bool drop = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (eot_outstanding_ && gathered == Bytes{kAck}) {
                    // rb's 'C' for the next header follows its ACK a second
                    // later (its line purge), which a host's wait for the
                    // EOT's answer need not cover: the host gets both now, and
                    // its next block waits for rb's own 'C'.
                    gathered.push_back(kC);
                    c_owed_ = true;
                }
                eot_answered_ = eot_answered_ || eot_outstanding_;
                eot_outstanding_ = false;
                header_answered_ = header_answered_ || after_header_;
                after_header_ = false;
                drop = final_acked_;
            }
            if (!drop)
                send_(gathered);
            gathered.clear();
        }
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    bool drop;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        report_.rb_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        collect();
        finished_ = true;
        drop = final_acked_;
    }
    if (!gathered.empty() && !drop)
        send_(gathered);
    done_();
}

void RbRelay::collect()
{
    report_.started = true;
    // The header as the host sent it: name, zero byte, decimal size.
    if (first_block_.size() == 133 && first_block_[0] == kSoh && first_block_[1] == 0) {
        const auto field = first_block_.begin() + 3;
        const auto end = field + 128;
        const auto nul = std::find(field, end, 0);
        if (nul != end && nul != field) {
            report_.header = true;
            report_.name.assign(field, nul);
            report_.size = std::strtoll(reinterpret_cast<const char *>(&*(nul + 1)), nullptr, 10);
        }
    }
    std::error_code ec;
    for (auto &entry : std::filesystem::directory_iterator(folder_ + "/rx", ec)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        report_.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!report_.header) {
            report_.name = entry.path().filename().string();
            report_.size = static_cast<long long>(report_.data.size());
        }
        report_.eot = true;
        report_.complete = report_.rb_exit == 0;
        break;
    }
    report_.cancelled = !report_.complete;
}

bool RbRelay::finished() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

BootReport RbRelay::report() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    BootReport r = report_;
    r.started = true;
    return r;
}

} // namespace vantrel_emu
