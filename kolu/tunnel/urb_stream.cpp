/*
 * Takes one message at a time off a byte stream through the caller's read function, and answers a
 * bulk write early by copying raw header fields into a completion record.
 */
#include "kolu/tunnel/urb_stream.h"

#include <cstring>

urb_rx urb_rx_message(urb_read_fn read, void* ctx, uint8_t* message, uint32_t cap, URB_HEADER* hdr)
{
    // A buffer that cannot hold a header takes nothing, not even the header.
    if (cap < URB_HEADER_SIZE)
        return urb_rx::too_long;
    if (read(ctx, message, int(URB_HEADER_SIZE)) != int(URB_HEADER_SIZE))
        return urb_rx::recv_failed;
    if (message[0] != 0x55 || message[1] != 0x55)
        return urb_rx::tag_error;
    *hdr = urb_header_unpack(message);
    // cap is at least 20 here, so the subtraction cannot wrap; with cap 100, a payload_len of 80
    // passes and 81 is refused.
    if (hdr->payload_len > cap - URB_HEADER_SIZE)
        return urb_rx::too_long;
    const int n = int(hdr->payload_len);
    if (n != 0 && read(ctx, message + URB_HEADER_SIZE, n) != n)
        return urb_rx::recv2_failed;
    return urb_rx::ok;
}

bool urb_early_complete(uint8_t* request, uint32_t length, uint8_t* record_header)
{
    if (length < URB_HEADER_SIZE)
        return false;
    const URB_HEADER h = urb_header_unpack(request);
    // Without an urb_id there is nothing to complete.
    if (h.code != 0 || h.urb_id == 0 || urb_pipe_type(h.pipe) != URB_PIPE_BULK || urb_pipe_in(h.pipe))
        return false;
    // Raw copies need no byte swapping: payload_len and xfer_len are both big-endian.
    std::memcpy(record_header + URB_OFF_URB_ID, request + URB_OFF_URB_ID, 4);
    std::memcpy(record_header + URB_OFF_XFER_LEN, request + URB_OFF_PAYLOAD_LEN, 4);
    // Comes after the copy, or the record would carry urb_id 0.
    std::memset(request + URB_OFF_URB_ID, 0, 4);
    return true;
}
