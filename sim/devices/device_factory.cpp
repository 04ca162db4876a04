/*
 * Turns a configured device into a running model in two steps: device_identity builds the
 * descriptor identity, then make_device_model picks the class by cfg.model. For storage and audio,
 * a helper first reads the text params into an options struct that starts with its defaults, so a
 * param that is absent keeps its default. A helper that meets an unknown key or a bad value writes
 * the reason to err and returns false, and the half-filled options are dropped with no device
 * made.
 */
#include "sim/devices/device_factory.h"

#include "sim/devices/audio_device.h"
#include "sim/devices/display_device.h"
#include "sim/devices/hid_device.h"
#include "sim/devices/mass_storage.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace sim {

// The defaults and keys are repeated here by hand, so a change to AudioOptions or to the accepted
// params must be made in this text too.
const char* const SIM_MODELS_HELP = R"(Device models (model KIND, settings as param KEY VALUE):
  storage   mass storage (bulk-only, SCSI) over a disk image:
            image PATH (a file, made if missing; default: RAM),
            size BYTES (K, M, G suffixes; default 64M), block_size N (512),
            read_only yes|no
  audio     USB audio speaker with the isochronous stream on interface 1:
            frame_us N (time one packet plays, default 1000),
            buffer_ms N (most sound buffered, default 500)
  display   bulk-write display adapter (bulk OUT counted)
  hid       boot keyboard with an interrupt IN endpoint
  none      no model: the data stream is read and dropped
)";

namespace {

// Reads an unsigned decimal number; a sign, a leading space or trailing text makes it fail, and
// *out is then left as it was. With suffixes, "64M" gives n = 64 and mul = 2^20, so 67108864.
bool parse_u64(const std::string& v, uint64_t* out, bool suffixes)
{
    uint64_t n = 0;
    const char* b = v.data();
    const char* e = b + v.size();
    auto [p, ec] = std::from_chars(b, e, n);
    if (ec != std::errc() || p == b)
        return false;
    uint64_t mul = 1;
    if (suffixes && p + 1 == e) {
        const char* units = "KMG";
        const char* u = std::strchr(units, std::toupper(static_cast<unsigned char>(*p)));
        // strchr also matches the terminating zero of units, so a zero byte in the text would pass
        // as a suffix without the second test.
        if (!u || !*u)
            return false;
        mul = 1ull << (10 * (u - units + 1));
        ++p;
    }
    // Dividing the limit avoids overflow in the test itself. Text such as "64MB" ends here too,
    // since its suffix is not the last character.
    if (p != e || n > UINT64_MAX / mul)
        return false;
    *out = n * mul;
    return true;
}

// Matching is case-sensitive, and *out keeps its value when the word is not known.
bool parse_bool(const std::string& v, bool* out)
{
    if (v == "yes" || v == "1" || v == "on" || v == "true")
        *out = true;
    else if (v == "no" || v == "0" || v == "off" || v == "false")
        *out = false;
    else
        return false;
    return true;
}

// The constant false lets a caller report and fail in one return statement.
bool bad(std::string* err, const std::string& model, const std::string& key, const std::string& what)
{
    *err = "model " + model + ": param " + key + " " + what;
    return false;
}

bool storage_options(const SimDeviceConfig& cfg, MassStorageOptions* o, std::string* err)
{
    for (const auto& [k, v] : cfg.params) {
        uint64_t n;
        if (k == "image") {
            o->image = v;
        } else if (k == "size") {
            if (!parse_u64(v, &n, true) || n == 0)
                return bad(err, cfg.model, k, "wants a size in bytes (K, M, G)");
            o->size = n;
            // Tells MassStorage::create that the size was asked for, so it may resize an existing
            // writable image; otherwise only an empty one is resized.
            o->size_given = true;
        } else if (k == "block_size") {
            // The upper bound keeps the cast to 32 bits exact; MassStorage::create checks the
            // lower bound and the power of two.
            if (!parse_u64(v, &n, false) || n > 4096)
                return bad(err, cfg.model, k, "wants 512, 1024, 2048 or 4096");
            o->block_size = uint32_t(n);
        } else if (k == "read_only") {
            if (!parse_bool(v, &o->read_only))
                return bad(err, cfg.model, k, "wants yes or no");
        } else {
            return bad(err, cfg.model, k, "is unknown");
        }
    }
    return true;
}

bool audio_options(const SimDeviceConfig& cfg, AudioOptions* o, std::string* err)
{
    for (const auto& [k, v] : cfg.params) {
        uint64_t n;
        if (k != "frame_us" && k != "buffer_ms")
            return bad(err, cfg.model, k, "is unknown");
        // One range serves both keys, and its top fits in 32 bits, so the cast below loses
        // nothing.
        if (!parse_u64(v, &n, false) || n == 0 || n > 1000000)
            return bad(err, cfg.model, k, "wants a number from 1 to 1000000");
        (k == "frame_us" ? o->frame_us : o->buffer_ms) = uint32_t(n);
    }
    return true;
}

} // namespace

UsbIdentity device_identity(const SimDeviceConfig& cfg)
{
    UsbIdentity id;
    id.idVendor = cfg.idVendor;
    id.idProduct = cfg.idProduct;
    id.bcdUSB = cfg.bcdUSB ? cfg.bcdUSB : 0x0200;
    id.bcdDevice = cfg.bcdDevice;
    id.bClass = cfg.bClass;
    id.bSubClass = cfg.bSubClass;
    id.bProtocol = cfg.bProtocol;
    id.manufacturer = cfg.manufacturer;
    id.product = cfg.product;
    // The device's id doubles as its serial number (12 hex digits, as
    // mass-storage devices are asked to have).
    char sn[16];
    // An id of DD CC BB AA gives "0000DDCCBBAA", 12 characters and the terminator.
    std::snprintf(sn, sizeof sn, "0000%02X%02X%02X%02X", cfg.id[0], cfg.id[1], cfg.id[2], cfg.id[3]);
    id.serial = sn;
    return id;
}

UsbDevicePtr make_device_model(const SimDeviceConfig& cfg, std::string* err)
{
    const UsbIdentity id = device_identity(cfg);
    if (cfg.model == "none") {
        if (!cfg.params.empty()) {
            *err = "model none takes no param";
            return nullptr;
        }
        // Here nullptr is no failure: err stays untouched, so a caller that tells the two apart by
        // err must pass it in empty.
        return nullptr;
    }
    if (cfg.model == "storage") {
        MassStorageOptions o;
        if (!storage_options(cfg, &o, err))
            return nullptr;
        return MassStorage::create(id, o, err);
    }
    if (cfg.model == "audio") {
        AudioOptions o;
        if (!audio_options(cfg, &o, err))
            return nullptr;
        // The library completes the isochronous writes itself for this
        // one deviceID only.
        static constexpr uint8_t scheduled_id[4] = {0xDD, 0xCC, 0xBB, 0xAA};
        // For other ids this turns the default true into false, and each write is then answered
        // with its own urb_id.
        o.host_completes = std::equal(cfg.id, cfg.id + 4, scheduled_id);
        return std::make_shared<AudioDevice>(id, o);
    }
    if (cfg.model == "display" || cfg.model == "hid") {
        if (!cfg.params.empty()) {
            *err = "model " + cfg.model + " takes no param";
            return nullptr;
        }
        if (cfg.model == "display")
            return std::make_shared<DisplayDevice>(id);
        return std::make_shared<HidDevice>(id);
    }
    *err = "unknown model " + cfg.model;
    return nullptr;
}

} // namespace sim
