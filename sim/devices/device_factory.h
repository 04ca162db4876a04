// Device models by kind, made from a configured device: the descriptors
// take the ids, class and texts that the server reports for the device,
// and the model's settings come from its "param KEY VALUE" lines.
//
//   storage   image PATH (a file; default: RAM), size BYTES (K, M, G
//             suffixes; default 64M), block_size N (512), read_only yes|no
//   audio     frame_us N (time one packet plays, default 1000),
//             buffer_ms N (most sound buffered, default 500)
//   display, hid   no settings
//   none      no model: the data port takes the stream and drops it
#pragma once

#include "sim/control/sim_config.h"
#include "sim/devices/usb_device.h"

#include <string>

namespace sim {

// The model for cfg.model: nullptr for "none", and nullptr with err set for
// an unknown kind or a bad setting.
UsbDevicePtr make_device_model(const SimDeviceConfig& cfg, std::string* err);

// The descriptor identity of a configured device (defaults where the
// configuration leaves a field 0 or empty).
UsbIdentity device_identity(const SimDeviceConfig& cfg);

extern const char* const SIM_MODELS_HELP;

} // namespace sim
