// Compiled into every program that links softhub_host natively: registers
// the in-process hub as the library's driver at start-up, so that the
// library's driver channel reaches it as it would reach the kernel driver.
#include "kolu/tunnel/drv_backend.h"
#include "softhub/inproc/softhub_inproc.h"

namespace {

const drv_backend INPROC_BACKEND{"softhub in-process hub", softhub::inproc_open, softhub::inproc_close,
                                 softhub::inproc_request, softhub::inproc_event_value};

const bool g_registered = [] {
    drv_register_backend(&INPROC_BACKEND);
    return true;
}();

} // namespace
