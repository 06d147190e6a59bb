// The reader's firmware models (running firmware, boot loader, rb relay),
// driven by a host made of plain libusb calls.
#include "host_side.h"

#include <gtest/gtest.h>

using namespace vantrel_emu;
using namespace host_side;

namespace
{

// Sets only the pid and leaves the other options at their defaults; a test that needs delays,
// serial numbers or faults changes the returned value before it builds the Reader.
Reader::Options reader_at(std::uint16_t pid)
{
    Reader::Options o;
    o.pid = pid;
    return o;
}

// The boot loader's opening 'C', then a file header and the answer to it.
bool begin_file(Host &host, const std::string &name, std::size_t size)
{
    Bytes m;
    // The && chain fixes the order: the 'C' has to be read before the header goes out, and the
    // answer to the header has to be read here too, or the next read_message() would return it in
    // place of the first data block's reply. The contents of both replies are not compared.
    return host.read_message(m) && write_block(host, ymodem_header(name, size)) &&
           host.read_message(m);
}

TEST(EmuRunMode, EchoesAnswersAndRecordsFrames)
{
    Reader reader(reader_at(kPidRun));
    reader.set_answer(0x21, Answer::frame(0x22, Bytes{9, 8, 7}));
    reader.set_answer(0x30, Answer::none());
    Host host;
    ASSERT_TRUE(host.open(kPidRun));
    Bytes m;

    // Framing adds 5 bytes (0x5A, command, two length bytes, 0xA5), so 59 + 5 = 64, exactly one
    // full packet.
    const Bytes echo = encode_frame(0x07, pattern(59)); // 64 bytes: needs the zero-length packet
    ASSERT_EQ(host.write(kEpDataOut, echo), 64);
    ASSERT_EQ(host.write(kEpDataOut, Bytes{}), 0);
    // read_message() stops only at a packet shorter than 64 bytes, so this also proves that the
    // reader ends its own 64-byte echo with a zero-length packet; without one the second read
    // would time out.
    ASSERT_TRUE(host.read_message(m));
    EXPECT_EQ(m, echo);

    ASSERT_EQ(host.write(kEpDataOut, encode_frame(0x21, Bytes{1})), 6);
    ASSERT_TRUE(host.read_message(m));
    // The length is two bytes, low byte first: 3, 0 for the three payload bytes set as the answer
    // to 0x21.
    EXPECT_EQ(m, (Bytes{0x5A, 0x22, 3, 0, 9, 8, 7, 0xA5}));

    // No answer for a silenced command, nor for a malformed frame.
    ASSERT_EQ(host.write(kEpDataOut, encode_frame(0x30, Bytes{})), 5);
    // The length field announces 9 payload bytes but the end byte follows at once, which makes the
    // frame malformed.
    ASSERT_EQ(host.write(kEpDataOut, Bytes{0x5A, 0x01, 9, 0, 0xA5}), 5);
    // The malformed frame counts as well: echo, 0x21, 0x30 and this one make 4. Waiting for them
    // first means the silence checked below comes after the reader has taken both frames.
    ASSERT_TRUE(reader.wait_host_frames(4, 2s));
    std::uint8_t buf[64];
    int n = 0;
    EXPECT_EQ(libusb_bulk_transfer(host.h, kEpDataIn, buf, 64, &n, 200), LIBUSB_ERROR_TIMEOUT);

    const auto frames = reader.frames();
    std::vector<std::pair<bool, bool>> dir_valid;
    for (const auto &f : frames)
        dir_valid.emplace_back(f.from_host, f.valid);
    // Pairs of from_host and valid, with both directions in one list in order: the echo and its
    // answer, 0x21 and its answer, then 0x30 and the malformed frame, which have no answer after
    // them. Indexes 2 and 3 below are therefore the 0x21 exchange.
    const std::vector<std::pair<bool, bool>> want = {{true, true},  {false, true}, {true, true},
                                                     {false, true}, {true, true},  {true, false}};
    EXPECT_EQ(dir_valid, want);
    EXPECT_EQ(frames[2].frame.cmd, 0x21);
    EXPECT_EQ(frames[2].frame.payload, Bytes{1});
    EXPECT_EQ(frames[3].frame.cmd, 0x22);
}

TEST(EmuRunMode, Command0x40RebootsIntoTheBootLoader)
{
    Reader::Options o = reader_at(kPidRun2);
    o.reboot_delay = 100ms;
    Reader reader(o);
    Host host;
    ASSERT_TRUE(host.open(kPidRun2));
    ASSERT_EQ(host.write(kEpDataOut, Bytes{0x5A, 0x40, 0, 0, 0xA5}), 5);
    ASSERT_TRUE(reader.wait_pid(kPidBoot, 3s));
    EXPECT_EQ(reader.reboots(), 1);
    // The handle still belongs to the identity that has left the bus, so it cannot reach the boot
    // loader. It must be closed before open(), which overwrites h.
    EXPECT_EQ(host.write(kEpDataOut, Bytes{1}), LIBUSB_ERROR_NO_DEVICE);
    host.close();
    ASSERT_TRUE(host.open(kPidBoot));
    Bytes m;
    ASSERT_TRUE(host.read_message(m));
    EXPECT_EQ(m, Bytes{0x43}); // the boot loader asks for a transfer
}

// The running firmware has the serial number; the boot loader has none
// unless given one, through 0x40 into it and the reboot after a transfer back.
TEST(EmuRunMode, SerialNumberOfEachIdentityThroughAnUpdate)
{
    for (const std::string boot_serial : {"", "VT0007"}) {
        SCOPED_TRACE("boot loader serial '" + boot_serial + "'");
        Reader::Options o = reader_at(kPidRun);
        o.serial = "VT0007";
        o.boot_serial = boot_serial;
        o.reboot_delay = 100ms;
        o.boot.reboot_after = true;
        Reader reader(o);
        Host host;
        // read_serial() opens and closes a handle of its own, so it works while host.h is not
        // open.
        const SerialNumber run = read_serial(host, kPidRun);
        EXPECT_EQ(run.index, 3);
        EXPECT_EQ(run.text, "VT0007");
        ASSERT_TRUE(host.open(kPidRun));
        ASSERT_EQ(host.write(kEpDataOut, Bytes{0x5A, 0x40, 0, 0, 0xA5}), 5);
        ASSERT_TRUE(reader.wait_pid(kPidBoot, 3s));
        host.close();
        const SerialNumber boot = read_serial(host, kPidBoot);
        // Index 0 in the device descriptor means that there is no serial number string;
        // read_serial() then requests none and leaves the text empty.
        EXPECT_EQ(boot.index, boot_serial.empty() ? 0 : 3);
        EXPECT_EQ(boot.text, boot_serial);
        ASSERT_TRUE(host.open(kPidBoot));
        // ymodem_send() reads the opening 'C' itself, so nothing may consume it beforehand.
        ASSERT_EQ(ymodem_send(host, "fw.bin", pattern(2000)), "");
        ASSERT_TRUE(reader.wait_pid(kPidRun, 3s));
        host.close();
        EXPECT_EQ(read_serial(host, kPidRun).text, "VT0007");
    }
    // A Reader without serial numbers.
    Reader plain(reader_at(kPidRun));
    Host host;
    const SerialNumber none = read_serial(host, kPidRun);
    EXPECT_TRUE(none.found);
    EXPECT_EQ(none.index, 0);
}

TEST(EmuBootLoader, ReceivesAnImageBlockByBlock)
{
    Reader reader(reader_at(kPidBoot));
    Host host;
    ASSERT_TRUE(host.open(kPidBoot));
    // 260 blocks: numbers wrap from 255 to 0; the last block is a 128-byte one.
    const Bytes image = pattern(259 * 1024 + 100);
    ASSERT_EQ(ymodem_send(host, "fw.bin", image), "");
    ASSERT_TRUE(reader.wait_boot_complete(2s));
    const BootReport r = reader.boot_report();
    EXPECT_TRUE(r.ok()) << summarize(r);
    EXPECT_EQ(r.name, "fw.bin");
    EXPECT_EQ(r.size, static_cast<long long>(image.size()));
    EXPECT_TRUE(r.data == image);
    EXPECT_EQ(r.naks, 0);
    // Block list: header, 260 data blocks, EOT, closing header.
    ASSERT_EQ(r.blocks.size(), 263u);
    // The header is at index 0, so data block k is at index k; block 256 carries 256 mod 256 = 0.
    EXPECT_EQ(r.blocks[256].number, 0); // data block 256
    EXPECT_EQ(r.blocks[256].field_size, 1024u);
    EXPECT_EQ(r.blocks[260].field_size, 128u);
    EXPECT_EQ(r.blocks[261].start, 0x04);
    // Each 1029-byte block arrived as 512 + 512 + 5: reassembled from the stream.
    const auto urbs = reader.device().out_urbs(kEpDataOut);
    // Entry 0 is the 133-byte header (3 + 128 + 2), written in one chunk. Entries 1 to 3 are the
    // first data block, 3 + 1024 + 2 = 1029 bytes.
    EXPECT_EQ(urbs[1].data.size(), 512u);
    EXPECT_EQ(urbs[3].data.size(), 5u);
}

TEST(EmuBootLoader, FlagsWhatIsWrong)
{
    // flag selects the report field that the case must raise. A corrupt_block of 0 corrupts
    // nothing, because ymodem_send() counts data blocks from 1.
    struct Case {
        const char *what;
        int corrupt_block;    // sent once with a bad CRC, then right
        bool nonzero_padding; // the last block's padding not zero
        bool (*flag)(const BootReport &);
        bool ok;
    };
    const Case cases[] = {
        {"bad crc", 2, false, [](const BootReport &r) { return r.bad_crc; }, false},
        {"padding", 0, true, [](const BootReport &r) { return r.bad_padding; }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Reader reader(reader_at(kPidBoot));
        Host host;
        ASSERT_TRUE(host.open(kPidBoot));
        const Bytes image = pattern(3000);
        if (c.nonzero_padding) {
            ASSERT_TRUE(begin_file(host, "x", 100));
            Bytes m;
            // The block is still acknowledged; the padding shows up only in the report.
            Bytes data = pattern(128); // 28 bytes beyond the size are not zero
            ASSERT_TRUE(write_block(host, ymodem_block(1, data, 128)));
            ASSERT_TRUE(host.read_message(m));
            EXPECT_EQ(m, Bytes{0x06});
        } else {
            SendOptions opt;
            opt.corrupt_block = c.corrupt_block;
            ASSERT_EQ(ymodem_send(host, "fw.bin", image, opt), "");
            // The resent block replaces the corrupted one, so the data is right, yet bad_crc stays
            // set and ok() stays false.
            EXPECT_TRUE(reader.boot_report().data == image);
        }
        const BootReport r = reader.boot_report();
        EXPECT_TRUE(c.flag(r)) << summarize(r);
        EXPECT_EQ(r.ok(), c.ok);
    }
    // A block out of sequence and a wrong complement get NAK.
    Reader reader(reader_at(kPidBoot));
    Host host;
    ASSERT_TRUE(host.open(kPidBoot));
    ASSERT_TRUE(begin_file(host, "y", 2000));
    Bytes m;
    // Block 1 is due after the header, so number 2 is out of sequence.
    ASSERT_TRUE(write_block(host, ymodem_block(2, pattern(1024), 1024)));
    ASSERT_TRUE(host.read_message(m));
    EXPECT_EQ(m, Bytes{0x15});
    Bytes bad = ymodem_block(1, pattern(1024), 1024);
    // Byte 2 is the complement, 255 - 1 = 254 for block 1. The CRC covers only the bytes from
    // index 3 on, so it stays correct and the complement alone is wrong.
    bad[2] = 0;
    ASSERT_TRUE(write_block(host, bad));
    ASSERT_TRUE(host.read_message(m));
    EXPECT_EQ(m, Bytes{0x15});
    const BootReport r = reader.boot_report();
    EXPECT_TRUE(r.bad_number);
    EXPECT_TRUE(r.bad_complement);
    EXPECT_EQ(r.naks, 2);
}

TEST(EmuBootLoader, InjectsFaults)
{
    Reader::Options o = reader_at(kPidBoot);
    // As the exchange below shows, the Nak entry with 2, 2 refuses data block 2 twice, and the
    // Late entry with 3, 1 and 300ms delays the answer to block 3 once.
    o.boot.faults = {
        {BootStep::Header, BootFaultKind::Split, 1, 1, 0ms},
        {BootStep::Data, BootFaultKind::Nak, 2, 2, 0ms},
        {BootStep::Data, BootFaultKind::Late, 3, 1, 300ms},
        {BootStep::Eot, BootFaultKind::AckOnly, 1, 1, 0ms},
        {BootStep::Close, BootFaultKind::Drop, 1, 1, 0ms},
    };
    Reader reader(o);
    Host host;
    ASSERT_TRUE(host.open(kPidBoot));
    Bytes m;
    // Uses EXPECT because ASSERT cannot be used in a lambda that returns a value. read_message()
    // clears m first, so a missing reply also fails the caller's comparison.
    auto reply = [&] {
        EXPECT_TRUE(host.read_message(m, 2000));
        return m;
    };
    EXPECT_EQ(reply(), Bytes{0x43});
    ASSERT_TRUE(write_block(host, ymodem_header("f", 3000)));
    EXPECT_EQ(reply(), Bytes{0x06}); // split: ACK, then 'C' on its own
    EXPECT_EQ(reply(), Bytes{0x43});
    ASSERT_TRUE(write_block(host, ymodem_block(1, pattern(1024), 1024)));
    EXPECT_EQ(reply(), Bytes{0x06});
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(write_block(host, ymodem_block(2, pattern(1024), 1024)));
        EXPECT_EQ(reply(), Bytes{0x15});
    }
    ASSERT_TRUE(write_block(host, ymodem_block(2, pattern(1024), 1024)));
    EXPECT_EQ(reply(), Bytes{0x06});
    // The remainder, 3000 - 2 * 1024 = 952 bytes, is above 128 and so goes zero-padded in a
    // 1024-byte field.
    ASSERT_TRUE(write_block(host, ymodem_block(3, pattern(952), 1024)));
    const auto t0 = Clock::now();
    EXPECT_EQ(reply(), Bytes{0x06});
    // The clock starts only after the write has returned, so the bound is a little under the 300ms
    // delay.
    EXPECT_GE(Clock::now() - t0, 250ms); // late
    ASSERT_EQ(host.write(kEpDataOut, Bytes{0x04}), 1);
    EXPECT_EQ(reply(), Bytes{0x06}); // ACK without 'C'
    ASSERT_TRUE(write_block(host, ymodem_block(0, Bytes{}, 128)));
    std::uint8_t buf[64];
    int n = 0;
    // Only the final ACK is dropped: the host hears nothing, while the boot loader still counts
    // the transfer as complete.
    EXPECT_EQ(libusb_bulk_transfer(host.h, kEpDataIn, buf, 64, &n, 300), LIBUSB_ERROR_TIMEOUT);
    EXPECT_TRUE(reader.wait_boot_complete(1s));
    const BootReport r = reader.boot_report();
    EXPECT_EQ(r.naks, 2);
    EXPECT_EQ(r.data.size(), 3000u);
}

// CAN CAN from the host ends the transfer, sent in one write or in two; what
// comes after it is not taken, and the boot loader stays.
TEST(EmuBootLoader, TheHostCancels)
{
    const std::vector<Bytes> cancels[] = {{Bytes{0x18, 0x18}}, {Bytes{0x18}, Bytes{0x18}}};
    for (const auto &writes : cancels) {
        SCOPED_TRACE(writes.size());
        Reader::Options o = reader_at(kPidBoot);
        o.boot.reboot_after = true; // after a complete transfer only
        Reader reader(o);
        Host host;
        ASSERT_TRUE(host.open(kPidBoot));
        ASSERT_TRUE(begin_file(host, "fw.bin", 3000));
        Bytes m;
        ASSERT_TRUE(write_block(host, ymodem_block(1, pattern(1024), 1024)));
        ASSERT_TRUE(host.read_message(m));
        ASSERT_EQ(m, Bytes{0x06});
        for (const Bytes &w : writes)
            ASSERT_EQ(host.write(kEpDataOut, w), static_cast<int>(w.size()));
        // Returns once the cancel is taken: ended, not complete.
        EXPECT_FALSE(reader.wait_boot_complete(2s));
        // The write itself still succeeds after the cancel; the missing reply and the 1024 bytes
        // in the report, block 1 alone, show that the block was ignored.
        ASSERT_TRUE(write_block(host, ymodem_block(2, pattern(1024), 1024)));
        std::uint8_t buf[64];
        int n = 0;
        EXPECT_EQ(libusb_bulk_transfer(host.h, kEpDataIn, buf, 64, &n, 300), LIBUSB_ERROR_TIMEOUT);
        const BootReport r = reader.boot_report();
        EXPECT_TRUE(r.cancelled) << summarize(r);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.data.size(), 1024u);
        EXPECT_EQ(reader.reboots(), 0);
        EXPECT_NE(summarize(r).find("incomplete, cancelled"), std::string::npos) << summarize(r);
    }
}

TEST(EmuBootLoader, StartsLateAndRebootsIntoRunMode)
{
    Reader::Options o = reader_at(kPidBoot);
    o.boot.start_delay = 300ms;
    o.boot.reboot_after = true;
    o.boot.run_pid = kPidRun2;
    o.reboot_delay = 50ms;
    Reader reader(o);
    Host host;
    ASSERT_TRUE(host.open(kPidBoot));
    std::uint8_t buf[64];
    int n = 0;
    // 150ms is well inside the 300ms start delay, so no 'C' may arrive yet. ymodem_send() then
    // waits for it with its own longer timeout.
    EXPECT_EQ(libusb_bulk_transfer(host.h, kEpDataIn, buf, 64, &n, 150), LIBUSB_ERROR_TIMEOUT);
    ASSERT_EQ(ymodem_send(host, "a.bin", pattern(10)), "");
    EXPECT_TRUE(reader.wait_pid(kPidRun2, 3s));
    // The report of the transfer can still be read after the reboot into run mode.
    EXPECT_TRUE(reader.boot_report().ok());
}

TEST(EmuBootLoader, RelaysToRb)
{
    Reader::Options o = reader_at(kPidBoot);
    o.boot.relay_rb = true;
    Reader reader(o);
    Host host;
    ASSERT_TRUE(host.open(kPidBoot));
    // Four full blocks and one of 904 bytes padded to 1024, so the received data equals the image
    // only if the padding is cut off at the size given in the header.
    const Bytes image = pattern(5000);
    SendOptions opt;
    opt.reply_ms = 5000; // rb answers EOT after a second of silence
    ASSERT_EQ(ymodem_send(host, "relay.bin", image, opt), "");
    ASSERT_TRUE(reader.wait_boot_complete(10s));
    const BootReport r = reader.boot_report();
    EXPECT_EQ(r.rb_exit, 0);
    EXPECT_EQ(r.name, "relay.bin");
    EXPECT_TRUE(r.data == image);
    EXPECT_TRUE(r.ok()) << summarize(r);
}

} // namespace
