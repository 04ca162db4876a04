// The private folder of the release requests on POSIX. Every access goes
// through the folder's descriptor with O_NOFOLLOW or AT_SYMLINK_NOFOLLOW, so
// that neither a folder nor a file planted by another user is ever used.
#include "koluctl/koluctl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string box_dir()
{
    // The runtime folder is the user's own by definition (0700); anything
    // else in it is checked as well. The temporary folder is shared: there
    // the name carries the uid and the checks below make it safe.
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (run && run[0] == '/')
        return std::string(run) + "/koluctl";
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/koluctl-" + std::to_string(geteuid());
}

} // namespace

bool release_box_open(release_box& b, std::string* why)
{
    b.dir = box_dir();
    if (mkdir(b.dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot make " + b.dir + ": " + std::strerror(errno);
        return false;
    }
    int fd = open(b.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = b.dir + (errno == ELOOP || errno == ENOTDIR ? " is not a folder (a link or a file)"
                                                           : ": " + std::string(std::strerror(errno)));
        return false;
    }
    struct stat st = {};
    std::string bad;
    if (fstat(fd, &st) != 0)
        bad = std::strerror(errno);
    else if (st.st_uid != geteuid())
        bad = "it belongs to uid " + std::to_string(st.st_uid);
    else if (st.st_mode & 077) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        bad = std::string("other users may write there (mode ") + mode + ")";
    }
    if (!bad.empty()) {
        close(fd);
        *why = b.dir + " is not a private folder of this user: " + bad;
        return false;
    }
    b.fd = fd;
    return true;
}

void release_box_close(release_box& b)
{
    if (b.fd >= 0)
        close(int(b.fd));
    b.fd = -1;
}

post_result release_box_post(const release_box& b, const std::string& name, std::string* why)
{
    int fd = openat(int(b.fd), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        static const char TEXT[] = "release\n";
        bool ok = write(fd, TEXT, sizeof TEXT - 1) == ssize_t(sizeof TEXT - 1);
        close(fd);
        if (ok)
            return post_result::POSTED;
        *why = "cannot write " + b.dir + "/" + name;
        return post_result::REFUSED;
    }
    if (errno == EEXIST && release_box_has(b, name))
        return post_result::PENDING;
    *why = "cannot make " + b.dir + "/" + name + ": " +
           (errno == EEXIST ? "something else is there" : std::strerror(errno));
    return post_result::REFUSED;
}

bool release_box_has(const release_box& b, const std::string& name)
{
    struct stat st = {};
    return fstatat(int(b.fd), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == geteuid();
}

void release_box_remove(const release_box& b, const std::string& name)
{
    unlinkat(int(b.fd), name.c_str(), 0);
}
