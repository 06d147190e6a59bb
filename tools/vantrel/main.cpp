// vantrel: the command-line tool for the 0x2E3C USB RFID reader.
#include <cstring>
#include <optional>
#include <string>

#include "commands.h"
#include "platform.h"
#include "vantrel.h"

#ifndef VANTREL_TOOL_VERSION
// Turns a command line into a single run of one command and hands that command's result back as
// the process exit code. main reads the options in front of the command name, finds the command in
// a table, and has parse_args read the remaining arguments with the option names that the table
// entry allows. Options from both sides of the name are then merged. Choosing the reader, setting
// the log level and starting the capture come after that, in this order, so a command line refused
// by the parsing ends before any of them. The help texts sit beside the dispatch data and are
// printed from here too.
#define VANTREL_TOOL_VERSION "unknown"
#endif

namespace
{

using namespace tool;

// Printed after the general help and after a command's own help, so the numbers are explained in
// one place. They are plain text here: a change to an EXIT_ value has to be repeated by hand.
const char exit_codes[] =
    "Exit codes:\n"
    "  0  success\n"
    "  1  no reader connected (of the identity the command needs) within --wait;\n"
    "     list: none attached (none that --device names)\n"
    "  2  bad command line\n"
    "  3  flash: the file was refused (empty, unreadable, no regular file, too large,\n"
    "     name too long); nothing was sent\n"
    "  4  flash: the reader did not come back in its boot loader\n"
    "  5  flash: the transfer failed; send, debug: the write failed\n"
    "  6  send: the frame went out, but no answer came within --timeout\n"
    "  7  the library's connection manager could not be started; list: the readers\n"
    "     could not be listed\n"
    "  8  a reader is attached but this user may not open it (Linux: the udev rule)\n"
    "  9  a reader is attached but another program holds it\n"
    " 10  a reader is attached but has no usable driver (Windows: WinUSB not bound)\n"
    " 11  flash: cancelled by Ctrl-C (or SIGTERM, or the console closing)\n";

// Ends with an empty line, so exit_codes can follow it directly; the help texts in the table end
// with a single newline and get their empty line from the printf that prints them. The command
// list is written by hand, so a new table entry needs a line here as well.
const char tool_help[] =
    "Usage: vantrel [--quiet | --verbose] [--device PORT|SERIAL] COMMAND [OPTIONS] [ARGS]\n"
    "\n"
    "Talks to the 0x2E3C USB RFID reader (2e3c:2330 boot loader, 2e3c:2331/2332 run mode)\n"
    "through the vantrel library.\n"
    "\n"
    "Commands:\n"
    "  status            which identity is connected, or why none could be opened\n"
    "  monitor           print every frame and debug packet the reader sends\n"
    "  send CMD [HEX]    send one command frame and print the answers\n"
    "  debug HEX         write raw bytes on the debug channel\n"
    "  flash FILE        update the reader's firmware\n"
    "  list              the attached readers: port, mode, product ID, serial number\n"
    "  capture-summary FILE\n"
    "                    a capture file (--capture) as lines a person reads\n"
    "  help [COMMAND]    this text, or a command's\n"
    "\n"
    "Options for every command:\n"
    "  -d, --device PORT|SERIAL\n"
    "                    the reader to use when several are attached: its port as\n"
    "                    Linux names it (\"1-4.2\", a '-' between digits) or its serial\n"
    "                    number, as 'vantrel list' shows them.  Without it a command\n"
    "                    uses the boot loader, else the reader at the lowest port, and\n"
    "                    warns when more than one is attached.  A reader chosen by\n"
    "                    serial number is followed through its restart into its boot\n"
    "                    loader, which may have none; list shows only that reader\n"
    "  -q, --quiet       drop the library's diagnostic lines (\"wcid_device_connect\", ...),\n"
    "                    which otherwise appear on standard error as they are\n"
    "  -v, --verbose     the library's lines prefixed \"vantrel: lib: \", and each opening\n"
    "                    and closing of the link with its reason (\"vantrel: link: ...\")\n"
    "  -c, --capture FILE\n"
    "                    record the link into FILE (pcapng, mode 0600) while the\n"
    "                    command runs: every USB transfer and the library's events,\n"
    "                    payloads and firmware images included; Wireshark reads it\n"
    "                    with vantrel.lua, 'vantrel capture-summary FILE' prints it\n"
    "  -h, --help        help for the command\n"
    "      --version     the tool's version\n"
    "\n"
    "Results go to standard output, the tool's messages and the library's lines to\n"
    "standard error; a failure says why.  'vantrel COMMAND --help' tells more.\n"
    "\n";

// One row of the dispatch table. The rows are filled by position, so a change in the order of the
// fields must be made in each row too.
struct Command {
    const char *name;
    // Gets the arguments already parsed; what it returns becomes the exit code of the process.
    int (*run)(const Args &);
    // Option names without their dashes that take no value. Only the command's own belong here,
    // since main adds help, quiet and verbose to a copy.
    std::vector<std::string> flags;
    // Names of options that need a value, also without dashes; main adds device to a copy.
    std::vector<std::string> with_value;
    const char *help;
};

// Lives as long as the program and is never changed, so pointers to its rows stay valid. "help"
// has no row because main handles that word before it searches the table.
const Command commands[] = {
    {"status",
     cmd_status,
     {},
     {"wait"},
     "Usage: vantrel status [--wait SECONDS]\n"
     "\n"
     "Waits up to SECONDS (default 2) for a reader and prints its identity, its port\n"
     "and its serial number (- when it has none):\n"
     "  connected: run mode (2e3c:2331)\n"
     "  reader: port 1-4.2, serial number A1B2C3\n"
     "or \"no reader connected: plug the reader in\" (exit code 1), or why a reader that\n"
     "is attached could not be opened, and what to do about it (exit codes 8 to 10):\n"
     "  a reader is attached but another program holds the reader at port 1-4.2: ...\n"},
    {"monitor",
     cmd_monitor,
     {"json"},
     {"count"},
     "Usage: vantrel monitor [--json] [--count N]\n"
     "\n"
     "Prints every frame and every debug packet the reader sends, and the identity\n"
     "whenever it changes, until Ctrl-C or SIGTERM (or N frames with --count):\n"
     "  12:00:01.250 link run mode (2e3c:2331)\n"
     "  12:00:01.503 frame cmd 0x21 len 3: 65 6d 75  |emu|\n"
     "  12:00:01.504 debug len 5: 68 65 6c 6c 6f  |hello|\n"
     "With --json one object a line:\n"
     "  {\"time\":\"2024-01-01T11:00:01.503Z\",\"type\":\"frame\",\"cmd\":33,\"length\":3,"
     "\"payload\":\"010203\"}\n"
     "  {\"time\":...,\"type\":\"debug\",\"length\":5,\"data\":\"68656c6c6f\"}\n"
     "  {\"time\":...,\"type\":\"link\",\"identity\":\"run\",\"pid\":\"2331\"}  (or "
     "\"identity\":\"none\")\n"
     "It waits for a reader as long as it runs and follows it across reconnections.\n"
     "A stop by signal is a clean stop: exit code 0.\n"},
    {"send",
     cmd_send,
     {"json"},
     {"timeout", "wait", "count"},
     "Usage: vantrel send CMD [HEX...] [--timeout MS] [--wait SECONDS] [--count N] [--json]\n"
     "\n"
     "Waits up to SECONDS (default 2) for a reader in run mode, sends one command frame\n"
     "with command byte CMD (0 to 255, decimal or 0x..) and the payload HEX (\"01 02 0a\",\n"
     "\"01020a\" or \"01:02:0a\"; at most 65530 bytes), and prints the frames that arrive\n"
     "within MS milliseconds (default 1000), or the first N of them, as 'monitor' does.\n"
     "Exit code 6 when none arrived.\n"},
    {"debug",
     cmd_debug,
     {},
     {"wait"},
     "Usage: vantrel debug HEX... [--wait SECONDS]\n"
     "\n"
     "Waits up to SECONDS (default 2) for a reader and writes the bytes HEX as they are\n"
     "on the debug channel (at most 65535 bytes). 'vantrel monitor' shows what comes back.\n"},
    {"flash",
     cmd_flash,
     {},
     {"wait"},
     "Usage: vantrel flash FILE [--wait SECONDS]\n"
     "\n"
     "Updates the reader's firmware with the image FILE: the running firmware restarts\n"
     "into its boot loader, which receives the image by YMODEM under the file's base name.\n"
     "Shows a progress bar (bytes, percent, rate) when standard output is a terminal and\n"
     "one line per acknowledged block otherwise:\n"
     "  progress 32768/65536 bytes (50%) 21.3 KiB/s\n"
     "The file is refused before anything is sent, and before it is read, when it is\n"
     "empty, unreadable, no regular file (a device, a pipe), larger than 2147483647\n"
     "bytes, or its base name and size don't fit the 128-byte header.\n"
     "Waits up to SECONDS (default 2) for a reader before, and for the restarted\n"
     "firmware after a transfer (only noted when it doesn't come).  Ctrl-C or SIGTERM\n"
     "cancels the update: the boot loader is told to leave the transfer, and the\n"
     "reader waits in it for the next one (exit code 11).\n"
     "With --device, the chosen reader is updated and followed through its restarts;\n"
     "no other reader is restarted.\n"},
    {"list",
     cmd_list,
     {"json"},
     {},
     "Usage: vantrel list [--json]\n"
     "\n"
     "Lists the attached readers in port order, without opening any for use (a reader\n"
     "another program holds is listed too):\n"
     "  PORT         MODE         PRODUCT    SERIAL\n"
     "  1-4.2        run mode     2e3c:2331  A1B2C3\n"
     "  1-5          boot loader  2e3c:2330  -\n"
     "The serial number is '-' where the reader has none (a boot loader often has\n"
     "none) or it cannot be read.  With --json one object a line:\n"
     "  {\"port\":\"1-4.2\",\"identity\":\"run\",\"pid\":\"2331\",\"serial\":\"A1B2C3\","
     "\"bus\":1,\"address\":7}\n"
     "(\"identity\":\"boot\" for a boot loader, \"serial\":\"\" without one).  With --device,\n"
     "only the reader at that port or with that serial number.  Exit code 1 when\n"
     "none is listed.\n"},
    {"capture-summary",
     cmd_capture_summary,
     {},
     {},
     "Usage: vantrel capture-summary FILE\n"
     "\n"
     "Prints a capture file that 'vantrel --capture FILE ...' or a host with\n"
     "VANTREL_CAPTURE=FILE wrote, one line per event, with the time since it began:\n"
     "  0.006232 link open: run mode (2e3c:2331)\n"
     "  0.007101 to reader: frame cmd 0x21 len 1\n"
     "  0.014589 host gets frame cmd 0x21 len 3\n"
     "Data-channel packets are joined into messages (frames, YMODEM blocks and\n"
     "replies); a run of failed transfers is one line.  No reader is needed.\n"
     "Exit code 3 when FILE is not a capture.\n"},
};

// Compares the whole name, case included: "status" is found, "stat" and "Status" are not. Callers
// must test for null before using the result.
const Command *find_command(const std::string &name)
{
    // The loop variable has to be a reference: the address returned must be that of the table row,
    // not of a copy that ends with the loop.
    for (const Command &c : commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// Returns the exit code as well as printing the message, so a caller can leave main with a single
// return statement. Callers may pass the c_str() of a temporary string, which lives until this
// call has returned.
int usage_error(const char *what)
{
    // `what` may quote the command line.
    note("%s; 'vantrel --help' lists the commands", shown(what).c_str());
    return EXIT_USAGE;
}

} // namespace

int main(int argc, char **argv)
{
    // Comes first because it affects only libraries loaded after it.
    tool::platform::safe_library_search();
    // Options before the command: --quiet, --verbose, --device, --help, --version.
    bool quiet = false, verbose = false;
    // An optional keeps "not given" apart from "given but empty": "--device=" still counts as a
    // choice and goes to choose_device.
    std::optional<std::string> device;
    std::optional<std::string> capture;
    int i = 1;
    // Stops at the first argument that doesn't begin with a dash, which is then the command name.
    // An empty argument stops it too and is later reported as an unknown command.
    for (; i < argc && argv[i][0] == '-'; i++) {
        std::string a = argv[i];
        if (a == "-d" || a == "--device") {
            // The value is the next argument, so there must be one; "vantrel -d" alone ends here
            // instead of reading past the last argument.
            if (i + 1 >= argc) {
                note("option --device needs a value");
                return usage_error("bad options");
            }
            // Moves i onto the value, and the loop's own step then passes it. The value is taken
            // even if it begins with a dash.
            device = argv[++i];
        } else if (a.rfind("--device=", 0) == 0) {
            // "--device=" has 9 characters, so "--device=1-4.2" leaves "1-4.2".
            device = a.substr(9);
        } else if (a == "-c" || a == "--capture") {
            if (i + 1 >= argc) {
                note("option --capture needs a value");
                return usage_error("bad options");
            }
            capture = argv[++i];
        } else if (a.rfind("--capture=", 0) == 0) {
            // "--capture=" has 10 characters; the rest is the file name.
            capture = a.substr(10);
        } else if (a == "-q" || a == "--quiet") {
            quiet = true;
        } else if (a == "-v" || a == "--verbose") {
            verbose = true;
        } else if (a == "-h" || a == "--help") {
            // Answers at once, so options after this one are not looked at. The texts go through
            // %s because help text may contain percent signs, as the "(50%)" in the flash help
            // does.
            std::printf("%s%s", tool_help, exit_codes);
            return EXIT_OK;
        } else if (a == "--version") {
            std::printf("vantrel %s\n", VANTREL_TOOL_VERSION);
            return EXIT_OK;
        } else {
            return usage_error(("unknown option " + a).c_str());
        }
    }
    if (i >= argc)
        return usage_error("no command given");
    // Leaves i at the first argument after the name. For "vantrel -q send 0x21 --json" argc is 5
    // and i becomes 3, so parse_args below gets the two arguments "0x21" and "--json".
    std::string name = argv[i++];
    if (name == "help") {
        if (i >= argc) {
            std::printf("%s%s", tool_help, exit_codes);
            return EXIT_OK;
        }
        const Command *c = find_command(argv[i]);
        if (!c)
            return usage_error(("unknown command " + std::string(argv[i])).c_str());
        std::printf("%s\n%s", c->help, exit_codes);
        return EXIT_OK;
    }
    const Command *c = find_command(name);
    if (!c)
        return usage_error(("unknown command " + name).c_str());

    // Copies, because the table is const and the common options are added for this run only.
    std::vector<std::string> flags = c->flags;
    flags.insert(flags.end(), {"help", "quiet", "verbose"});
    std::vector<std::string> with_value = c->with_value;
    with_value.push_back("device");
    auto args = parse_args(argc - i, argv + i, flags, with_value);
    if (!args)
        return usage_error(("bad options for " + name).c_str());
    if (args->has("help")) {
        std::printf("%s\n%s", c->help, exit_codes);
        return EXIT_OK;
    }
    // Either position counts, so "vantrel -q status --verbose" has both set and is refused by the
    // next test.
    quiet = quiet || args->has("quiet");
    verbose = verbose || args->has("verbose");
    if (quiet && verbose)
        return usage_error("--quiet and --verbose exclude each other");
    // A device named after the command replaces one named before it: "vantrel -d 1-4.2 status
    // --device 1-5" uses 1-5.
    if (auto v = args->value("device"))
        device = v;
    if (device) {
        // Zero means go on; any other value is already the exit code.
        if (int rc = choose_device(*device))
            return rc;
    }
    // The order of the two tests doesn't matter, since both being set was refused above.
    output_init(quiet ? LOG_QUIET : verbose ? LOG_VERBOSE : LOG_PLAIN);
    // Leaves before the capture starts and before the warning about several readers, as this
    // command only reads a file. A --capture given with it therefore records nothing.
    if (c->run == cmd_capture_summary)
        return c->run(*args);
    // Started before the warning and the command, so recording is already on when they run. If it
    // can't start, the command isn't run at all.
    if (capture && wcid_capture_start(capture->c_str()) != 0) {
        note("can't write the capture file %s: %s", capture->c_str(),
             wcid_error_text(wcid_last_error()));
        return EXIT_USAGE;
    }

    // The list shows them all: no warning there.
    if (c->run != cmd_list)
        warn_if_several_readers();
    // The result is kept rather than returned directly, so that the capture can be stopped first,
    // whether the command succeeded or failed.
    const int rc = c->run(*args);
    // After the command's session has stopped the manager: its last events are in.
    if (capture)
        wcid_capture_stop();
    return rc;
}
