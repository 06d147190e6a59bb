// The boot loader's YMODEM receiver, as plain code: bytes in, replies out.
#pragma once

#include "vantrel_emu.h"

#include <random>

namespace vantrel_emu
{

// CRC-16/XMODEM, bit by bit (the library uses a table; this one is independent).
std::uint16_t crc16_xmodem(const std::uint8_t *data, std::size_t n);
std::uint32_t crc32_ieee(const std::uint8_t *data, std::size_t n);

constexpr std::uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18,
                       kC = 0x43;

// Messages to send, the first after a delay.
struct BootReply {
    std::vector<Bytes> messages;
    milliseconds delay{0};
};

class YmodemReceiver
{
  public:
    explicit YmodemReceiver(const BootOptions &options);

    // The opening 'C' (after the start delay, or as a fault says).
    BootReply start();
    // Ready for the next transfer after one ended (cancelled or finished): a
    // new report; the faults left and the counts of each step's replies go on.
    void restart();
    // The bytes of one OUT URB, received at time t; one reply per block or EOT
    // that became complete (a reply may hold no message: dropped).
    std::vector<BootReply> feed(const Bytes &bytes, Clock::time_point t);

    const BootReport &report() const { return report_; }
    bool finished() const { return state_ == State::Done; }
    // Finished, or cancelled by the host.
    bool ended() const { return state_ == State::Done || state_ == State::Cancelled; }

  private:
    // Cancelled: the host sent CAN CAN; the transfer is over and nothing
    // more is taken.
    enum class State { Header, Data, AfterEot, Done, Cancelled };

    BootReply handle_block(std::uint8_t start, const std::uint8_t *block, std::size_t field);
    BootReply handle_eot();
    BootReply header_block(const std::uint8_t *field, std::size_t size, BlockRecord &rec);
    BootReply data_block(std::uint8_t number, const std::uint8_t *field, std::size_t size,
                         BlockRecord &rec);
    // The fault for the next reply of a step (occurrence or data block number).
    std::optional<BootFault> fault_for(BootStep step, int which);
    BootReply reply(BootStep step, int which, Bytes normal);
    BootReply nak(BlockRecord &rec, const char *problem);

    BootOptions options_;
    std::vector<BootFault> faults_; // remaining counts in times
    std::mt19937 random_;
    BootReport report_;
    State state_ = State::Header;
    std::uint8_t expected_ = 1; // next data block number
    int data_ordinal_ = 1;      // the file's block count of the expected block
    int occurrences_[5] = {};
    Bytes pending_;
    Clock::time_point last_byte_;
};

} // namespace vantrel_emu
