// Captures every line of the library's debug output for the whole test
// program, so tests can assert on the exact texts. The lines are also
// passed on to the platform output (stderr with KOLU_DEBUG set, or the
// debugger output under Wine).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testlog {

void clear();
std::vector<std::string> lines();
// Number of captured lines equal to text (texts include their "\n").
std::size_t count(const std::string& text);
bool contains(const std::string& text);
// Number of captured lines that begin with prefix.
std::size_t count_prefix(const std::string& prefix);
// Waits until a line equal to text has been captured, at most timeout_ms.
bool wait_for(const std::string& text, uint32_t timeout_ms);

} // namespace testlog
