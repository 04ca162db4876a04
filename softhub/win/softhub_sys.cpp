// softhub.sys: the test hub as a WDM kernel driver, for Wine's winedevice.
// It creates \Device\morvak_hub (and the DOS name), answers the driver's six
// requests and its private host-side requests with the portable core, and
// signals each device's urb_event in the process that plugged it.
#include <ntifs.h>

#include "softhub/core/softhub_core.h"
#include "softhub/win/softhub_ioctl.h"

// The header reads the tick count from the kernel's shared page at a fixed
// kernel address that a user-mode host of drivers does not map; the
// exported function works everywhere. Ticks times the increment give the
// time on Windows and under Wine alike (Wine's interrupt time does not
// count in 100 ns units).
#undef KeQueryTickCount
extern "C" __declspec(dllimport) VOID NTAPI KeQueryTickCount(PLARGE_INTEGER count);

#ifndef PROCESS_DUP_HANDLE
#define PROCESS_DUP_HANDLE 0x0040
#endif

using namespace softhub;

namespace {

constexpr ULONG POOL_TAG = 0x62754853; // "SHub"

PDEVICE_OBJECT g_device;
FAST_MUTEX g_lock;
Hub g_hub;
UNICODE_STRING g_dos_name;

void* op_alloc(void*, uint32_t size)
{
    return ExAllocatePoolWithTag(NonPagedPool, size ? size : 1, POOL_TAG);
}

void op_release(void*, void* p)
{
    ExFreePoolWithTag(p, POOL_TAG);
}

void op_set_event(void*, uintptr_t event, int signalled)
{
    if (signalled)
        KeSetEvent(reinterpret_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    else
        KeClearEvent(reinterpret_cast<PKEVENT>(event));
}

void op_release_event(void*, uintptr_t event)
{
    ObDereferenceObject(reinterpret_cast<PVOID>(event));
}

uint32_t now_ms()
{
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return uint32_t(uint64_t(ticks.QuadPart) * KeQueryTimeIncrement() / 10000);
}

// The event handle in a plug-in record belongs to the calling process.
// Referencing it straight from user mode is not available where this
// driver runs, so: during the dispatch the caller is the current process;
// open it, duplicate the handle into our own process, and reference the
// event object through that copy. 0 when any step fails.
uintptr_t reference_event(uint32_t value)
{
    HANDLE user = reinterpret_cast<HANDLE>(LONG_PTR(int32_t(value)));
    if (!user)
        return 0;
    CLIENT_ID cid{};
    cid.UniqueProcess = PsGetCurrentProcessId();
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE process = nullptr;
    if (!NT_SUCCESS(ZwOpenProcess(&process, PROCESS_DUP_HANDLE, &oa, &cid)))
        return 0;
    HANDLE mine = nullptr;
    NTSTATUS st = ZwDuplicateObject(process, user, NtCurrentProcess(), &mine, 0, 0, DUPLICATE_SAME_ACCESS);
    ZwClose(process);
    if (!NT_SUCCESS(st))
        return 0;
    PVOID object = nullptr;
    // The exported symbol is the event type object itself here, not a
    // pointer to it as the header declares.
    st =
        ObReferenceObjectByHandle(mine, EVENT_MODIFY_STATE, reinterpret_cast<POBJECT_TYPE>(ExEventObjectType),
                                  KernelMode, &object, nullptr);
    ZwClose(mine);
    return NT_SUCCESS(st) ? reinterpret_cast<uintptr_t>(object) : 0;
}

NTSTATUS status_of(int rc)
{
    switch (rc) {
    case HUB_OK:
        return STATUS_SUCCESS;
    case HUB_E_INVALID:
        return STATUS_INVALID_PARAMETER;
    case HUB_E_NO_DEVICE:
        return STATUS_NO_SUCH_DEVICE;
    case HUB_E_FULL:
    case HUB_E_NO_MEMORY:
        return STATUS_INSUFFICIENT_RESOURCES;
    case HUB_E_TOO_SMALL:
        return STATUS_BUFFER_TOO_SMALL;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

struct Locked {
    Locked() { ExAcquireFastMutex(&g_lock); }
    ~Locked() { ExReleaseFastMutex(&g_lock); }
};

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The host side's requests. Each answer starts with SofthubAnswer.
NTSTATUS host_request(uintptr_t owner, ULONG code, uint8_t* in, ULONG in_len, uint8_t* out, ULONG out_len,
                      ULONG_PTR* returned)
{
    if (out_len < sizeof(SofthubAnswer))
        return STATUS_BUFFER_TOO_SMALL;
    SofthubAnswer answer{HUB_OK, 0};
    ULONG extra = 0; // bytes after the answer
    uint32_t now = now_ms();
    switch (code) {
    case SOFTHUB_IOCTL_HOST_DEVICES: {
        HubDeviceInfo list[HUB_MAX_DEVICES];
        uint32_t room = (out_len - sizeof answer) / sizeof(HubDeviceInfo);
        uint32_t n;
        {
            Locked lock;
            n = hub_host_devices(&g_hub, list, room < HUB_MAX_DEVICES ? room : HUB_MAX_DEVICES, now);
        }
        answer.value = n;
        extra = n * sizeof(HubDeviceInfo);
        __builtin_memcpy(out + sizeof answer, list, extra);
        break;
    }
    case SOFTHUB_IOCTL_HOST_SUBMIT: {
        if (in_len < sizeof(SofthubSubmit))
            return STATUS_INVALID_PARAMETER;
        SofthubSubmit s;
        __builtin_memcpy(&s, in, sizeof s);
        if (s.payload_len > in_len - sizeof s)
            return STATUS_INVALID_PARAMETER;
        Locked lock;
        answer.rc = hub_host_submit(&g_hub, owner, s.dev_handle, s.pipe, s.xfer_len, in + sizeof s,
                                    s.payload_len, now, &answer.value);
        break;
    }
    case SOFTHUB_IOCTL_HOST_RESULT: {
        if (in_len < sizeof(SofthubResultIn) || out_len < sizeof answer + sizeof(HubResult))
            return STATUS_INVALID_PARAMETER;
        SofthubResultIn r;
        __builtin_memcpy(&r, in, sizeof r);
        HubResult result;
        uint8_t* data = out + sizeof answer + sizeof result;
        uint32_t cap = out_len - sizeof answer - sizeof result;
        {
            Locked lock;
            answer.rc = hub_host_result(&g_hub, r.urb_id, &result, data, cap, r.release != 0, now);
        }
        __builtin_memcpy(out + sizeof answer, &result, sizeof result);
        extra = sizeof result + result.copied;
        break;
    }
    case SOFTHUB_IOCTL_HOST_CANCEL: {
        if (in_len < 4)
            return STATUS_INVALID_PARAMETER;
        Locked lock;
        answer.rc = hub_host_cancel(&g_hub, urb_get_le32(in), now);
        break;
    }
    case SOFTHUB_IOCTL_CONFIGURE: {
        if (in_len < sizeof(HubFaults))
            return STATUS_INVALID_PARAMETER;
        HubFaults f;
        __builtin_memcpy(&f, in, sizeof f);
        Locked lock;
        hub_configure(&g_hub, &f);
        break;
    }
    case SOFTHUB_IOCTL_STATS: {
        if (out_len < sizeof answer + sizeof(HubStats))
            return STATUS_BUFFER_TOO_SMALL;
        HubStats st;
        {
            Locked lock;
            hub_get_stats(&g_hub, &st);
        }
        __builtin_memcpy(out + sizeof answer, &st, sizeof st);
        extra = sizeof st;
        break;
    }
    case SOFTHUB_IOCTL_RESET: {
        Locked lock;
        hub_reset(&g_hub);
        break;
    }
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    __builtin_memcpy(out, &answer, sizeof answer);
    *returned = sizeof answer + extra;
    return STATUS_SUCCESS;
}

bool is_hub_request(ULONG code)
{
    return code == DEV_IOCTL_PLUGIN || code == DEV_IOCTL_UNPLUG || code == DEV_IOCTL_GET_URB ||
           code == DEV_IOCTL_COMPLETE_URB || code == DEV_IOCTL_QUERY || code == DEV_IOCTL_FORCE_UNPLUG;
}

NTSTATUS dispatch_ioctl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    ULONG in_len = s->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out_len = s->Parameters.DeviceIoControl.OutputBufferLength;
    uint8_t* in = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    uint8_t* out = nullptr;
    switch (code & 3) {
    case METHOD_BUFFERED:
        out = in;
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (irp->MdlAddress)
            out = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        break;
    default:
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    if (!in)
        in_len = 0;
    if (!out)
        out_len = 0;
    uintptr_t owner = reinterpret_cast<uintptr_t>(s->FileObject);

    if (!is_hub_request(code)) {
        ULONG_PTR returned = 0;
        NTSTATUS st = host_request(owner, code, in, in_len, out, out_len, &returned);
        return complete(irp, st, returned);
    }

    uintptr_t event = 0;
    if (code == DEV_IOCTL_PLUGIN && in_len >= 8)
        event = reference_event(urb_get_le32(in + offsetof(DEV_PLUGIN_INFO, urb_event)));
    uint32_t returned = 0;
    int rc;
    {
        Locked lock;
        rc = hub_request(&g_hub, owner, code, in, in_len, out, out_len, &returned, now_ms(), event);
    }
    if (rc != HUB_OK && event)
        ObDereferenceObject(reinterpret_cast<PVOID>(event));
    return complete(irp, status_of(rc), returned);
}

NTSTATUS dispatch_create(PDEVICE_OBJECT, PIRP irp)
{
    return complete(irp, STATUS_SUCCESS, 0);
}

// No request ever waits inside the driver, so closing has nothing pending
// to cancel; the handle's devices go and its host transfers are forgotten.
NTSTATUS dispatch_close(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    {
        Locked lock;
        hub_close_owner(&g_hub, reinterpret_cast<uintptr_t>(s->FileObject), now_ms());
    }
    return complete(irp, STATUS_SUCCESS, 0);
}

void driver_unload(PDRIVER_OBJECT)
{
    {
        Locked lock;
        hub_reset(&g_hub);
    }
    IoDeleteSymbolicLink(&g_dos_name);
    if (g_device)
        IoDeleteDevice(g_device);
    g_device = nullptr;
}

} // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    ExInitializeFastMutex(&g_lock);
    HubOps ops{nullptr, op_alloc, op_release, op_set_event, op_release_event, nullptr};
    hub_init(&g_hub, &ops);

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Device\\morvak_hub");
    RtlInitUnicodeString(&g_dos_name, L"\\DosDevices\\morvak_hub");
    NTSTATUS st = IoCreateDevice(driver, 0, &name, DEV_DEVICE_TYPE, 0, FALSE, &g_device);
    if (!NT_SUCCESS(st))
        return st;
    st = IoCreateSymbolicLink(&g_dos_name, &name);
    if (!NT_SUCCESS(st)) {
        IoDeleteDevice(g_device);
        g_device = nullptr;
        return st;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = dispatch_create;
    driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_create;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_close;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_ioctl;
    driver->DriverUnload = driver_unload;
    return STATUS_SUCCESS;
}
