// Command frames of the data channel: encoder and decoder.
#include "frame/frame.h"

#include <cstring>

#include "log/log.h"

void frame_encode(uint8_t command, const uint8_t *data, uint32_t length, uint8_t *out)
{
    out[0] = FRAME_START;
    out[1] = command;
    out[2] = static_cast<uint8_t>(length & 0xFF);
    out[3] = static_cast<uint8_t>((length >> 8) & 0xFF);
    if (length > 0) {
        std::memcpy(out + 4, data, length);
    }
    out[4 + length] = FRAME_END;
}

int32_t rfid_data_analysis(uint8_t *type, uint8_t **data, int32_t *length)
{
    uint8_t *msg = *data;
    int32_t size = *length;

    // The length field sits at offsets 2 and 3: read it only once the
    // message is long enough to hold a whole frame.
    if (size < static_cast<int32_t>(FRAME_OVERHEAD)) {
        vantrel_log("rfid_data_analysis size error\n");
        return -1;
    }
    int32_t payload = msg[2] | (msg[3] << 8);
    if (size != payload + static_cast<int32_t>(FRAME_OVERHEAD)) {
        vantrel_log("rfid_data_analysis size error\n");
        return -1;
    }
    if (msg[0] != FRAME_START || msg[size - 1] != FRAME_END) {
        vantrel_log("rfid_data_analysis head_tail error\n");
        return -1;
    }

    *type = msg[1];
    *length = payload;
    *data = msg + 4;
    return msg[1] == FRAME_CMD_BOOT ? -1 : 0;
}
