// vantrel-gadget: plays the reader on the Linux gadget stack (gadgetfs on a
// device controller such as dummy_hcd), for hosts in other processes.
// Commands, one a line on standard input, each answered by one line on
// standard output ("ok ..." or "error ..."):
//   plug PID | unplug           plug in under PID (hex), unplug
//   halt EP                     halt endpoint EP (hex: 01, 81, 02, 82)
//   send COUNT SIZE             queue COUNT frames (command 0x21) with SIZE payload bytes on 0x81
//   stream COUNT SIZE RATE      the same as one stream, RATE frames per second (0: as fast
//                               as the bus takes them)
//   wait-sent EP                wait until what is queued on EP went to the host
//   configured                  wait until the host configured the device
//   report                      the boot loader's report of the latest transfer
//   stats                       bytes the host took and the device read, per endpoint
//   quit                        (or the end of input) unplug and exit
#include "vantrel_gadget.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

using namespace vantrel_emu;

namespace
{

const char kUsage[] =
    "usage: vantrel-gadget [--pid PID] [--rb] [--boot-reboot] [--no-echo] [--pacing N]\n"
    "                      [--reboot-delay MS] [--dir GADGETFS] [--verbose]\n"
    "Plays the reader 2E3C:PID on gadgetfs; commands on standard input (see the source).\n";

unsigned long hex(const std::string &s)
{
    return std::strtoul(s.c_str(), nullptr, 16);
}

} // namespace

int main(int argc, char **argv)
{
    Reader::Options ro;
    GadgetTransport::Options go;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fputs(kUsage, stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--pid")
            ro.pid = static_cast<std::uint16_t>(hex(next()));
        else if (a == "--rb")
            ro.boot.relay_rb = true;
        else if (a == "--boot-reboot")
            ro.boot.reboot_after = true;
        else if (a == "--no-echo")
            ro.echo = false;
        else if (a == "--pacing")
            go.packets_per_second =
                static_cast<unsigned>(std::strtoul(next().c_str(), nullptr, 10));
        else if (a == "--reboot-delay")
            ro.reboot_delay = milliseconds(std::strtol(next().c_str(), nullptr, 10));
        else if (a == "--dir")
            go.dir = next();
        else if (a == "--verbose")
            go.verbose = true;
        else {
            std::fputs(kUsage, stderr);
            return a == "--help" ? 0 : 2;
        }
    }
    GadgetTransport gadget(go);
    std::unique_ptr<Reader> reader;
    try {
        reader = std::make_unique<Reader>(ro, gadget);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::string line;
    auto answer = [](const std::string &s) { std::cout << s << std::endl; };
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        try {
            if (cmd == "plug") {
                std::string pid;
                in >> pid;
                gadget.plug(static_cast<std::uint16_t>(hex(pid)));
                answer("ok");
            } else if (cmd == "unplug") {
                gadget.unplug();
                answer("ok");
            } else if (cmd == "halt") {
                std::string ep;
                in >> ep;
                gadget.halt(static_cast<std::uint8_t>(hex(ep)));
                answer("ok");
            } else if (cmd == "send") {
                std::size_t count = 0, size = 0;
                in >> count >> size;
                const Bytes frame = stream_frame(size);
                for (std::size_t k = 0; k < count; k++)
                    gadget.send_message(frame);
                answer("ok");
            } else if (cmd == "stream") {
                std::size_t count = 0, size = 0;
                unsigned rate = 0;
                in >> count >> size >> rate;
                gadget.stream(stream_frame(size), count, rate);
                answer("ok");
            } else if (cmd == "wait-sent") {
                std::string ep;
                in >> ep;
                answer(gadget.wait_in_delivered(static_cast<std::uint8_t>(hex(ep)),
                                                milliseconds(60000))
                           ? "ok"
                           : "error timeout");
            } else if (cmd == "configured") {
                answer(gadget.wait_configured(milliseconds(10000)) ? "ok" : "error timeout");
            } else if (cmd == "report") {
                answer("ok " + summarize(reader->boot_report()));
            } else if (cmd == "stats") {
                std::ostringstream s;
                s << "ok";
                for (std::uint8_t ep : {kEpDataIn, kEpDebugIn})
                    s << " in" << std::hex << int(ep) << std::dec << "=" << gadget.in_bytes(ep);
                for (std::uint8_t ep : {kEpDataOut, kEpDebugOut}) {
                    std::size_t n = 0;
                    for (const auto &u : gadget.out_packets(ep))
                        n += u.data.size();
                    s << " out" << std::hex << int(ep) << std::dec << "=" << n;
                }
                answer(s.str());
            } else if (cmd == "quit") {
                break;
            } else if (!cmd.empty()) {
                answer("error unknown command " + cmd);
            }
        } catch (const std::exception &e) {
            answer(std::string("error ") + e.what());
        }
    }
    reader.reset(); // unplugs the gadget
    return 0;
}
