// The boot loader as a relay to lrzsz's `rb`: an independent YMODEM receiver
// checks what the host sends.
#pragma once

#include "vantrel_emu.h"

#include <mutex>
#include <thread>

namespace vantrel_emu
{

class RbRelay
{
  public:
    // send: called (on the relay's thread) with each message made of what rb
    // wrote; done: called once rb has exited.
    RbRelay(std::function<void(const Bytes &)> send, std::function<void()> done);
    // Stops rb if it still runs and removes its scratch folder.
    ~RbRelay();
    RbRelay(const RbRelay &) = delete;
    RbRelay &operator=(const RbRelay &) = delete;

    // Starts rb in a scratch folder under TMPDIR; false (with a reason) when it can't.
    bool start(std::string &error);
    // The bytes of one OUT URB from the host.
    void host_bytes(const Bytes &bytes);
    bool finished() const;
    // What rb received: the file it wrote, its name, and rb's exit status.
    BootReport report() const;

  private:
    void run();
    void to_rb(const Bytes &bytes);
    void collect(); // rb has exited: read its file

    std::function<void(const Bytes &)> send_;
    std::function<void()> done_;
    mutable std::mutex mutex_;
    std::string folder_;
    int to_rb_ = -1;
    int from_rb_ = -1;
    int pid_ = -1;
    bool eot_outstanding_ = false; // an EOT went to rb that it has not answered yet
    bool eot_answered_ = false;    // rb has answered an EOT
    bool after_header_ = false;    // the file header went to rb: its ACK waits for its 'C'
    bool header_answered_ = false; // rb has answered the file header
    bool c_owed_ = false;          // the host has the 'C' rb sends after an EOT's ACK
    Bytes held_;                   // the host's bytes since, until rb's 'C' comes
    bool final_acked_ = false;     // the host has its ACK to the closing block 0
    bool closing_ = false;         // the host sent the closing block 0
    bool finished_ = false;
    Bytes first_block_;
    BootReport report_;
    std::thread thread_;
};

} // namespace vantrel_emu
