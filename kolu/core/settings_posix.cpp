// Settings file on POSIX: the executable from /proc/self/exe and a small
// reader of the Windows profile format (sections in brackets, key=value
// lines, ';' comments) with GetPrivateProfileIntA's defaults.
#include "kolu/core/settings.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

// Looks up one integer per call in an ini file that sits beside the executable. settings_read_int
// opens the file afresh, scans it line by line up to the wanted key, cleans the pieces with trim
// and hands the value to parse_int. Nothing is kept between calls, so an edited file takes effect
// at the next read.
std::string trim(const std::string& s)
{
    std::size_t b = 0, e = s.size();
    // The cast matters: isspace is undefined for a negative char, which bytes above 0x7F can be.
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// Leading sign, then decimal or "0x" hexadecimal digits; the rest ignored.
int parse_int(const std::string& text)
{
    const char* p = text.c_str();
    bool neg = false;
    if (*p == '+' || *p == '-')
        neg = *p++ == '-';
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    unsigned long long v = 0;
    for (; *p; ++p) {
        int d = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0'
                : base == 16 && std::isxdigit(static_cast<unsigned char>(*p))
                    ? std::tolower(static_cast<unsigned char>(*p)) - 'a' + 10
                    : -1;
        if (d < 0)
            break;
        v = v * base + static_cast<unsigned>(d);
        // Capping at every digit keeps v * base + d far below 64-bit overflow, however long the
        // number is.
        if (v > 0xFFFFFFFFull)
            v = 0xFFFFFFFFull; // the value is a 32-bit word, as on Windows
    }
    auto u = static_cast<uint32_t>(v);
    // Negates in unsigned arithmetic, which wraps: "-5" gives 0xFFFFFFFB, that is -5.
    return static_cast<int>(neg ? 0u - u : u);
}

} // namespace

bool settings_ini_path(char* buf, std::size_t size)
{
    char exe[4096];
    // readlink writes no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return false;
    exe[n] = '\0';
    std::string path(exe);
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    // A dot in a directory name is no extension: "/opt/app.d/tool" becomes "/opt/app.d/tool.ini",
    // while "/opt/tool.bin" becomes "/opt/tool.ini".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        path.erase(dot);
    path += ".ini";
    if (path.size() + 1 > size)
        return false;
    std::memcpy(buf, path.c_str(), path.size() + 1);
    return true;
}

int settings_read_int(const char* path, const char* section, const char* key, int def)
{
    FILE* f = std::fopen(path, "r");
    if (!f)
        return def;
    bool in_section = false;
    int result = def;
    char line[1024];
    while (std::fgets(line, sizeof line, f)) {
        std::string l = trim(line);
        if (l.empty() || l[0] == ';')
            continue;
        if (l[0] == '[') {
            std::size_t close = l.find(']');
            // close - 1 is a length counted from index 1: "[SERVER]" has close = 7 and gives 6
            // characters. Without a bracket the rest of the line is the name.
            std::string name = trim(l.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            in_section = strcasecmp(name.c_str(), section) == 0;
            continue;
        }
        std::size_t eq = l.find('=');
        if (!in_section || eq == std::string::npos)
            continue;
        if (strcasecmp(trim(l.substr(0, eq)).c_str(), key) != 0)
            continue;
        std::string value = trim(l.substr(eq + 1));
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        // A key that is present but empty reads as the default.
        result = value.empty() ? def : parse_int(value);
        // The first match wins; later duplicates are not read.
        break;
    }
    std::fclose(f);
    return result;
}
