// The private folder of the release requests on Windows: the user's local
// application data folder, which the profile's permissions give to this
// user alone. Links (reparse points) are never followed: the request is made
// with CREATE_NEW and FILE_FLAG_OPEN_REPARSE_POINT, and only a plain file
// counts as a request.
#include "koluctl/koluctl.h"

#include <windows.h>

#include <shlobj.h>

namespace {

// The length -1 makes both calls count the terminating zero, so the first returns room for it and
// the resize takes it off again: "ab" gives n = 3 and a string of 2. When the conversion fails, n
// is 0 and the one-character buffer shrinks to an empty string.
std::wstring wide(const std::string& s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(size_t(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    w.resize(w.size() - 1);
    return w;
}

std::string narrow(const wchar_t* w)
{
    // As in wide(), n includes the terminating zero, which the resize below removes.
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.resize(s.size() - 1);
    return s;
}

std::wstring path_of(const release_box& b, const std::string& name)
{
    return wide(b.dir + "\\" + name);
}

} // namespace

bool release_box_open(release_box& b, std::string* why)
{
    // MAX_PATH characters is the buffer size SHGetFolderPathW requires; the call is given no
    // length to check.
    wchar_t base[MAX_PATH];
    if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT,
                         base) != S_OK) {
        *why = "this user has no local application data folder";
        return false;
    }
    b.dir = narrow(base) + "\\koluctl";
    std::wstring dir = wide(b.dir);
    if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        *why = "cannot make " + b.dir + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // ERROR_ALREADY_EXISTS is also reported when a file or a link has the name, so what is there
    // must be looked at before the folder is used.
    DWORD a = GetFileAttributesW(dir.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY) ||
        (a & FILE_ATTRIBUTE_REPARSE_POINT)) {
        *why = b.dir + " is not a folder (a link or a file)";
        return false;
    }
    return true;
}

void release_box_close(release_box&) {}

post_result release_box_post(const release_box& b, const std::string& name, std::string* why)
{
    HANDLE h = CreateFileW(path_of(b, name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        // sizeof TEXT is 9 with the terminating zero, so 8 bytes are written, and a shorter write
        // counts as a failure.
        static const char TEXT[] = "release\n";
        DWORD done = 0;
        bool ok = WriteFile(h, TEXT, sizeof TEXT - 1, &done, nullptr) && done == sizeof TEXT - 1;
        CloseHandle(h);
        if (ok)
            return post_result::POSTED;
        *why = "cannot write " + b.dir + "\\" + name;
        return post_result::REFUSED;
    }
    // Taken before release_box_has, whose own system call may replace the last error.
    DWORD err = GetLastError();
    if ((err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) && release_box_has(b, name))
        return post_result::PENDING;
    *why = "cannot make " + b.dir + "\\" + name +
           (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS ? ": something else is there"
                                                                    : " (error " + std::to_string(err) + ")");
    return post_result::REFUSED;
}

bool release_box_has(const release_box& b, const std::string& name)
{
    DWORD a = GetFileAttributesW(path_of(b, name).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

void release_box_remove(const release_box& b, const std::string& name)
{
    // The result is dropped, so a request that is already gone is no error. On a symbolic link
    // DeleteFileW deletes the link, not its target.
    DeleteFileW(path_of(b, name).c_str());
}
