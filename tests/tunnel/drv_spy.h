// What the library hands to the hub driver, seen at the driver channel. A
// test program gets it by linking drv_spy.cpp with the channel wrapped
// (tunnel_drv_spy in CMakeLists.txt): every request is looked at, then
// passed on unchanged. Safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace tt {

// The input record of the last DEV_IOCTL_PLUGIN request.
std::vector<uint8_t> spy_plugin_record();
// DEV_IOCTL_COMPLETE_URB requests that named this device handle.
uint32_t spy_completions_for(uint32_t dev_handle);
void spy_clear();

} // namespace tt
