// YMODEM sender: blocks with CRC-16/XMODEM, the file header, the closing empty
// header and the transfer state machine, driven through two transport hooks.
#include "ymodem/ymodem.h"

#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

#include "log/log.h"

namespace
{

constexpr uint32_t YM_SHORT_FIELD = 128;
constexpr uint32_t YM_LONG_FIELD = 1024;
constexpr uint32_t YM_BLOCK_OVERHEAD = 5; // start byte, number, complement, two CRC bytes

// Installed again by the link at every connection cycle, possibly while a
// transfer runs on another thread: atomic, so each use sees a whole pointer.
std::atomic<ym_send_hook> ym_send_fn{nullptr};
std::atomic<ym_recv_hook> ym_recv_fn{nullptr};
std::atomic<ym_progress_hook> ym_progress_fn{nullptr};

uint8_t ym_packet[YM_LONG_FIELD + YM_BLOCK_OVERHEAD];
uint8_t ym_rbuf[YM_REPLY_BYTES];
uint8_t ym_tchar;

constexpr std::array<uint16_t, 256> make_crc_table()
{
    std::array<uint16_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> ym_crc_table = make_crc_table();

// Length of the header text "<name>\0<size>", or -1 when there is none to
// build (no name but a size, or an empty name, which a receiver would read as
// the closing header) or it does not fit the 128-byte field together with the
// zero byte that ends the formatted size.
int32_t header_text_length(const char *file_name, int32_t file_size)
{
    if (file_name == nullptr) {
        return file_size == 0 ? 0 : -1;
    }
    if (file_name[0] == '\0') {
        return -1;
    }
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, "%d", file_size);
    size_t length = std::strlen(file_name) + 1 + static_cast<size_t>(n);
    return length < YM_SHORT_FIELD ? static_cast<int32_t>(length) : -1;
}

void report_progress(uint32_t sent, uint32_t total)
{
    if (ym_progress_hook progress = ym_progress_fn) {
        progress(sent, total);
    }
}

} // namespace

int32_t ym_set_io(ym_send_hook send, ym_recv_hook recv)
{
    ym_send_fn = send;
    ym_recv_fn = recv;
    return 0;
}

bool ym_io_ready()
{
    return ym_send_fn != nullptr && ym_recv_fn != nullptr;
}

void ym_set_progress(ym_progress_hook progress)
{
    ym_progress_fn = progress;
}

uint16_t ym_crc16(const uint8_t *data, int32_t length)
{
    uint16_t crc = 0;
    for (int32_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>((crc << 8) ^ ym_crc_table[((crc >> 8) ^ data[i]) & 0xFF]);
    }
    return crc;
}

int32_t ym_send_packet(const uint8_t *data, uint32_t length, uint8_t block, int32_t timeout_ms)
{
    const ym_send_hook send = ym_send_fn;
    if (length > YM_LONG_FIELD || data == nullptr || send == nullptr) {
        return -1;
    }
    std::memset(ym_packet, 0, sizeof ym_packet);
    uint32_t field = length > YM_SHORT_FIELD ? YM_LONG_FIELD : YM_SHORT_FIELD;
    ym_packet[0] = field == YM_LONG_FIELD ? YM_STX : YM_SOH;
    ym_packet[1] = block;
    ym_packet[2] = static_cast<uint8_t>(~block);
    std::memcpy(ym_packet + 3, data, length);
    uint16_t crc = ym_crc16(ym_packet + 3, static_cast<int32_t>(field));
    ym_packet[3 + field] = static_cast<uint8_t>(crc >> 8);
    ym_packet[4 + field] = static_cast<uint8_t>(crc & 0xFF);

    int32_t r = send(ym_packet, static_cast<int32_t>(field + YM_BLOCK_OVERHEAD), timeout_ms);
    return r > static_cast<int32_t>(YM_BLOCK_OVERHEAD) ? r - static_cast<int32_t>(YM_BLOCK_OVERHEAD)
                                                       : r;
}

int32_t ym_send_header(const char *file_name, int32_t file_size, int32_t timeout_ms)
{
    uint8_t text[YM_SHORT_FIELD] = {};
    vantrel_log("filename = %s, filesize = %d\n", vantrel_log_escape(file_name).c_str(), file_size);

    int32_t length = header_text_length(file_name, file_size);
    if (length < 0) {
        return -1;
    }
    if (file_name == nullptr) {
        // No name and size 0: the closing empty block 0 that ends the batch.
        return ym_send_packet(text, YM_SHORT_FIELD, 0, timeout_ms);
    }
    size_t name_length = std::strlen(file_name);
    std::memcpy(text, file_name, name_length);
    std::snprintf(reinterpret_cast<char *>(text) + name_length + 1, sizeof text - name_length - 1,
                  "%d", file_size);
    return ym_send_packet(text, static_cast<uint32_t>(length), 0, timeout_ms);
}

bool ym_file_sendable(const uint8_t *image, uint32_t size, const char *file_name)
{
    // The result reports the size as a signed count, and the header must be
    // buildable.
    return ym_io_ready() && image != nullptr && size != 0 && size <= INT32_MAX &&
           file_name != nullptr && header_text_length(file_name, static_cast<int32_t>(size)) > 0;
}

namespace
{
// Runs the transfer; sets `report` on the way (the caller's, never null).
int32_t send_file(const uint8_t *image, uint32_t size, const char *file_name, bool *complete,
                  ym_report &report);
} // namespace

int32_t ym_send_file(const uint8_t *image, uint32_t size, const char *file_name, bool *complete,
                     ym_report *report)
{
    ym_report local;
    ym_report &r = report != nullptr ? *report : local;
    r = ym_report{};
    return send_file(image, size, file_name, complete, r);
}

namespace
{
int32_t send_file(const uint8_t *image, uint32_t size, const char *file_name, bool *complete,
                  ym_report &report)
{
    if (complete != nullptr) {
        *complete = false;
    }
    if (!ym_file_sendable(image, size, file_name)) {
        return -1; // refused before a byte goes out
    }
    // How the transfer ends, unless it is set where it ends otherwise.
    auto end = [&report](ym_end how, int32_t result) {
        report.end = how;
        return result;
    };

    int32_t retries = YM_RETRIES;
    // Replies that are neither right nor a timeout (an unexpected byte, a
    // wrong pair, a lone CAN) repeat their step without costing a retry, but
    // only YM_FREE_REPEATS times per transfer; after that each one costs a
    // retry, so a receiver that only answers garbage ends the transfer.
    int32_t free_repeats = YM_FREE_REPEATS;
    // CAN bytes seen in a row across replies; two end the transfer at once.
    int32_t cans = 0;
    // EOTs whose answer did not come in time: each may still be answered
    // (ACK 'C') late, after the closing header went out.
    int32_t eot_unanswered = 0;
    int state = 2;
    uint8_t block = 0;
    uint32_t sent = 0;

    // Waits for a reply of at least `count` bytes and reads up to
    // YM_REPLY_BYTES of it: every byte read counts towards a cancel, only
    // the first `count` towards the step's answer.
    auto reply = [&cans](int32_t count, int32_t timeout_ms) {
        int32_t r = ym_recv_fn.load()(ym_rbuf, count, timeout_ms, YM_REPLY_BYTES);
        if (r == YM_IO_ABORT) {
            return r;
        }
        for (int32_t i = 0; i < r && i < YM_REPLY_BYTES; ++i) {
            cans = ym_rbuf[i] == YM_CAN ? cans + 1 : 0;
        }
        return r;
    };
    auto no_retry_repeat = [&free_repeats, &retries]() {
        if (free_repeats > 0) {
            --free_repeats;
        } else {
            --retries;
        }
    };

    report_progress(0, size);
    do {
        int32_t r;
        switch (state) {
        case 2: // start: wait for 'C', send the header, expect ACK 'C'
            r = reply(1, YM_WAIT_MS);
            if (r == YM_IO_ABORT) {
                return end(YM_END_ABORTED, -1);
            }
            if (cans >= 2) {
                return end(YM_END_CANCELLED, -1);
            }
            if (r >= 1 && ym_rbuf[0] == YM_C) {
                report.begun = true;
                if (ym_send_header(file_name, static_cast<int32_t>(size), YM_WAIT_MS) ==
                    YM_IO_ABORT) {
                    return end(YM_END_ABORTED, -1);
                }
                r = reply(2, YM_HEADER_WAIT_MS);
                if (r == YM_IO_ABORT) {
                    return end(YM_END_ABORTED, -1);
                }
                if (cans >= 2) {
                    return end(YM_END_CANCELLED, -1);
                }
                if (r >= 2 && ym_rbuf[0] == YM_ACK && ym_rbuf[1] == YM_C) {
                    ++block;
                    state = 3;
                } else if (r < 0) {
                    --retries;
                } else {
                    no_retry_repeat();
                }
            } else {
                --retries;
            }
            break;
        case 3: { // data: one block, expect ACK
            uint32_t chunk = size - sent < YM_LONG_FIELD ? size - sent : YM_LONG_FIELD;
            if (ym_send_packet(image + sent, chunk, block, YM_WAIT_MS) == YM_IO_ABORT) {
                return end(YM_END_ABORTED, -1);
            }
            r = reply(1, YM_WAIT_MS);
            if (r == YM_IO_ABORT) {
                return end(YM_END_ABORTED, -1);
            }
            if (cans >= 2) {
                return end(YM_END_CANCELLED, -1);
            }
            if (r >= 1 && ym_rbuf[0] == YM_ACK) {
                ++block;
                sent += chunk;
                report_progress(sent, size);
                if (sent >= size) {
                    state = 4;
                }
            } else if ((r >= 1 && ym_rbuf[0] == YM_NAK) || r < 0) {
                --retries;
            } else {
                no_retry_repeat();
            }
            break;
        }
        case 4: // end of file: EOT, expect ACK 'C'
            ym_tchar = YM_EOT;
            if (ym_send_fn.load()(&ym_tchar, 1, YM_WAIT_MS) == YM_IO_ABORT) {
                return end(YM_END_ABORTED, -1);
            }
            r = reply(2, YM_WAIT_MS);
            if (r == YM_IO_ABORT) {
                return end(YM_END_ABORTED, -1);
            }
            if (cans >= 2) {
                return end(YM_END_CANCELLED, -1);
            }
            if (r >= 2 && ym_rbuf[0] == YM_ACK && ym_rbuf[1] == YM_C) {
                state = 5;
            } else if (r < 0) {
                --retries;
                ++eot_unanswered;
            } else {
                no_retry_repeat();
            }
            break;
        default: // end of batch: the closing empty header, expect ACK
            if (ym_send_header(nullptr, 0, YM_WAIT_MS) == YM_IO_ABORT) {
                return end(YM_END_ABORTED, -1);
            }
            r = reply(1, YM_WAIT_MS);
            if (r == YM_IO_ABORT) {
                return end(YM_END_ABORTED, -1);
            }
            if (cans >= 2) {
                return end(YM_END_CANCELLED, -1);
            }
            // Judged by the first byte: a receiver may answer the closing
            // header with ACK 'C', as it answers every header.  Only while an
            // EOT sent again may still be answered is ACK 'C' taken as that
            // late answer, and the closing header goes again.
            if (r >= 2 && ym_rbuf[0] == YM_ACK && ym_rbuf[1] == YM_C && eot_unanswered > 0) {
                --eot_unanswered;
                no_retry_repeat();
                break;
            }
            if (r >= 1 && ym_rbuf[0] == YM_ACK) {
                if (complete != nullptr) {
                    *complete = true;
                }
                return end(YM_END_DONE, static_cast<int32_t>(sent));
            }
            if (r < 0) {
                return end(YM_END_NO_CLOSE, 1);
            }
            no_retry_repeat();
            break;
        }
    } while (retries != 0);
    return end(report.begun ? YM_END_RETRIES : YM_END_NO_RECEIVER, -1);
}
} // namespace
