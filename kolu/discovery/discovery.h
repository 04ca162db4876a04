// Discovery: the two-pass UDP broadcast scan for USB servers. Each accepted
// reply reaches the notification window as a MIRO_SERVER_ID (synchronous
// WM_SCAN_EVENT, SCAN_NEW_SERVER); the end of a scan that was not stopped
// as SCAN_FINISHED.
#pragma once

#include "kolu.h"
#include "kolu/platform/msgwin.h"
#include "kolu/platform/sock.h"

#include <atomic>
#include <cstdint>
#include <vector>

// Stores the filters and where results go; allows scans. 0.
int MIRO_Init(int pidFilter, int vidFilter, msgwin_t window, uint32_t message);
// 0 when a scan was started or one is running; -1 when the thread could not
// be created or discovery is not initialised.
int MIRO_ManualScan();
// Asks the running scan to stop (it sends no completion); does not wait. 0.
int MIRO_StopScan();
// 1 when a server with id's hwID answered the current (or last) scan.
int MIRO_IsFound(const MIRO_SERVER_ID* id);
// A server that the running scan has reported has lost its channel. The
// scan reports a server once only, so when the server comes back (a
// receiver box that rebooted) it would pass over its later answers: once it
// has finished, the scan runs again, once, with a fresh list.
void MIRO_ScanAgain(const MIRO_SERVER_ID* id);
// Library shutdown, once the notification window is gone: stops every scan,
// waits for their threads and refuses new scans until MIRO_Init.
void MIRO_Cleanup();

// The scan's pieces, for the scan thread and tests. A scan has its own
// state (filters, results, stop flag), so a stopped scan that is still
// listening never mixes with the next one.
struct scan_ctx;
uint32_t get_broadcast_addr(uint32_t ip);
int send_discover(scan_ctx* ctx, uint16_t seq);
int send_broadcast(scan_ctx* ctx, const uint8_t* data, uint16_t port, int len);
int broadcast_sendto_1(scan_ctx* ctx, const uint8_t* data, uint32_t local_ip, uint16_t port, int len);
// Bytes received, 0 after seconds without a datagram (or as soon as *stop
// is set, when given), -1 on error.
int recvfrom_ex(sock_t s, int seconds, uint8_t* buf, int size, sockaddr_in* from,
                const std::atomic<int>* stop = nullptr);
// data must hold len + 1 bytes (the reader stores a terminator).
void handle_discover_response(scan_ctx* ctx, uint8_t* data, int len, uint32_t from_ip);
int parse_discover_response(char* text, int len, MIRO_SERVER_ID* rec);
void add_found_server(scan_ctx* ctx, const MIRO_SERVER_ID* rec);

// A scan context that is not run by a thread, with the given filters and
// window (tests); freed with scan_ctx_free. Its results as found so far.
scan_ctx* scan_ctx_new(int pidFilter, int vidFilter, msgwin_t window, uint32_t message);
void scan_ctx_free(scan_ctx* ctx);
std::vector<MIRO_SERVER_ID> scan_ctx_found(scan_ctx* ctx);

// Tests: makes ctx (from scan_ctx_new) the last scan, whose results
// MIRO_IsFound answers; the discovery module frees it later.
void discovery_set_current(scan_ctx* ctx);
// The sequence number of the next request.
uint16_t discovery_next_seq();
// Tests: the local addresses to broadcast from instead of the host name's
// (network byte order); nullptr restores the system lookup.
void discovery_set_local_addresses(const std::vector<uint32_t>* addrs);
