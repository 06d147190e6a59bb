// vantrel-emu: runs a host command with one or more emulated readers
// attached.  This process owns the bus and serves the devices; the command
// inherits the umockdev preload and the testbed (UMOCKDEV_DIR), as with
// umockdev-run.
#include "emu_control.h"
#include "vantrel_emu.h"
#include "vantrel_replay.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vantrel_emu;

namespace
{

// The text spells out limits and defaults that the code keeps elsewhere, such as 16 readers or the
// 300 ms reboot delay, so a change to one of those needs the same change here.
const char kUsage[] =
    "usage: vantrel-emu [options] -- COMMAND [ARGS...]\n"
    "       vantrel-emu ctl REQUEST [ARGS...]   (inside COMMAND; ctl --help lists them)\n"
    "Runs COMMAND with the emulated USB reader 2E3C:PID, or several, attached (umockdev\n"
    "bus 250).  COMMAND and its children reach the emulator through the socket named in\n"
    "VANTREL_EMU_CTL: 'vantrel-emu ctl unplug', 'replug', 'frame CMD HEX', ...\n"
    "\n"
    "Readers:\n"
    "  --readers N             N readers (1 to 16, default 1): reader K at port 250-K\n"
    "                          with serial number VTnnnn (VT0001, VT0002, ...) in run\n"
    "                          mode and none in its boot loader.  Every other option\n"
    "                          applies to each reader; --pid takes one product ID for\n"
    "                          all or one for each.\n"
    "Device:\n"
    "  --pid PID[,PID...]      product ID to start as: 0x2331 (default), 0x2332 run mode,\n"
    "                          0x2330 boot loader; with several readers, one for each\n"
    "  --serial TEXT           the run-mode serial number of the next reader in port\n"
    "                          order instead of VTnnnn (any bytes, control characters\n"
    "                          too, at most 126); repeatable\n"
    "  --pacing N              device-side packets per second per IN endpoint (0: unpaced)\n"
    "  --refuse-claim          refuse the claim of interface 0 (EBUSY)\n"
    "  --deny-open             the device node has no permission bits: a host without\n"
    "                          CAP_DAC_OVERRIDE may not open it (EACCES)\n"
    "  --no-plug               no reader attached\n"
    "Running firmware:\n"
    "  --answer CMD=HEX        answer command CMD with a frame CMD carrying payload HEX\n"
    "                          (HEX may be empty); repeatable\n"
    "  --answer-raw CMD=HEX    answer command CMD with the raw message HEX; repeatable\n"
    "  --silent CMD            no answer to command CMD; repeatable\n"
    "  --burst CMD=N[:SIZE]    answer command CMD with N frames CMD back to back, frame K\n"
    "                          (from 0) carrying K as 4 bytes little endian, then SIZE-4\n"
    "                          bytes of K's low byte (SIZE 4 to 65531, default 4)\n"
    "  --no-echo               no answer to commands without an entry (default: echo)\n"
    "  --reboot-delay MS       after command 0x40: unplug, replug as 0x2330 after MS (300)\n"
    "  --debug-echo            send every packet the host writes on the debug channel back\n"
    "                          on it\n"
    "Boot loader:\n"
    "  --boot-start-delay MS   wait MS before the first 'C' (0)\n"
    "  --boot-single-c         one 'C' when the boot loader starts and none after (default:\n"
    "                          'C' every second until a transfer begins, and again for the\n"
    "                          next one after a transfer was cancelled or finished)\n"
    "  --boot-fault FAULT      inject a fault: STEP:KIND[:WHICH[:TIMES[:DELAY_MS]]]\n"
    "                          STEP start|header|data|eot|close,\n"
    "                          KIND nak|drop|late|split|ack-only|can,\n"
    "                          WHICH data block (1 = first) or occurrence; 0 = any\n"
    "  --fault-rate P          random faults with probability P per reply\n"
    "  --seed N                seed of the random faults (1)\n"
    "  --boot-reboot           after a complete transfer, reboot into run mode\n"
    "  --run-pid PID           run-mode product ID after that reboot (0x2331)\n"
    "  --rb                    relay the transfer to lrzsz's rb instead of the built-in\n"
    "                          receiver\n"
    "  --save-image FILE       write what the boot loader received to FILE; with several\n"
    "                          readers, what reader K's received to FILE.K\n"
    "Replay:\n"
    "  --replay FILE           instead of the readers above, play the reader's side of a\n"
    "                          capture file (VANTREL_CAPTURE, vantrel -c FILE): its\n"
    "                          identities, the packets it sent after each of the host's\n"
    "                          writes, its halts and unplugs; reports where the host's\n"
    "                          writes depart from the capture's\n"
    "Other:\n"
    "  --quiet                 no summary\n"
    "  --help                  this text\n"
    "\n"
    "At the end a summary goes to standard error, each line of reader K prefixed\n"
    "\"reader K: \" when there are several; the exit status is COMMAND's.\n";

// The number is also written out in kUsage and in the error message for --readers, and both have
// to change with it.
constexpr long kMaxReaders = 16;

// Exits with status 2 and never returns. The parsers below rely on that: after a failed check they
// go on as if the value were good, and hex_bytes has no return after its catch.
[[noreturn]] void usage_error(const std::string &msg)
{
    std::fprintf(stderr, "vantrel-emu: %s\n(see vantrel-emu --help)\n", msg.c_str());
    std::exit(2);
}

// Base 0 lets strtol pick the base from the prefix, so "0x40" and "64" give the same value, while
// a leading zero means octal: "010" is 8.
long number(const std::string &s, const char *what)
{
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old error would otherwise make a
    // good number look bad.
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 0);
    // The empty string needs its own test: strtol then leaves end at the terminator, which looks
    // like a complete parse of 0. A nonzero *end catches trailing text such as "12x".
    if (s.empty() || *end || errno)
        usage_error(std::string("bad ") + what + ": " + s);
    return v;
}

// Turns the parser's exception into a usage error, so that bad hex on the command line ends like
// any other bad option, with status 2.
Bytes hex_bytes(const std::string &s)
{
    try {
        return emu_tool::parse_hex(s);
    } catch (const std::invalid_argument &e) {
        usage_error(e.what());
    }
}

// Splits at the first '='. For "0x40=0102" the command is 0x40 and the payload text "0102"; for
// "0x40=" the payload text is empty, which the option allows.
std::pair<std::uint8_t, Bytes> cmd_hex(const std::string &s)
{
    const auto eq = s.find('=');
    if (eq == std::string::npos)
        usage_error("expected CMD=HEX: " + s);
    const long cmd = number(s.substr(0, eq), "command");
    if (cmd < 0 || cmd > 255)
        usage_error("command out of range: " + s);
    return {static_cast<std::uint8_t>(cmd), hex_bytes(s.substr(eq + 1))};
}

// CMD=N[:SIZE]: N frames CMD, frame K carrying K (32-bit little endian) and
// SIZE-4 bytes of K's low byte, so a host can tell a lost or reordered one.
std::pair<std::uint8_t, Answer> burst_arg(const std::string &s)
{
    const auto eq = s.find('=');
    if (eq == std::string::npos)
        usage_error("expected CMD=N[:SIZE]: " + s);
    const long cmd = number(s.substr(0, eq), "command");
    const std::string rest = s.substr(eq + 1);
    const auto colon = rest.find(':');
    // Without a colon, substr(0, npos) is all of rest, so "5=3" gives 3 frames of the default size
    // 4.
    const long n = number(rest.substr(0, colon), "number of frames");
    const long size = colon == std::string::npos ? 4 : number(rest.substr(colon + 1), "size");
    // The size has to be at least 4, because the loop below writes the four index bytes into the
    // payload unconditionally. The range check on cmd keeps the casts to 8 bits from changing its
    // value.
    if (cmd < 0 || cmd > 255 || n < 1 || n > 1000000 || size < 4 || size > 65531)
        usage_error("--burst out of range: " + s);
    Answer answer;
    for (long k = 0; k < n; ++k) {
        // The whole payload is filled with K's low byte first, then the first four bytes are
        // overwritten with K. With SIZE 6, frame 258 (0x102) carries 02 01 00 00 02 02.
        Bytes payload(static_cast<std::size_t>(size), static_cast<std::uint8_t>(k));
        for (int b = 0; b < 4; ++b)
            payload[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(k >> (8 * b));
        // All frames are encoded here, before the bus exists, so memory use grows with N times
        // SIZE.
        answer.messages.push_back(encode_frame(static_cast<std::uint8_t>(cmd), payload));
    }
    return {static_cast<std::uint8_t>(cmd), answer};
}

// Only the three known product IDs pass, so the cast to 16 bits loses nothing. The comparison is
// by value: "9009" is accepted as 0x2331.
std::uint16_t pid_arg(const std::string &s)
{
    const long v = number(s, "product ID");
    if (v != kPidBoot && v != kPidRun && v != kPidRun2)
        usage_error("product ID must be 0x2330, 0x2331 or 0x2332: " + s);
    return static_cast<std::uint16_t>(v);
}

// Parses STEP:KIND[:WHICH[:TIMES[:DELAY_MS]]]. "data:nak:2:1:500" sets step Data, kind Nak, which
// 2, times 1 and a delay of 500 ms. Fields left out keep the defaults of BootFault.
BootFault fault_arg(const std::string &desc)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (;;) {
        const auto colon = desc.find(':', at);
        // For the last part colon is npos, and colon - at is still at least the length that
        // remains, so substr takes the rest. A trailing colon yields an empty last part, which
        // number() refuses if it stands for a numeric field.
        parts.push_back(desc.substr(at, colon - at));
        if (colon == std::string::npos)
            break;
        at = colon + 1;
    }
    if (parts.size() < 2 || parts.size() > 5)
        usage_error("bad fault: " + desc);
    BootFault f;
    const std::pair<const char *, BootStep> steps[] = {{"start", BootStep::Start},
                                                       {"header", BootStep::Header},
                                                       {"data", BootStep::Data},
                                                       {"eot", BootStep::Eot},
                                                       {"close", BootStep::Close}};
    const std::pair<const char *, BootFaultKind> kinds[] = {
        {"nak", BootFaultKind::Nak},          {"drop", BootFaultKind::Drop},
        {"late", BootFaultKind::Late},        {"split", BootFaultKind::Split},
        {"ack-only", BootFaultKind::AckOnly}, {"can", BootFaultKind::Can}};
    // Step and kind are tracked separately because f holds default values from the start, so f
    // alone can't show whether a name was matched.
    bool step_ok = false, kind_ok = false;
    for (auto &s : steps) {
        if (parts[0] == s.first) {
            f.step = s.second;
            step_ok = true;
        }
    }
    for (auto &k : kinds) {
        if (parts[1] == k.first) {
            f.kind = k.second;
            kind_ok = true;
        }
    }
    if (!step_ok || !kind_ok)
        usage_error("bad fault: " + desc);
    if (parts.size() > 2)
        f.which = static_cast<int>(number(parts[2], "fault block"));
    if (parts.size() > 3)
        f.times = static_cast<int>(number(parts[3], "fault count"));
    if (parts.size() > 4)
        f.delay = milliseconds(number(parts[4], "fault delay"));
    return f;
}

// Returns at least one ID, in the order given, which is the order of the readers. An empty item,
// as in "0x2331,,0x2332", reaches pid_arg as an empty string and is a usage error.
std::vector<std::uint16_t> pid_list(const std::string &s)
{
    std::vector<std::uint16_t> pids;
    std::size_t at = 0;
    for (;;) {
        const auto comma = s.find(',', at);
        pids.push_back(pid_arg(s.substr(at, comma - at)));
        if (comma == std::string::npos)
            return pids;
        at = comma + 1;
    }
}

// Reader k's serial number: the k-th of --serial, else "VT0001" for reader 1.
std::string serial_of_reader(int k, const std::vector<std::string> &given)
{
    if (static_cast<std::size_t>(k) <= given.size())
        return given[static_cast<std::size_t>(k - 1)];
    char text[16];
    std::snprintf(text, sizeof text, "VT%04d", k);
    return text;
}

// Text for the summary: a byte that is no printable ASCII character as \xHH.
std::string shown(const std::string &text)
{
    std::string s;
    char buf[8];
    // The loop variable is unsigned so that a byte from 0x80 up prints as two hex digits; a
    // negative char would be widened to an int and print as more than buf is meant to hold.
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            s += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            s += buf;
        }
    }
    return s;
}

// Shows at most max bytes and marks a cut with "...": 17 bytes come out as 32 hex digits and the
// dots, 16 bytes as 32 digits alone.
std::string hex_of(const Bytes &b, std::size_t max = 16)
{
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < b.size() && i < max; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", b[i]);
        s += buf;
    }
    if (b.size() > max)
        s += "...";
    return s;
}

// Where the host's writes departed from the capture, or that they did not.
void report_replay(const Replay &replay)
{
    const auto departures = replay.departures();
    std::fprintf(stderr, "vantrel-emu: replay: %zu of the capture's %zu writes matched\n",
                 replay.outs_matched(), replay.outs_expected());
    for (const auto &d : departures)
        std::fprintf(stderr, "vantrel-emu: replay: the host departs from the capture at %s\n",
                     d.c_str());
}

// The processes a quit ended, which the bus must outlast.
std::mutex ended_mutex;
// Guarded by ended_mutex. terminate_tree adds the processes it signalled, and main waits for them
// before it shuts the bus down.
std::vector<pid_t> ended;

// Whether `pid` runs still (it is there, and no zombie).
bool running(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The name in parentheses may itself contain ')', so the last one is the end of it. In "1234
    // (sh) Z 1" the state is two characters after that parenthesis.
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// SIGTERM to `top` and every process under it (from /proc), but `spare`.
void terminate_tree(pid_t top, pid_t spare)
{
    // The snapshot is complete before the first signal goes out. Once a parent dies its children
    // get a new parent, and a walk that mixed reading and killing would lose them.
    std::vector<std::pair<pid_t, pid_t>> parent_of; // (pid, its parent)
    if (DIR *proc = opendir("/proc")) {
        while (dirent *e = readdir(proc)) {
            // atol gives 0 for names that don't start with a digit, such as "self" or "meminfo",
            // which the next test skips.
            const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
            if (pid <= 0)
                continue;
            std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
            std::string line;
            std::getline(stat, line);
            // pid (comm) state ppid ...: comm may hold spaces and parentheses.
            const auto close = line.rfind(')');
            // A process may exit between readdir and the read of its stat file; the line is then
            // empty and the entry is left out.
            if (close == std::string::npos)
                continue;
            char state = 0;
            long ppid = 0;
            if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2)
                parent_of.emplace_back(pid, static_cast<pid_t>(ppid));
        }
        closedir(proc);
    }
    // Breadth-first walk: tree grows while it is scanned, so children found are searched for their
    // own children in turn. It goes by index because push_back may move the elements.
    std::vector<pid_t> tree{top};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto &[pid, ppid] : parent_of)
            if (ppid == tree[i])
                tree.push_back(pid);
    // `spare` is left out only here, after the walk, so its descendants are still signalled. Only
    // processes that kill() reached are recorded; one that has already gone needs no waiting for.
    std::lock_guard<std::mutex> lock(ended_mutex);
    for (pid_t pid : tree)
        if (pid != spare && kill(pid, SIGTERM) == 0)
            ended.push_back(pid);
}

} // namespace

int main(int argc, char **argv)
{
    // A request to a running emulator: no bus of its own.
    if (argc > 1 && std::strcmp(argv[1], "ctl") == 0)
        return emu_tool::control_client(argc - 2, argv + 2);
    // The testbed's sysfs and uevents are seen through the preload in this
    // process too; the command inherits it.
    ensure_preloaded(argc, argv);
    // Re-executed through /proc/self/exe: named "exe" until told otherwise (a
    // tool that names the programs holding the device shows it).
    prctl(PR_SET_NAME, "vantrel-emu");
    Reader::Options options;
    // Readers are made unplugged, so that their answers and the refuse and deny settings are in
    // place before the host can see the device. The plug flag below decides whether they are
    // attached afterwards.
    options.plug = false;
    std::vector<std::pair<std::uint8_t, Answer>> answers;
    std::vector<std::uint16_t> pids{options.pid};
    std::vector<std::string> serials; // reader K's is serials[K - 1], when there
    std::string save_image;
    std::string replay_path;
    long readers = 1;
    bool quiet = false, refuse = false, deny = false, plug = true, debug_echo = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument, whatever it looks like, and moves i past it so that the loop
        // doesn't read it as an option. "--serial --" therefore sets the serial number "--" and
        // does not start the command.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage_error("missing value for " + a);
            return argv[++i];
        };
        if (a == "--") {
            // Leaves i at the command's name, which posix_spawnp gets as argv + i below. If
            // nothing follows the "--", i equals argc and the check after the loop reports it.
            ++i;
            break;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--readers") {
            readers = number(value(), "number of readers");
            if (readers < 1 || readers > kMaxReaders)
                usage_error("--readers: 1 to 16 readers");
        } else if (a == "--pid") {
            // A later --pid replaces the whole list, whereas --serial, --answer and --boot-fault
            // add to theirs.
            pids = pid_list(value());
        } else if (a == "--serial") {
            serials.push_back(value());
            if (serials.back().size() > 126) // a string descriptor holds 255 bytes
                usage_error("--serial: at most 126 characters");
        } else if (a == "--pacing") {
            options.packets_per_second = static_cast<unsigned>(number(value(), "pacing"));
        } else if (a == "--refuse-claim") {
            refuse = true;
        } else if (a == "--deny-open") {
            deny = true;
        } else if (a == "--no-plug") {
            plug = false;
        } else if (a == "--answer") {
            auto [cmd, payload] = cmd_hex(value());
            answers.emplace_back(cmd, Answer::frame(cmd, payload));
        } else if (a == "--answer-raw") {
            auto [cmd, raw] = cmd_hex(value());
            answers.emplace_back(cmd, Answer::raw(raw));
        } else if (a == "--silent") {
            const long cmd = number(value(), "command");
            answers.emplace_back(static_cast<std::uint8_t>(cmd), Answer::none());
        } else if (a == "--burst") {
            answers.push_back(burst_arg(value()));
        } else if (a == "--debug-echo") {
            debug_echo = true;
        } else if (a == "--no-echo") {
            options.echo = false;
        } else if (a == "--reboot-delay") {
            options.reboot_delay = milliseconds(number(value(), "delay"));
        } else if (a == "--boot-start-delay") {
            options.boot.start_delay = milliseconds(number(value(), "delay"));
        } else if (a == "--boot-single-c") {
            options.boot.repeat_c = milliseconds(0);
        } else if (a == "--boot-fault") {
            options.boot.faults.push_back(fault_arg(value()));
        } else if (a == "--fault-rate") {
            options.boot.random_fault_rate = std::strtod(value().c_str(), nullptr);
        } else if (a == "--seed") {
            options.boot.seed = static_cast<std::uint32_t>(number(value(), "seed"));
        } else if (a == "--boot-reboot") {
            options.boot.reboot_after = true;
        } else if (a == "--run-pid") {
            options.boot.run_pid = pid_arg(value());
        } else if (a == "--rb") {
            options.boot.relay_rb = true;
        } else if (a == "--save-image") {
            save_image = value();
        } else if (a == "--replay") {
            replay_path = value();
        } else if (a == "--quiet") {
            quiet = true;
        } else {
            usage_error("unknown option " + a);
        }
    }
    if (i >= argc)
        usage_error("no command given");
    // Checked after the loop because --readers may come after --pid. With three readers, one ID or
    // three are accepted, but not two.
    if (pids.size() != 1 && pids.size() != static_cast<std::size_t>(readers))
        usage_error("--pid: one product ID, or one for each of the " + std::to_string(readers) +
                    " readers");
    if (serials.size() > static_cast<std::size_t>(readers))
        usage_error("--serial: more serial numbers than readers");
    const std::uint16_t first_pid = pids[0];
    // A single ID is repeated for each reader; a list that already has one for each stays as it
    // is.
    pids.resize(static_cast<std::size_t>(readers), first_pid);

    // The bus first: it sets UMOCKDEV_DIR before any thread exists.
    Bus::create();
    const std::string root = Bus::get().root_dir();
    std::unique_ptr<Replay> replay;
    if (!replay_path.empty()) {
        try {
            replay = std::make_unique<Replay>(replay_path);
        } catch (const std::exception &e) {
            usage_error(e.what());
        }
        // With no readers the loops over `all` and `seen` below do nothing, so reader options have
        // no effect on a replay and its report takes the place of the summary.
        readers = 0; // the capture's reader only
        replay->start();
    }
    // Holds a status in the format of waitpid, not an exit code; the macros at the end of main
    // decode it.
    int status = 0;
    // What each reader saw, for the summary.
    struct Seen {
        std::string port, serial;
        int reboots = 0;
        BootReport report;
        std::vector<FrameRecord> frames;
    };
    // Lives outside the block below, since the readers are destroyed at the end of that block,
    // before the bus is shut down, and the summary is printed after both.
    std::vector<Seen> seen(static_cast<std::size_t>(readers));
    {
        // Made in order: reader K at port 250-K.
        std::vector<std::unique_ptr<Reader>> all;
        for (long k = 1; k <= readers; ++k) {
            // Each reader gets its own copy of the options, in which only the product ID and the
            // serial number differ.
            Reader::Options o = options;
            o.pid = pids[static_cast<std::size_t>(k - 1)];
            o.serial = serial_of_reader(static_cast<int>(k), serials);
            all.push_back(std::make_unique<Reader>(o));
            Reader &reader = *all.back();
            for (auto &[cmd, answer] : answers)
                reader.set_answer(cmd, answer);
            if (refuse)
                reader.device().refuse_claim();
            if (deny)
                reader.device().deny_open();
        }
        // Plugging comes after all readers are made and configured, so a device never shows up
        // with half its settings.
        if (plug) {
            for (auto &reader : all)
                reader->device().plug(reader->device().pid());
        }
        // The debug echo reads the device's own OUT cursor of 0x02, which the
        // firmware models leave alone.
        std::atomic<bool> echo_stop{false};
        std::vector<std::thread> echoes;
        for (auto &reader : all) {
            if (!debug_echo)
                break;
            // The thread holds references to echo_stop and to the device, so it must be joined
            // before either goes; main does that ahead of the end of the block. The 50 ms wait
            // lets it look at echo_stop regularly even when the host writes nothing.
            echoes.emplace_back([&echo_stop, &device = reader->device()] {
                while (!echo_stop) {
                    const auto urb = device.wait_out_urb(kEpDebugOut, milliseconds(50));
                    if (urb && urb->received() && !urb->data.empty())
                        device.send_debug(urb->data);
                }
            });
        }

        // The control channel, for the command and its children.
        std::atomic<pid_t> command_pid{-1};
        std::atomic<bool> quit_asked{false};
        std::vector<Reader *> served;
        for (auto &reader : all)
            served.push_back(reader.get());
        std::unique_ptr<emu_tool::ControlServer> control;
        try {
            control = std::make_unique<emu_tool::ControlServer>(
                root + "/ctl", served, options.boot, [&command_pid, &quit_asked](int spare) {
                    // The flag is set before the pid is read, while main stores the pid before it
                    // reads the flag. Whichever side comes second sees the other's store, so a
                    // quit that arrives during the spawn is not lost.
                    quit_asked = true;
                    if (command_pid > 0)
                        terminate_tree(command_pid, spare);
                });
        } catch (const std::exception &e) {
            // Not fatal: the command still runs, but without the control variable in its
            // environment.
            std::fprintf(stderr, "vantrel-emu: no control channel: %s\n", e.what());
        }

        std::string preload = "libumockdev-preload.so.0";
        // A list that already names the umockdev preload is passed on unchanged; otherwise the
        // library is appended, so "libx.so" becomes "libx.so:libumockdev-preload.so.0".
        if (const char *old = std::getenv("LD_PRELOAD"); old && *old)
            preload =
                std::strstr(old, "libumockdev-preload") ? old : std::string(old) + ":" + preload;
        // The child's environment is made here: threads run by now.
        std::vector<std::string> env_text = {"LD_PRELOAD=" + preload, "UMOCKDEV_DIR=" + root};
        if (control)
            env_text.push_back(std::string(emu_tool::kControlEnv) + "=" + control->path());
        const std::string ctl_prefix = std::string(emu_tool::kControlEnv) + "=";
        // Inherited copies of the three variables are dropped so that each occurs once at most.
        // That also removes an outer emulator's control socket when this one has no control
        // channel. The lengths 11 and 13 include the '='.
        for (char **e = environ; *e; ++e) {
            if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 &&
                std::strncmp(*e, "UMOCKDEV_DIR=", 13) != 0 &&
                std::strncmp(*e, ctl_prefix.c_str(), ctl_prefix.size()) != 0)
                env_text.emplace_back(*e);
        }
        // The pointers refer to the strings in env_text, which must not be changed or extended
        // from here until the spawn.
        std::vector<char *> env;
        for (auto &e : env_text)
            env.push_back(e.data());
        env.push_back(nullptr);
        pid_t child = -1;
        // Searches PATH for the command. The error comes back as the return value and not in
        // errno, hence strerror(err).
        const int err = posix_spawnp(&child, argv[i], nullptr, nullptr, argv + i, env.data());
        if (err != 0) {
            std::fprintf(stderr, "vantrel-emu: %s: %s\n", argv[i], std::strerror(err));
            // Puts 127 where a wait status keeps the exit code, so WEXITSTATUS at the end gives
            // 127, as a shell does for a command it can't find.
            status = 127 << 8;
        }
        command_pid = child;
        // Catches a quit that came while command_pid was still -1 and so had nothing to end. No
        // process has the pid -1, so nothing is spared.
        if (quit_asked && child > 0)
            terminate_tree(child, -1);
        // Interrupts go to the command; this process waits for it.
        std::signal(SIGINT, SIG_IGN);
        std::signal(SIGTERM, SIG_IGN);
        // A signal may interrupt the wait; it is then simply repeated.
        while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // The server goes before ended_mutex is taken below, because its quit callback needs the
        // same mutex and the wait may hold it for seconds.
        control.reset();
        // After a quit, the command's children end too before the bus goes
        // (a host that still talks to it would be cut off mid-call).
        {
            std::lock_guard<std::mutex> lock(ended_mutex);
            // At most 300 rounds of 10 ms, about 3 seconds, so a process that ignores SIGTERM
            // can't hold up the exit forever. Without a quit the list is empty and the first round
            // ends the loop.
            for (int tries = 0; tries < 300; tries++) {
                bool any = false;
                for (pid_t pid : ended)
                    any |= running(pid);
                if (!any)
                    break;
                std::this_thread::sleep_for(milliseconds(10));
            }
        }
        echo_stop = true;
        for (auto &t : echoes)
            t.join();
        if (replay && !quiet)
            report_replay(*replay);
        // The report above still needs the replay; the bus, shut down after this block, must not
        // go before it.
        replay.reset();
        // Copies the results while the readers still exist. Here k counts from 0, so reader k + 1
        // is meant.
        for (std::size_t k = 0; k < all.size(); ++k) {
            seen[k].port = all[k]->device().port();
            seen[k].serial = serial_of_reader(static_cast<int>(k + 1), serials);
            seen[k].reboots = all[k]->reboots();
            seen[k].report = all[k]->boot_report();
            seen[k].frames = all[k]->frames();
        }
    }
    Bus::shutdown();

    for (std::size_t k = 0; k < seen.size(); ++k) {
        const BootReport &report = seen[k].report;
        // One reader writes to the name as given; with several, "img" becomes "img.1", "img.2" and
        // so on.
        const std::string file =
            readers == 1 ? save_image : save_image + "." + std::to_string(k + 1);
        // Without a header no file is opened, so an existing one keeps its contents. This comes
        // before the test of quiet, which silences the summary but not the image.
        if (!save_image.empty() && report.header) {
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char *>(report.data.data()),
                      static_cast<std::streamsize>(report.data.size()));
            if (!out)
                std::fprintf(stderr, "vantrel-emu: can't write %s\n", file.c_str());
        }
        if (quiet)
            continue;
        const std::string prefix =
            "vantrel-emu: " +
            (readers == 1 ? std::string() : "reader " + std::to_string(k + 1) + ": ");
        const char *p = prefix.c_str();
        std::size_t from_host = 0, to_host = 0, bad = 0;
        for (const auto &f : seen[k].frames) {
            (f.from_host ? from_host : to_host)++;
            // Adds 1 for a frame from the host that failed to parse. Such frames are in from_host
            // too, so the malformed ones are a part of that count and not an addition to it.
            bad += f.from_host && !f.valid;
        }
        std::fprintf(stderr, "%sport %s, serial number %s, %d restarts\n", p, seen[k].port.c_str(),
                     shown(seen[k].serial).c_str(), seen[k].reboots);
        std::fprintf(stderr, "%sframes: %zu from the host (%zu malformed), %zu answered\n", p,
                     from_host, bad, to_host);
        // Lists the host's frames only; answers are just counted. A malformed frame is shown by
        // its raw bytes, since it has no usable command or payload.
        for (const auto &f : seen[k].frames) {
            if (f.from_host && f.valid)
                std::fprintf(stderr, "%s  host cmd 0x%02x, %zu bytes payload %s\n", p, f.frame.cmd,
                             f.frame.payload.size(), hex_of(f.frame.payload).c_str());
            else if (f.from_host)
                std::fprintf(stderr, "%s  host malformed %s\n", p, hex_of(f.raw).c_str());
        }
        std::fprintf(stderr, "%sboot loader: %s\n", p, shown(summarize(report)).c_str());
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Follows the shell's convention: a command ended by SIGTERM (15) gives 143.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}
