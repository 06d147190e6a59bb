// The link through the real libusb against the emulated reader: a command's
// round trip (frame out, echoed frame back to the callback), debug packets
// from the reader to the host's callback, and a firmware update's throughput.  The emulated bus has
// its own costs (a few socket round trips per URB): compare runs of this program with each other,
// not with hardware.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "vantrel.h"
#include "vantrel_emu.h"

namespace
{

std::mutex mutex;
std::condition_variable cv;
int frames = 0;
int debug_packets = 0;

void on_frame(uint8_t, uint8_t *, int32_t)
{
    std::lock_guard<std::mutex> lock(mutex);
    frames++;
    cv.notify_all();
}

void on_debug(uint8_t *, int32_t)
{
    std::lock_guard<std::mutex> lock(mutex);
    debug_packets++;
    cv.notify_all();
}

// Waits until `count` has grown by `n` since `before`.
bool wait_count(const int &count, int before, int n)
{
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return count >= before + n; });
}

int count_now(const int &count)
{
    std::lock_guard<std::mutex> lock(mutex);
    return count;
}

bool wait_state(int32_t state)
{
    for (int i = 0; i < 1000 && wcid_device_connect_state() != state; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return wcid_device_connect_state() == state;
}

// The library has the reader open with its receive rings full.
bool connected(vantrel_emu::Reader &reader)
{
    return wait_state(reader.device().pid()) &&
           reader.device().wait_in_pending(vantrel_emu::kEpDataIn, 100, std::chrono::seconds(5));
}

// Unplugs and lets the library finish closing before the next reader comes.
void disconnect(vantrel_emu::Reader &reader)
{
    reader.device().unplug();
    wait_state(-1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void BM_CommandRoundTrip(benchmark::State &state)
{
    vantrel_emu::Reader reader;
    if (!connected(reader)) {
        state.SkipWithError("no reader");
        return;
    }
    std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x33);
    for (auto _ : state) {
        const int before = count_now(frames);
        device_cmd_send(0x21, payload.data(), static_cast<uint32_t>(payload.size()));
        if (!wait_count(frames, before, 1)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    disconnect(reader);
}
BENCHMARK(BM_CommandRoundTrip)->Arg(4)->Arg(59)->Arg(1000)->UseRealTime();

// From a packet the reader sends to the host's debug callback: `range(0)`
// packets of 8 bytes in one go, the time until the last one was delivered.
// With 1 packet, the latency of one delivery on an idle link.
void BM_DebugPacketsToCallback(benchmark::State &state)
{
    vantrel_emu::Reader reader;
    if (!connected(reader)) {
        state.SkipWithError("no reader");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const int before = count_now(debug_packets);
        for (int i = 0; i < n; i++)
            reader.device().send_packet(vantrel_emu::kEpDebugIn, vantrel_emu::Bytes(8, 0x44));
        if (!wait_count(debug_packets, before, n)) {
            state.SkipWithError("packets lost");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
    disconnect(reader);
}
BENCHMARK(BM_DebugPacketsToCallback)->Arg(1)->Arg(500)->UseRealTime();

void BM_FirmwareUpdate(benchmark::State &state)
{
    std::vector<uint8_t> image(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<uint8_t>(i * 13);
    for (auto _ : state) {
        state.PauseTiming();
        vantrel_emu::Reader::Options opt;
        opt.pid = vantrel_emu::kPidBoot;
        vantrel_emu::Reader reader(opt);
        bool up = connected(reader);
        state.ResumeTiming();
        if (!up ||
            fw_update_send("fw.bin", image.data(), static_cast<int32_t>(image.size())) != 0) {
            state.SkipWithError("update failed");
            break;
        }
        state.PauseTiming();
        disconnect(reader);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FirmwareUpdate)
    ->Arg(64 * 1024)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    vantrel_emu::ensure_preloaded(argc, argv);
    vantrel_emu::Bus::create();
    benchmark::Initialize(&argc, argv);
    // The library's diagnostic lines would drown the table.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    wcid_manage_thread_init(on_frame, on_debug);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_None);
    reporter.SetOutputStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    wcid_manage_thread_stop();
    vantrel_emu::Bus::shutdown();
    return 0;
}
