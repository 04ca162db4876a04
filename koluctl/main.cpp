// koluctl's command line: the table of sub-commands, the option parser and
// the help text. Every check of the command line happens here, before the
// library is opened.
#include "koluctl/koluctl.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Options a sub-command takes besides the common ones (--pid, --vid,
// --help).
enum : unsigned {
    // Bit positions double as indexes: parse names a refused option by looking up bit b in its
    // NAMES array, so a new flag needs an entry at the same position there and a higher loop
    // bound.
    OPT_WAIT = 1u << 0,
    OPT_HOLD = 1u << 1,
    OPT_SIZE = 1u << 2,
    OPT_SECONDS = 1u << 3,
    OPT_RESCAN = 1u << 4,
    OPT_JSON = 1u << 5,
    OPT_RELEASE_ON_REQUEST = 1u << 6,
};

// How many words must follow the command: 0, 1 or 2. parse turns the value into that count and
// checks the first word as an address, the second as a device id.
enum operands { NONE, SERVER, SERVER_DEVICE };

// One row of the dispatch table. opts is the mask of OPT_ bits the command accepts, and usage is
// printed after "usage: koluctl " when the number of operands is wrong.
struct command {
    const char* name;
    int (*run)(const options&);
    operands takes;
    unsigned opts;
    const char* usage;
};

// An option missing from a row's mask is refused, not ignored: watch has no OPT_WAIT, so "watch
// --wait 3" is a usage error. The usage strings are repeated in HELP, so a change to one belongs
// in the other too.
constexpr command COMMANDS[] = {
    {"list", cmd_list, NONE, OPT_WAIT | OPT_JSON, "list [--wait SECONDS] [--json]"},
    {"import", cmd_import, SERVER_DEVICE, OPT_WAIT | OPT_HOLD | OPT_RELEASE_ON_REQUEST | OPT_JSON,
     "import SERVER DEVICE [--wait SECONDS] [--hold SECONDS] [--release-on-request] [--json]"},
    {"release", cmd_release, SERVER_DEVICE, OPT_WAIT | OPT_JSON,
     "release SERVER DEVICE [--wait SECONDS] [--json]"},
    {"request-release", cmd_request_release, SERVER_DEVICE, OPT_WAIT | OPT_JSON,
     "request-release SERVER DEVICE [--wait SECONDS] [--json]"},
    {"perf", cmd_perf, SERVER, OPT_WAIT | OPT_SIZE | OPT_JSON,
     "perf SERVER [--size N] [--wait SECONDS] [--json]"},
    {"watch", cmd_watch, NONE, OPT_SECONDS | OPT_RESCAN | OPT_JSON,
     "watch [--seconds S] [--rescan S] [--json]"},
};

// Printed verbatim by --help. The limits and defaults quoted here are plain text, not derived from
// the parser or from struct options, so they have to be kept in step by hand.
const char HELP[] = R"(Usage: koluctl COMMAND [ARGUMENTS] [OPTIONS]

Finds USB servers on the local network and imports their devices through
the kolu library.

Commands:
  list [--wait SECONDS] [--json]
      Waits up to SECONDS (default 4) for discovery and the servers'
      information, then prints the servers and their devices. It returns
      early once the discovery scan is over (2.5 s), every server found has
      described itself and nothing changed for a second.
  import SERVER DEVICE [--wait SECONDS] [--hold SECONDS] [--release-on-request] [--json]
      Imports the device and waits up to SECONDS (default 10) until it shows
      as imported by this host. Then it stays attached until Ctrl-C (SIGINT,
      SIGTERM, SIGHUP), until --hold SECONDS have passed, until "koluctl release"
      on this host asks for it or, with --release-on-request, until another
      host asks for it; then it releases the device and exits 0.
  release SERVER DEVICE [--wait SECONDS] [--json]
      Asks the "koluctl import" of this host and this user that holds the
      device to release it, and waits up to SECONDS (default 10) until it
      is free. The request is a file in a folder of this user alone:
      $XDG_RUNTIME_DIR/koluctl, else $TMPDIR/koluctl-UID (/tmp when TMPDIR
      is not set), on Windows %LOCALAPPDATA%\koluctl; a folder there that
      is a link, or that another user owns or may write to, is refused.
  request-release SERVER DEVICE [--wait SECONDS] [--json]
      Asks the host that holds the device to release it (the server forwards
      the request); returns once the request is sent.
  perf SERVER [--size N] [--wait SECONDS] [--json]
      Runs the throughput test: the server sends N units of 1024 bytes
      (1 to 65535, default 1024); prints the rate in bits per second.
  watch [--seconds S] [--rescan S] [--json]
      Prints every notification of the library, the list whenever it
      changes, and every release request from another host, for S seconds
      (default: until Ctrl-C). --rescan S starts a discovery scan every S
      seconds.

SERVER is a dotted IPv4 address (192.168.77.101); DEVICE the device id as 8
hex digits, as the server writes it (01020304).

Common options:
  --pid N      discovery product-id filter (default 3000: 3000 to 3999)
  --vid N      discovery vendor-id filter (default 0: any)
               N decimal or 0x-prefixed hex, 0 to 65535; 0 accepts any
  --json       machine-readable output: one JSON object a line
  --version    the versions of koluctl and of the library
  -h, --help   this text
  --           the end of the options: every argument after it is a word
Options may stand anywhere after the command, as "--opt VALUE" or
"--opt=VALUE". SECONDS may have a fraction. Every JSON text is ASCII: bytes
outside printable ASCII are written as \u00XX (taken as Latin-1).

Output (stdout; one record a line, texts in double quotes with \" \\ and
\xNN escapes; messages and errors go to stderr as "koluctl: ..."):
  list:
    server ADDRESS name "NAME" hwid HEX12 pid N vid N version "VERSION" info yes|no devices N
    device ADDRESS DEVICE VVVV:PPPP status STATUS holder "HOST" product "PRODUCT"
    STATUS is unpluged, pluged, importing or imported; HOST is "" when free.
    --json: {"servers":[{"address","name","hwid","pid","vid","info_valid",
    "protocol","manufacturer","model_name","device_name","version","date",
    "devices":[{"id","vendor_id","product_id","bcd_usb","bcd_device",
    "class","subclass","protocol","manufacturer","product","port",
    "use_isoc","status","status_code","holder","interfaces":[{"number",
    "class","subclass","protocol","endpoints"}]}]}]}
  import:
    importing ADDRESS DEVICE
    imported ADDRESS DEVICE holder HOST
    released ADDRESS DEVICE
    lost ADDRESS DEVICE status STATUS   or   lost ADDRESS DEVICE gone
                         (the device was taken away; exit code 1)
    and release requests as watch prints them.
    --json: {"event":"importing"|"imported"|"released"|"lost","address",
    "device"}, with "holder" (imported) and "status" (lost; null: gone)
  release:          released ADDRESS DEVICE
                    --json: {"event":"released","address","device"}
  request-release:  request-release ADDRESS DEVICE holder HOST
                    (HOST with \xNN for bytes outside printable ASCII)
                    --json: {"event":"request-release","address","device",
                    "holder"}
  perf:             perf ADDRESS size N bits_per_second RATE
                    --json: {"server","size","bits_per_second"}
  watch:
    notify NOTIFY_CHANGED
    list                 (then the list as "list" prints it, then)
    end
    notify NOTIFY_UNIMPORT_REQUEST
                         followed by exactly five lines: requesting host,
                         server name, server address, product, device id
                         as a decimal 32-bit number
    --json: one object a line: {"event":"notify","reason":"NOTIFY_CHANGED"},
    {"event":"list","servers":[...]}, {"event":"unimport_request",
    "requester","server_name","address","product","device","text"}

Exit codes:
  0 success   1 the operation failed (refused, lost, test failed)
  2 bad command line   3 the library could not be opened
  4 unknown server or device   5 timed out   130 interrupted
)";

// Returns the exit code so that a caller can report and leave in one return statement.
int usage_error(const std::string& text)
{
    fail(text + " (try koluctl --help)");
    return RC_USAGE;
}

// Accepts digits and dots only, so a sign or an exponent is refused: "2.5" passes, "-1" and "1e3"
// do not. The -1 that marks an unset time in options therefore cannot come from the command line.
// *out is written only on success.
bool parse_seconds(const char* v, double min, double* out)
{
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(v, &end);
    // Plain decimal only: no "inf", "nan" or hex floats.
    for (const char* p = v; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || *p == '.'))
            return false;
    // The empty string gets through the character loop and strtod stops at its end, so it needs
    // its own test. *end catches what the loop lets by, such as "1.2.3", where strtod stops at the
    // second dot.
    if (*v == '\0' || *end != '\0' || errno || d < min || d > 1e6)
        return false;
    *out = d;
    return true;
}

// Decimal, or hex after 0x: "0xBB8" and "3000" give the same number. The base is passed
// explicitly, so a leading zero does not mean octal and "010" is ten. *out is written only on
// success.
bool parse_uint(const char* v, unsigned long min, unsigned long max, unsigned long* out)
{
    int base = 10;
    if (v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        v += 2;
    }
    // Catches a bare "0x" as well as an empty value; strtoul would turn either into 0, which --pid
    // and --vid accept.
    if (*v == '\0')
        return false;
    // strtoul by itself skips leading blanks and takes a sign, wrapping "-1" to a huge number;
    // checking each character first rules both out.
    for (const char* p = v; *p; ++p)
        if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(*p)) : (*p >= '0' && *p <= '9')))
            return false;
    // strtoul reports overflow through errno and does not clear it on success, so an old error
    // would otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, base);
    if (errno || *end != '\0' || n < min || n > max)
        return false;
    *out = n;
    return true;
}

// Exact names only, no abbreviations. The pointer leads into the static table, so it stays valid
// after parse returns and main can call through it.
const command* find_command(const std::string& name)
{
    for (const auto& c : COMMANDS)
        if (name == c.name)
            return &c;
    return nullptr;
}

// Fills o from argv; returns -1 when it went well, else the exit code
// (0 after --help).
int parse(int argc, char** argv, options& o, const command** cmd)
{
    struct value_option {
        const char* name;
        unsigned flag; // 0: common to every command
    };
    static constexpr value_option VALUE_OPTIONS[] = {
        {"--wait", OPT_WAIT},     {"--hold", OPT_HOLD}, {"--size", OPT_SIZE}, {"--seconds", OPT_SECONDS},
        {"--rescan", OPT_RESCAN}, {"--pid", 0},         {"--vid", 0},
    };
    // Options may come before the command, as in "--wait 3 list", so their flags are gathered here
    // and judged only once the command is known.
    unsigned seen = 0;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            words.insert(words.end(), argv + i + 1, argv + argc);
            break;
        }
        // Acts as soon as it is reached: later arguments are not looked at and no command is
        // needed, but a bad option before it has already ended the parse with a usage error.
        if (a == "-h" || a == "--help") {
            out(HELP);
            return RC_OK;
        }
        if (a == "--version") {
            out(std::string("koluctl ") + KOLUCTL_VERSION + "\nkolu " + KOLU_LIBRARY_VERSION + "\n");
            return RC_OK;
        }
        // A lone "-" and an empty argument count as words. Something like "-5" goes on as an
        // option and is refused as unknown.
        if (a.size() < 2 || a[0] != '-') {
            words.push_back(a);
            continue;
        }
        // Only the bare form matches; "--json=1" falls through to the value options, where
        // "--json" is not listed, and is refused.
        if (a == "--json" || a == "--release-on-request") {
            seen |= a == "--json" ? OPT_JSON : OPT_RELEASE_ON_REQUEST;
            (a == "--json" ? o.json : o.release_on_request) = true;
            continue;
        }
        std::string name = a, value;
        bool inline_value = false;
        // Splits at the first "=", so "--wait=2.5" gives "--wait" and "2.5". inline_value keeps
        // "--wait=" from taking the next argument as its value; the empty value is then refused.
        if (size_t eq = a.find('='); eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        }
        const value_option* vo = nullptr;
        for (const auto& c : VALUE_OPTIONS)
            if (name == c.name)
                vo = &c;
        if (!vo)
            return usage_error("unknown option " + name);
        if (!inline_value) {
            // The next argument is taken whatever it looks like: in "--wait --json" the value is
            // "--json", which parse_seconds refuses.
            if (i + 1 >= argc)
                return usage_error(name + " wants a value");
            value = argv[++i];
        }
        seen |= vo->flag;
        const char* v = value.c_str();
        unsigned long n = 0;
        bool ok = true;
        // The comma expressions below assign only after a successful parse and then yield true;
        // without them "--pid 0" would count as a failure, because the assignment itself yields 0.
        if (name == "--wait")
            ok = parse_seconds(v, 0, &o.wait_s);
        else if (name == "--hold")
            ok = parse_seconds(v, 0, &o.hold_s);
        else if (name == "--seconds")
            ok = parse_seconds(v, 0, &o.seconds_s);
        else if (name == "--rescan")
            ok = parse_seconds(v, 0, &o.rescan_s) && o.rescan_s >= 1;
        else if (name == "--size")
            ok = parse_uint(v, 1, 65535, &n) && (o.size = unsigned(n), true);
        else if (name == "--pid" || name == "--vid")
            ok = parse_uint(v, 0, 65535, &n) && ((name == "--pid" ? o.pid : o.vid) = int(n), true);
        if (!ok) {
            const char* want = name == "--size"                     ? "a number from 1 to 65535"
                               : name == "--rescan"                 ? "a number of seconds, at least 1"
                               : name == "--pid" || name == "--vid" ? "a number from 0 to 65535"
                                                                    : "a number of seconds";
            return usage_error(name + " wants " + want + ", not '" + value + "'");
        }
    }
    if (words.empty())
        return usage_error("no command given");
    o.command = words[0];
    *cmd = find_command(o.command);
    if (!*cmd)
        return usage_error("unknown command '" + o.command + "'");
    o.args.assign(words.begin() + 1, words.end());
    // Example: "perf --hold 3" sets bit 1 (2), perf allows 1 + 4 + 32 = 37, so extra is 2 and
    // NAMES[1], "--hold", is reported. With several misplaced options only the lowest bit is
    // named.
    if (unsigned extra = seen & ~(*cmd)->opts) {
        static constexpr const char* NAMES[] = {
            "--wait", "--hold", "--size", "--seconds", "--rescan", "--json", "--release-on-request"};
        for (unsigned b = 0; b < 7; ++b)
            if (extra & (1u << b))
                return usage_error(std::string("option ") + NAMES[b] + " does not apply to " + o.command);
    }
    size_t want = (*cmd)->takes == NONE ? 0 : (*cmd)->takes == SERVER ? 1 : 2;
    // Must come before the checks below, which index args[0] and args[1] on the strength of this
    // count.
    if (o.args.size() != want)
        return usage_error(std::string("usage: koluctl ") + (*cmd)->usage);
    // Only validity matters here; the converted values are dropped and o.args keeps the text.
    uint32_t scratch;
    if (want >= 1 && !parse_address(o.args[0], &scratch))
        return usage_error("'" + o.args[0] + "' is not a dotted IPv4 address");
    if (want >= 2 && !parse_device_id(o.args[1], &scratch))
        return usage_error("'" + o.args[1] + "' is not a device id of 8 hex digits");
    // No exit code is negative, so main can tell "go on" from a finished run, including the 0 of
    // --help.
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    const command* cmd = nullptr;
    int rc = parse(argc, argv, o, &cmd);
    if (rc >= 0)
        return rc;
    // Installed before the command runs, so that from its first step a Ctrl-C sets the flag
    // instead of killing the process. Help and usage errors have returned by now and keep the
    // default signal handling.
    interrupt_install();
    return cmd->run(o);
}
