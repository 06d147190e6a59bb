// Command frames of the data channel:
//   0x5A, command, payload length N (16-bit little endian), N payload bytes, 0xA5
// Pure code: no USB here.
#ifndef VANTREL_FRAME_H
#define VANTREL_FRAME_H

#include <cstdint>

constexpr uint8_t FRAME_START = 0x5A;
constexpr uint8_t FRAME_END = 0xA5;
constexpr uint32_t FRAME_OVERHEAD = 5;
// Tells the running firmware to restart into its boot loader.
constexpr uint8_t FRAME_CMD_BOOT = 0x40;

// Writes the frame for `command` and `length` payload bytes into `out`, which
// holds length + 5 bytes.  The length field holds `length` reduced to 16 bits.
// `data` may be null when `length` is 0.
void frame_encode(uint8_t command, const uint8_t *data, uint32_t length, uint8_t *out);

// Decodes one complete message.  On entry *data points at the message and
// *length holds its size.  On success sets *type to the command byte, moves
// *data to the payload and sets *length to the payload length, and returns 0;
// returns -1 for command 0x40 (outputs set all the same).  A message of the
// wrong size or with wrong start/end bytes logs one line and returns -1 with
// the outputs untouched.
int32_t rfid_data_analysis(uint8_t *type, uint8_t **data, int32_t *length);

#endif
