// Timestamps of the stages that one URB passes through the chain, taken by
// linker wrappers around the library's, the hub's and the simulator's own
// calls (chain_trace.cpp, --wrap in CMakeLists.txt). Only one URB may be in
// flight while tracing: each stage keeps the first time it was reached
// after the stage before it.
#pragma once

#include <cstdint>

namespace trace {

enum Stage {
    SUBMIT,    // host side: host_submit called
    WOKE,      // device thread: its wait for the URB event returned
    FETCHED,   // device thread: dev_get_urb returned the request
    SENT,      // device thread: rudp_send_ex returned
    SIM_DGRAM, // simulator listener thread: recvmmsg returned datagrams
    SIM_READ,  // simulator: the request handed to the model (UsbDevice::submit)
    SIM_REPLY, // simulator: the model's answer posted to the connection
    SIM_SENT,  // simulator: that post returned (the answer's datagrams sent)
    LIB_DGRAM, // receiving thread: a datagram from its socket
    COMPLETE,  // receiving thread: dev_complete_urb called
    COMPLETED, // receiving thread: dev_complete_urb returned
    DONE,      // host side: host_wait returned
    COUNT
};
extern const char* const NAMES[COUNT];

// Starts the record of one URB (clears every stage) and marks SUBMIT.
void begin();
void mark(Stage s);
void end(); // marks DONE and stops recording
// Nanoseconds of each stage since SUBMIT and the CPU it ran on; false when
// a stage is missing.
bool get(int64_t (&ns)[COUNT], int (&cpu)[COUNT]);

} // namespace trace
