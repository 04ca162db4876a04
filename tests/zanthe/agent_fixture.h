// Shared set-up of the agent's tests: a clean agent state, a hidden main
// window with the agent's window procedure, a temporary agent directory for
// Setting.ini and language files, server records, and the stand-in's calls.
#pragma once

#include "tests/zanthe/fake_kolu.h"

#include <cstdint>
#include <string>
#include <vector>
#include <windows.h>

namespace agent_test {

// A folder under the temp directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    // Writes a file relative to the folder (creating lang\ when needed).
    void Write(const std::string& rel, const std::string& text) const;

private:
    std::string path_;
};

// The agent's state as at start-up, the stand-in reset, texts empty.
void ResetAgent();
// A hidden window whose procedure is MainWndProc (created once).
HWND MainWindow();

inline constexpr uint32_t kServerIp = 0x654da8c0; // 192.168.77.101 in memory order
inline constexpr uint32_t kDeviceId = 0x04030201;
inline constexpr uint16_t kVid = 0x2a5f;
inline constexpr uint16_t kPid = 0x0101;

// A server with one device (deviceCount devices in all).
_KOLU_SERVER MakeServer(int status, const char* holder = "", uint16_t vid = kVid, uint16_t pid = kPid,
                        int deviceCount = 1);
void ServeOne(const _KOLU_SERVER& s);

// The agent's traces since ResetAgent, one text per DebugTrace call.
std::vector<std::string> Traces();

std::vector<FakeCall> Calls();
int CountCalls(int fn);

// Whether the notification area holds the agent's icon of window.
bool IconShown(HWND window);
// Adds the agent's icon of window to the notification area as start-up does.
bool AddIcon(HWND window);

// Setting.ini accepting kVid/kPid, one language "de", the given [system] lines.
std::string SettingIni(const std::string& system = "bitrate=0\n");
// Points the agent at dir and loads the settings (registry cleaned first).
void LoadFrom(const TempDir& dir);

// Removes the agent's registry key and the Run value.
void CleanRegistry();
// Registry reads: false when absent.
bool ReadDword(const char* key, const char* name, DWORD& value);
bool ReadString(const char* key, const char* name, std::string& value);

} // namespace agent_test
