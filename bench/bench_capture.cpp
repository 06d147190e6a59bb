// The cost of a capture: the same traffic on the emulated bus with the
// capture file on and off, in alternating rounds of one run, as ratios.
//   receive:  a burst of 64-byte debug packets from the reader to the host's
//             callback: CPU time of the process per packet and packets per second
//   latency:  one 8-byte debug packet on an idle link, from the reader's send
//             to the host's callback (median)
//   answer:   a command with a 4-byte payload, from device_cmd_send() to the
//             reader's echo at the frame callback (median)
// The emulated bus runs in this process: its CPU time is in both figures, so
// the ratio understates the capture's share of the library's own time.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "vantrel.h"
#include "vantrel_emu.h"

namespace
{

using Clock = std::chrono::steady_clock;

std::mutex mutex;
std::condition_variable cv;
long debug_packets = 0;
long frames = 0;
Clock::time_point last_delivery;

void on_frame(uint8_t, uint8_t *, int32_t)
{
    std::lock_guard<std::mutex> lock(mutex);
    frames++;
    last_delivery = Clock::now();
    cv.notify_all();
}

bool wait_frames(long target)
{
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return frames >= target; });
}

void on_debug(uint8_t *, int32_t)
{
    std::lock_guard<std::mutex> lock(mutex);
    debug_packets++;
    last_delivery = Clock::now();
    cv.notify_all();
}

bool wait_packets(long target)
{
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return debug_packets >= target; });
}

long packets_now()
{
    std::lock_guard<std::mutex> lock(mutex);
    return debug_packets;
}

double cpu_seconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
    std::vector<double> cpu_per_packet_us;
    std::vector<double> rate;
    std::vector<double> latency_us;
    std::vector<double> answer_us;
};

// The median of on[i] / off[i]: each capture round against the round just
// before it, so that the machine's load drifting between rounds cancels out.
double paired_ratio(const std::vector<double> &on, const std::vector<double> &off)
{
    std::vector<double> r;
    for (size_t i = 0; i < on.size() && i < off.size(); i++)
        r.push_back(on[i] / off[i]);
    std::sort(r.begin(), r.end());
    return r.empty() ? 0 : r[r.size() / 2];
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void receive_round(vantrel_emu::Device &dev, int n, Figures &f)
{
    const long before = packets_now();
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    for (int i = 0; i < n; i++)
        dev.send_packet(vantrel_emu::kEpDebugIn, vantrel_emu::Bytes(64, static_cast<uint8_t>(i)));
    if (!wait_packets(before + n)) {
        std::fprintf(stderr, "packets lost\n");
        std::exit(1);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpu_per_packet_us.push_back((cpu_seconds() - cpu0) / n * 1e6);
    f.rate.push_back(n / wall);
}

void latency_round(vantrel_emu::Device &dev, int n, Figures &f)
{
    for (int i = 0; i < n; i++) {
        const long before = packets_now();
        const auto t0 = Clock::now();
        dev.send_packet(vantrel_emu::kEpDebugIn, vantrel_emu::Bytes(8, 0x44));
        if (!wait_packets(before + 1))
            std::exit(1);
        std::lock_guard<std::mutex> lock(mutex);
        f.latency_us.push_back(
            std::chrono::duration<double, std::micro>(last_delivery - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void answer_round(int n, Figures &f)
{
    const uint8_t payload[4] = {1, 2, 3, 4};
    for (int i = 0; i < n; i++) {
        long before;
        {
            std::lock_guard<std::mutex> lock(mutex);
            before = frames;
        }
        // Past the 10 ms pause that follows every write's last chunk.
        std::this_thread::sleep_for(std::chrono::milliseconds(12));
        const auto t0 = Clock::now();
        device_cmd_send(0x21, payload, sizeof payload);
        if (!wait_frames(before + 1))
            std::exit(1);
        std::lock_guard<std::mutex> lock(mutex);
        f.answer_us.push_back(
            std::chrono::duration<double, std::micro>(last_delivery - t0).count());
    }
}

} // namespace

int main(int argc, char **argv)
{
    vantrel_emu::ensure_preloaded(argc, argv);
    vantrel_emu::Bus::create();
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 6;
    const int burst = argc > 2 ? std::atoi(argv[2]) : 20000;
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    const char *dir = std::getenv("TMPDIR");
    const std::string file =
        std::string(dir && *dir ? dir : "/tmp") + "/bench_capture." + std::to_string(getpid());
    vantrel_emu::Reader reader;
    wcid_manage_thread_init(on_frame, on_debug);
    for (int i = 0; i < 1000 && wcid_device_connect_state() != 0x2331; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!reader.device().wait_in_pending(vantrel_emu::kEpDebugIn, 100, std::chrono::seconds(5))) {
        std::fprintf(stderr, "no reader\n");
        return 1;
    }
    Figures off, on;
    receive_round(reader.device(), burst / 4, off); // warm-up, not counted
    off = Figures{};
    for (int r = 0; r < rounds; r++) {
        for (bool capture : {false, true}) {
            if (capture && wcid_capture_start(file.c_str()) != 0) {
                std::fprintf(stderr, "can't start the capture in %s\n", file.c_str());
                return 1;
            }
            Figures &f = capture ? on : off;
            receive_round(reader.device(), burst, f);
            latency_round(reader.device(), 100, f);
            answer_round(50, f);
            if (capture)
                wcid_capture_stop();
        }
    }
    wcid_manage_thread_stop();
    std::remove(file.c_str());
    const double cpu_off = median(off.cpu_per_packet_us), cpu_on = median(on.cpu_per_packet_us);
    const double rate_off = median(off.rate), rate_on = median(on.rate);
    const double lat_off = median(off.latency_us), lat_on = median(on.latency_us);
    const double ans_off = median(off.answer_us), ans_on = median(on.answer_us);
    std::fprintf(stderr,
                 "%d rounds, bursts of %d debug packets of 64 bytes (medians; on/off: the median "
                 "of each round's ratio to the round before)\n",
                 rounds, burst);
    std::fprintf(stderr, "%-28s %12s %12s %10s\n", "", "capture off", "capture on", "on/off");
    std::fprintf(stderr, "%-28s %12.2f %12.2f %10.3f\n", "CPU per packet (us)", cpu_off, cpu_on,
                 paired_ratio(on.cpu_per_packet_us, off.cpu_per_packet_us));
    std::fprintf(stderr, "%-28s %12.0f %12.0f %10.3f\n", "receive rate (packets/s)", rate_off,
                 rate_on, paired_ratio(on.rate, off.rate));
    std::fprintf(stderr, "%-28s %12.1f %12.1f %+10.1f us\n", "latency to the callback (us)",
                 lat_off, lat_on, lat_on - lat_off);
    std::fprintf(stderr, "%-28s %12.1f %12.1f %+10.1f us\n", "command answer (us)", ans_off, ans_on,
                 ans_on - ans_off);
    vantrel_emu::Bus::shutdown();
    return 0;
}
