// The simulated USB server's control side: the discovery responder (UDP),
// the control channel (TCP, any number of clients), import arbitration and
// the run-time command socket, all on one event-loop thread. The devices'
// data ports are served by data sides (data_side.h) when a factory gives
// them.
#pragma once

#include "sim/control/data_side.h"
#include "sim/control/sim_config.h"

#include <cstdint>
#include <string>

struct SimServer;

// Binds the listeners and starts the loop thread. Returns null with err set
// when the configuration does not fit the clients or a socket cannot be
// bound.
SimServer* sim_server_start(const SimConfig& cfg, SimDataSideFactory factory, std::string* err);
// Stops the loop, closes every socket, releases the data sides and frees
// the server.
void sim_server_stop(SimServer* s);

// The bound ports (useful when the configuration asked for port 0).
uint16_t sim_server_discovery_port(const SimServer* s);
uint16_t sim_server_control_port(const SimServer* s);

// Runs one run-time command on the loop and returns its answer: zero or
// more lines, then "ok" or "error: what". The commands:
//   fault SETTING        change a fault (as in the configuration file)
//   close [HOST]      close every control channel, or those of HOST
//   plug ID           list device ID as plugged
//   unplug ID         list it as unplugged (frees it)
//   status            one line per device ("device ID port N STATUS [HOLDER]")
//                     and per client ("client N ADDR:PORT frames N [HOST]"),
//                     the discovery counts, then the faults
//   help              this list
// The control socket speaks the same language, one command per line.
std::string sim_server_command(SimServer* s, const std::string& line);

extern const char* const SIM_COMMAND_HELP;
