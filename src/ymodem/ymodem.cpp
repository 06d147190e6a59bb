// YMODEM sender: blocks with CRC-16/XMODEM, the file header, the closing empty
// header and the transfer state machine, driven through two transport hooks.
#include "ymodem/ymodem.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>

#include "log/log.h"

namespace
{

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

void report_progress(const ym_session &s, uint32_t sent, uint32_t total)
{
    if (s.progress != nullptr) {
        s.progress(sent, total);
    }
}

} // namespace

uint16_t ym_crc16(const uint8_t *data, int32_t length)
{
    uint16_t crc = 0;
    for (int32_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>((crc << 8) ^ ym_crc_table[((crc >> 8) ^ data[i]) & 0xFF]);
    }
    return crc;
}

int32_t ym_send_packet(ym_session &s, const uint8_t *data, uint32_t length, uint8_t block,
                       int32_t timeout_ms)
{
    if (length > YM_LONG_FIELD || data == nullptr || s.send == nullptr) {
        return -1;
    }
    uint8_t *const ym_packet = s.ym_packet;
    std::memset(ym_packet, 0, sizeof s.ym_packet);
    uint32_t field = length > YM_SHORT_FIELD ? YM_LONG_FIELD : YM_SHORT_FIELD;
    ym_packet[0] = field == YM_LONG_FIELD ? YM_STX : YM_SOH;
    ym_packet[1] = block;
    ym_packet[2] = static_cast<uint8_t>(~block);
    std::memcpy(ym_packet + 3, data, length);
    uint16_t crc = ym_crc16(ym_packet + 3, static_cast<int32_t>(field));
    ym_packet[3 + field] = static_cast<uint8_t>(crc >> 8);
    ym_packet[4 + field] = static_cast<uint8_t>(crc & 0xFF);

    int32_t r =
        s.send(s.user, ym_packet, static_cast<int32_t>(field + YM_BLOCK_OVERHEAD), timeout_ms);
    return r > static_cast<int32_t>(YM_BLOCK_OVERHEAD) ? r - static_cast<int32_t>(YM_BLOCK_OVERHEAD)
                                                       : r;
}

int32_t ym_send_header(ym_session &s, const char *file_name, int32_t file_size, int32_t timeout_ms)
{
    uint8_t text[YM_SHORT_FIELD] = {};
    vantrel_log("filename = %s, filesize = %d\n", vantrel_log_escape(file_name).c_str(), file_size);

    int32_t length = header_text_length(file_name, file_size);
    if (length < 0) {
        return -1;
    }
    if (file_name == nullptr) {
        // No name and size 0: the closing empty block 0 that ends the batch.
        return ym_send_packet(s, text, YM_SHORT_FIELD, 0, timeout_ms);
    }
    size_t name_length = std::strlen(file_name);
    std::memcpy(text, file_name, name_length);
    std::snprintf(reinterpret_cast<char *>(text) + name_length + 1, sizeof text - name_length - 1,
                  "%d", file_size);
    return ym_send_packet(s, text, static_cast<uint32_t>(length), 0, timeout_ms);
}

bool ym_file_sendable(const uint8_t *image, uint32_t size, const char *file_name)
{
    // The result reports the size as a signed count, and the header must be
    // buildable.
    return image != nullptr && size != 0 && size <= INT32_MAX && file_name != nullptr &&
           header_text_length(file_name, static_cast<int32_t>(size)) > 0;
}

int32_t ym_send_file(ym_session &s, const uint8_t *image, uint32_t size, const char *file_name,
                     bool *complete)
{
    if (complete != nullptr) {
        *complete = false;
    }
    s.report = ym_report{};
    if (!ym_file_sendable(image, size, file_name) || s.send == nullptr || s.recv == nullptr) {
        return -1; // refused before a byte goes out
    }
    ym_report &report = s.report;
    // How the transfer ends, unless it is set where it ends otherwise.
    auto end = [&report](ym_end how, int32_t result) {
        report.end = how;
        return result;
    };

    s.state = YM_STATE_START;
    s.retries = YM_RETRIES;
    s.free_repeats = YM_FREE_REPEATS;
    s.cans = 0;
    s.eot_unanswered = 0;
    s.block = 0;
    s.sent = 0;
    uint8_t *const ym_rbuf = s.ym_rbuf;

    // Waits for a reply of at least `count` bytes and reads up to
    // YM_REPLY_BYTES of it: every byte read counts towards a cancel, only
    // the first `count` towards the step's answer.
    auto reply = [&s, ym_rbuf](int32_t count, int32_t timeout_ms) {
        int32_t r = s.recv(s.user, ym_rbuf, count, timeout_ms, YM_REPLY_BYTES);
        if (r == YM_IO_ABORT) {
            return r;
        }
        for (int32_t i = 0; i < r && i < YM_REPLY_BYTES; ++i) {
            s.cans = ym_rbuf[i] == YM_CAN ? s.cans + 1 : 0;
        }
        return r;
    };
    // Replies that are neither right nor a timeout (an unexpected byte, a
    // wrong pair, a lone CAN) repeat their step without costing a retry, but
    // only YM_FREE_REPEATS times per transfer; after that each one costs a
    // retry, so a receiver that only answers garbage ends the transfer.
    auto no_retry_repeat = [&s]() {
        if (s.free_repeats > 0) {
            --s.free_repeats;
        } else {
            --s.retries;
        }
    };

    report_progress(s, 0, size);
    do {
        int32_t r;
        switch (s.state) {
        case YM_STATE_START:
            r = reply(1, YM_WAIT_MS);
            if (r == YM_IO_ABORT) {
                return end(YM_END_ABORTED, -1);
            }
            if (s.cans >= 2) {
                return end(YM_END_CANCELLED, -1);
            }
            if (r >= 1 && ym_rbuf[0] == YM_C) {
                report.begun = true;
                if (ym_send_header(s, file_name, static_cast<int32_t>(size), YM_WAIT_MS) ==
                    YM_IO_ABORT) {
                    return end(YM_END_ABORTED, -1);
                }
                r = reply(2, YM_HEADER_WAIT_MS);
                if (r == YM_IO_ABORT) {
                    return end(YM_END_ABORTED, -1);
                }
                if (s.cans >= 2) {
                    return end(YM_END_CANCELLED, -1);
                }
                if (r >= 2 && ym_rbuf[0] == YM_ACK && ym_rbuf[1] == YM_C) {
                    ++s.block;
                    s.state = YM_STATE_DATA;
                } else if (r < 0) {
                    --s.retries;
                } else {
                    no_retry_repeat();
                }
            } else {
                --s.retries;
            }
            break;
        case YM_STATE_DATA: {
            uint32_t chunk = size - s.sent < YM_LONG_FIELD ? size - s.sent : YM_LONG_FIELD;
            if (ym_send_packet(s, image + s.sent, chunk, s.block, YM_WAIT_MS) == YM_IO_ABORT) {
                return end(YM_END_ABORTED, -1);
            }
            r = reply(1, YM_WAIT_MS);
            if (r == YM_IO_ABORT) {
                return end(YM_END_ABORTED, -1);
            }
            if (s.cans >= 2) {
                return end(YM_END_CANCELLED, -1);
            }
            if (r >= 1 && ym_rbuf[0] == YM_ACK) {
                ++s.block;
                s.sent += chunk;
                report_progress(s, s.sent, size);
                if (s.sent >= size) {
                    s.state = YM_STATE_EOF;
                }
            } else if ((r >= 1 && ym_rbuf[0] == YM_NAK) || r < 0) {
                --s.retries;
            } else {
                no_retry_repeat();
            }
            break;
        }
        case YM_STATE_EOF:
            s.ym_tchar = YM_EOT;
            if (s.send(s.user, &s.ym_tchar, 1, YM_WAIT_MS) == YM_IO_ABORT) {
                return end(YM_END_ABORTED, -1);
            }
            r = reply(2, YM_WAIT_MS);
            if (r == YM_IO_ABORT) {
                return end(YM_END_ABORTED, -1);
            }
            if (s.cans >= 2) {
                return end(YM_END_CANCELLED, -1);
            }
            if (r >= 2 && ym_rbuf[0] == YM_ACK && ym_rbuf[1] == YM_C) {
                s.state = YM_STATE_CLOSE;
            } else if (r < 0) {
                --s.retries;
                ++s.eot_unanswered;
            } else {
                no_retry_repeat();
            }
            break;
        case YM_STATE_CLOSE:
            if (ym_send_header(s, nullptr, 0, YM_WAIT_MS) == YM_IO_ABORT) {
                return end(YM_END_ABORTED, -1);
            }
            r = reply(1, YM_WAIT_MS);
            if (r == YM_IO_ABORT) {
                return end(YM_END_ABORTED, -1);
            }
            if (s.cans >= 2) {
                return end(YM_END_CANCELLED, -1);
            }
            // Judged by the first byte: a receiver may answer the closing
            // header with ACK 'C', as it answers every header.  Only while an
            // EOT sent again may still be answered is ACK 'C' taken as that
            // late answer, and the closing header goes again.
            if (r >= 2 && ym_rbuf[0] == YM_ACK && ym_rbuf[1] == YM_C && s.eot_unanswered > 0) {
                --s.eot_unanswered;
                no_retry_repeat();
                break;
            }
            if (r >= 1 && ym_rbuf[0] == YM_ACK) {
                if (complete != nullptr) {
                    *complete = true;
                }
                return end(YM_END_DONE, static_cast<int32_t>(s.sent));
            }
            if (r < 0) {
                return end(YM_END_NO_CLOSE, 1);
            }
            no_retry_repeat();
            break;
        }
    } while (s.retries != 0);
    return end(report.begun ? YM_END_RETRIES : YM_END_NO_RECEIVER, -1);
}
