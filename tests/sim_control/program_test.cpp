// The sim program as users run it: --help, --check, a run with a real RUDP
// tunnel on a device's data port, and a clean stop on SIGTERM and SIGINT.
#include "kolu/control/frame.h"
#include "kolu/rudp/rudp_wire.h"
#include "sim/control/sim_xml.h"
#include "tests/common/loopback.h"
#include "tests/sim_control/sim_test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs sim with args to the end; returns its exit status and stdout+stderr.
std::pair<int, std::string> run(const std::string& args)
{
    std::string cmd = std::string(SIM_PROGRAM) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    // Reading to the end of the pipe before pclose matters: pclose waits for the child, and a
    // child with more output than the pipe holds would block while nobody reads.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    // The status comes from the shell that popen starts; -1 stands for an end that was no normal
    // exit, so it matches none of the expected 0, 1 or 2.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string temp_file(const std::string& name, const std::string& text)
{
    // The process ID in the name keeps test programs running at the same time from overwriting
    // each other's files. Removing the file is left to the caller.
    std::string path = "/tmp/simctl-" + std::to_string(getpid()) + "-" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so a sim started with the returned path reads the whole text.
    std::ofstream(path) << text;
    return path;
}

// A sim child process; its stderr is read on a thread of ours.
class Child {
public:
    explicit Child(const std::string& config)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // Descriptor 2 becomes the pipe and both original ends are closed, so the child keeps
            // just one write end and the reader sees end of file when the sim exits.
            dup2(fds[1], 2);
            ::close(fds[0]);
            ::close(fds[1]);
            execl(SIM_PROGRAM, SIM_PROGRAM, config.c_str(), "--discovery-port", "0", "--control-port", "0",
                  static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process, and stop() would report the 127.
            _exit(127);
        }
        ::close(fds[1]);
        // fds is local to the constructor, so the thread takes its descriptor by value. It starts
        // in the constructor body, when mu_ and log_ already exist.
        reader_ = std::thread([this, fd = fds[0]] {
            char buf[4096];
            ssize_t n;
            // The read itself runs without the lock, so log() doesn't have to wait for the sim to
            // print something.
            while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> lock(mu_);
                log_.append(buf, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }
    ~Child()
    {
        // The kill must come before the join: the reader ends when the pipe's write end closes, so
        // joining while the sim lives would hang. After a successful stop() the process ID may
        // belong to another process and must not be signalled.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable())
            reader_.join();
    }
    // The ports from the start-up line, waiting at most 10 s.
    bool ports(uint16_t* discovery, uint16_t* control)
    {
        std::regex re("discovery udp [0-9.]+:([0-9]+), control tcp [0-9.]+:([0-9]+)");
        // 200 rounds of 50 ms make the 10 s. Each round searches the whole log so far, because the
        // line may arrive after other output.
        for (int i = 0; i < 200; ++i) {
            std::smatch m;
            std::string l = log();
            if (std::regex_search(l, m, re)) {
                *discovery = static_cast<uint16_t>(std::stoi(m[1]));
                *control = static_cast<uint16_t>(std::stoi(m[2]));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Sends sig and waits at most 10 s for the exit; its status, or -1.
    int stop(int sig)
    {
        kill(pid_, sig);
        for (int i = 0; i < 200; ++i) {
            int st;
            // WNOHANG keeps a sim that ignores the signal from hanging the test. In that case
            // reaped_ stays false and the destructor kills the child.
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                reaped_ = true;
                // A sim killed by an unhandled SIGTERM gives 128 + 15 = 143, which the tests can
                // tell from the 0 of an orderly stop.
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    std::string log()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return log_;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::thread reader_;
    std::mutex mu_;
    std::string log_;
};

void expect_status(simtest::Client& c, const char* status)
{
    auto f = c.recv_cmd(CMD_DEV_STATUS_CHANGED);
    // A failed ASSERT leaves just this helper, not the calling test, but it does keep the empty
    // result from being dereferenced below.
    ASSERT_TRUE(f) << "no status change (" << status << ")";
    EXPECT_EQ(xml_leaf_str(f->body, "status"), status) << f->body;
}

} // namespace

TEST(SimProgram, HelpAndCheck)
{
    auto [rc, out] = run("--help");
    EXPECT_EQ(rc, 0);
    for (const char* text : {"Usage: sim [options] [CONFIG]", "device ID", "interface NUM CLASS SUBCLASS",
                             "fault stall_perf BYTES|off", "close [HOST]", "SIGINT or SIGTERM"})
        EXPECT_NE(out.find(text), std::string::npos) << text;

    auto [rc2, out2] = run(std::string("--check ") + SIM_EXAMPLES_DIR + "/tv-kit.conf");
    EXPECT_EQ(rc2, 0) << out2;
    EXPECT_NE(out2.find("3 device(s), configuration ok"), std::string::npos) << out2;

    std::string bad = temp_file("bad.conf", "name x\ndevice 0102\n");
    auto [rc3, out3] = run("--check " + bad);
    EXPECT_EQ(rc3, 1);
    EXPECT_EQ(out3, "sim: " + bad + ": line 2: device wants its deviceID, 8 hex digits\n");
    unlink(bad.c_str());

    auto [rc4, out4] = run("--no-such-option");
    // Status 2 is for a bad command line, while a bad configuration file gave 1.
    EXPECT_EQ(rc4, 2);
    EXPECT_EQ(out4, "sim: unknown option --no-such-option (try --help)\n");
    // The command goes through a shell, so the quotes make the fault and its value one argument.
    auto [rc5, out5] = run("--fault \"refuse_imports 0\" --check");
    EXPECT_EQ(rc5, 2) << out5;
}

TEST(SimProgram, TunnelOnTheDataPortAndStopOnSignal)
{
    uint16_t data_port = common::free_udp_port();
    std::string conf =
        temp_file("run.conf", "name Prog\ndevice 01020304\nidVendor 17e9\nidProduct 0206\nport " +
                                  std::to_string(data_port) + "\n");
    Child sim(conf);
    uint16_t dport = 0, cport = 0;
    ASSERT_TRUE(sim.ports(&dport, &cport)) << sim.log();

    simtest::Client c(cport);
    const uint8_t id[4] = {1, 2, 3, 4};
    ASSERT_TRUE(c.send(CMD_IMPORT, simtest::import_body("PC1", id, 0x17e9, 0x0206)));
    auto r = c.recv_cmd(CMD_IMPORT);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->h.code, 0);
    EXPECT_EQ(xml_leaf_int(r->body, "port"), data_port);
    expect_status(c, "importing");

    // The library's connect request on the data port: the device counts
    // as imported once the tunnel is up, and is free when it is reset.
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(data_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const uint8_t syn[4] = {0, 0, RUDP_CODE_SYN, 0};
    ASSERT_EQ(::send(u, syn, 4, 0), 4);
    pollfd p{u, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    uint8_t reply[64];
    ASSERT_GE(::recv(u, reply, sizeof reply, 0), 4);
    EXPECT_EQ(reply[2], RUDP_CODE_SYN_ACK);
    expect_status(c, "imported");
    const uint8_t rst[4] = {0, 0, RUDP_CODE_RST, 0};
    ASSERT_EQ(::send(u, rst, 4, 0), 4);
    expect_status(c, "pluged");
    ::close(u);

    // Discovery answers from the child too.
    simtest::Udp udp;
    ASSERT_TRUE(udp.send_to(dport, std::string("\x00\x09\x03\xe9<discover></discover>", 25)));
    auto d = udp.recv(5000);
    ASSERT_TRUE(d);
    EXPECT_NE(d->find("<name type=\"str\">Prog</name>"), std::string::npos);

    EXPECT_EQ(sim.stop(SIGTERM), 0) << sim.log();
    EXPECT_NE(sim.log().find("sim: SIGTERM, stopping"), std::string::npos);
    EXPECT_TRUE(c.wait_closed(5000));
    unlink(conf.c_str());
}

TEST(SimProgram, StopsOnSigint)
{
    // /dev/null reads as an empty configuration, with which the sim must still start and serve.
    Child sim("/dev/null");
    uint16_t dport = 0, cport = 0;
    ASSERT_TRUE(sim.ports(&dport, &cport)) << sim.log();
    simtest::Client c(cport);
    // The answered ping shows that the channel is being served when the signal arrives.
    ASSERT_TRUE(c.send(CMD_PING, ""));
    ASSERT_TRUE(c.recv_frame());
    EXPECT_EQ(sim.stop(SIGINT), 0) << sim.log();
    EXPECT_NE(sim.log().find("sim: SIGINT, stopping"), std::string::npos);
}
