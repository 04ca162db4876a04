#include "tests/tunnel/drv_spy.h"

#include "kolu/tunnel/drv_channel.h"
#include "kolu/tunnel/hub_records.h"
#include "kolu/tunnel/urb.h"

#include <map>
#include <mutex>

namespace {

std::mutex g_mu;
std::vector<uint8_t> g_plugin;
std::map<uint32_t, uint32_t> g_completions; // by device handle

} // namespace

// The wrapped name is the mangled one of drv_channel_ioctl, whose first
// parameter (intptr_t) is long here and long long on Win64.
#ifdef _WIN32
#define DRV_CHANNEL_IOCTL(prefix) prefix##_Z17drv_channel_ioctlxjPKvjPvjPj
#else
#define DRV_CHANNEL_IOCTL(prefix) prefix##_Z17drv_channel_ioctlljPKvjPvjPj
#endif

extern "C" int DRV_CHANNEL_IOCTL(__real_)(drv_channel ch, uint32_t code, const void* in, uint32_t in_len,
                                          void* out, uint32_t out_len, uint32_t* returned);
extern "C" int DRV_CHANNEL_IOCTL(__wrap_)(drv_channel ch, uint32_t code, const void* in, uint32_t in_len,
                                          void* out, uint32_t out_len, uint32_t* returned)
{
    {
        std::lock_guard g(g_mu);
        if (code == DEV_IOCTL_PLUGIN && in)
            g_plugin.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + in_len);
        // The completion record travels in the output buffer (direct I/O).
        if (code == DEV_IOCTL_COMPLETE_URB && out && out_len >= 4)
            g_completions[urb_get_le32(static_cast<const uint8_t*>(out))]++;
    }
    return DRV_CHANNEL_IOCTL(__real_)(ch, code, in, in_len, out, out_len, returned);
}

namespace tt {

std::vector<uint8_t> spy_plugin_record()
{
    std::lock_guard g(g_mu);
    return g_plugin;
}

uint32_t spy_completions_for(uint32_t dev_handle)
{
    std::lock_guard g(g_mu);
    auto it = g_completions.find(dev_handle);
    return it == g_completions.end() ? 0 : it->second;
}

void spy_clear()
{
    std::lock_guard g(g_mu);
    g_plugin.clear();
    g_completions.clear();
}

} // namespace tt
