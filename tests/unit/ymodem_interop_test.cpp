// The YMODEM sender against an independent receiver: lrzsz's rb, run in a
// scratch folder with its stdin and stdout on pipes.
//
// A relay between the sender's hooks and the pipes makes rb answer the way
// the reader's boot loader does over the USB link:
//   - the bytes rb writes within a few milliseconds form one message, and
//     the latest message replaces one the sender has not taken;
//   - rb's ACK to the header or to EOT and its following 'C' are passed on
//     as one message (after EOT rb writes the 'C' only when the line stirs,
//     so the relay sends it one harmless byte);
//   - a repeated EOT is held back while rb has not answered the first, since
//     rb answers EOT only after a quiet line and each EOT resets that wait;
//   - one harmless byte at the start wakes rb, which otherwise waits a second
//     before its first 'C'.
#include "ymodem/ymodem.h"
#include "ym_test_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Quiet time that ends one of rb's messages.
constexpr int kGatherMs = 5;
// A byte rb ignores except that it answers it with 'C' at once.
constexpr uint8_t kWake = 0x00;

class Relay
{
  public:
    // Starts rb in `dir`; its diagnostics go to `log`.
    bool start(const std::string &dir, const std::string &log)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        pid_ = fork();
        if (pid_ < 0) {
            return false;
        }
        if (pid_ == 0) {
            int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (chdir(dir.c_str()) != 0 || dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || err < 0 ||
                dup2(err, 2) < 0) {
                _exit(126);
            }
            execl(VANTREL_RB_PROGRAM, "rb", "-b", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_rb_ = in[1];
        from_rb_ = out[0];
        reader_ = std::thread([this] { read_loop(); });
        write_all(&kWake, 1);
        return true;
    }

    // Closes rb's input and waits for it to exit; -1 when it had to be killed.
    int finish(std::chrono::seconds guard)
    {
        if (to_rb_ >= 0) {
            close(to_rb_);
            to_rb_ = -1;
        }
        int status = 0;
        int result = -1;
        auto deadline = Clock::now() + guard;
        while (pid_ > 0) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                pid_ = -1;
            } else if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        if (from_rb_ >= 0) {
            close(from_rb_);
            from_rb_ = -1;
        }
        return result;
    }

    ~Relay() { finish(std::chrono::seconds(0)); }

    int32_t send(const uint8_t *bytes, int32_t count)
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            bool eot = count == 1 && bytes[0] == YM_EOT;
            if (eot && eot_unanswered_) {
                ++held_eots_;
                return count;
            }
            eot_unanswered_ = eot;
            // Block 0 with a name in it is the header; the closing header
            // is all zero.
            last_wants_c_ = eot || (count == 133 && bytes[1] == 0 && bytes[3] != 0);
        }
        write_all(bytes, static_cast<size_t>(count));
        return count;
    }

    int32_t recv(uint8_t *buffer, int32_t count, int32_t timeout_ms, int32_t capacity)
    {
        std::unique_lock<std::mutex> lock(mu_);
        bool ready = cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            return has_message_ && message_.size() >= static_cast<size_t>(count);
        });
        if (!ready) {
            ++timeouts_;
            return -1;
        }
        size_t n = std::max(static_cast<size_t>(count),
                            std::min(message_.size(), static_cast<size_t>(capacity)));
        std::memcpy(buffer, message_.data(), n);
        message_.clear();
        has_message_ = false;
        return static_cast<int32_t>(n);
    }

    int timeouts() const { return timeouts_; }
    int held_eots() const { return held_eots_; }

  private:
    // Called by the sender's thread and, for the wake byte, by the reader.
    void write_all(const uint8_t *bytes, size_t count)
    {
        std::lock_guard<std::mutex> lock(write_mu_);
        while (count > 0) {
            ssize_t n = write(to_rb_, bytes, count);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return; // rb is gone; its exit status tells
            }
            bytes += n;
            count -= static_cast<size_t>(n);
        }
    }

    void read_loop()
    {
        Bytes gathering;
        for (;;) {
            pollfd p{from_rb_, POLLIN, 0};
            int n = poll(&p, 1, gathering.empty() ? -1 : kGatherMs);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n == 0) {
                deliver(gathering);
                gathering.clear();
                continue;
            }
            uint8_t buffer[256];
            ssize_t r = read(from_rb_, buffer, sizeof buffer);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                if (!gathering.empty()) {
                    deliver(gathering);
                }
                return;
            }
            gathering.insert(gathering.end(), buffer, buffer + r);
        }
    }

    void deliver(Bytes message)
    {
        std::lock_guard<std::mutex> lock(mu_);
        eot_unanswered_ = false;
        if (ack_held_) {
            message.insert(message.begin(), YM_ACK);
            ack_held_ = false;
        } else if (message == Bytes{YM_ACK} && last_wants_c_) {
            // Wait for the 'C' that follows; after EOT rb sends it only once
            // something reaches it, so nudge it the way the start does.
            ack_held_ = true;
            write_all(&kWake, 1);
            return;
        }
        message_ = std::move(message);
        has_message_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int to_rb_ = -1;
    int from_rb_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::mutex write_mu_;
    std::condition_variable cv_;
    Bytes message_;
    bool has_message_ = false;
    bool ack_held_ = false;
    bool last_wants_c_ = false;
    bool eot_unanswered_ = false;
    int timeouts_ = 0;
    int held_eots_ = 0;
};

Relay *g_relay = nullptr;

int32_t relay_send(const uint8_t *bytes, int32_t count, int32_t)
{
    return g_relay->send(bytes, count);
}

int32_t relay_recv(uint8_t *buffer, int32_t count, int32_t timeout_ms, int32_t capacity)
{
    return g_relay->recv(buffer, count, timeout_ms, capacity);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class YmodemInterop : public ::testing::TestWithParam<uint32_t>
{
  protected:
    void SetUp() override
    {
        std::signal(SIGPIPE, SIG_IGN);
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/rb-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr) << std::strerror(errno);
        dir_ = buffer.data();
    }

    void TearDown() override
    {
        ym_test::set_io(nullptr, nullptr);
        g_relay = nullptr;
        for (const std::string &f : files_) {
            std::remove((dir_ + "/" + f).c_str());
        }
        rmdir(dir_.c_str());
    }

    std::string dir_;
    std::vector<std::string> files_;
};

TEST_P(YmodemInterop, RbWritesTheSameFile)
{
    uint32_t size = GetParam();
    std::mt19937 random(size);
    Bytes image(size);
    for (uint8_t &b : image) {
        b = static_cast<uint8_t>(random());
    }
    std::string name = "image_" + std::to_string(size) + ".bin";
    files_ = {name, "rb.log"};

    Relay relay;
    g_relay = &relay;
    ym_test::set_io(relay_send, relay_recv);
    ASSERT_TRUE(relay.start(dir_, dir_ + "/rb.log"));

    auto begin = Clock::now();
    bool complete = false;
    ::testing::internal::CaptureStdout();
    int32_t result = ym_send_file(ym_test::session, image.data(), size, name.c_str(), &complete);
    std::string log = ::testing::internal::GetCapturedStdout();
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    int status = relay.finish(std::chrono::seconds(30));

    std::printf("%u bytes: %.2f s, %d timed-out waits, %d repeated EOT held back\n", size, seconds,
                relay.timeouts(), relay.held_eots());
    EXPECT_EQ(result, static_cast<int32_t>(size));
    EXPECT_TRUE(complete);
    EXPECT_EQ(status, 0) << "(127: " VANTREL_RB_PROGRAM " could not be run) rb said:\n"
                         << read_file(dir_ + "/rb.log");
    EXPECT_EQ(log, "filename = " + name + ", filesize = " + std::to_string(size) +
                       "\nfilename = (null), filesize = 0\n");
    std::string written = read_file(dir_ + "/" + name);
    ASSERT_EQ(written.size(), size);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), written.begin(),
                           [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
}

INSTANTIATE_TEST_SUITE_P(Images, YmodemInterop, ::testing::Values(1u, 1024u, 1025u, 70000u),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             return std::to_string(info.param) + "_bytes";
                         });

} // namespace
