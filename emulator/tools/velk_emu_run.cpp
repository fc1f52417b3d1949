// velk-emu-run: hosts emulated boards on an emulated USB bus and runs a program against them, so
// that an unmodified libusb program (the SDK, its demo) finds the boards as if they were plugged
// in. The program runs with LD_PRELOAD=libumockdev-preload.so.0 (the installed launcher: the copy
// installed with it) and inherits UMOCKDEV_DIR.
// --board plugs the read-out boards the SDK drives, each with its chip and data streams; without
// it a plain device the SDK cannot identify. --hit-map shapes those streams after a picture.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velk/emu/bus.hpp"
#include "velk/emu/firmware/boards/readout_board.hpp"
#include "velk/emu/firmware/chips/hit_map.hpp"

// Turns the command line into a set of emulated devices, plugs them into a bus that lives in this
// process, then spawns the named program and waits for it. main works in a fixed order: parse the
// options and check them against each other, load the picture, fill the bus, rebuild the
// environment, arrange the signals, start the program. The bus has its own block, so it stays up
// while the program runs and is gone before the exit status is worked out. g_child is the state
// main shares with the signal handler. The launcher normally ends with the program's own status;
// 1, 2 and 127 also report its own failures.
extern char** environ;

namespace {

// The descriptor defaults quoted here are not set in main, which starts from a default-constructed
// DeviceSpec; a change to that type's defaults has to be repeated in this text.
const char kUsage[] =
    "Usage: velk-emu-run [options] [--] program [arguments...]\n"
    "Plugs emulated read-out boards into an emulated USB bus and runs the program against them.\n"
    "\n"
    "Options:\n"
    "  --board KIND        plug read-out boards of this kind with their chip and data streams:\n"
    "                      vorn (Timepix2 behind Brask), halvex-tpx3 (Timepix3 behind Orvid),\n"
    "                      halvex-tavin (Timepix2 on Tavin); without it a plain device\n"
    "  --boot-loader       the read-out boards start in the FX3 boot-loader mode\n"
    "  --hit-map FILE.pgm  the chips' hits land where the picture (256 x 256 pixels, PGM) is bright:\n"
    "                      on a pixel with the probability of its grey value (row 0 at the top is\n"
    "                      addresses 0 to 255); without it they spread uniformly\n"
    "  --boards N          number of boards to plug, 1 to 50 (default 1); serial numbers count up\n"
    "  --vid HEX           vendor id (default 1209)\n"
    "  --pid HEX           product id (default AD0E)\n"
    "  --bcd-device HEX    device release number (default 0100)\n"
    "  --serial TEXT       serial number of the first board (default EMU00001)\n"
    "  --manufacturer TEXT manufacturer string\n"
    "  --product TEXT      product string\n"
    "  --speed S           full, high (default) or super\n"
    "  --pattern           bulk IN 0x81 streams an endless known byte pattern\n"
    "The descriptor options (--vid, --pid, --bcd-device, --manufacturer, --product, --speed) and\n"
    "--pattern describe the plain device; a read-out board has its kind's descriptors.\n"
    "  --help              this text\n";

// umockdev's preload keeps at most 50 emulated device nodes open per process and aborts the process
// beyond that; the launcher holds the node of every board it plugs.
constexpr int kMaxBoards = 50;

// The pid of the running program, or 0 while there is none. The handler reads it, hence the
// volatile sig_atomic_t.
volatile sig_atomic_t g_child = 0;

// Passes a signal on to the program. The test matters because kill with pid 0 would signal the
// launcher's whole process group. Only kill is called here, which is allowed inside a signal
// handler.
void Forward(int sig) {
    if (g_child > 0) ::kill(static_cast<pid_t>(g_child), sig);
}

// Accepts the text only if strtoul consumed it to the end and the value fits 16 bits: "AD0E" gives
// 0xAD0E, while "", "12G4" and "10000" are refused. out is written on success only, so a refused
// text leaves the old value standing.
bool ParseHex(const char* text, std::uint16_t& out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 16);
    if (errno != 0 || end == text || *end != '\0' || v > 0xFFFF) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
}

// "EMU00001" counts to "EMU00002": the trailing digits are incremented, keeping their width.
std::string NthSerial(const std::string& first, int n) {
    // Walks back from the end to the first of the trailing digits; "EMU00001" stops at 3, which
    // splits it into "EMU" and "00001".
    std::size_t digits = first.size();
    while (digits > 0 && first[digits - 1] >= '0' && first[digits - 1] <= '9')
        --digits;
    // A serial with no digits at its end gets a suffix from the second board on: "LAB" is followed
    // by "LAB-2" and "LAB-3".
    if (digits == first.size()) return n == 0 ? first : first + "-" + std::to_string(n + 1);
    const std::string prefix = first.substr(0, digits);
    const std::string number = first.substr(digits);
    // stoull drops the leading zeros, so the padding below puts them back: "00009" plus 1 becomes
    // "10" and then "00010". A carry past the width makes the number longer, "99" to "100". A
    // number too large for stoull throws, which main catches while it fills the bus.
    std::string next = std::to_string(std::stoull(number) + static_cast<unsigned long long>(n));
    if (next.size() < number.size()) next.insert(0, number.size() - next.size(), '0');
    return prefix + next;
}

// The umockdev preload: the copy an installed launcher has beside it (the one it was built with),
// else the system's by its name.
std::string PreloadLibrary() {
    char exe[4096];
    // readlink does not terminate the text with a null, so the string is built from the returned
    // length.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string path(exe, static_cast<std::size_t>(n));
        // Keeps the directory with its slash and appends the configured relative name. The file is
        // used only when it is readable; otherwise the plain name is left for the dynamic loader
        // to search.
        path = path.substr(0, path.rfind('/') + 1) + VELK_EMU_INSTALLED_PRELOAD;
        if (::access(path.c_str(), R_OK) == 0) return path;
    }
    return "libumockdev-preload.so.0";
}

// Puts item in front of the variable's present value. An empty variable counts as unset, so no
// stray separator is left at the end.
std::string PrependPath(const char* name, const std::string& item, char sep) {
    const char* old = std::getenv(name);
    if (!old || !*old) return item;
    return item + sep + old;
}

namespace boards = velk::emu::firmware::boards;
using velk::emu::firmware::chips::HitMap;

// Maps the option's text to a kind by exact, case-sensitive match. An unknown text returns false
// and leaves kind alone.
bool ParseBoardKind(const std::string& text, boards::BoardKind& kind) {
    if (text == "vorn")
        kind = boards::BoardKind::Vorn;
    else if (text == "halvex-tpx3")
        kind = boards::BoardKind::HalvexTpx3;
    else if (text == "halvex-tavin")
        kind = boards::BoardKind::HalvexTavin;
    else
        return false;
    return true;
}

// The efuses of the emulated Timepix3 chip: signature H07-W0012, the chip of the sample
// configuration in examples/config.
constexpr std::uint32_t kTpx3ChipId = 0x00000C78;

// A read-out board whose rails report power-good once switched, as the hardware's do. The Timepix3
// chip sees a million hits and two thousand TDC events a second of open shutter.
std::shared_ptr<boards::ReadoutBoard> MakeReadoutBoard(boards::BoardKind kind, const std::string& serial,
                                                       bool boot_loader, const std::shared_ptr<const HitMap>& hit_map) {
    auto board = boards::MakeBoard(kind, {.serial = serial, .boot_loader = boot_loader});
    for (const auto& monitor : board->items->Monitors())
        if (monitor.name.starts_with("PG_")) board->items->SetMonitorValue(monitor.name, 1.0f);
    // A board is configured through whichever chip pointer it has set. The Timepix3 settings are
    // applied even without a picture, with a null hit_map, because the rates are set here too.
    if (board->tpx3) {
        board->tpx3->SetChipId(kTpx3ChipId);
        board->tpx3->SetStreamSettings(
            {.hit_rate = 1e6, .tdc_rate = 2000, .max_disorder = 3200, .hit_map = hit_map.get()});
    }
    // Without a picture the Timepix2 chip keeps the stream settings it was made with. The chips
    // get a raw pointer, so the owner of the picture has to outlive them; main declares it outside
    // the bus's block for that.
    if (board->tpx2 && hit_map) board->tpx2->SetStreamSettings({.hit_map = hit_map.get()});
    return board;
}

}  // namespace

int main(int argc, char** argv) {
    velk::emu::DeviceSpec spec;
    int boards = 1;
    bool pattern = false;
    std::optional<boards::BoardKind> board_kind;
    bool boot_loader = false;
    const char* hit_map_path = nullptr;
    // Set by each option a read-out board cannot honour. --serial does not set it, since both
    // kinds of device take their serial numbers from there.
    bool plain_options = false;  // an option that only describes the plain device
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value and moves i onto it, so the loop's own ++i
        // then steps past it. A value is taken as it stands, even if it begins with a dash.
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "velk-emu-run: %s needs a value\n%s", what, kUsage);
                std::exit(2);
            }
            return argv[++i];
        };
        auto hex = [&](const char* what, std::uint16_t& out) {
            const char* v = value(what);
            if (!ParseHex(v, out)) {
                std::fprintf(stderr, "velk-emu-run: %s: '%s' is not a 16-bit hex number\n", what, v);
                std::exit(2);
            }
        };
        // Steps past the "--" itself, so that the program's name may begin with a dash.
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--board") {
            const char* v = value("--board");
            boards::BoardKind kind{};
            if (!ParseBoardKind(v, kind)) {
                std::fprintf(stderr, "velk-emu-run: --board: '%s' is not vorn, halvex-tpx3 or halvex-tavin\n", v);
                return 2;
            }
            board_kind = kind;
        } else if (a == "--boot-loader") {
            boot_loader = true;
        } else if (a == "--hit-map") {
            hit_map_path = value("--hit-map");
        } else if (a == "--boards") {
            const char* v = value("--boards");
            char* end = nullptr;
            const long n = std::strtol(v, &end, 10);
            // No errno check is needed: strtol clamps an overflowing number to the limits of long,
            // and those fail the range test.
            if (end == v || *end != '\0' || n < 1 || n > kMaxBoards) {
                std::fprintf(stderr,
                             "velk-emu-run: --boards: '%s' is not a number from 1 to %d (the emulated "
                             "bus holds at most %d boards)\n",
                             v, kMaxBoards, kMaxBoards);
                return 2;
            }
            boards = static_cast<int>(n);
        } else if (a == "--vid") {
            hex("--vid", spec.vendor_id);
            plain_options = true;
        } else if (a == "--pid") {
            hex("--pid", spec.product_id);
            plain_options = true;
        } else if (a == "--bcd-device") {
            hex("--bcd-device", spec.bcd_device);
            plain_options = true;
        } else if (a == "--serial") {
            spec.serial = value("--serial");
        } else if (a == "--manufacturer") {
            spec.manufacturer = value("--manufacturer");
            plain_options = true;
        } else if (a == "--product") {
            spec.product = value("--product");
            plain_options = true;
        } else if (a == "--speed") {
            plain_options = true;
            const std::string s = value("--speed");
            if (s == "full")
                spec.speed = velk::emu::Speed::Full;
            else if (s == "high")
                spec.speed = velk::emu::Speed::High;
            else if (s == "super")
                spec.speed = velk::emu::Speed::Super;
            else {
                std::fprintf(stderr, "velk-emu-run: --speed: '%s' is not full, high or super\n", s.c_str());
                return 2;
            }
        } else if (a == "--pattern") {
            pattern = true;
            plain_options = true;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "velk-emu-run: unknown option '%s'\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            // The first argument that is no option is the program. Parsing ends here, so in
            // "velk-emu-run --boards 2 demo --help" the --help goes to demo.
            break;
        }
    }
    if (i >= argc) {
        std::fprintf(stderr, "velk-emu-run: no program given\n%s", kUsage);
        return 2;
    }
    // A contradictory command line is refused instead of dropping the descriptor options silently.
    // The check comes after the loop so that the order of the options does not matter.
    if (board_kind && plain_options) {
        std::fprintf(stderr,
                     "velk-emu-run: the descriptor options and --pattern describe the plain device; a read-out "
                     "board (--board) has its kind's descriptors\n");
        return 2;
    }
    if (boot_loader && !board_kind) {
        std::fprintf(stderr, "velk-emu-run: --boot-loader needs --board\n");
        return 2;
    }
    if (hit_map_path && !board_kind) {
        std::fprintf(stderr, "velk-emu-run: --hit-map needs --board (a plain device has no chip)\n");
        return 2;
    }
    std::shared_ptr<const HitMap> hit_map;
    if (hit_map_path) {
        try {
            // Loading before the bus exists means that an unreadable picture ends the run with
            // status 2 and nothing plugged.
            hit_map = std::make_shared<const HitMap>(HitMap::FromPgm(hit_map_path));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velk-emu-run: --hit-map: %s\n", e.what());
            return 2;
        }
        std::fprintf(stderr, "velk-emu-run: hits drawn from '%s' (%u lit pixels)\n", hit_map_path,
                     hit_map->LitPixels());
    }

    int status = 0;
    pid_t pid = -1;
    {
        // The program is another process: URB memory has to travel through umockdev (copy mode).
        velk::emu::BusOptions options;
        options.copy_mode = true;
        std::unique_ptr<velk::emu::Bus> bus;
        try {
            bus = std::make_unique<velk::emu::Bus>(options);
            for (int n = 0; n < boards; ++n) {
                const std::string serial = NthSerial(spec.serial, n);
                if (board_kind) {
                    auto board = MakeReadoutBoard(*board_kind, serial, boot_loader, hit_map);
                    const velk::emu::DeviceSpec s = boards::BoardSpec(*board_kind, {.serial = serial});
                    auto dev = bus->Plug(board);
                    std::fprintf(stderr, "velk-emu-run: %s board %04x:%04x serial %s%s at %s\n",
                                 board->ProductCode().c_str(), s.vendor_id, s.product_id, serial.c_str(),
                                 boot_loader ? " (boot loader)" : "", dev->NodePath().c_str());
                    continue;
                }
                // Each board gets its own copy of the spec, because only the serial number differs
                // between them.
                velk::emu::DeviceSpec s = spec;
                s.serial = serial;
                auto model = std::make_shared<velk::emu::Model>(s);
                // Bit 7 of 0x81 marks the IN direction, the rest is endpoint 1. Every board has a
                // source of its own, so their patterns advance independently.
                if (pattern) model->SetInSource(0x81, std::make_shared<velk::emu::PatternSource>());
                auto dev = bus->Plug(model);
                std::fprintf(stderr, "velk-emu-run: board %04x:%04x serial %s at %s\n", s.vendor_id, s.product_id,
                             s.serial.c_str(), dev->NodePath().c_str());
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velk-emu-run: %s\n", e.what());
            return 1;
        }

        // The child's environment: the preload first, UMOCKDEV_DIR (set by the testbed) inherited.
        std::vector<std::string> env_storage;
        // The copy is taken after the bus was made, otherwise UMOCKDEV_DIR would be missing from
        // it. The two variables rebuilt below are left out, so that the program does not find them
        // twice. The lengths 11 and 13 include the equals sign, so a longer name with the same
        // beginning is kept.
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0 || std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) continue;
            env_storage.emplace_back(*e);
        }
        // The launcher's own environment still holds the old LD_PRELOAD, so the user's libraries
        // follow the umockdev one.
        env_storage.push_back("LD_PRELOAD=" + PrependPath("LD_PRELOAD", PreloadLibrary(), ':'));
        // A sanitized program refuses to run when its runtime is not the first preloaded library.
        std::string asan = "verify_asan_link_order=0";
        if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old) {
            // A value that already names the option is kept unchanged, so the user's choice wins;
            // otherwise "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0".
            asan = std::strstr(old, "verify_asan_link_order") ? std::string(old) : std::string(old) + ":" + asan;
        }
        env_storage.push_back("ASAN_OPTIONS=" + asan);
        // These pointers lead into the strings of env_storage, which must not grow or change from
        // here on. posix_spawnp needs the closing null pointer.
        std::vector<char*> envp;
        for (auto& s : env_storage)
            envp.push_back(s.data());
        envp.push_back(nullptr);

        // Ctrl-C reaches the program (same process group); the launcher waits for it instead.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGINT, &ignore, nullptr);
        sigaction(SIGQUIT, &ignore, nullptr);
        struct sigaction forward {};
        // No SA_RESTART is set, so a forwarded signal interrupts waitpid; the loop below expects
        // that.
        forward.sa_handler = Forward;
        sigaction(SIGTERM, &forward, nullptr);
        sigaction(SIGHUP, &forward, nullptr);

        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        // An ignored signal stays ignored across exec. Without this reset the program would
        // inherit the SIG_IGN set above and Ctrl-C would not end it.
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGQUIT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGHUP);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        // The signal sets stored in attr take effect only with these flags.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        // Looks the program up in PATH when its name has no slash. argv + i already ends with the
        // null pointer that closes argv. The error comes back as the return value, not in errno.
        const int err = posix_spawnp(&pid, argv[i], nullptr, &attr, argv + i, envp.data());
        posix_spawnattr_destroy(&attr);
        if (err != 0) {
            std::fprintf(stderr, "velk-emu-run: cannot start '%s': %s\n", argv[i], std::strerror(err));
            return 127;
        }
        g_child = pid;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                std::perror("velk-emu-run: waitpid");
                return 1;
            }
        }
        // Once the program is reaped, its pid may be given to another process, so the handler must
        // no longer use it.
        g_child = 0;
    }  // the bus goes after the program ended
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention: a program ended by SIGTERM (15) gives 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}
