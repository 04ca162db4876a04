// URB messages on a data connection, as the device tunnel reads and
// rewrites them: one message off the byte stream (header, then payload_len
// payload bytes), and the early completion of bulk writes for the one
// device model that gets it. Kept apart from the threads so that tests and
// the fuzz target can feed them from a buffer.
#pragma once

#include <stdint.h>

#include "kolu/tunnel/urb.h"

// Reads exactly len bytes into buf: len, or -1 (rudp_recv's contract).
using urb_read_fn = int (*)(void* ctx, void* buf, int len);

enum class urb_rx {
    ok,
    recv_failed,  // the header could not be read
    tag_error,    // the header does not begin with 0x55 0x55
    too_long,     // payload_len exceeds the buffer; nothing more was read
    recv2_failed, // the payload could not be read
};

// Reads one message into message (cap bytes, at least URB_HEADER_SIZE). On
// ok, *hdr is its header and the message takes URB_HEADER_SIZE +
// hdr->payload_len bytes. A payload that would not fit is never read: the
// stream cannot be resynchronised after it, so the caller ends the stream.
urb_rx urb_rx_message(urb_read_fn read, void* ctx, uint8_t* message, uint32_t cap, URB_HEADER* hdr);

// The early completion of a bulk write (code 0, bulk, host to device, a
// non-zero urb_id): fills record_header (a 20-byte header with tag 0x5555,
// other fields 0) with the request's urb_id and, in xfer_len, its
// payload_len bytes unchanged, and clears the request's urb_id so that the
// server's answer completes nothing. True when the record is to go to the
// driver; false (nothing changed) for any other request.
bool urb_early_complete(uint8_t* request, uint32_t length, uint8_t* record_header);
