// Whether the reader of an output stream has gone, seen without writing:
// real pipes, sockets and files of the platform.
#include "koluctl/koluctl.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

namespace {

intptr_t H(HANDLE h)
{
    return reinterpret_cast<intptr_t>(h);
}

TEST(KoluctlOutput, ReaderGoneIsSeenWithoutWriting)
{
    // An anonymous pipe, as a shell's "|" makes it: the write end's state.
    HANDLE readEnd, writeEnd;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    EXPECT_FALSE(stream_reader_gone(H(writeEnd)));
    EXPECT_FALSE(pipe_write_refused(H(writeEnd)));
    CloseHandle(readEnd);
    EXPECT_TRUE(stream_reader_gone(H(writeEnd)));
    EXPECT_TRUE(pipe_write_refused(H(writeEnd)));
    CloseHandle(writeEnd);

    // A named pipe whose server end goes.
    const char* name = "\\\\.\\pipe\\koluctl-output-test";
    HANDLE server =
        CreateNamedPipeA(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(stream_reader_gone(H(client)));
    CloseHandle(server);
    EXPECT_TRUE(stream_reader_gone(H(client)));
    CloseHandle(client);

    // What tells nothing: a file, the null device, no handle.
    char dir[MAX_PATH], path[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    GetTempFileNameA(dir, "kol", 0, path);
    HANDLE file =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    EXPECT_FALSE(stream_reader_gone(H(file)));
    CloseHandle(file);
    HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(stream_reader_gone(H(nul)));
    CloseHandle(nul);
    EXPECT_FALSE(stream_reader_gone(H(INVALID_HANDLE_VALUE)));
}

} // namespace
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(KoluctlOutput, ReaderGoneIsSeenWithoutWriting)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_FALSE(stream_reader_gone(p[1]));
    close(p[0]);
    EXPECT_TRUE(stream_reader_gone(p[1]));
    close(p[1]);

    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    EXPECT_FALSE(stream_reader_gone(s[0]));
    close(s[1]);
    EXPECT_TRUE(stream_reader_gone(s[0]));
    close(s[0]);

    // What tells nothing: a file, the null device, a closed descriptor.
    char path[] = "/tmp/koluctl-output-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    EXPECT_FALSE(stream_reader_gone(file));
    close(file);
    int null = open("/dev/null", O_WRONLY);
    EXPECT_FALSE(stream_reader_gone(null));
    close(null);
    EXPECT_FALSE(stream_reader_gone(null));
}

} // namespace
#endif
