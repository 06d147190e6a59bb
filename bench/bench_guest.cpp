// The library against a host written straight on libusb (raw_host.h), on a
// real Linux USB stack: run inside the guest kernel by
// `scripts/dev.sh usb-guest --bench`.  The reader is vantrel-gadget, a process
// of its own (so this process's CPU time is the host's alone), driven over
// its standard input.  The hosts take turns, round by round:
//   plug -> connected   from the gadget's bind to the host's state reading the PID
//   receive             frames of 55 bytes (one packet each) as fast as the
//                       gadget sends them: packets/s, and this process's CPU
//                       time per packet
//   firmware update     an image sent to the boot loader model, against the
//                       pacing floor (10 ms after every chunk)
//   unplug -> closed    from the gadget's unbind to the host's state -1 (raw:
//                       and its handle closed)
// Options: --rounds N (3), --frames N (3000), --image KB (64).
#include "raw_host.h"
#include "vantrel.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint16_t kPidRun = 0x2331, kPidBoot = 0x2330;
constexpr std::size_t kPayload = 50; // a 55-byte frame: one packet

double cpu_s()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ms_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// vantrel-gadget as a child, one command line in, one answer line out.
class Gadget
{
  public:
    bool start()
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return false;
        posix_spawn_file_actions_t a;
        posix_spawn_file_actions_init(&a);
        posix_spawn_file_actions_adddup2(&a, in[0], 0);
        posix_spawn_file_actions_adddup2(&a, out[1], 1);
        posix_spawn_file_actions_addclose(&a, in[1]);
        posix_spawn_file_actions_addclose(&a, out[0]);
        char arg0[] = "vantrel-gadget", arg1[] = "--pid", arg2[] = "2331";
        char *argv[] = {arg0, arg1, arg2, nullptr};
        const int err = posix_spawnp(&pid_, "vantrel-gadget", &a, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&a);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = fdopen(out[0], "r");
        return err == 0 && from_;
    }
    ~Gadget()
    {
        if (to_ >= 0) {
            command("quit");
            close(to_);
        }
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        if (from_)
            fclose(from_);
    }
    // The answer line; "error ..." when the gadget failed.
    std::string command(const std::string &line)
    {
        const std::string l = line + "\n";
        if (write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            return "error write";
        if (line == "quit")
            return "ok";
        char buf[512];
        if (!fgets(buf, sizeof buf, from_))
            return "error eof";
        std::string r = buf;
        if (!r.empty() && r.back() == '\n')
            r.pop_back();
        return r;
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    FILE *from_ = nullptr;
};

std::atomic<long> frames{0};

void on_lib_frame(uint8_t, uint8_t *, int32_t)
{
    frames++;
}

void on_raw_frame(std::uint8_t, const std::uint8_t *, std::int32_t)
{
    frames++;
}

// The two hosts behind one face.
struct Host {
    virtual ~Host() = default;
    virtual const char *name() const = 0;
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual std::int32_t state() const = 0;
    virtual bool closed() const = 0; // state -1 and the reader's handle closed
    virtual bool firmware(const Bytes &image) = 0;
};

struct LibraryHost : Host {
    const char *name() const override { return "library"; }
    bool start() override { return wcid_manage_thread_init(on_lib_frame, nullptr) == 0; }
    void stop() override { wcid_manage_thread_stop(); }
    std::int32_t state() const override { return wcid_device_connect_state(); }
    bool closed() const override { return state() == -1; }
    bool firmware(const Bytes &image) override
    {
        return fw_update_send("fw.bin", image.data(), static_cast<int32_t>(image.size())) == 0;
    }
};

struct RawHost : Host {
    const char *name() const override { return "raw libusb"; }
    bool start() override { return raw.start(); }
    void stop() override { raw.stop(); }
    std::int32_t state() const override { return raw.state(); }
    bool closed() const override { return raw.state() == -1 && raw.closes() > closes_seen; }
    bool firmware(const Bytes &image) override
    {
        return raw.firmware("fw.bin", image.data(), static_cast<std::uint32_t>(image.size()),
                            [](std::uint32_t) {});
    }
    raw_host::RawHost raw{on_raw_frame};
    std::uint64_t closes_seen = 0;
};

bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    const auto until = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figures {
    std::vector<double> connect_ms, rx_pps, rx_cpu_us, fw_s, close_ms;
};

} // namespace

int main(int argc, char **argv)
{
    int rounds = 3;
    long n_frames = 3000;
    std::size_t image_kb = 64;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--rounds")
            rounds = std::atoi(argv[i + 1]);
        else if (a == "--frames")
            n_frames = std::atol(argv[i + 1]);
        else if (a == "--image")
            image_kb = static_cast<std::size_t>(std::atol(argv[i + 1]));
    }
    // The library's own lines would mix with the table: into a file.
    std::fflush(stdout);
    const int table = dup(STDOUT_FILENO);
    const int quiet = open("/tmp/vantrel-bench-log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(quiet, STDOUT_FILENO);
    FILE *out = fdopen(table, "w");

    Gadget gadget;
    if (!gadget.start() || gadget.command("configured").rfind("ok", 0) != 0) {
        std::fprintf(stderr, "bench: vantrel-gadget did not start\n");
        return 1;
    }
    std::mt19937 rng(7);
    Bytes image(image_kb * 1024);
    for (auto &b : image)
        b = static_cast<std::uint8_t>(rng());

    LibraryHost lib;
    RawHost raw;
    Host *hosts[2] = {&lib, &raw};
    Figures fig[2];
    int failures = 0;
    auto fail = [&](const char *what, Host &h) {
        std::fprintf(stderr, "bench: %s failed for the %s host\n", what, h.name());
        failures++;
    };
    for (int r = 0; r < rounds; r++) {
        for (int h = 0; h < 2; h++) {
            Host &host = *hosts[h];
            Figures &f = fig[h];
            gadget.command("unplug");
            if (!host.start()) {
                fail("start", host);
                continue;
            }
            // plug -> connected
            auto t0 = Clock::now();
            gadget.command("plug 2331");
            if (!wait_for([&] { return host.state() == kPidRun; }, 20s)) {
                fail("connect", host);
                host.stop();
                continue;
            }
            f.connect_ms.push_back(ms_since(t0));
            gadget.command("configured");
            std::this_thread::sleep_for(200ms); // the host's rings settle

            // receive
            frames = 0;
            const double c0 = cpu_s();
            t0 = Clock::now();
            gadget.command("send " + std::to_string(n_frames) + " " + std::to_string(kPayload));
            if (!wait_for([&] { return frames >= n_frames; }, 120s)) {
                fail("receive", host);
            } else {
                const double s = ms_since(t0) / 1e3;
                f.rx_pps.push_back(static_cast<double>(n_frames) / s);
                f.rx_cpu_us.push_back((cpu_s() - c0) * 1e6 / static_cast<double>(n_frames));
            }

            // unplug -> closed
            raw.closes_seen = raw.raw.closes();
            t0 = Clock::now();
            gadget.command("unplug");
            if (!wait_for([&] { return host.closed(); }, 20s))
                fail("close", host);
            else
                f.close_ms.push_back(ms_since(t0));

            // firmware update, from the boot loader
            gadget.command("plug 2330");
            if (!wait_for([&] { return host.state() == kPidBoot; }, 20s)) {
                fail("boot loader connect", host);
            } else {
                gadget.command("configured");
                t0 = Clock::now();
                if (host.firmware(image))
                    f.fw_s.push_back(ms_since(t0) / 1e3);
                else
                    fail("firmware", host);
                const std::string report = gadget.command("report");
                if (report.find(", ok") == std::string::npos)
                    std::fprintf(stderr, "bench: %s: boot loader: %s\n", host.name(),
                                 report.c_str());
            }
            host.stop();
        }
    }
    gadget.command("unplug");

    auto row = [&](const char *label, const char *unit, const std::vector<double> &a,
                   const std::vector<double> &b, int prec) {
        const double ma = median(a), mb = median(b);
        std::fprintf(out, "%-26s %-8s %12.*f %12.*f %8.2f\n", label, unit, prec, ma, prec, mb,
                     ma / mb);
    };
    std::fprintf(out,
                 "\nreal USB stack (qemu TCG guest, dummy_hcd + gadgetfs), %d rounds, "
                 "medians\n",
                 rounds);
    std::fprintf(out, "%-26s %-8s %12s %12s %8s\n", "", "", "library", "raw libusb", "lib/raw");
    row("plug -> connected", "ms", fig[0].connect_ms, fig[1].connect_ms, 0);
    row("receive", "pkt/s", fig[0].rx_pps, fig[1].rx_pps, 0);
    row("receive CPU per packet", "us", fig[0].rx_cpu_us, fig[1].rx_cpu_us, 1);
    row("firmware update", "s", fig[0].fw_s, fig[1].fw_s, 2);
    std::fprintf(out, "%-26s %-8s %12.2f %12.2f   (%zu KB image)\n", "  pacing floor", "s",
                 raw_host::update_floor_s(image.size()), raw_host::update_floor_s(image.size()),
                 image_kb);
    row("unplug -> closed", "ms", fig[0].close_ms, fig[1].close_ms, 0);
    std::fprintf(out, "failures: %d\n", failures);
    std::fflush(out);
    return failures == 0 ? 0 : 1;
}
