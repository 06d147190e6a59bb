// A host program for the vantrel-emu tests: it runs under vantrel-emu, in
// its own process, and talks to the emulated reader through plain libusb.
//   emu_probe frame CMD PAYLOAD_HEX ANSWER_HEX   one command, its answer checked
//   emu_probe flash NAME SIZE SENT_FILE          0x40, then YMODEM of SIZE bytes
//   emu_probe list                               a line per reader, in port order:
//                                                "PORT PID SERIAL" ("250-1 2331 VT0001")
#include "host_side.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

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

// "PORT PID SERIAL" for each device of the emulated reader, in port order.
std::vector<std::string> reader_lines(Host &host)
{
    std::vector<std::string> lines;
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(host.ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != vantrel_emu::kVid)
            continue;
        std::uint8_t ports[7];
        const int depth = libusb_get_port_numbers(list[i], ports, 7);
        std::string line = std::to_string(libusb_get_bus_number(list[i])) + "-" +
                           (depth > 0 ? std::to_string(ports[0]) : "0");
        char pid[8];
        std::snprintf(pid, sizeof pid, " %04x ", d.idProduct);
        line += pid;
        libusb_device_handle *h = nullptr;
        unsigned char serial[128] = {};
        if (d.iSerialNumber != 0 && libusb_open(list[i], &h) == 0) {
            if (libusb_get_string_descriptor_ascii(h, d.iSerialNumber, serial, sizeof serial) < 0)
                serial[0] = 0;
            libusb_close(h);
        }
        lines.push_back(line + reinterpret_cast<char *>(serial));
    }
    libusb_free_device_list(list, 1);
    std::sort(lines.begin(), lines.end());
    return lines;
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
    if (mode == "list" && argc == 2) {
        for (const std::string &line : reader_lines(host))
            std::printf("%s\n", line.c_str());
        return 0;
    }
    return fail("usage: emu_probe frame CMD PAYLOAD ANSWER | flash NAME SIZE SENT_FILE | list");
}
