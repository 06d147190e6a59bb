// Command frame encoder and decoder.
#include "frame/frame.h"

#include <ostream>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// One message and what the decoder must make of it. result and outputs_set are separate because
// boot_command returns -1 and still fills the outputs. When outputs_set is false, type and payload
// are ignored and the test checks instead that nothing was written.
struct DecodeCase {
    const char *name;
    Bytes message;
    int32_t result;
    bool outputs_set;
    uint8_t type;
    Bytes payload;
    const char *log;
};
// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const DecodeCase &c, std::ostream *os)
{
    *os << c.name;
}

// Fixture without state of its own; it only carries the DecodeCase that TEST_P reads through
// GetParam().
class FrameDecode : public ::testing::TestWithParam<DecodeCase>
{
};

// data and length go in as the whole message and come back as the payload inside it, so both sides
// of the call are checked on the same variables.
TEST_P(FrameDecode, ResultOutputsAndLog)
{
    const DecodeCase &c = GetParam();
    Bytes message = c.message;
    // A marker that no case uses as its type, so any write to type shows up in the refused cases.
    uint8_t type = 0xEE;
    uint8_t *data = message.data();
    int32_t length = static_cast<int32_t>(message.size());

    ::testing::internal::CaptureStdout();
    int32_t result = rfid_data_analysis(&type, &data, &length);
    std::string log = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(log, c.log);
    if (c.outputs_set) {
        EXPECT_EQ(type, c.type);
        // The payload is not copied: the pointer moves 4 bytes into the caller's buffer, past the
        // start byte, the type and the two length bytes. It is valid only as long as message is.
        EXPECT_EQ(data, message.data() + 4);
        // Fatal on purpose, because the next two checks read through data and length and a wrong
        // length would take them outside the message.
        ASSERT_EQ(length, static_cast<int32_t>(c.payload.size()));
        EXPECT_EQ(Bytes(data, data + length), c.payload);
        EXPECT_EQ(data[length], FRAME_END) << "payload ends right before the end byte";
    } else {
        EXPECT_EQ(type, 0xEE);
        EXPECT_EQ(data, message.data());
        EXPECT_EQ(length, static_cast<int32_t>(message.size()));
    }
}

const char *const kSizeError = "rfid_data_analysis size error\n";
const char *const kHeadTailError = "rfid_data_analysis head_tail error\n";

// A message must be exactly its length field plus 5 bytes long. A field of 4 asks for 9 bytes, so
// the 10-byte message is refused; 0x00, 0x01 reads as 256 and asks for 261, but only 7 are there.
// wrong_end has a matching length (1 + 5 = 6), so it gets past the size check and fails on its
// last byte. The case names become test names and must stay unique, with letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(
    Messages, FrameDecode,
    ::testing::Values(
        DecodeCase{"empty_payload", {0x5A, 0x07, 0x00, 0x00, 0xA5}, 0, true, 0x07, {}, ""},
        DecodeCase{"four_byte_payload",
                   {0x5A, 0x21, 0x04, 0x00, 0x01, 0x02, 0x03, 0x04, 0xA5},
                   0,
                   true,
                   0x21,
                   {0x01, 0x02, 0x03, 0x04},
                   ""},
        DecodeCase{"boot_command", {0x5A, 0x40, 0x00, 0x00, 0xA5}, -1, true, 0x40, {}, ""},
        DecodeCase{"four_bytes", {0x5A, 0x07, 0x00, 0x00}, -1, false, 0, {}, kSizeError},
        DecodeCase{"no_bytes", {}, -1, false, 0, {}, kSizeError},
        DecodeCase{"length_field_short_of_message",
                   {0x5A, 0x21, 0x04, 0x00, 1, 2, 3, 4, 5, 0xA5},
                   -1,
                   false,
                   0,
                   {},
                   kSizeError},
        DecodeCase{"length_field_beyond_message",
                   {0x5A, 0x21, 0x00, 0x01, 1, 2, 0xA5},
                   -1,
                   false,
                   0,
                   {},
                   kSizeError},
        DecodeCase{"wrong_start", {0x5B, 0x07, 0x00, 0x00, 0xA5}, -1, false, 0, {}, kHeadTailError},
        DecodeCase{
            "wrong_end", {0x5A, 0x07, 0x01, 0x00, 0x33, 0xA4}, -1, false, 0, {}, kHeadTailError}),
    [](const ::testing::TestParamInfo<DecodeCase> &info) { return std::string(info.param.name); });

// The two length bytes can say 0xFFFF at most. This message is 65540 bytes long, so the decoder
// must not treat the length as signed 16-bit, which would make it -1.
TEST(FrameDecode, LargestPayload)
{
    Bytes message(0xFFFF + FRAME_OVERHEAD, 0x11);
    message[0] = FRAME_START;
    message[1] = 0x30;
    message[2] = 0xFF;
    message[3] = 0xFF;
    message.back() = FRAME_END;
    uint8_t type = 0;
    uint8_t *data = message.data();
    int32_t length = static_cast<int32_t>(message.size());
    EXPECT_EQ(rfid_data_analysis(&type, &data, &length), 0);
    EXPECT_EQ(length, 0xFFFF);
    EXPECT_EQ(type, 0x30);
}

TEST(FrameEncode, Layouts)
{
    struct Case {
        uint8_t command;
        Bytes payload;
        Bytes frame;
    } cases[] = {
        {0x07, {}, {0x5A, 0x07, 0x00, 0x00, 0xA5}},
        {0x40, {}, {0x5A, 0x40, 0x00, 0x00, 0xA5}},
        {0x21, {1, 2, 3, 4}, {0x5A, 0x21, 0x04, 0x00, 1, 2, 3, 4, 0xA5}},
    };
    for (const Case &c : cases) {
        // One byte more than the frame needs, filled with 0xCC, so that a write past the end byte
        // is seen.
        Bytes out(c.payload.size() + FRAME_OVERHEAD + 1, 0xCC);
        // An empty payload is passed as a null pointer with count 0, which the encoder has to
        // accept.
        frame_encode(c.command, c.payload.empty() ? nullptr : c.payload.data(),
                     static_cast<uint32_t>(c.payload.size()), out.data());
        EXPECT_EQ(Bytes(out.begin(), out.end() - 1), c.frame);
        EXPECT_EQ(out.back(), 0xCC) << "wrote past the frame";
    }
}

TEST(FrameEncode, LengthFieldIsLittleEndianAndReducedTo16Bits)
{
    // 0x0102 gives the bytes 02 01, which shows the order. 0x10003 is 65539 and does not fit: the
    // field says 3, yet all 65539 bytes are copied and the end byte follows the last of them.
    for (uint32_t n : {0x0102u, 0x10003u}) {
        Bytes payload(n);
        for (uint32_t i = 0; i < n; ++i) {
            payload[i] = static_cast<uint8_t>(i * 7);
        }
        Bytes out(n + FRAME_OVERHEAD);
        frame_encode(0x55, payload.data(), n, out.data());
        EXPECT_EQ(out[2], n & 0xFF);
        EXPECT_EQ(out[3], (n >> 8) & 0xFF);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin() + 4));
        EXPECT_EQ(out.back(), FRAME_END);
    }
}

TEST(FrameCodec, DecodesWhatItEncodes)
{
    // 300 is 0x012C, so both length bytes are non-zero and a swap in only one of the two
    // directions would break the round trip.
    Bytes payload(300);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(255 - i);
    }
    Bytes frame(payload.size() + FRAME_OVERHEAD);
    frame_encode(0x12, payload.data(), static_cast<uint32_t>(payload.size()), frame.data());
    uint8_t type = 0;
    uint8_t *data = frame.data();
    int32_t length = static_cast<int32_t>(frame.size());
    ASSERT_EQ(rfid_data_analysis(&type, &data, &length), 0);
    EXPECT_EQ(type, 0x12);
    EXPECT_EQ(Bytes(data, data + length), payload);
}

} // namespace
