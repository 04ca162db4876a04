// The control channel to each server: frames, the server thread that
// receives them, and the handlers of every command (server information,
// status changes, import, release, performance test). Everything except
// server_thread and its helpers runs on the control thread.
#pragma once

#include "kolu/core/registry.h"
#include "kolu/platform/sock.h"

#include <atomic>
#include <cstdint>

// Server thread side.
int connect_ex(sock_t s, const sockaddr* addr, socklen_type len, int seconds);
// With cancel, a wait without time-out also ends (as an error) once
// *cancel is set: closing the channel must end the receive on every
// platform, and not every one wakes a blocked select on shutdown.
int recv_exact(sock_t s, void* buf, int count, int seconds, const std::atomic<int>* cancel = nullptr);
int server_thread(server_entry* se);
int perf_receive(server_entry* se, uint32_t len);

// Control thread side: sending, closing.
int ping(server_entry* se);
void send_get_server_info_cmd(server_entry* se);
// Sends header and body in one call: 0, or -1 when the channel is closed or
// the send returned 0 or less (a partial send is not continued).
int send_frame(server_entry* se, uint8_t cmd, const char* body, uint16_t len);
// Ends the channel: later sends fail and the server thread's receive
// returns, so the thread ends and reports WM_SERVER_DOWN.
void channel_close(server_entry* se);

// Received frames.
void dispatch_kolu_rsp(server_entry* se);
void handle_server_info_rsp(server_entry* se, char* body, int len);
void handle_dev_status_changed(server_entry* se, char* body, int len);
void handle_import_dev_rsp(server_entry* se, char* body, int len);
void handle_unimport_req(server_entry* se, char* body, int len);

// Requests.
int import_dev(uint32_t ip, uint32_t device_id);
int unimport_dev(uint32_t ip, uint32_t device_id);
int import_req(uint32_t ip, uint32_t device_id);
int perf_test(uint32_t ip, uint32_t size);
int get_perf_test_result(uint32_t ip);
