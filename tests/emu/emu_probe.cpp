// A host program for the vantrel-emu tests: it runs under vantrel-emu, in
// its own process, and talks to the emulated reader through plain libusb.
//   emu_probe frame CMD PAYLOAD_HEX ANSWER_HEX   one command, its answer checked
//   emu_probe flash NAME SIZE SENT_FILE          0x40, then YMODEM of SIZE bytes
#include "host_side.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

using namespace host_side;

namespace
{

Bytes hex(const char *s)
{
    Bytes b;
    for (; s[0] && s[1]; s += 2)
        b.push_back(
            static_cast<std::uint8_t>(std::strtoul(std::string(s, 2).c_str(), nullptr, 16)));
    return b;
}

int fail(const std::string &why)
{
    std::fprintf(stderr, "emu_probe: %s\n", why.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    Host host;
    if (mode == "frame" && argc == 5) {
        if (!host.open(vantrel_emu::kPidRun))
            return fail("no run-mode device");
        const auto cmd = static_cast<std::uint8_t>(std::strtoul(argv[2], nullptr, 0));
        host.write(vantrel_emu::kEpDataOut, vantrel_emu::encode_frame(cmd, hex(argv[3])));
        Bytes m;
        if (!host.read_message(m))
            return fail("no answer");
        return m == hex(argv[4]) ? 0 : fail("unexpected answer");
    }
    if (mode == "flash" && argc == 5) {
        const Bytes image = pattern(std::strtoul(argv[3], nullptr, 0));
        std::ofstream(argv[4], std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<long>(image.size()));
        if (!host.open(vantrel_emu::kPidRun))
            return fail("no run-mode device");
        host.write(vantrel_emu::kEpDataOut, Bytes{0x5A, 0x40, 0, 0, 0xA5});
        host.close();
        if (!host.open(vantrel_emu::kPidBoot, 5000ms))
            return fail("no boot loader");
        const std::string e = ymodem_send(host, argv[2], image);
        return e.empty() ? 0 : fail(e);
    }
    return fail("usage: emu_probe frame CMD PAYLOAD ANSWER | flash NAME SIZE SENT_FILE");
}
