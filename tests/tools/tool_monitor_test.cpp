// vantrel monitor, debug, send --json and a cancelled flash, run as child
// processes against a reader emulated in this process, which plays the device
// side: unsolicited frames and debug packets, unplug and replug, the bytes
// the tool wrote, and what the boot loader received.
#include "vantrel_emu.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

using namespace vantrel_emu;
using namespace std::chrono_literals;

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The tool in a child process; it inherits this process's environment, which
// holds the umockdev preload and the testbed.
class Tool
{
  public:
    explicit Tool(std::vector<std::string> args)
    {
        static int serial = 0;
        const char *tmp = std::getenv("TMPDIR");
        base_ = std::string(tmp ? tmp : "/tmp") + "/vantrel-tool-" + std::to_string(getpid()) +
                "-" + std::to_string(++serial);
        args.insert(args.begin(), VANTREL_TOOL);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (base_ + ".out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (base_ + ".err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            pid_ = -1;
    }
    ~Tool()
    {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink((base_ + ".out").c_str());
        unlink((base_ + ".err").c_str());
    }
    bool started() const { return pid_ > 0; }
    std::string out() const { return read_file(base_ + ".out"); }
    std::string err() const { return read_file(base_ + ".err"); }
    void signal(int sig) { kill(pid_, sig); }

    // The exit code, or nullopt when the tool has not ended within `timeout`
    // (or ended by a signal: -signal).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (!status_) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            else if (Clock::now() >= deadline)
                return std::nullopt;
            else
                std::this_thread::sleep_for(5ms);
        }
        return status_;
    }

    // Waits until a line of standard output matches `pattern` (whole line).
    bool wait_line(const std::string &pattern, std::chrono::milliseconds timeout) const
    {
        const std::regex re(pattern);
        const auto deadline = Clock::now() + timeout;
        do {
            for (const auto &line : lines_of(out()))
                if (std::regex_match(line, re))
                    return true;
            std::this_thread::sleep_for(10ms);
        } while (Clock::now() < deadline);
        return false;
    }

    std::string dump() const { return "--- stdout:\n" + out() + "--- stderr:\n" + err(); }

  private:
    std::string base_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Lines of `text` matching the patterns, in this order (other lines between).
::testing::AssertionResult lines_in_order(const std::string &text,
                                          const std::vector<std::string> &patterns)
{
    size_t next = 0;
    for (const auto &line : lines_of(text))
        if (next < patterns.size() && std::regex_match(line, std::regex(patterns[next])))
            next++;
    if (next == patterns.size())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "no line matching " << patterns[next] << " (after " << next << " matched) in:\n"
           << text;
}

// Every line of `text` is one JSON object, and there is one at least.
::testing::AssertionResult json_objects(const std::string &text)
{
    const auto lines = lines_of(text);
    for (const auto &line : lines) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object())
            return ::testing::AssertionFailure() << "not a JSON object: " << line << "\nin:\n"
                                                 << text;
    }
    if (lines.empty())
        return ::testing::AssertionFailure() << "no lines";
    return ::testing::AssertionSuccess();
}

bool host_ready(Reader &reader)
{
    return reader.device().wait_in_pending(kEpDataIn, 100, 5s) &&
           reader.device().wait_in_pending(kEpDebugIn, 100, 5s);
}

const std::string kTime = R"(\d\d:\d\d:\d\d\.\d\d\d)";
const std::string kJsonTime = R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d\d\dZ",)";

TEST(ToolMonitor, PrintsFramesAndDebugPacketsUntilTheCount)
{
    Reader reader;
    Tool tool({"--quiet", "monitor", "--count", "3"});
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(host_ready(reader)) << tool.dump();

    reader.device().send_debug({'h', 'e', 'l', 'l', 'o', 0x00});
    ASSERT_TRUE(tool.wait_line(kTime + R"( debug len 6: 68 65 6c 6c 6f 00  \|hello\.\|)", 5s))
        << tool.dump();
    Bytes long_payload(65);
    for (size_t i = 0; i < long_payload.size(); i++)
        long_payload[i] = static_cast<uint8_t>(i);
    reader.device().send_message(encode_frame(0x21, {0x01, 0x02, 0x03}));
    reader.device().send_message({0x01, 0x02, 0x03});               // no frame: not shown
    reader.device().send_message(encode_frame(0x22, long_payload)); // two packets
    reader.device().send_message(encode_frame(0x23, {}));
    reader.device().send_message(encode_frame(0x24, {0x99})); // beyond the count

    ASSERT_EQ(tool.wait_exit(10s), 0) << tool.dump();
    const std::string out = tool.out();
    EXPECT_TRUE(lines_in_order(
        out, {kTime + R"( link run mode \(2e3c:2331\))",
              kTime + R"( frame cmd 0x21 len 3: 01 02 03  \|\.\.\.\|)",
              kTime + R"( frame cmd 0x22 len 65: 00 01 02 .* 3f 40  \|\.+ !"#.*\?@\|)",
              kTime + " frame cmd 0x23 len 0"}));
    EXPECT_EQ(out.find("0x24"), std::string::npos) << out;
    EXPECT_EQ(out.find("wcid_device"), std::string::npos) << "--quiet let library lines through";
    EXPECT_TRUE(reader.device().wait_released(5s));
}

TEST(ToolMonitor, JsonFollowsTheReaderAcrossReconnectionUntilSigterm)
{
    Reader reader;
    Tool tool({"monitor", "--json"});
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(host_ready(reader)) << tool.dump();

    reader.device().send_message(encode_frame(0x31, {0xab, 0xcd}));
    ASSERT_TRUE(tool.wait_line(kJsonTime + R"("type":"frame".*)", 5s)) << tool.dump();
    reader.device().replug(kPidRun2);
    ASSERT_TRUE(host_ready(reader)) << tool.dump();
    reader.device().send_debug({0x7f});
    ASSERT_TRUE(tool.wait_line(kJsonTime + R"("type":"debug".*)", 5s)) << tool.dump();

    tool.signal(SIGTERM);
    ASSERT_EQ(tool.wait_exit(10s), 0) << tool.dump();
    // The tool's lines in order, and nothing else: the library's own lines go
    // to standard error.
    const std::string out = tool.out();
    EXPECT_TRUE(
        lines_in_order(out, {kJsonTime + R"("type":"link","identity":"run","pid":"2331"\})",
                             kJsonTime + R"("type":"frame","cmd":49,"length":2,"payload":"abcd"\})",
                             // A close says why.
                             kJsonTime + R"("type":"link","identity":"none","reason":15,)"
                                         R"("why":"the reader went away: [^"]+"\})",
                             kJsonTime + R"("type":"link","identity":"run","pid":"2332"\})",
                             kJsonTime + R"("type":"debug","length":1,"data":"7f"\})"}));
    EXPECT_TRUE(json_objects(out));
    EXPECT_TRUE(lines_in_order(tool.err(), {"wcid_device_connect", "wcid_device_close",
                                            "wcid_device_connect", "wcid_device_close"}));
    EXPECT_TRUE(reader.device().wait_released(5s));
}

TEST(ToolMonitor, CtrlCStopsItCleanly)
{
    Reader reader;
    Tool tool({"monitor"});
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(host_ready(reader)) << tool.dump();
    reader.device().send_message(encode_frame(0x05, {0x01}));
    ASSERT_TRUE(tool.wait_line(kTime + R"( frame cmd 0x05 len 1: 01  \|\.\|)", 5s)) << tool.dump();

    tool.signal(SIGINT);
    ASSERT_EQ(tool.wait_exit(10s), 0) << tool.dump();
    // The stop closed the reader: the library's lines on standard error.
    EXPECT_TRUE(lines_in_order(tool.err(), {"wcid_device_connect", "wcid_device_close"}));
    EXPECT_TRUE(reader.device().wait_released(5s));
}

// send --json: standard output stays JSON lines while the library logs.
TEST(ToolSend, JsonLinesOnlyWhileTheLibraryLogs)
{
    Reader reader; // echoes the frame
    Tool tool({"send", "0x21", "01", "02", "--json", "--count", "1", "--timeout", "5000"});
    ASSERT_TRUE(tool.started());
    ASSERT_EQ(tool.wait_exit(10s), 0) << tool.dump();
    EXPECT_TRUE(json_objects(tool.out()));
    EXPECT_TRUE(lines_in_order(tool.out(), {kJsonTime + R"("type":"frame","cmd":33,.*)"}));
    EXPECT_TRUE(lines_in_order(tool.err(), {"wcid_device_connect", "wcid_device_close"}));
}

// Ctrl-C during flash cancels the update: exit code 11.  Once the transfer
// had begun, the boot loader was told (CAN CAN); during the restart into the
// boot loader nothing of the transfer had gone out.
TEST(ToolFlash, CtrlCCancelsTheUpdate)
{
    struct Case {
        const char *when;
        std::string progress; // the progress line after which Ctrl-C comes
        bool begun;
    };
    constexpr size_t size = 256 * 1024;
    const std::string total = "/" + std::to_string(size) + " bytes";
    const Case cases[] = {
        {"during the restart", "progress 0" + total + R"( \(0%\))", false},
        {"during the transfer", "progress [1-9][0-9]*" + total + ".*", true},
    };
    const char *tmp = std::getenv("TMPDIR");
    const std::string image_path =
        std::string(tmp ? tmp : "/tmp") + "/vantrel-cancel-" + std::to_string(getpid()) + ".bin";
    {
        std::ofstream image(image_path, std::ios::binary);
        for (size_t i = 0; i < size; i++)
            image.put(static_cast<char>(i * 31 + 7));
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.when);
        Reader::Options o;
        o.reboot_delay = 2s; // a restart long enough to cancel in
        Reader reader(o);
        Tool tool({"flash", image_path});
        ASSERT_TRUE(tool.started());
        ASSERT_TRUE(tool.wait_line(c.progress, 20s)) << tool.dump();
        tool.signal(SIGINT);
        ASSERT_EQ(tool.wait_exit(10s), 11) << tool.dump();
        EXPECT_TRUE(
            lines_in_order(tool.err(), {"vantrel: flash cancelled after [0-9]+ of " +
                                        std::to_string(size) + " bytes were acknowledged"}));
        EXPECT_EQ(tool.err().find("flash done"), std::string::npos) << tool.dump();
        const BootReport r = reader.boot_report();
        EXPECT_EQ(r.header, c.begun) << summarize(r);
        EXPECT_EQ(r.cancelled, c.begun) << summarize(r);
        EXPECT_LT(r.data.size(), size) << summarize(r);
        EXPECT_FALSE(r.complete);
    }
    unlink(image_path.c_str());
}

// vantrel debug: the bytes reach the debug channel as they are, and nothing
// goes to the data channel.
TEST(ToolDebug, WritesTheBytesOnTheDebugChannel)
{
    struct Case {
        std::vector<std::string> hex;
        Bytes bytes;
    };
    Bytes long_bytes(600);
    std::string long_hex;
    for (size_t i = 0; i < long_bytes.size(); i++) {
        long_bytes[i] = static_cast<uint8_t>(i * 7);
        char two[3];
        std::snprintf(two, sizeof two, "%02x", long_bytes[i]);
        long_hex += two;
    }
    const Case cases[] = {
        {{"68", "65", "6C", "6c", "6f"}, {'h', 'e', 'l', 'l', 'o'}},
        {{"00:ff:10"}, {0x00, 0xff, 0x10}},
        {{long_hex}, long_bytes}, // more than one 512-byte chunk
    };
    for (const Case &c : cases) {
        Reader reader;
        std::vector<std::string> args = {"debug"};
        args.insert(args.end(), c.hex.begin(), c.hex.end());
        Tool tool(args);
        ASSERT_TRUE(tool.started());
        ASSERT_EQ(tool.wait_exit(10s), 0) << tool.dump();
        Bytes written;
        for (const OutUrb &u : reader.device().out_urbs(kEpDebugOut))
            written.insert(written.end(), u.data.begin(), u.data.end());
        EXPECT_EQ(written, c.bytes) << tool.dump();
        EXPECT_TRUE(reader.device().out_urbs(kEpDataOut).empty());
        EXPECT_NE(tool.err().find("vantrel: wrote " + std::to_string(c.bytes.size()) +
                                  " bytes on the debug channel"),
                  std::string::npos)
            << tool.dump();
    }
}

} // namespace
