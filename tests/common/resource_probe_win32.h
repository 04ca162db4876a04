// Windows only, beside resource_probe.h: the values of the handles one
// process holds, to tell what a growing handle count is made of.
#pragma once
#include <vector>

// False when the process's handle table cannot be read.
bool process_handle_values(unsigned long pid, std::vector<unsigned long>* values);
