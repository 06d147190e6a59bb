// The YMODEM unit tests' session: one per test program, with hooks written
// as plain functions (they ignore the session's user value).
#pragma once

#include <cstdint>

#include "ymodem/ymodem.h"

namespace ym_test
{
using plain_send = int32_t (*)(const uint8_t *bytes, int32_t count, int32_t timeout_ms);
using plain_recv = int32_t (*)(uint8_t *buffer, int32_t count, int32_t timeout_ms,
                               int32_t capacity);

struct plain_io {
    plain_send send = nullptr;
    plain_recv recv = nullptr;
};

inline plain_io io;
inline ym_session session;

inline int32_t send_hook(void *, const uint8_t *bytes, int32_t count, int32_t timeout_ms)
{
    return io.send(bytes, count, timeout_ms);
}

inline int32_t recv_hook(void *, uint8_t *buffer, int32_t count, int32_t timeout_ms,
                         int32_t capacity)
{
    return io.recv(buffer, count, timeout_ms, capacity);
}

// Gives the session these hooks (null: none).
inline void set_io(plain_send send, plain_recv recv)
{
    io = {send, recv};
    session.send = send ? send_hook : nullptr;
    session.recv = recv ? recv_hook : nullptr;
}
} // namespace ym_test
