// Soak: the library (the shared object, through its public API) against an
// emulated reader that is unplugged and plugged in again many times, in run
// mode (2e3c:2331) and in its boot loader (2e3c:2330) by turns.
//
// Run mode: as soon as the link state shows the reader, the device streams
// frames, packet by packet, and it is unplugged while it streams, so that the
// last frame is cut anywhere.  The first frame sent after each reconnect must
// reach the frame callback intact; every frame that arrives must be intact and
// newer than the one before.
// Boot loader: the link state must become 0x2330, and every few boot cycles a
// small image is sent with fw_update_send and must arrive intact.
//
// Open files, threads and resident memory are sampled at cycle 10, every 100
// cycles and at the last cycle, while the reader is connected.  The program
// fails when a first frame was missed, a frame arrived spoilt or out of order,
// an update failed, or files, threads or (outside sanitizer builds) resident
// memory grew between cycle 10 and the end.
//
// Before each plug and unplug the library must have finished closing (its
// "wcid_device_close" line, printed after it left its libusb context): umockdev
// aborts the process when a uevent races with a context's teardown.
//
// Not a CTest test: scripts/soak.sh builds it and runs it under the umockdev
// preload.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link_common.h"
#include "vantrel.h"
#include "vantrel_emu.h"

namespace
{

using namespace std::chrono_literals;
using vantrel_emu::Bytes;
using vantrel_emu::Clock;
using vantrel_emu::kEpDataIn;
using vantrel_emu::kPacketSize;
using vantrel_emu::kPidBoot;
using vantrel_emu::kPidRun;
using ms = std::chrono::milliseconds;

// Generous bounds: they catch a hang, they time nothing.
constexpr ms kConnect = 5000ms;
constexpr ms kFirstFrame = 3000ms;
constexpr ms kClose = 5000ms;

constexpr uint8_t kStreamCmd = 0x30;
// Payload lengths the stream goes through: messages of 9 to 256 bytes, among
// them exact multiples of the packet size (59 and 123: 64 and 128 bytes), which
// end with a zero-length packet.
constexpr int kLengths[] = {4, 59, 60, 123, 200, 251, 16};

FILE *out = stdout; // the report; fd 1 carries the library's lines

// --- the library's lines on standard output ----------------------------------

// Routes fd 1 through a pipe and counts the lines the library prints.
class LibraryLines
{
  public:
    void start()
    {
        int fds[2];
        if (pipe(fds) != 0) {
            std::perror("soak: pipe");
            std::exit(2);
        }
        std::fflush(stdout);
        out = fdopen(dup(STDOUT_FILENO), "w");
        setvbuf(out, nullptr, _IOLBF, 0);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        reader_ = std::thread([this, in = fds[0]] { read_lines(in); });
    }
    void stop()
    {
        std::fflush(stdout);
        dup2(fileno(out), STDOUT_FILENO); // the pipe's last writer goes
        reader_.join();
    }
    int closes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return closes_;
    }
    bool wait_closes(int n, ms timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return closes_ >= n; });
    }
    std::map<std::string, int> counts()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_;
    }

  private:
    void read_lines(int in)
    {
        std::string line;
        char buf[4096];
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (ssize_t i = 0; i < n; i++) {
                if (buf[i] != '\n') {
                    line += buf[i];
                    continue;
                }
                closes_ += line == "wcid_device_close";
                // Distinct lines are few (the update's header line names
                // the same file every time); a cap keeps a surprise small.
                if (counts_.size() < 100 || counts_.count(line))
                    counts_[line]++;
                line.clear();
            }
            cv_.notify_all();
        }
        close(in);
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    int closes_ = 0;
    std::map<std::string, int> counts_;
    std::thread reader_;
};

LibraryLines lines;

// --- the frames the host receives ----------------------------------------------

Bytes stream_payload(uint32_t seq)
{
    Bytes p(static_cast<size_t>(kLengths[seq % std::size(kLengths)]));
    for (size_t k = 0; k < p.size(); k++)
        p[k] = k < 4 ? static_cast<uint8_t>(seq >> (8 * k)) : static_cast<uint8_t>(seq * 7 + k);
    return p;
}

struct Received {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t frames = 0;
    uint64_t spoilt = 0;    // not a stream frame, or not the bytes that were sent
    uint64_t reordered = 0; // not newer than the frame before
    uint32_t last_seq = 0;
    uint32_t first_seq = 0; // the first frame of the current connection; 0: none yet
    bool first_seen = false;
};
Received received;

void on_frame(uint8_t cmd, uint8_t *data, int32_t length)
{
    std::lock_guard<std::mutex> lock(received.mutex);
    received.frames++;
    uint32_t seq = 0;
    for (int k = 0; k < 4 && k < length; k++)
        seq |= static_cast<uint32_t>(data[k]) << (8 * k);
    const Bytes want = stream_payload(seq);
    if (cmd != kStreamCmd || length < 4 || static_cast<size_t>(length) != want.size() ||
        !std::equal(want.begin(), want.end(), data)) {
        received.spoilt++;
        return;
    }
    if (seq <= received.last_seq)
        received.reordered++;
    received.last_seq = seq;
    if (seq == received.first_seq)
        received.first_seen = true;
    received.cv.notify_all();
}

// --- the device's stream -------------------------------------------------------

// Sends stream frames one packet at a time while active.  unplug_mid_stream()
// unplugs under the same lock, so no packet is queued once the device is gone:
// a device that is off the bus sends nothing, and what it had queued goes with
// the unplug.
class Stream
{
  public:
    explicit Stream(vantrel_emu::Device &dev) : dev_(dev)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~Stream()
    {
        quit_ = true;
        thread_.join();
    }
    // A new connection: the next packet starts a new frame, whose number
    // becomes the one the host must receive first.
    void start()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        {
            std::lock_guard<std::mutex> r(received.mutex);
            received.first_seq = 0; // until that frame is made
            received.first_seen = false;
        }
        packets_.clear();
        at_ = 0;
        first_pending_ = true;
        active_ = true;
    }
    void unplug_mid_stream()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        active_ = false;
        dev_.unplug();
    }

  private:
    void run()
    {
        while (!quit_) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // A few packets ahead of the host at most.
                if (active_ && dev_.in_queued(kEpDataIn) < 4)
                    send_next_packet();
            }
            std::this_thread::sleep_for(500us);
        }
    }
    void send_next_packet()
    {
        if (at_ == packets_.size()) {
            const uint32_t seq = next_seq_++;
            if (first_pending_) {
                std::lock_guard<std::mutex> lock(received.mutex);
                received.first_seq = seq;
                first_pending_ = false;
            }
            const Bytes message = vantrel_emu::encode_frame(kStreamCmd, stream_payload(seq));
            packets_.clear();
            size_t i = 0;
            for (; message.size() - i >= kPacketSize; i += kPacketSize)
                packets_.emplace_back(message.begin() + i, message.begin() + i + kPacketSize);
            packets_.emplace_back(message.begin() + i, message.end()); // short or empty
            at_ = 0;
        }
        dev_.send_packet(kEpDataIn, packets_[at_++]);
    }

    vantrel_emu::Device &dev_;
    std::mutex mutex_;
    bool active_ = false;
    bool first_pending_ = false;
    uint32_t next_seq_ = 1;
    std::vector<Bytes> packets_; // of the frame being sent
    size_t at_ = 0;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// --- the process's resources ---------------------------------------------------

long rss_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

struct Sample {
    int cycle;
    double seconds;
    int fds;
    int threads;
    long rss;
    uint64_t frames;
    int misses;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssMeaningful = false; // the sanitizer's allocator keeps freed memory
#else
constexpr bool kRssMeaningful = true;
#endif

bool wait_state(int32_t state, ms timeout)
{
    const auto end = Clock::now() + timeout;
    while (wcid_device_connect_state() != state) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

[[noreturn]] void usage()
{
    std::fputs("usage: vantrel_soak [CYCLES] [--fw-every N] [--rss-bound KIB] [--seed S]\n"
               "  CYCLES       unplug/replug cycles, run mode and boot loader by turns\n"
               "               (default 1000; the growth checks need at least 11)\n"
               "  --fw-every   a firmware update every N boot-loader cycles (default 5; 0: none)\n"
               "  --rss-bound  KiB resident memory may grow from cycle 10 on (default 4096;\n"
               "               not checked in sanitizer builds)\n"
               "  --seed       for the stream's running times and the image (default 1)\n",
               stderr);
    std::exit(2);
}

long number(const char *s)
{
    char *end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (!*s || *end || v < 0)
        usage();
    return v;
}

} // namespace

int main(int argc, char **argv)
{
    vantrel_emu::ensure_preloaded(argc, argv);
    long cycles = 1000, fw_every = 5, rss_bound = 4096;
    unsigned seed = 1;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--fw-every" && i + 1 < argc)
            fw_every = number(argv[++i]);
        else if (a == "--rss-bound" && i + 1 < argc)
            rss_bound = number(argv[++i]);
        else if (a == "--seed" && i + 1 < argc)
            seed = static_cast<unsigned>(number(argv[++i]));
        else if (a[0] != '-')
            cycles = number(a.c_str());
        else
            usage();
    }
    if (cycles < 1)
        usage();

    vantrel_emu::Bus::create();
    lines.start();
    std::mt19937 rng(seed);
    Bytes image(3000);
    for (auto &b : image)
        b = static_cast<uint8_t>(rng());

    vantrel_emu::Reader::Options options;
    options.plug = false;
    auto reader = std::make_unique<vantrel_emu::Reader>(options);
    vantrel_emu::Device &dev = reader->device();
    auto stream = std::make_unique<Stream>(dev);

    if (wcid_manage_thread_init(on_frame, nullptr) != 0) {
        std::fprintf(out, "soak: the manager thread did not start\n");
        return 1;
    }
    std::fprintf(out,
                 "soak: %ld cycles, run mode and boot loader by turns, an update every %ld "
                 "boot cycles, seed %u\n",
                 cycles, fw_every, seed);
    std::fprintf(out, "%7s %9s %9s %5s %8s %9s %9s %7s\n", "cycle", "elapsed s", "ms/cycle",
                 "files", "threads", "rss KiB", "frames", "missed");

    const auto t0 = Clock::now();
    std::vector<Sample> samples;
    int misses = 0, boot_cycles = 0, updates = 0, failed_updates = 0;
    bool fatal = false;
    for (long cycle = 1; cycle <= cycles && !fatal; cycle++) {
        const bool run = cycle % 2 == 1;
        const uint16_t pid = run ? kPidRun : kPidBoot;
        const int closes = lines.closes();
        dev.plug(pid);
        if (!wait_state(pid, kConnect)) {
            std::fprintf(out, "soak: cycle %ld: the link never showed 0x%04x (state %d)\n", cycle,
                         pid, wcid_device_connect_state());
            fatal = true; // whether it might still open is unknown: no safe unplug
            break;
        }
        if (run) {
            stream->start();
            std::unique_lock<std::mutex> lock(received.mutex);
            const bool first = received.cv.wait_for(lock, kFirstFrame, [] {
                return received.first_seq && received.last_seq >= received.first_seq;
            });
            if (!first || !received.first_seen) {
                misses++;
                std::fprintf(out, "soak: cycle %ld: frame %u, the first after the reconnect, %s\n",
                             cycle, received.first_seq, first ? "was skipped" : "never came");
            }
        } else if (fw_every && ++boot_cycles % fw_every == 0) {
            updates++;
            const int32_t rc =
                fw_update_send("soak.bin", image.data(), static_cast<int32_t>(image.size()));
            const vantrel_emu::BootReport report = reader->boot_report();
            if (rc != 0 || !report.ok() || report.data != image) {
                failed_updates++;
                std::fprintf(out, "soak: cycle %ld: update returned %d, boot loader: %s\n", cycle,
                             rc, vantrel_emu::summarize(report).c_str());
            }
        }
        if (cycle == 10 || cycle % 100 == 0 || cycle == cycles) {
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            uint64_t frames;
            {
                std::lock_guard<std::mutex> lock(received.mutex);
                frames = received.frames;
            }
            Sample x{static_cast<int>(cycle),
                     s,
                     link_test::fd_count(),
                     link_test::thread_count(),
                     rss_kib(),
                     frames,
                     misses};
            samples.push_back(x);
            std::fprintf(out, "%7d %9.1f %9.1f %5d %8d %9ld %9llu %7d\n", x.cycle, x.seconds,
                         1000.0 * x.seconds / static_cast<double>(x.cycle), x.fds, x.threads, x.rss,
                         static_cast<unsigned long long>(x.frames), x.misses);
        }
        if (run) {
            // Let the stream flow a little, then pull the plug wherever it is.
            std::this_thread::sleep_for(ms(std::uniform_int_distribution<int>(5, 40)(rng)));
            stream->unplug_mid_stream();
        } else {
            dev.unplug();
        }
        if (!lines.wait_closes(closes + 1, kClose) || !dev.wait_released(kClose)) {
            std::fprintf(out, "soak: cycle %ld: the library did not close the reader\n", cycle);
            fatal = true;
        }
        dev.clear_out(); // the device's record of the host's writes
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

    wcid_manage_thread_stop();
    stream.reset();
    reader.reset();
    vantrel_emu::Bus::shutdown();
    lines.stop();

    std::lock_guard<std::mutex> lock(received.mutex);
    bool ok = !fatal && misses == 0 && received.spoilt == 0 && received.reordered == 0 &&
              failed_updates == 0;
    std::fprintf(out,
                 "soak: %.1f s; frames received %llu, spoilt %llu, out of order %llu; first "
                 "frames missed %d; updates %d, failed %d\n",
                 seconds, static_cast<unsigned long long>(received.frames),
                 static_cast<unsigned long long>(received.spoilt),
                 static_cast<unsigned long long>(received.reordered), misses, updates,
                 failed_updates);
    for (const auto &[line, n] : lines.counts())
        std::fprintf(out, "soak: library line x%d: %s\n", n, line.c_str());
    if (samples.size() >= 2 && samples.front().cycle == 10) {
        const Sample &a = samples.front(), &b = samples.back();
        if (b.fds > a.fds || b.threads > a.threads) {
            ok = false;
            std::fprintf(out, "soak: grew from cycle 10 to %d: files %d -> %d, threads %d -> %d\n",
                         b.cycle, a.fds, b.fds, a.threads, b.threads);
        }
        if (kRssMeaningful && b.rss - a.rss > rss_bound) {
            ok = false;
            std::fprintf(out,
                         "soak: resident memory grew %ld KiB from cycle 10 to %d (bound %ld)\n",
                         b.rss - a.rss, b.cycle, rss_bound);
        }
    }
    std::fprintf(out, "soak: %s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}
