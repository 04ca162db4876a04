// The simulator's own log: one line per event on stderr, prefixed "sim: ".
// Independent of the library's debug output, since the simulator is the
// other side of the protocols.
#pragma once

// 0 quiet, 1 events (default), 2 every frame.
void sim_log_set_level(int level);
int sim_log_level();

void sim_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
