// The user's own receiver: the server whose identity (its 6-byte hwID and
// its name, as discovery reports them) the agent remembers under its
// registry key. While one is remembered the agent watches that server
// wherever it stands in the library's list and imports from no other; with
// none remembered it watches the first server. Discovery is not
// authenticated, so this keeps the agent off a second kit and off a casual
// impostor, not off a host that copies both fields (docs/security.md).
#pragma once

#include "kolu.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* REG_RECEIVER_HWID = "receiver_hwid"; // REG_BINARY, exactly 6 bytes
inline constexpr const char* REG_RECEIVER_NAME = "receiver_name"; // REG_SZ, at most 31 characters

inline constexpr std::size_t RECEIVER_HWID_SIZE = sizeof(MIRO_SERVER_ID::hwID);
inline constexpr std::size_t RECEIVER_NAME_BUFFER = sizeof(MIRO_SERVER_ID::name);

struct ReceiverId {
    bool set = false; // false: nothing remembered
    uint8_t hwID[RECEIVER_HWID_SIZE] = {};
    char name[RECEIVER_NAME_BUFFER] = {}; // terminated
};

// The remembered receiver (read at start-up, changed by the commands).
extern ReceiverId g_Receiver;

// The identity of a server record (its name cut at the field's end).
ReceiverId ReceiverOf(const MIRO_SERVER_ID& id);
// Same hwID bytes and same name.
bool SameReceiver(const ReceiverId& r, const MIRO_SERVER_ID& id);

// The index of the server the agent watches among n records: the
// remembered one wherever it stands, or the first when none is remembered;
// -1 when there is none (no server, or the remembered one is absent).
int WatchedServer(const _KOLU_SERVER* servers, int n, const ReceiverId& r);

// The stored values as read from the registry, checked: a value of another
// type or size, a name without its terminator in the field, or only one of
// the two values gives nothing remembered (ok false: they were malformed).
// Both absent is nothing remembered as well, with ok true.
ReceiverId ParseReceiver(bool hwFound, unsigned long hwType, const uint8_t* hw, std::size_t hwSize,
                         bool nameFound, unsigned long nameType, const char* name, std::size_t nameSize,
                         bool& ok);

// Registry: read into g_Receiver at start-up; store (silently: the
// automatic store after the first Connected leaves the traces as they
// were) and forget.
void LoadReceiver();
void RememberReceiver(const MIRO_SERVER_ID& id);
void ForgetReceiver();
// A trace with the receiver's name and hwID for the two %s of format.
void TraceReceiver(const char* format, const ReceiverId& r);

// "NAME (a.b.c.d)": a server as the receiver submenu lists it.
std::string ReceiverCaption(const MIRO_SERVER_ID& id);

// The receiver submenu is shown when there is a choice to make: two or
// more servers in the snapshot, or a remembered receiver that is not in it.
// With one kit (one server, remembered or not) the menu is as it always was.
bool ShowReceiverMenu(const _KOLU_SERVER* servers, int n, const ReceiverId& r);
