// The host side on Windows: softhub.sys's private requests on a handle of
// its own, so any process (a test, the demo's command-line tool) can act as
// the PC's USB stack beside the library.
#include "softhub/host/softhub_host.h"
#include "softhub/win/softhub_ioctl.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace softhub {

// Owns the driver handle from host_open until host_close.
struct Host {
    HANDLE h;
};

namespace {

// One private request; the answer's result, or HUB_E_INVALID when the
// request itself failed.
int call(Host* host, uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
         DWORD* returned = nullptr)
{
    DWORD n = 0;
    // Every answer starts with a SofthubAnswer, so a shorter one counts as a failed request. The
    // cast is needed because DeviceIoControl takes a non-const input pointer.
    if (!DeviceIoControl(host->h, code, const_cast<void*>(in), in_len, out, out_len, &n, nullptr) ||
        n < sizeof(SofthubAnswer))
        return HUB_E_INVALID;
    // Set only when an answer arrived. Callers that expect data behind the SofthubAnswer check
    // this count themselves.
    if (returned)
        *returned = n;
    SofthubAnswer a;
    // Copied out because the buffer may be plain bytes with no promise of alignment. The hub's own
    // result, HUB_PENDING included, passes through in rc.
    std::memcpy(&a, out, sizeof a);
    return a.rc;
}

} // namespace

Host* host_open()
{
    // Sharing both ways lets other handles be open at the same time. Without the overlapped flag
    // each request blocks until the driver answers, which fits the null OVERLAPPED in call.
    HANDLE h = CreateFileA("\\\\.\\morvak_hub", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    return new Host{h};
}

void host_close(Host* host)
{
    if (!host)
        return;
    CloseHandle(host->h);
    delete host;
}

int host_devices(Host* host, HubDeviceInfo* out, uint32_t max)
{
    // Sized for a full hub whatever max is, so the driver's answer does not depend on the caller's
    // buffer.
    std::vector<uint8_t> buf(sizeof(SofthubAnswer) + sizeof(HubDeviceInfo) * HUB_MAX_DEVICES);
    DWORD n = 0;
    int rc = call(host, SOFTHUB_IOCTL_HOST_DEVICES, nullptr, 0, buf.data(), uint32_t(buf.size()), &n);
    if (rc != HUB_OK)
        return rc;
    SofthubAnswer a;
    std::memcpy(&a, buf.data(), sizeof a);
    uint32_t count = a.value;
    // The count is bounded first, then checked against the bytes that really arrived, so the copy
    // stays inside what the driver wrote.
    if (count > HUB_MAX_DEVICES || sizeof a + count * sizeof(HubDeviceInfo) > n)
        return HUB_E_INVALID;
    // Extra devices are dropped without an error: with 3 present and max 2, the answer is 2.
    uint32_t copy = count < max ? count : max;
    std::memcpy(out, buf.data() + sizeof a, copy * sizeof(HubDeviceInfo));
    return int(copy);
}

int host_submit(Host* host, uint32_t dev_handle, uint32_t pipe, uint32_t xfer_len, const void* payload,
                uint32_t payload_len, uint32_t* urb_id)
{
    *urb_id = 0;
    if (payload_len > URB_PAYLOAD_MAX)
        return HUB_E_INVALID;
    // The fixed record and the payload travel as one input buffer, payload directly behind the
    // record.
    std::vector<uint8_t> in(sizeof(SofthubSubmit) + payload_len);
    SofthubSubmit s{dev_handle, pipe, xfer_len, payload_len};
    std::memcpy(in.data(), &s, sizeof s);
    // An empty payload may be a null pointer, which memcpy must not be given.
    if (payload_len)
        std::memcpy(in.data() + sizeof s, payload, payload_len);
    SofthubAnswer a{};
    int rc = call(host, SOFTHUB_IOCTL_HOST_SUBMIT, in.data(), uint32_t(in.size()), &a, sizeof a);
    if (rc == HUB_OK)
        *urb_id = a.value;
    return rc;
}

int host_result(Host* host, uint32_t urb_id, HubResult* result, void* data, uint32_t cap, bool release)
{
    *result = HubResult{};
    // A larger cap is lowered, not refused, which bounds the buffer allocated here.
    if (cap > URB_PAYLOAD_MAX)
        cap = URB_PAYLOAD_MAX;
    std::vector<uint8_t> out(sizeof(SofthubAnswer) + sizeof(HubResult) + cap);
    SofthubResultIn in{urb_id, release ? 1u : 0u};
    DWORD n = 0;
    int rc = call(host, SOFTHUB_IOCTL_HOST_RESULT, &in, sizeof in, out.data(), uint32_t(out.size()), &n);
    // HUB_PENDING goes on, because a pending answer must carry a HubResult too. Other errors
    // return with *result zeroed.
    if (rc != HUB_OK && rc != HUB_PENDING)
        return rc;
    if (n < sizeof(SofthubAnswer) + sizeof(HubResult))
        return HUB_E_INVALID;
    std::memcpy(result, out.data() + sizeof(SofthubAnswer), sizeof *result);
    // The copied count comes from the answer, so it is held against both the caller's cap and the
    // bytes received before it is used as a length.
    if (result->copied > cap || sizeof(SofthubAnswer) + sizeof(HubResult) + result->copied > n)
        return HUB_E_INVALID;
    // With a null data the result is still filled in, but the payload is discarded.
    if (result->copied && data)
        std::memcpy(data, out.data() + sizeof(SofthubAnswer) + sizeof(HubResult), result->copied);
    return rc;
}

// The receive buffer goes unused here; host_wait copies the completion's payload into it later.
int host_submit_lent(Host* host, uint32_t dev_handle, uint32_t pipe, uint32_t xfer_len, const void* payload,
                     uint32_t payload_len, void*, uint32_t, uint32_t* urb_id)
{
    // The driver lives in another process: the request carries a copy.
    return host_submit(host, dev_handle, pipe, xfer_len, payload, payload_len, urb_id);
}

int host_wait(Host* host, uint32_t urb_id, uint32_t timeout_ms, HubResult* result, void* data, uint32_t cap)
{
    // The driver keeps no request waiting (a waiting request would hold up
    // the handle's others), so the host side polls.
    ULONGLONG deadline = GetTickCount64() + timeout_ms;
    DWORD pause = 1;
    for (;;) {
        // Release is set, so the poll that finds the completion also forgets the transfer, and a
        // second wait on that urb_id would not find it.
        int rc = host_result(host, urb_id, result, data, cap, true);
        if (rc != HUB_PENDING)
            return rc;
        // Checked after the poll, so a time-out of 0 still asks once. The transfer is left in the
        // hub for the caller to cancel or wait on again.
        if (GetTickCount64() >= deadline)
            return HUB_E_TIMEOUT;
        // The pauses run 1, 2, 4, then 8 ms: quick transfers are noticed early and slow ones cost
        // few requests. The last pause is not cut to the deadline, so the wait can run slightly
        // over.
        Sleep(pause);
        if (pause < 8)
            pause *= 2;
    }
}

int host_cancel(Host* host, uint32_t urb_id)
{
    SofthubAnswer a{};
    // The input is the bare urb_id with no record around it.
    return call(host, SOFTHUB_IOCTL_HOST_CANCEL, &urb_id, sizeof urb_id, &a, sizeof a);
}

int host_configure(Host* host, const HubFaults& faults)
{
    SofthubAnswer a{};
    return call(host, SOFTHUB_IOCTL_CONFIGURE, &faults, sizeof faults, &a, sizeof a);
}

int host_stats(Host* host, HubStats* out)
{
    uint8_t buf[sizeof(SofthubAnswer) + sizeof(HubStats)];
    DWORD n = 0;
    int rc = call(host, SOFTHUB_IOCTL_STATS, nullptr, 0, buf, sizeof buf, &n);
    // A success without the complete statistics is refused, so *out is written in full or left
    // untouched.
    if (rc == HUB_OK && n < sizeof buf)
        return HUB_E_INVALID;
    if (rc == HUB_OK)
        std::memcpy(out, buf + sizeof(SofthubAnswer), sizeof *out);
    return rc;
}

int host_reset(Host* host)
{
    SofthubAnswer a{};
    return call(host, SOFTHUB_IOCTL_RESET, nullptr, 0, &a, sizeof a);
}

} // namespace softhub
