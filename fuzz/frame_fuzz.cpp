// Fuzz target: whatever the reader sends as a data-channel message, the frame
// decoder reads only inside the message and reports a payload that lies in it;
// whatever name a host passes, a YMODEM header never outgrows its block.
//
// Built as a libFuzzer target with clang (-DVANTREL_BUILD_FUZZERS=ON), and
// always as a replay program that runs a fixed, seeded set of inputs under
// CTest.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame/frame.h"
#include "replay_random.h"
#include "ymodem/ymodem.h"

namespace
{

int32_t sent_bytes = 0;

int32_t capture_send(void *, const uint8_t *, int32_t count, int32_t)
{
    sent_bytes = count;
    return count;
}

int32_t no_reply(void *, uint8_t *, int32_t, int32_t, int32_t)
{
    return -1;
}

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "frame_fuzz: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A message exactly as long as the input, on the heap, so that a read past
    // its end is caught by the address sanitizer.
    std::vector<uint8_t> message(data, data + size);
    uint8_t type = 0;
    uint8_t *payload = message.data();
    int32_t length = static_cast<int32_t>(size);
    int32_t rc = rfid_data_analysis(&type, &payload, &length);
    if (length != static_cast<int32_t>(size) || payload != message.data()) {
        // Outputs were set: a whole frame was recognised.
        check(size >= FRAME_OVERHEAD, "frame shorter than its overhead");
        check(payload == message.data() + 4, "payload not behind the header");
        check(static_cast<size_t>(length) + FRAME_OVERHEAD == size, "length disagrees");
        check(rc == (type == FRAME_CMD_BOOT ? -1 : 0), "wrong result");
    } else {
        check(rc == -1, "accepted without setting its outputs");
    }

    // The same bytes as a file name (cut at the first zero) and a size.
    ym_session session;
    session.send = capture_send;
    session.recv = no_reply;
    std::vector<char> name(data, data + size);
    name.push_back('\0');
    int32_t file_size = 0;
    if (size >= 4)
        std::memcpy(&file_size, data, 4);
    sent_bytes = 0;
    int32_t header = ym_send_header(session, name.data(), file_size, 0);
    check(header == -1 || sent_bytes == 133, "header not one 128-byte block");
    return 0;
}

#ifdef VANTREL_FUZZ_REPLAY
// Replay: random messages of every interesting shape, seeded, plus valid frames.
int main(int argc, char **argv)
{
    unsigned long runs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    // The decoder's diagnostic lines, tens of thousands of them, are not the point here.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    replay_random next{0x2E3C2331};
    std::vector<uint8_t> buf;
    for (unsigned long i = 0; i < runs; i++) {
        size_t n = next() % (i % 100 == 0 ? 70000 : 300);
        buf.resize(n);
        for (auto &b : buf)
            b = static_cast<uint8_t>(next());
        if (n >= 5 && next() % 2) { // a well-formed frame, or nearly
            buf[0] = FRAME_START;
            uint16_t len = static_cast<uint16_t>(n - 5 + (next() % 3) - 1);
            buf[2] = static_cast<uint8_t>(len);
            buf[3] = static_cast<uint8_t>(len >> 8);
            buf[n - 1] = FRAME_END;
        }
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    std::fprintf(stderr, "frame_fuzz: %lu inputs\n", runs);
    return 0;
}
#endif
