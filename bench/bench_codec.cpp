// Pure-code costs on the receive path and in the firmware transfer.  Compare
// within one run: the table CRC against a bit-by-bit CRC over the same block,
// and frame decoding across payload sizes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "capture/capture.h"
#include "frame/frame.h"
#include "ymodem/ymodem.h"

namespace
{

uint16_t crc16_bitwise(const uint8_t *data, int32_t length)
{
    uint16_t crc = 0;
    for (int32_t i = 0; i < length; i++) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::vector<uint8_t> block(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 31 + 7);
    return b;
}

void BM_Crc16Table(benchmark::State &state)
{
    auto data = block(1024);
    for (auto _ : state)
        benchmark::DoNotOptimize(ym_crc16(data.data(), 1024));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Crc16Table);

void BM_Crc16Bitwise(benchmark::State &state)
{
    auto data = block(1024);
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16_bitwise(data.data(), 1024));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Crc16Bitwise);

void BM_FrameDecode(benchmark::State &state)
{
    const auto payload = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> frame(payload + FRAME_OVERHEAD);
    auto data = block(payload);
    frame_encode(0x21, data.data(), payload, frame.data());
    for (auto _ : state) {
        uint8_t type;
        uint8_t *p = frame.data();
        int32_t length = static_cast<int32_t>(frame.size());
        benchmark::DoNotOptimize(rfid_data_analysis(&type, &p, &length));
    }
}
// The decoder checks the frame's ends and length only: its cost should not
// grow with the payload.
BENCHMARK(BM_FrameDecode)->Arg(4)->Arg(65531);

// One 1024-byte data block built and handed to a send hook that drops it.
int32_t drop(void *, const uint8_t *, int32_t count, int32_t)
{
    return count;
}

void BM_BlockBuild(benchmark::State &state)
{
    ym_session session;
    session.send = drop;
    auto data = block(1024);
    for (auto _ : state)
        benchmark::DoNotOptimize(ym_send_packet(session, data.data(), 1024, 1, 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_BlockBuild);

// One usbmon record of a 64-byte completion into the capture's queue, with the
// writer thread writing to /dev/null: what a receive completion costs the
// thread that handles events while a capture runs (twice per packet: the
// completion and the resubmission), and nothing when none runs.
void BM_CaptureRecord(benchmark::State &state)
{
    const bool on = state.range(0) != 0;
    if (on && capture_start("/dev/null", UINT64_MAX, -1) != 0) {
        state.SkipWithError("no capture");
        return;
    }
    uint8_t data[64] = {};
    capture_usb r;
    r.type = 'C';
    r.endpoint = 0x82;
    r.length = 64;
    r.data = data;
    r.data_length = 64;
    for (auto _ : state)
        capture_record_usb(r);
    if (on)
        capture_stop();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CaptureRecord)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
