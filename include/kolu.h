/* The kolu library's interface, shared by the library and every program
 * that calls it: the exported functions, the exported host name, the
 * snapshot records that KOLUGetServerList fills, the device status codes
 * and the notification codes.
 *
 * All exports are plain C names. On Windows the library is kolu.dll and its
 * callers link the import library; elsewhere it is libkolu.so. */
#ifndef KOLU_H
#define KOLU_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(KOLU_BUILD)
#define KOLU_API __declspec(dllexport)
#else
#define KOLU_API __declspec(dllimport)
#endif
#else
#define KOLU_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define KOLU_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define KOLU_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* The window that receives the notifications: a HWND on Windows (so a
 * program passes its own window), an opaque handle of the library's
 * message-window layer elsewhere. */
#ifdef _WIN32
typedef struct HWND__* msgwin_t;
#else
typedef struct msgwin_s* msgwin_t;
#endif

/* Reasons of the notification message (its wParam). NOTIFY_CHANGED is
 * posted after a change: re-read the list with KOLUGetServerList.
 * NOTIFY_UNIMPORT_REQUEST is sent synchronously when another host asks for a
 * device held here; lParam points to a text valid only during the call:
 * requester, server name, server address, product, device id, one a line. */
#define NOTIFY_CHANGED 100
#define NOTIFY_UNIMPORT_REQUEST 101

/* KOLUOption: non-zero value allows forcing the unplug of a device that
 * does not leave the virtual hub (the default), 0 forbids it. */
#define KOLU_OPTION_FORCE_UNPLUG 1

/* Device status codes; on the wire "unpluged", "pluged", "importing",
 * "imported". */
typedef enum KOLU_DEVICE_STATUS {
    KOLU_DEV_UNPLUGED = 0,
    KOLU_DEV_PLUGED = 1,
    KOLU_DEV_IMPORTING = 2,
    KOLU_DEV_IMPORTED = 3
} KOLU_DEVICE_STATUS;

#define KOLU_MAX_DEVICES 8
#define KOLU_MAX_INTERFACES 8

/* A server's identity as discovery found it. Fixed 48-byte layout. */
typedef struct MIRO_SERVER_ID {
    uint32_t ip;     /* IPv4 address, network byte order */
    uint8_t hwID[6]; /* raw, in the order received */
    char name[32];   /* terminated */
    uint16_t pid;    /* host byte order, 0 when absent */
    uint16_t vid;    /* host byte order, 0 when absent */
    uint16_t reserved;
} MIRO_SERVER_ID;

typedef struct _KOLU_INTERFACE {
    uint8_t bClass;
    uint8_t bSubClass;
    uint8_t bProtocol;
    uint8_t bInterfaceNumber;
    uint8_t bNumEndpoints;
} _KOLU_INTERFACE;

struct _KOLU_SERVER;

typedef struct _KOLU_DEVICE {
    int32_t reserved;
    uint32_t deviceID; /* the 4 bytes as the server wrote them; an opaque key */
    uint16_t bcdUSB;
    uint16_t bcdDevice;
    uint8_t bClass;
    uint8_t bSubClass;
    uint8_t bProtocol;
    uint16_t idVendor;
    uint16_t idProduct;
    int32_t port; /* the device's data port on the server */
    int32_t use_isoc;
    char manufacturer[64];
    char product[64];
    struct _KOLU_SERVER* server; /* the record that contains this device */
    int32_t status;              /* KOLU_DEVICE_STATUS */
    char hostName[32];           /* the host that holds the device, "" when none */
    int32_t interfaceCount;
    _KOLU_INTERFACE interfaces[KOLU_MAX_INTERFACES];
} _KOLU_DEVICE;

typedef struct _KOLU_SERVER {
    int32_t infoValid; /* 1 once server information has arrived */
    MIRO_SERVER_ID id;
    char protocol[32];
    char manufacturer[32];
    char modelName[32];
    char deviceName[32];
    char version[64];
    char date[64];
    int32_t deviceCount;
    _KOLU_DEVICE devices[KOLU_MAX_DEVICES];
} _KOLU_SERVER;

/* The layouts are the interface with programs built separately: natural
 * alignment, only the pointer's width depends on the build. */
KOLU_STATIC_ASSERT(sizeof(MIRO_SERVER_ID) == 48, "MIRO_SERVER_ID is 48 bytes");
KOLU_STATIC_ASSERT(sizeof(_KOLU_INTERFACE) == 5, "_KOLU_INTERFACE is 5 bytes");
KOLU_STATIC_ASSERT(sizeof(_KOLU_DEVICE) == (sizeof(void*) == 8 ? 248 : 240), "_KOLU_DEVICE layout");
KOLU_STATIC_ASSERT(sizeof(_KOLU_SERVER) == 312 + 8 * sizeof(_KOLU_DEVICE), "_KOLU_SERVER layout");

/* 0 started, -1 failure (driver or control thread). The notification
 * message goes to notifyWindow; discovery keeps servers whose product id
 * matches pidFilter (a multiple of 1000 also accepts the next 999) and whose
 * vendor id matches vidFilter, 0 accepting any. */
KOLU_API int KOLUOpen(msgwin_t notifyWindow, unsigned int notifyMessage, int pidFilter, int vidFilter);
/* Stops everything and waits for it; always 0. Not from the handler of
 * NOTIFY_UNIMPORT_REQUEST. */
KOLU_API int KOLUClose(void);
/* 0 scan started or already running, -1 it could not be started. */
KOLU_API int KOLUManualScan(void);
/* Copies up to maxCount server snapshots in order of discovery; returns the
 * number written. */
KOLU_API int KOLUGetServerList(_KOLU_SERVER* buffer, int maxCount);
/* Requests; always 0. Outcomes arrive as notifications. */
KOLU_API int KOLUImportDevice(unsigned int server, unsigned int deviceID);
KOLU_API int KOLUUnimportDevice(unsigned int server, unsigned int deviceID);
KOLU_API int KOLURequestUnimportDevice(unsigned int server, unsigned int deviceID);
KOLU_API int KOLUDoPerformanceTest(unsigned int server, unsigned int size);
/* Bits per second of the last test; -1 while one runs or for an unknown
 * server; 0 before any test. */
KOLU_API int KOLUGetPerformanceResult(unsigned int server);
/* Always 0; may be called before KOLUOpen. */
KOLU_API int KOLUOption(unsigned int option, unsigned int value);

/* The local host name, filled when the library starts. */
KOLU_API extern char computerName[32];

/* Set-up services; any thread, no KOLUOpen needed. The settings file is the
 * running program's path with the extension ".ini". */
KOLU_API int setup_get_server_vid(void);
KOLU_API int setup_get_server_pid(void);
KOLU_API int setup_is_valid_usb_device(int vendor_id, int product_id);
KOLU_API const char* usb_class_codes_string(uint8_t bClass, uint8_t bSubClass, uint8_t bProtocol);

#ifdef __cplusplus
}
#endif

#endif /* KOLU_H */
