// The control channel of vantrel-emu: the server in the emulator, the
// client `vantrel-emu ctl`.  One request per connection: a line of words.
// The answer: lines "note TEXT" (for standard error) and "out TEXT" (for
// standard output), then "ok" or "error TEXT".
#include "emu_control.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace vantrel_emu;

namespace emu_tool
{

// handle() knows the requests by its own code, not from this text, so a change to one needs the
// same change in the other.
const char kControlUsage[] =
    "Requests (vantrel-emu ctl REQUEST, inside a command that vantrel-emu runs; reader K\n"
    "is chosen with --reader K, default 1):\n"
    "  status                      every reader: port, plugged or not, product ID, serial,\n"
    "                              and whether a program has it claimed\n"
    "  unplug                      the reader leaves the bus\n"
    "  plug [--pid PID]            it comes back, as PID (default: as it was)\n"
    "  replug [--pid PID] [--delay MS]\n"
    "                              unplug, wait MS (default 1000), plug\n"
    "  frame CMD [HEX]             the running firmware sends frame CMD with payload HEX\n"
    "  debug HEX                   the reader sends HEX on the debug channel\n"
    "  stream CMD [HEX] --rate N [--count C]\n"
    "                              frame CMD, N a second (C of them, default until\n"
    "                              'stream stop'), each with a 4-byte counter before HEX\n"
    "  stream stop                 ends the stream\n"
    "  boot refuse|cancel|accept   the boot loader NAKs every block, cancels the transfer\n"
    "                              (CAN CAN at the first block), or takes it as the\n"
    "                              command line said: from its next start; an open boot\n"
    "                              loader starts over at once (a transfer under way ends)\n"
    "  quit                        ends the command (SIGTERM) and so the emulator\n";

namespace
{

// A request that can't be carried out; answer() sends its text back as the "error" line.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

long number(const std::string &s, const char *what)
{
    // Base 0 lets 0x20 and 32 mean the same, and makes 010 an 8. errno is cleared first because
    // strtol sets it on overflow but never resets it.
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 0);
    // An empty text, anything after the number and a value out of range are all refused.
    if (s.empty() || *end || errno)
        throw Refused(std::string("bad ") + what + ": " + s);
    return v;
}

Bytes hex(const std::string &s)
{
    // Turns bad hex into a refusal like that of any other bad argument.
    try {
        return parse_hex(s);
    } catch (const std::invalid_argument &e) {
        throw Refused(e.what());
    }
}

std::string pid_text(std::uint16_t pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "2e3c:%04x", static_cast<unsigned>(pid));
    return text;
}

// The words of a request, its options taken out.
struct Request {
    // The first word is the request, the rest its arguments; the constructor makes sure that there
    // is at least one.
    std::vector<std::string> words;
    std::map<std::string, std::string> options; // "--rate" -> "100"

    // Options may stand anywhere and each takes a value: "frame 0x10 --reader 2" gives the words
    // frame and 0x10 and the option --reader with "2". If one is given twice, the last counts.
    explicit Request(const std::string &line)
    {
        std::istringstream in(line);
        std::string w;
        while (in >> w) {
            if (w.rfind("--", 0) == 0) {
                std::string v;
                if (!(in >> v))
                    throw Refused("missing value for " + w);
                options[w] = v;
            } else {
                words.push_back(w);
            }
        }
        if (words.empty())
            throw Refused("empty request");
    }
    bool has(const std::string &o) const { return options.count(o) != 0; }
    // Requests call this before they do anything, so a misspelt option is refused instead of
    // ignored.
    void only(std::initializer_list<const char *> allowed) const
    {
        for (const auto &[o, v] : options) {
            bool ok = false;
            for (const char *a : allowed)
                ok |= o == a;
            if (!ok)
                throw Refused(words[0] + " takes no " + o);
        }
    }
};

// The programs that listen for the bus's uevents under one socket name: umockdev
// names it after the listening descriptor's number, so of two processes
// whose descriptors have the same number only the one that bound last hears
// plugs and unplugs.  From the bound names in /proc/net/unix.
std::vector<std::string> shared_event_sockets(const std::string &root)
{
    // If the file can't be read, the list is empty and nobody is warned.
    std::ifstream unix_sockets("/proc/net/unix");
    std::map<std::string, int> bound;
    std::string line;
    const std::string prefix = root + "/event";
    // The path ends its line in that file, so the text from the match onwards is the name to
    // count.
    while (std::getline(unix_sockets, line)) {
        const auto at = line.find(prefix);
        if (at != std::string::npos)
            bound[line.substr(at)]++;
    }
    // Two sockets bound as ROOT/event5 give "event5 (2 programs)"; names bound once are left out.
    std::vector<std::string> shared;
    for (const auto &[path, n] : bound)
        if (n > 1)
            shared.push_back(path.substr(root.size() + 1) + " (" + std::to_string(n) +
                             " programs)");
    return shared;
}

} // namespace

Bytes parse_hex(const std::string &s)
{
    // Colons and blanks are separators: "0A:ff 01" becomes 0Aff01, three bytes. An empty text
    // gives no bytes and no error.
    std::string digits;
    for (char c : s)
        if (c != ':' && c != ' ')
            digits += c;
    if (digits.size() % 2)
        throw std::invalid_argument("odd number of hex digits: " + s);
    Bytes out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        char *end = nullptr;
        const std::string pair = digits.substr(i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        // strtol alone would accept a sign or white space in front, such as "+5"; isxdigit rules
        // that out for the first digit, and *end catches a bad second one.
        if (*end || !std::isxdigit(static_cast<unsigned char>(pair[0])))
            throw std::invalid_argument("bad hex: " + s);
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// The server thread answers requests and runs the watches. streams, warned and conflicts_seen
// belong to it and have no lock; the destructor touches streams after joining it.
struct ControlServer::Impl {
    std::vector<Reader *> readers;
    // The boot options from the command line. Each "boot" request starts from a copy, so "boot
    // accept" brings them back.
    BootOptions base;
    std::function<void(int)> quit;
    int peer_pid = -1; // of the request being answered
    // The emulated bus's directory, by which its sockets are found in /proc/net/unix.
    std::string root;
    int listen_fd = -1;
    // A pipe: the destructor writes a byte to it to get serve() out of its poll.
    int wake[2] = {-1, -1};
    std::thread thread;

    // One stream per reader at most.
    struct Stream {
        // The thread keeps a plain pointer to its Stream, so the object lives on the heap and is
        // erased after the thread was joined. stop is guarded by the mutex.
        std::thread thread;
        std::mutex mutex;
        std::condition_variable cv;
        bool stop = false;
    };
    std::map<std::size_t, std::unique_ptr<Stream>> streams;

    void serve();
    std::string answer(const std::string &line);
    std::string handle(const Request &r, std::vector<std::string> &notes);
    Reader &reader_of(const Request &r, std::size_t *index = nullptr) const;
    void end_stream(std::size_t k);
    void check_uevent_listeners(std::vector<std::string> &notes) const;
    // Said on the emulator's standard error as soon as it is so, once per socket.
    std::vector<std::string> warned;
    void watch_uevent_listeners();
    // A claim refused because another program holds the reader: once per
    // reader and plug (device number).
    std::map<std::size_t, std::pair<int, int>> conflicts_seen; // reader -> (count, devnum warned)
    void watch_claims();
};

ControlServer::ControlServer(std::string path, std::vector<Reader *> readers, BootOptions base,
                             std::function<void(int)> quit)
    : path_(std::move(path)), impl_(std::make_unique<Impl>())
{
    impl_->readers = std::move(readers);
    impl_->base = std::move(base);
    impl_->quit = std::move(quit);
    impl_->root = Bus::get().root_dir();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path also has to hold the terminating zero, so a path of exactly its size is too long.
    if (path_.size() >= sizeof addr.sun_path)
        throw std::runtime_error("the control socket's path is too long: " + path_);
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    impl_->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listen_fd < 0 || pipe2(impl_->wake, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("control socket: ") + std::strerror(errno));
    // A socket file left from an earlier run would make bind fail.
    unlink(path_.c_str());
    if (bind(impl_->listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(impl_->listen_fd, 8) != 0)
        throw std::runtime_error("control socket " + path_ + ": " + std::strerror(errno));
    // Last, as the thread uses everything set up above.
    impl_->thread = std::thread([this] { impl_->serve(); });
}

ControlServer::~ControlServer()
{
    // The server goes first: while it runs, a request could still start a stream. The value of the
    // byte doesn't matter, its arrival does.
    if (impl_->thread.joinable()) {
        const char c = 0;
        if (write(impl_->wake[1], &c, 1) != 1)
            std::fprintf(stderr, "vantrel-emu: control: can't wake the server\n");
        impl_->thread.join();
    }
    // end_stream removes the entry, so the first one is a different stream each time round.
    while (!impl_->streams.empty())
        impl_->end_stream(impl_->streams.begin()->first);
    for (int fd : {impl_->listen_fd, impl_->wake[0], impl_->wake[1]})
        if (fd >= 0)
            close(fd);
    unlink(path_.c_str());
}

void ControlServer::Impl::serve()
{
    for (;;) {
        // The 500 ms limit makes the two watches run about twice a second even when no request
        // comes in.
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        const int ready = poll(fds, 2, 500);
        if (ready < 0 && errno != EINTR)
            return;
        // Checked before the listening socket, so a waiting client doesn't delay the shutdown.
        if (fds[1].revents)
            return;
        watch_uevent_listeners();
        watch_claims();
        if (ready <= 0 || !fds[0].revents)
            continue;
        // One client at a time: a long request, such as a replug with a delay, holds up the next
        // one and the watches. Streams have threads of their own for that reason.
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ucred peer{};
        socklen_t peer_size = sizeof peer;
        // The kernel's word on who connected, passed on by "quit"; -1 when it can't be had.
        peer_pid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0 ? peer.pid : -1;
        // One line, up to 4 KiB; a client that sends nothing for 2 s is dropped.
        std::string line;
        char buf[512];
        while (line.find('\n') == std::string::npos && line.size() < 4096) {
            pollfd in{fd, POLLIN, 0};
            if (poll(&in, 1, 2000) <= 0)
                break;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        // What follows the first newline is ignored. Without a newline, what has arrived is taken
        // as the request.
        line = line.substr(0, line.find('\n'));
        const std::string reply = answer(line);
        std::size_t sent = 0;
        while (sent < reply.size()) {
            // MSG_NOSIGNAL: a client that has gone would otherwise end the emulator with SIGPIPE.
            // send may take part of the reply, hence the loop.
            const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        // Closing is what tells the client that the reply is complete.
        close(fd);
    }
}

std::string ControlServer::Impl::answer(const std::string &line)
{
    std::vector<std::string> notes;
    std::string out, last = "ok";
    try {
        // The Request is built inside the try, so a malformed line is answered too. notes is
        // filled by reference and keeps what was added before an exception.
        out = handle(Request(line), notes);
    } catch (const std::exception &e) {
        last = std::string("error ") + e.what();
    }
    std::string reply;
    for (const std::string &n : notes)
        reply += "note " + n + "\n";
    // Each line of the result gets its own prefix: the status of two readers becomes two "out"
    // lines.
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);)
        reply += "out " + l + "\n";
    return reply + last + "\n";
}

Reader &ControlServer::Impl::reader_of(const Request &r, std::size_t *index) const
{
    // Readers count from 1 for the user and from 0 in the vector; index gets the latter, and is
    // left as it was if the request is refused.
    const long k = r.has("--reader") ? number(r.options.at("--reader"), "reader") : 1;
    if (k < 1 || static_cast<std::size_t>(k) > readers.size())
        throw Refused("no reader " + std::to_string(k) + " (there are " +
                      std::to_string(readers.size()) + ")");
    if (index)
        *index = static_cast<std::size_t>(k - 1);
    return *readers[static_cast<std::size_t>(k - 1)];
}

void ControlServer::Impl::check_uevent_listeners(std::vector<std::string> &notes) const
{
    for (const std::string &shared : shared_event_sockets(root))
        notes.push_back(
            "warning: the programs under this emulator listen for plugs and unplugs on one "
            "socket, " +
            shared +
            ": umockdev names it after their descriptor's number, and only the program that "
            "bound it last hears the reader come and go; give each program a different number of "
            "open "
            "descriptors (start one with 3</dev/null, another with 3</dev/null 4</dev/null)");
}

void ControlServer::Impl::watch_uevent_listeners()
{
    std::vector<std::string> notes;
    check_uevent_listeners(notes);
    // The whole text is the key, and it includes the number of programs: when a third joins a
    // socket shared by two, the new text is printed as well.
    for (const std::string &n : notes) {
        if (std::find(warned.begin(), warned.end(), n) != warned.end())
            continue;
        warned.push_back(n);
        std::fprintf(stderr, "vantrel-emu: %s\n", n.c_str());
    }
}

void ControlServer::Impl::watch_claims()
{
    for (std::size_t k = 0; k < readers.size(); k++) {
        Device &d = readers[k]->device();
        const int n = d.claim_conflicts();
        // A reader not seen before starts at (0, 0).
        auto &[count, warned_plug] = conflicts_seen[k];
        // The count rising from 0 to 2 while the device number is 5 warns once, and a third
        // conflict stays silent. After a replug as number 6 the next conflict warns again.
        if (n > count && warned_plug != d.devnum()) {
            warned_plug = d.devnum();
            std::fprintf(stderr,
                         "vantrel-emu: warning: reader %zu: a program was refused the reader "
                         "because another program under this emulator has it claimed; one that "
                         "ended without closing it (killed, or it never stopped the library) "
                         "keeps it claimed until the reader is unplugged, since umockdev does not "
                         "tell the emulator of its end: 'vantrel-emu ctl replug' frees it\n",
                         k + 1);
        }
        // Updated even without a warning, so that old conflicts aren't taken for new ones after
        // the next plug.
        count = n;
    }
}

void ControlServer::Impl::end_stream(std::size_t k)
{
    auto it = streams.find(k);
    // Having no stream is fine: "stream" calls this before starting one, to replace the old.
    if (it == streams.end())
        return;
    {
        std::lock_guard<std::mutex> lock(it->second->mutex);
        // Set under the mutex, so the thread can't miss it between its check and its wait.
        it->second->stop = true;
    }
    it->second->cv.notify_all();
    // The thread uses the Stream until it returns, so the entry is erased after the join.
    if (it->second->thread.joinable())
        it->second->thread.join();
    streams.erase(it);
}

// Carries out one request and returns its text for standard output; a refusal is thrown. It runs
// on the server thread.
std::string ControlServer::Impl::handle(const Request &r, std::vector<std::string> &notes)
{
    const std::string &what = r.words[0];
    // The number of arguments without the request's own word.
    const std::size_t args = r.words.size() - 1;
    std::size_t k = 0;
    if (what == "status") {
        r.only({});
        std::string text;
        for (std::size_t i = 0; i < readers.size(); i++) {
            Device &d = readers[i]->device();
            text += (i ? "\n" : "") + std::string("reader ") + std::to_string(i + 1) + ": port " +
                    d.port() + ", " + (d.plugged() ? "plugged" : "unplugged") + ", " +
                    pid_text(d.pid()) + ", serial " + (d.serial().empty() ? "-" : d.serial()) +
                    (d.claimed() ? ", claimed by a program" : "");
        }
        return text;
    }
    if (what == "unplug" || what == "plug" || what == "replug") {
        r.only({"--reader", "--pid", "--delay"});
        if (args)
            throw Refused(what + " takes no arguments but options");
        Device &d = reader_of(r, &k).device();
        // Without --pid the reader comes back with the product ID it has now.
        std::uint16_t pid = d.pid();
        if (r.has("--pid")) {
            const long p = number(r.options.at("--pid"), "product ID");
            if (p != kPidBoot && p != kPidRun && p != kPidRun2)
                throw Refused("product ID must be 0x2330, 0x2331 or 0x2332");
            pid = static_cast<std::uint16_t>(p);
        }
        if (what != "plug") {
            // A plain unplug insists on a plugged reader; a replug goes on either way.
            if (!d.plugged() && what == "unplug")
                throw Refused("reader " + std::to_string(k + 1) + " is not plugged");
            d.unplug();
        }
        if (what == "replug") {
            // The host closes its libusb context when the reader goes; a plug
            // that comes while it does makes umockdev end the host.
            const long delay = r.has("--delay") ? number(r.options.at("--delay"), "delay") : 1000;
            // At most ten minutes, as the sleep keeps the server from answering anyone else.
            if (delay < 0 || delay > 600000)
                throw Refused("--delay: 0 to 600000 ms");
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        if (what != "unplug") {
            // Looked at after the unplug and the wait, so a replug passes and a "plug" on a
            // plugged reader is refused.
            if (d.plugged())
                throw Refused("reader " + std::to_string(k + 1) + " is plugged already (as " +
                              pid_text(d.pid()) + "): unplug it first, or replug it");
            d.plug(pid);
        }
        // Programs that share a socket may miss this very change, so the warning goes with the
        // answer too.
        check_uevent_listeners(notes);
        return "reader " + std::to_string(k + 1) + " " +
               (d.plugged() ? "plugged as " + pid_text(d.pid()) : std::string("unplugged"));
    }
    if (what == "frame" || what == "debug") {
        r.only({"--reader"});
        Device &d = reader_of(r, &k).device();
        if (!d.plugged())
            throw Refused("reader " + std::to_string(k + 1) + " is not plugged");
        if (what == "debug") {
            if (args != 1)
                throw Refused("debug HEX");
            const Bytes bytes = hex(r.words[1]);
            // Text made of separators alone, such as ":", parses to no bytes and is refused here.
            if (bytes.empty())
                throw Refused("debug: no bytes");
            d.send_debug(bytes);
            return std::to_string(bytes.size()) + " debug bytes sent";
        }
        if (args < 1 || args > 2)
            throw Refused("frame CMD [HEX]");
        if (d.pid() == kPidBoot)
            throw Refused("reader " + std::to_string(k + 1) +
                          " runs its boot loader (2e3c:2330), which sends no frames");
        const long cmd = number(r.words[1], "command");
        if (cmd < 0 || cmd > 255)
            throw Refused("command out of range: " + r.words[1]);
        const Bytes payload = args == 2 ? hex(r.words[2]) : Bytes{};
        if (payload.size() > 65531)
            throw Refused("payload over 65531 bytes");
        d.send_message(encode_frame(static_cast<std::uint8_t>(cmd), payload));
        // Command 0x3a gives '3' and 'a'. The range check above keeps both digit indexes between 0
        // and 15.
        return "frame 0x" + std::string(1, "0123456789abcdef"[cmd >> 4]) +
               "0123456789abcdef"[cmd & 15] + " sent with " + std::to_string(payload.size()) +
               " payload bytes";
    }
    if (what == "stream") {
        r.only({"--reader", "--rate", "--count"});
        Device &d = reader_of(r, &k).device();
        if (args == 1 && r.words[1] == "stop") {
            // Noted before end_stream removes the entry. A stream that reached its count keeps its
            // entry, so it is still reported as stopped.
            const bool was = streams.count(k) != 0;
            end_stream(k);
            return was ? "stream of reader " + std::to_string(k + 1) + " stopped"
                       : "reader " + std::to_string(k + 1) + " had no stream";
        }
        if (args < 1 || args > 2 || !r.has("--rate"))
            throw Refused("stream CMD [HEX] --rate N [--count C], or stream stop");
        const long cmd = number(r.words[1], "command");
        const long rate = number(r.options.at("--rate"), "rate");
        // 0 stands for no limit, whether --count is left out or given as 0.
        const long count = r.has("--count") ? number(r.options.at("--count"), "count") : 0;
        if (cmd < 0 || cmd > 255 || rate < 1 || rate > 100000 || count < 0)
            throw Refused("stream: CMD 0 to 255, --rate 1 to 100000 a second, --count 0 or more");
        Bytes tail = args == 2 ? hex(r.words[2]) : Bytes{};
        // The counter takes 4 bytes: 65527 + 4 = 65531, the limit that "frame" has.
        if (tail.size() > 65527)
            throw Refused("payload over 65527 bytes");
        // After all checks, so a refused request leaves the running stream alone.
        end_stream(k);
        auto s = std::make_unique<Stream>();
        // Taken before s moves into the map; the Stream itself stays where it is.
        Stream *sp = s.get();
        s->thread = std::thread([sp, &d, cmd, rate, count, tail] {
            // A rate of 3 gives 333,333,333 ns. The limits on rate rule out a division by zero and
            // keep the period at 10,000 ns or more.
            const auto period = std::chrono::nanoseconds(1000000000L / rate);
            auto due = std::chrono::steady_clock::now();
            for (long n = 0; count == 0 || n < count; n++) {
                std::unique_lock<std::mutex> lock(sp->mutex);
                // Sleeps until the next frame is due and returns true as soon as stop is set. The
                // first frame is due at once.
                if (sp->cv.wait_until(lock, due, [sp] { return sp->stop; }))
                    return;
                // Unlocked before sending, so end_stream can set stop meanwhile.
                lock.unlock();
                // Counted from the previous due time and not from now, so a late frame doesn't
                // slow the stream: the next ones catch up.
                due += period;
                Bytes payload(4 + tail.size());
                // The counter is little-endian: frame 258 begins with 02 01 00 00.
                for (int b = 0; b < 4; b++)
                    payload[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(n >> (8 * b));
                std::copy(tail.begin(), tail.end(), payload.begin() + 4);
                // While the reader is unplugged or in its boot loader, frames are dropped but
                // still counted, so the receiver sees a gap in the counter and the stream goes on
                // after a plug.
                if (d.plugged() && d.pid() != kPidBoot)
                    d.send_message(encode_frame(static_cast<std::uint8_t>(cmd), payload));
            }
        });
        streams[k] = std::move(s);
        return "reader " + std::to_string(k + 1) + " streams frame " + r.words[1] + ", " +
               std::to_string(rate) + " a second" +
               (count ? ", " + std::to_string(count) + " of them" : std::string());
    }
    if (what == "boot") {
        r.only({"--reader"});
        Reader &reader = reader_of(r, &k);
        if (args != 1)
            throw Refused("boot refuse|cancel|accept");
        // A fresh copy each time, so faults set by an earlier "boot" request don't pile up;
        // "accept" leaves it as it is.
        BootOptions o = base;
        BootFault f;
        f.step = BootStep::Data;
        if (r.words[1] == "refuse") {
            f.kind = BootFaultKind::Nak;
            f.which = 0; // every block
            f.times = 1000000;
            o.faults = {f};
        } else if (r.words[1] == "cancel") {
            f.kind = BootFaultKind::Can;
            f.which = 1;
            f.times = 2; // two CANs end the transfer
            o.faults = {f};
        } else if (r.words[1] != "accept") {
            throw Refused("boot refuse|cancel|accept");
        }
        // Set before the restart below, so that the restarted boot loader runs with the new
        // options.
        reader.set_boot_options(o);
        // An open boot loader starts over with it.
        if (reader.device().plugged() && reader.device().pid() == kPidBoot)
            reader.restart_boot();
        return "reader " + std::to_string(k + 1) + "'s boot loader will " +
               (r.words[1] == "refuse"   ? "refuse every block"
                : r.words[1] == "cancel" ? "cancel the transfer"
                                         : "take the transfer");
    }
    if (what == "quit") {
        r.only({});
        // Gets the process ID of the program that asked, or -1, and is called before the answer is
        // sent.
        quit(peer_pid);
        return "the command ends";
    }
    throw Refused("unknown request " + what + " (vantrel-emu ctl --help lists them)");
}

// Returns the exit status: 0 when the emulator said ok, 1 when it refused the request, 2 when the
// arguments were wrong or no proper answer came.
int control_client(int argc, char **argv)
{
    std::string path;
    // The environment gives the socket inside a command that the emulator runs; --socket overrides
    // it.
    if (const char *env = std::getenv(kControlEnv))
        path = env;
    std::string line;
    for (int i = 0; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf("usage: vantrel-emu ctl [--socket PATH] REQUEST [ARGS...]\n%s",
                        kControlUsage);
            return 0;
        }
        // As the last argument, without a path, it falls through into the request, where the
        // server reports the missing value.
        if (a == "--socket" && i + 1 < argc) {
            path = argv[++i];
            continue;
        }
        // The server splits the line at white space, so an argument with a blank would arrive as
        // two. Hex can be grouped with colons instead: 0a:ff.
        if (a.find_first_of(" \t\n") != std::string::npos) {
            std::fprintf(stderr, "vantrel-emu ctl: no spaces in an argument: '%s'\n", a.c_str());
            return 2;
        }
        line += (line.empty() ? "" : " ") + a;
    }
    // Checked before the socket path, so a bare "ctl" prints the usage even outside the emulator.
    if (line.empty()) {
        std::fprintf(stderr, "usage: vantrel-emu ctl [--socket PATH] REQUEST [ARGS...]\n%s",
                     kControlUsage);
        return 2;
    }
    if (path.empty()) {
        std::fprintf(stderr,
                     "vantrel-emu ctl: %s is not set: run this inside a command that "
                     "vantrel-emu runs (vantrel-emu -- COMMAND), or give --socket\n",
                     kControlEnv);
        return 2;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "vantrel-emu ctl: socket path too long: %s\n", path.c_str());
        return 2;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "vantrel-emu ctl: no emulator at %s: %s\n", path.c_str(),
                     std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return 2;
    }
    // The newline ends the request; without it the server would wait for more until its time
    // limit.
    line += "\n";
    // The request is one short line, so a partial send is treated as a failure and not continued.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        std::fprintf(stderr, "vantrel-emu ctl: %s\n", std::strerror(errno));
        close(fd);
        return 2;
    }
    std::string reply;
    char buf[4096];
    // Reads until the server closes the connection, which ends the reply.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        reply.append(buf, static_cast<std::size_t>(n));
    close(fd);
    std::istringstream in(reply);
    std::string last;
    // A line without a "note" or "out" prefix is the verdict, kept for the exit status below. The
    // offsets 5 and 4 skip the prefixes.
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("note ", 0) == 0)
            std::fprintf(stderr, "vantrel-emu: %s\n", l.c_str() + 5);
        else if (l.rfind("out ", 0) == 0)
            std::printf("%s\n", l.c_str() + 4);
        else
            last = l;
    }
    if (last == "ok")
        return 0;
    if (last.rfind("error ", 0) == 0) {
        std::fprintf(stderr, "vantrel-emu ctl: %s\n", last.c_str() + 6);
        return 1;
    }
    // The connection closed without "ok" or "error", for instance because the emulator ended
    // meanwhile.
    std::fprintf(stderr, "vantrel-emu ctl: no answer from the emulator\n");
    return 2;
}

} // namespace emu_tool
