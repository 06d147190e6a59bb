// The control channel of vantrel-emu: while it runs a command, the emulator
// listens on a unix socket (named in VANTREL_EMU_CTL for the command and its
// children) for one-line requests from `vantrel-emu ctl ...`: unplug, replug
// and plug a reader, send a frame or a debug packet, stream frames at a rate,
// make the boot loader refuse or cancel, show the readers, quit.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vantrel_emu.h"

namespace emu_tool
{

// The environment variable that names the socket.
constexpr char kControlEnv[] = "VANTREL_EMU_CTL";

// Hex bytes ("c0ffee", "c0:ff:ee"); throws std::invalid_argument with the
// reason when they are not.
vantrel_emu::Bytes parse_hex(const std::string &text);

// The requests, for the usage text of both sides.
extern const char kControlUsage[];

class ControlServer
{
  public:
    // Listens on `path` for requests about `readers` (reader K is
    // readers[K-1]); `base` is the boot loader's behaviour from the command
    // line, which "boot accept" restores; `quit` ends the command, sparing the
    // process given (the one that asked, so that it hears the answer).
    // Throws std::runtime_error when the socket can't be made.
    ControlServer(std::string path, std::vector<vantrel_emu::Reader *> readers,
                  vantrel_emu::BootOptions base, std::function<void(int spare_pid)> quit);
    // Stops listening and streaming, removes the socket.
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    const std::string &path() const { return path_; }

    struct Impl;

  private:
    std::string path_;
    std::unique_ptr<Impl> impl_;
};

// `vantrel-emu ctl ARGS...`: sends the request to the emulator named in
// VANTREL_EMU_CTL (or --socket PATH) and prints its answer.  Returns the exit
// status: 0 done, 1 refused, 2 no emulator or a bad request.
int control_client(int argc, char **argv);

} // namespace emu_tool
