// sim: a software USB server. It answers discovery, serves the control
// channel with its configured devices and arbitrates imports between hosts;
// see --help and sim/examples/.
#include "sim/control/sim_config.h"
#include "sim/control/sim_log.h"
#include "sim/control/sim_messages.h"
#include "sim/control/sim_server.h"
#include "sim/devices/data_port.h"
#include "sim/devices/device_factory.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Covers the options alone; --help prints it first and then the help texts for the configuration,
// the device models and the run-time commands.
const char* const USAGE = R"(Usage: sim [options] [CONFIG]

A simulated USB server: answers discovery on UDP (16708), serves the
control channel on TCP (21827) with the devices of CONFIG and arbitrates
their import between hosts. Without CONFIG it serves no devices.

Options (they override the file):
  --bind ADDR            address of both listeners (default 127.0.0.1)
  --discovery-port N     UDP port (0 = any free port)
  --control-port N       TCP port (0 = any free port)
  --control-socket PATH  unix socket for run-time commands
  --fault SETTING           switch a fault on at start (repeatable), e.g.
                         --fault "refuse_imports 7"
  --check                read CONFIG, report problems, exit
  -q, --quiet            log nothing; -v, --verbose: log every frame
  -h, --help             this text

The line "sim: ... discovery udp ADDR:PORT, control tcp ADDR:PORT ..." on
stderr tells the bound ports. SIGINT or SIGTERM stops the server cleanly.
Faults can be switched at run time through the control socket, e.g.
  printf 'fault silent_discovery on\n' | socat - UNIX-CONNECT:PATH

)";

// Accepts a whole decimal number: "21827" passes, while "", "80x" and "65536" fail. A number too
// large for long is clamped by strtol and fails the range check too. On failure *out keeps its
// value.
bool port_arg(const char* v, int* out)
{
    char* end;
    long n = std::strtol(v, &end, 10);
    if (*v == '\0' || *end != '\0' || n < 0 || n > 65535)
        return false;
    *out = static_cast<int>(n);
    return true;
}

// The result is main's exit status: 2 for a bad command line, against 1 for a configuration or
// start that fails.
int usage_error(const char* what)
{
    std::fprintf(stderr, "sim: %s (try --help)\n", what);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    SimConfig cfg;
    std::string path;
    bool check = false;
    struct {
        const char* bind = nullptr;
        int discovery = -1, control = -1;
        const char* socket = nullptr;
    } over;
    std::vector<std::string> faults;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            std::fputs(SIM_CONFIG_HELP, stdout);
            std::fputs("\n", stdout);
            std::fputs(sim::SIM_MODELS_HELP, stdout);
            std::fputs("\n", stdout);
            std::fputs(SIM_COMMAND_HELP, stdout);
            return 0;
        } else if (a == "-q" || a == "--quiet") {
            sim_log_set_level(0);
        } else if (a == "-v" || a == "--verbose") {
            sim_log_set_level(2);
        } else if (a == "--check") {
            check = true;
        } else if (a == "--bind") {
            if (!(over.bind = value()))
                return usage_error("--bind wants an address");
        } else if (a == "--discovery-port" || a == "--control-port") {
            const char* v = value();
            if (!v || !port_arg(v, a == "--control-port" ? &over.control : &over.discovery))
                return usage_error("a port wants 0 to 65535");
        } else if (a == "--control-socket") {
            if (!(over.socket = value()))
                return usage_error("--control-socket wants a path");
        } else if (a == "--fault") {
            const char* v = value();
            if (!v)
                return usage_error("--fault wants a fault");
            faults.emplace_back(v);
        } else if (!a.empty() && a[0] == '-') {
            return usage_error(("unknown option " + a).c_str());
        } else if (path.empty()) {
            path = a;
        } else {
            return usage_error("more than one configuration file");
        }
    }

    std::string err;
    if (!path.empty() && !sim_config_load(path, &cfg, &err)) {
        std::fprintf(stderr, "sim: %s\n", err.c_str());
        return 1;
    }
    if (over.bind) {
        in_addr a;
        if (inet_pton(AF_INET, over.bind, &a) != 1)
            return usage_error("--bind wants an IPv4 address");
        cfg.bind = over.bind;
    }
    if (over.discovery >= 0)
        cfg.discovery_port = over.discovery;
    if (over.control >= 0)
        cfg.control_port = over.control;
    if (over.socket)
        cfg.control_socket = over.socket;
    for (const auto& f : faults)
        if (!sim_fault_apply(cfg.faults, f, &err))
            return usage_error(err.c_str());
    if (check) {
        // Sizes are all that is left to check without binding.
        if (!sim_config_fits(cfg, &err)) {
            std::fprintf(stderr, "sim: %s\n", err.c_str());
            return 1;
        }
        std::printf("%s: %zu device(s), configuration ok\n", path.empty() ? "defaults" : path.c_str(),
                    cfg.devices.size());
        return 0;
    }

    // Block the stop signals before any thread starts, so only sigwait
    // below sees them; a client that vanishes must not kill us by SIGPIPE.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // Each device's data port gets an RUDP listener; a port that cannot be
    // bound leaves its device without one (imported as soon as answered).
    std::string bind = cfg.bind;
    SimDataSideFactory data_sides = [bind](int dev, const SimDeviceConfig& d,
                                           SimDataSideEvents& events) -> std::unique_ptr<SimDataSide> {
        std::string model_err;
        sim::UsbDevicePtr model = sim::make_device_model(d, &model_err);
        if (!model && !model_err.empty())
            sim_log(1, "device %d: %s; its data port drops what it gets", dev, model_err.c_str());
        auto side = std::make_unique<sim::RudpDataSide>(dev, events, std::move(model));
        if (side->open(bind, d.port))
            return side;
        sim_log(1, "data port %s:%u cannot be bound; device served without a tunnel", bind.c_str(), d.port);
        return nullptr;
    };
    SimServer* server = sim_server_start(cfg, data_sides, &err);
    if (!server) {
        std::fprintf(stderr, "sim: %s\n", err.c_str());
        return 1;
    }
    int sig = 0;
    sigwait(&stop, &sig);
    sim_log(1, "%s, stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
    sim_server_stop(server);
    return 0;
}
