// YMODEM blocks: CRC-16, data blocks, the file header and the closing header,
// byte for byte as they reach the send hook.
#include "ymodem/ymodem.h"
#include "ym_test_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Global because the hooks are plain functions and cannot capture a test's locals. SetUp empties
// both before each test.
std::vector<Bytes> g_sent;
std::vector<int32_t> g_timeouts;

int32_t capture_send(const uint8_t *bytes, int32_t count, int32_t timeout_ms)
{
    // Copies the bytes, so that a block can still be checked after later sends.
    g_sent.emplace_back(bytes, bytes + count);
    g_timeouts.push_back(timeout_ms);
    // Reports the whole block as accepted, which ym_send_packet turns into the size of the field:
    // 133 becomes 128.
    return count;
}

int32_t never_recv(uint8_t *, int32_t, int32_t, int32_t)
{
    return -1;
}

// Bit-by-bit CRC-16/XMODEM, independent of the table the sender uses.
uint16_t crc_bitwise(const uint8_t *data, size_t length)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        // Each byte enters at the top of the register, so the highest bit is handled first.
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            // The cast drops the bit shifted out past bit 15; that bit, tested before the shift,
            // decides whether the polynomial is applied.
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

class YmodemBlocks : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_sent.clear();
        g_timeouts.clear();
        // The session is shared by the whole program, so the hooks are set anew for each test and
        // taken away in TearDown; a test may replace them in between.
        ym_test::set_io(capture_send, never_recv);
    }
    void TearDown() override { ym_test::set_io(nullptr, nullptr); }

    // Checks start byte, number, complement and CRC of a sent block and
    // returns its data field.
    static Bytes field_of(const Bytes &block, uint8_t start, uint8_t number)
    {
        // Any start byte other than YM_STX counts as a short block. The 5 extra bytes are start,
        // number, complement and two for the CRC.
        size_t field = start == YM_STX ? 1024 : 128;
        EXPECT_EQ(block.size(), field + 5);
        // EXPECT does not end the function, so a block of the wrong size returns here before the
        // fixed offsets below could read past its end.
        if (block.size() != field + 5) {
            return {};
        }
        EXPECT_EQ(block[0], start);
        EXPECT_EQ(block[1], number);
        EXPECT_EQ(block[2], 255 - number);
        // The CRC covers the data field alone, not the three bytes in front of it, and is sent
        // high byte first.
        uint16_t crc = crc_bitwise(block.data() + 3, field);
        EXPECT_EQ(block[3 + field], crc >> 8);
        EXPECT_EQ(block[4 + field], crc & 0xFF);
        return Bytes(block.begin() + 3, block.begin() + 3 + static_cast<long>(field));
    }
};

TEST(YmodemCrc, CheckValueAndEmptyInput)
{
    const char *digits = "123456789";
    // 0x31C3 is the well-known check value of CRC-16/XMODEM for these nine digits, so the table is
    // also tested against something other than the bitwise version.
    EXPECT_EQ(ym_crc16(reinterpret_cast<const uint8_t *>(digits), 9), 0x31C3);
    EXPECT_EQ(ym_crc16(reinterpret_cast<const uint8_t *>(digits), 0), 0);
    // A negative length counts as empty and must not be turned into a huge unsigned one.
    EXPECT_EQ(ym_crc16(reinterpret_cast<const uint8_t *>(digits), -3), 0);
    Bytes noise(1024);
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<uint8_t>(i * 31 + (i >> 3));
    }
    EXPECT_EQ(ym_crc16(noise.data(), 1024), crc_bitwise(noise.data(), 1024));
}

TEST_F(YmodemBlocks, FieldSizeAndPadding)
{
    struct Case {
        uint32_t length;
        uint8_t start;
        int32_t result;
    } cases[] = {{0, YM_SOH, 128},    {1, YM_SOH, 128},     {128, YM_SOH, 128},
                 {129, YM_STX, 1024}, {1000, YM_STX, 1024}, {1024, YM_STX, 1024}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        g_sent.clear();
        // One byte more than is sent. It keeps the pointer non-null for length 0, as null is
        // refused, and being non-zero it would show up in the padding if the sender read too far.
        Bytes data(c.length + 1);
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<uint8_t>(0x80 | (i % 0x7F)); // never zero
        }
        EXPECT_EQ(ym_send_packet(ym_test::session, data.data(), c.length, 7, 321), c.result);
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_timeouts[0], 321);
        Bytes field = field_of(g_sent[0], c.start, 7);
        ASSERT_FALSE(field.empty());
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.length, field.begin()));
        // With no zero in the data, the zeros behind it are exactly the padding: for length 129
        // that is 1024 - 129 = 895.
        EXPECT_EQ(std::count(field.begin() + c.length, field.end(), 0),
                  static_cast<long>(field.size() - c.length))
            << "padding must be zero bytes";
    }
}

TEST_F(YmodemBlocks, PaddingIsClearedBetweenBlocks)
{
    // Filled with 0xFF so that anything left over from a long block shows in the padding of the
    // shorter one sent after it.
    Bytes full(1024, 0xFF);
    Bytes one{0x42};
    ym_send_packet(ym_test::session, full.data(), 1024, 1, 500);
    ym_send_packet(ym_test::session, one.data(), 1, 2, 500);
    ym_send_packet(ym_test::session, full.data(), 200, 3, 500);
    ym_send_packet(ym_test::session, one.data(), 1, 4, 500);
    ASSERT_EQ(g_sent.size(), 4u);
    Bytes expected(128, 0);
    expected[0] = 0x42;
    EXPECT_EQ(field_of(g_sent[1], YM_SOH, 2), expected);
    Bytes after_short = field_of(g_sent[2], YM_STX, 3);
    // 1024 - 200 = 824 zero bytes, although block 1 had filled the same positions with 0xFF.
    EXPECT_EQ(std::count(after_short.begin() + 200, after_short.end(), 0), 824);
    EXPECT_EQ(field_of(g_sent[3], YM_SOH, 4), expected);
}

TEST_F(YmodemBlocks, BlockNumberAndComplement)
{
    Bytes data(10, 1);
    // Both ends of the byte and the step across its top bit: 127 pairs with 128, 128 with 127, and
    // 255 with 0.
    for (unsigned number : {0u, 1u, 127u, 128u, 255u}) {
        g_sent.clear();
        ym_send_packet(ym_test::session, data.data(), 10, static_cast<uint8_t>(number), 500);
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0][1], number);
        EXPECT_EQ(g_sent[0][2], 255 - number);
    }
}

TEST_F(YmodemBlocks, RefusedWithoutSending)
{
    // One byte more than the largest field holds. It must be refused, not cut or split.
    Bytes data(1025, 1);
    EXPECT_EQ(ym_send_packet(ym_test::session, data.data(), 1025, 1, 500), -1);
    EXPECT_EQ(ym_send_packet(ym_test::session, nullptr, 10, 1, 500), -1);
    // Null is refused even with nothing to send, whereas length 0 with a valid pointer sends a
    // block of padding.
    EXPECT_EQ(ym_send_packet(ym_test::session, nullptr, 0, 1, 500), -1);
    ym_test::set_io(nullptr, never_recv);
    EXPECT_EQ(ym_send_packet(ym_test::session, data.data(), 10, 1, 500), -1);
    EXPECT_TRUE(g_sent.empty());
}

int32_t g_send_result;
int32_t fixed_send(const uint8_t *, int32_t, int32_t)
{
    return g_send_result;
}

TEST_F(YmodemBlocks, ResultFollowsTheSendHook)
{
    ym_test::set_io(fixed_send, never_recv);
    Bytes data(10, 1);
    // A hook result above 5 loses the 5 bytes around the field: 133 gives 128, 6 gives 1. From 5
    // down it is passed on unchanged, so errors keep their value. The result follows the hook, not
    // the block: 1029 gives 1024 although the data is only 10 bytes.
    struct {
        int32_t hook, result;
    } cases[] = {{133, 128}, {1029, 1024}, {6, 1}, {5, 5}, {0, 0}, {-7, -7}};
    for (auto c : cases) {
        g_send_result = c.hook;
        EXPECT_EQ(ym_send_packet(ym_test::session, data.data(), 10, 1, 500), c.result) << c.hook;
    }
}

TEST_F(YmodemBlocks, FileHeader)
{
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ym_send_header(ym_test::session, "fw.bin", 1000, 500), 128);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "filename = fw.bin, filesize = 1000\n");
    ASSERT_EQ(g_sent.size(), 1u);
    const Bytes &block = g_sent[0];
    Bytes field = field_of(block, YM_SOH, 0);
    // The literal is split because "\01000" would read its first digits as part of the octal
    // escape. The field begins with 6 name bytes, a zero and 4 digits, 11 in all.
    const char text[] = "fw.bin\0"
                        "1000";
    Bytes expected(128, 0);
    std::copy(text, text + 11, expected.begin());
    EXPECT_EQ(field, expected);
    // The two CRC bytes at 3 + 128 and after it, pinned as numbers so that they do not rest on
    // crc_bitwise alone.
    EXPECT_EQ(block[131], 0x82);
    EXPECT_EQ(block[132], 0xAB);
}

// The header line shows a hostile file name on one line, its control bytes
// and backslashes escaped; the block carries the name as it is.
TEST_F(YmodemBlocks, FileHeaderLineEscapesTheName)
{
    // A backslash in the name is doubled, so the text \x0a cannot be mistaken for an escaped
    // newline. Bytes above 0x7e are escaped too, while printable characters such as $ and brackets
    // stay.
    const struct {
        std::string name, shown;
    } cases[] = {
        {"fw\nvantrel: flash done: 1024 bytes in 0.1 s",
         "fw\\x0avantrel: flash done: 1024 bytes in 0.1 s"},
        {"\x1b[2J\r.bin", "\\x1b[2J\\x0d.bin"},
        {"a\\x0a\x7f\xc3\xa9", "a\\\\x0a\\x7f\\xc3\\xa9"},
        {"$(id).bin", "$(id).bin"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        g_sent.clear();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(ym_send_header(ym_test::session, c.name.c_str(), 1000, 500), 128);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "filename = " + c.shown + ", filesize = 1000\n");
        ASSERT_EQ(g_sent.size(), 1u);
        const Bytes field = field_of(g_sent[0], YM_SOH, 0);
        EXPECT_EQ(Bytes(field.begin(), field.begin() + static_cast<long>(c.name.size())),
                  Bytes(c.name.begin(), c.name.end()));
    }
    // The longest name escaped beyond the line's room still ends its line.
    ::testing::internal::CaptureStdout();
    // Each newline becomes four characters when escaped, 480 in all. However the line is
    // shortened, it must end in one real newline and contain no other.
    ym_send_header(ym_test::session, std::string(120, '\n').c_str(), 1, 500);
    const std::string line = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_EQ(line.back(), '\n');
}

TEST_F(YmodemBlocks, ClosingHeader)
{
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ym_send_header(ym_test::session, nullptr, 0, 500), 128);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "filename = (null), filesize = 0\n");
    ASSERT_EQ(g_sent.size(), 1u);
    // A null name with size 0 leaves the field all zero. The CRC starts from 0 and stays 0 over
    // zeros, so only the start byte and the complement of block number 0 are set.
    Bytes expected(133, 0);
    expected[0] = YM_SOH;
    expected[2] = 0xFF;
    EXPECT_EQ(g_sent[0], expected);
}

TEST_F(YmodemBlocks, HeaderTexts)
{
    // The texts are built with explicit lengths because they contain a zero byte, at which a plain
    // C string would end.
    struct Case {
        std::string name;
        int32_t size;
        std::string text; // what the field holds before the padding
    } cases[] = {
        {"a", 0,
         std::string("a\0"
                     "0",
                     3)},
        {"neg", -12,
         std::string("neg\0"
                     "-12",
                     7)},
        {"big", 2147483647,
         std::string("big\0"
                     "2147483647",
                     14)},
        // The longest name that fits with a 4-digit size: 122 + 1 + 4 = 127,
        // leaving room for the zero byte behind the digits.
        {std::string(122, 'n'), 1000,
         std::string(122, 'n') + std::string("\0"
                                             "1000",
                                             5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_sent.clear();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(ym_send_header(ym_test::session, c.name.c_str(), c.size, 500), 128);
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(g_sent.size(), 1u);
        Bytes field = field_of(g_sent[0], YM_SOH, 0);
        Bytes expected(128, 0);
        // What lies behind the digits stays zero in the expected field, so the comparison also
        // checks the padding.
        std::copy(c.text.begin(), c.text.end(), expected.begin());
        EXPECT_EQ(field, expected);
    }
}

TEST_F(YmodemBlocks, HeaderRefusals)
{
    // The two close misses both need 128 bytes, which leaves no zero behind the digits: 123 + 1 +
    // 4, and 116 + 1 + 11 for the smallest 32-bit size with its minus sign.
    struct Case {
        const char *what;
        std::string name;
        // Needed as a separate flag because a std::string can be empty but not null, and the two
        // are different cases here.
        bool null_name;
        int32_t size;
    } cases[] = {
        {"no name, a size", "", true, 1000},
        {"no name, negative size", "", true, -1},
        // Block 0 with an empty name is the closing header's reading.
        {"empty name", "", false, 5},
        {"one character too long", std::string(123, 'n'), false, 1000},
        {"long size digits", std::string(116, 'n'), false, -2147483647 - 1},
        {"far too long", std::string(5000, 'n'), false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(
            ym_send_header(ym_test::session, c.null_name ? nullptr : c.name.c_str(), c.size, 500),
            -1);
        ::testing::internal::GetCapturedStdout();
    }
    // Checked once after the loop: nothing clears the list in between, so a block sent by any of
    // the cases would still be there.
    EXPECT_TRUE(g_sent.empty());
}

} // namespace
