// koluctl: the command-line tool over the library's exports. One function per
// sub-command (commands.cpp), dispatched from a table (main.cpp); the library
// session with its notification window and waits (session.cpp); the output
// formats (format.cpp); interruption by Ctrl-C (interrupt_*.cpp).
#pragma once

#include "kolu.h"
#include "kolu/platform/msgwin.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

// Exit codes, documented in --help; scripts and the end-to-end tests rely on
// them.
enum koluctl_exit : int {
    RC_OK = 0,
    RC_FAILED = 1,      // the operation failed (refused, lost, test failed)
    RC_USAGE = 2,       // bad command line
    RC_OPEN_FAILED = 3, // KOLUOpen failed (no virtual hub driver)
    RC_NOT_FOUND = 4,   // unknown server or device
    RC_TIMEOUT = 5,     // the expected state did not come in time
    RC_INTERRUPTED = 130,
};

struct options {
    std::string command;
    std::vector<std::string> args; // positional arguments after the command
    int pid = 3000;                // discovery filters, as the tray agent's
    int vid = 0;
    bool json = false;
    double wait_s = -1; // -1: the command's default
    double hold_s = -1; // -1: until interrupted
    double seconds_s = -1;
    double rescan_s = -1;
    unsigned size = 1024;
    bool release_on_request = false;
};

// --- format.cpp ---------------------------------------------------------

// Strict dotted IPv4 (four decimal parts 0-255) into the library's form:
// network byte order held in a 32-bit word.
bool parse_address(const std::string& text, uint32_t* ip);
// Exactly 8 hex digits: the deviceID bytes as the server writes them, held in
// memory order.
bool parse_device_id(const std::string& text, uint32_t* id);
std::string address_text(uint32_t ip);
std::string device_id_text(uint32_t id);
const char* status_text(int32_t status);

// A text value in double quotes, with \" \\ and \xNN for other bytes
// outside printable ASCII, so that one record stays one line.
std::string quoted(const char* s, size_t max);
// A text that a server sent, as one word of a line: the escapes of quoted()
// and \x20 for a space, without the quotes.
std::string word_text(const std::string& s);
// A JSON string (bytes above 0x7f are taken as Latin-1).
std::string json_string(const char* s, size_t max);

// The list as lines: "server ..." then its "device ..." lines.
std::string list_text(const std::vector<_KOLU_SERVER>& servers);
// The list as a JSON array of server objects.
std::string list_json(const std::vector<_KOLU_SERVER>& servers);

// --- session.cpp --------------------------------------------------------

// What the notification window received.
struct lib_event {
    enum kind_t { CHANGED, UNIMPORT_REQUEST } kind;
    std::string text; // the five lines of a release request
};

// One KOLUOpen with its notification window, owned by the main thread.
struct session {
    msgwin_t win = nullptr;
    bool open = false;
    std::deque<lib_event> pending;     // filled by the window procedure
    std::vector<_KOLU_SERVER> servers; // last snapshot
    // Called for every event, after the snapshot has been refreshed.
    std::function<void(const lib_event&)> on_event;
    std::chrono::steady_clock::time_point last_change; // last notification
};

// Creates the window and opens the library; on failure prints why.
int session_open(session& s, const options& o);
void session_close(session& s);
void session_refresh(session& s);

enum class wait_result { MET, TIMEOUT, INTERRUPTED };
// Pumps the window (re-reading the list after each notification, and every
// half second in any case) until pred() holds, the deadline passes or Ctrl-C.
wait_result session_wait(session& s, std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& pred);

const _KOLU_SERVER* find_server(const session& s, uint32_t ip);
const _KOLU_DEVICE* find_device(const session& s, uint32_t ip, uint32_t id);
// The device is imported and its holder is this host.
bool held_here(const _KOLU_DEVICE* d);

// --- interrupt_*.cpp ------------------------------------------------------

// Ctrl-C, SIGINT and SIGTERM set a flag instead of ending the program, so
// that an imported device is released cleanly. A write to a closed pipe
// raises no signal either (SIGPIPE is ignored): out() notices it instead.
void interrupt_install();
bool interrupted();
// The reader of an output stream (a descriptor natively, a HANDLE on
// Windows) has gone: a pipe whose read end is closed, a socket whose peer
// has gone, a terminal hung up. Seen without writing anything to it, so a
// program with nothing more to write notices it too. False when it cannot
// be told (a file, a console, a Unix pipe under Wine).
bool stream_reader_gone(intptr_t stream);
// The same for standard output.
bool output_reader_gone();
#ifdef _WIN32
// A write of nothing to the pipe fails because its reader has gone. Asked
// when the pipe's state cannot be (a handle without the right to read
// attributes, as the write end of an anonymous pipe may be); anonymous pipes
// carry bytes, and a write of no bytes puts nothing in them.
bool pipe_write_refused(intptr_t pipe);
#endif

// --- release_box_*.cpp ---------------------------------------------------

// "koluctl release" asks the "koluctl import" of the same user on this host
// to let go (the library's imports belong to the process that made them)
// by a request file in a folder that only this user can reach: natively
// $XDG_RUNTIME_DIR/koluctl or else $TMPDIR/koluctl-UID (made 0700, owned
// by the user, never through a link); on Windows %LOCALAPPDATA%\koluctl.
struct release_box {
    std::string dir;  // for messages
    intptr_t fd = -1; // POSIX: the folder, opened without following links
};
// Opens the folder, making it when missing; false with the reason in *why
// when it is not a private folder of this user.
bool release_box_open(release_box& b, std::string* why);
void release_box_close(release_box& b);
enum class post_result { POSTED, PENDING, REFUSED };
// Leaves the request NAME: made exclusively, never through a link.
// PENDING: this user's request is there already.
post_result release_box_post(const release_box& b, const std::string& name, std::string* why);
// The request NAME is there: a plain file (not a link, not a folder) that
// holds a request.
bool release_box_has(const release_box& b, const std::string& name);
// Removes the request NAME (a link itself, never what it points to; on
// Windows nothing but a request).
void release_box_remove(const release_box& b, const std::string& name);

// --- commands.cpp -------------------------------------------------------

int cmd_list(const options& o);
int cmd_import(const options& o);
int cmd_release(const options& o);
int cmd_request_release(const options& o);
int cmd_perf(const options& o);
int cmd_watch(const options& o);

// Writes a line (or lines) to stdout at once: other programs read it live.
// Once a write fails or the reader is seen gone (as after "| head -1")
// nothing more is written and the command ends as on Ctrl-C: an imported
// device is released.
void out(const std::string& text);
bool output_closed();
// Why a wait ended early, for the message: "interrupted" or "standard
// output closed".
std::string stop_reason();
// "koluctl: " + text to stderr.
void fail(const std::string& text);
