// velksdk_py_emu_host: plugs emulated read-out boards on an emulated USB bus and runs a program (the
// Python tests) against them. The program runs with the umockdev preload and inherits UMOCKDEV_DIR.
//
//   velksdk_py_emu_host [--board KIND[:SERIAL]]... [--preload LIB]... -- program [arguments...]
//
// KIND is Vorn, HalvexTpx3 or HalvexTavin; serials default to EMU00001, EMU00002, ... in order.
// --preload puts a library before the umockdev preload (a sanitizer's runtime must come first).
//
// The program steers the boards through the FIFO named by VELKSDK_EMU_CONTROL, one command a line:
//   monitor SERIAL ID FLAGS VALUE TIME   the board pushes one monitor update on 0x82
//   stream SERIAL SEED HIT_RATE TDC_RATE  the Timepix3 chip's stream settings from now on
//   exttrigger SERIAL TICKS               an external trigger opens a shutter of TICKS clock ticks
//   timescale SERIAL SCALE                the Timepix3 chip's emulated time runs SCALE times as fast
//   truth SERIAL PATH                     writes the truth of every Timepix3 shutter so far to PATH
//   bins SERIAL DWELL WIDTH PATH          writes the bins of every shutter so far (one scan line
//                                         each, WIDTH bins of DWELL ticks) to PATH
//   sync SERIAL PATH                      writes the external synchronisation of a Halvex board's
//                                         back end to PATH
// A file is written under another name and renamed to PATH when complete. Its lines:
//   truth: "unit dd START" (ToA units), "hit ADDRESS TOT TOA" in stream order, "tdc K T..." per list;
//          "unit fbtoa" with "rec ADDRESS TOT TOA", or "unit fbitot" with "rec ADDRESS ITOT EVCOUNT"
//   bins:  "unit", then per bin "bin EVCOUNT ITOT" and a "pix ADDRESS COUNT ITOT" per pixel
//   sync:  "output COMMAND" (the last trigger-output command, "-" none), "state NAME VALUE" for
//          READY_IO_EN, SYNC_IO_ACT_LOW, DETECTOR_EN and MAIN_CLK, and "clock BYTE..." (hex) per
//          clock setup in order

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velk/emu/bus.hpp"
#include "velk/emu/firmware/boards/readout_board.hpp"
#include "velk/emu/firmware/controllers.hpp"
#include "velk/streamgen/tpx3_dd.hpp"

extern char** environ;

namespace {

namespace boards = velk::emu::firmware::boards;

pid_t g_child = 0;

void Forward(int sig) {
    if (g_child > 0) ::kill(g_child, sig);
}

bool ParseKind(const std::string& name, boards::BoardKind& kind) {
    if (name == "Vorn")
        kind = boards::BoardKind::Vorn;
    else if (name == "HalvexTpx3")
        kind = boards::BoardKind::HalvexTpx3;
    else if (name == "HalvexTavin")
        kind = boards::BoardKind::HalvexTavin;
    else
        return false;
    return true;
}

// The FIFO is opened and read with plain system calls: umockdev's preload holds a lock of its own
// through a blocking open, which would stall every other thread's file access.
int RawOpen(const std::string& path, int flags) {
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path.c_str(), flags | O_CLOEXEC));
}

// Writes `fill`'s lines to PATH through a temporary file renamed once complete (plain system calls
// for the rename, as for the FIFO).
template <typename Fill>
void WriteFile(const std::string& path, Fill fill) {
    const std::string part = path + ".part";
    const int fd = RawOpen(part, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
        std::perror("velksdk_py_emu_host: truth file");
        return;
    }
    std::string text;
    fill(text);
    for (std::size_t done = 0; done < text.size();) {
        const long n = ::syscall(SYS_write, fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::syscall(SYS_close, fd);
    ::syscall(SYS_renameat, AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str());
}

void WriteTruth(const boards::ReadoutBoard& board, const std::string& path) {
    WriteFile(path, [&](std::string& out) {
        for (const auto& unit : board.tpx3->StreamUnits()) {
            if (unit.kind == velk::emu::firmware::chips::Tpx3StreamKind::DataDriven) {
                const std::uint64_t start = unit.dd.shutters.empty() ? 0 : unit.dd.shutters[0].start;
                out += "unit dd " + std::to_string(start) + "\n";
                for (const auto& h : unit.dd.hits)
                    out += "hit " + std::to_string(h.address) + " " + std::to_string(h.tot) + " " +
                           std::to_string(h.toa) + "\n";
                for (std::size_t k = 0; k < 3; ++k) {
                    out += "tdc " + std::to_string(k);
                    if (!unit.dd.shutters.empty())
                        for (const std::uint64_t t : unit.dd.shutters[0].tdc[k])
                            out += " " + std::to_string(t);
                    out += "\n";
                }
            } else if (unit.fb.mode == velk::streamgen::tpx3::FbMode::kToaTot) {
                out += "unit fbtoa\n";
                for (const auto& r : unit.fb.toa_tot)
                    out += "rec " + std::to_string(r.address) + " " + std::to_string(r.tot) + " " +
                           std::to_string(r.toa) + "\n";
            } else {
                out += "unit fbitot\n";
                for (const auto& r : unit.fb.itot_event)
                    out += "rec " + std::to_string(r.address) + " " + std::to_string(r.itot) + " " +
                           std::to_string(r.evcount) + "\n";
            }
        }
    });
}

void WriteBins(const boards::ReadoutBoard& board, std::uint64_t dwell, std::uint32_t width, const std::string& path) {
    WriteFile(path, [&](std::string& out) {
        for (const auto& unit : board.tpx3->StreamUnits()) {
            out += "unit\n";
            if (unit.kind != velk::emu::firmware::chips::Tpx3StreamKind::DataDriven || unit.dd.shutters.empty())
                continue;
            const auto line = velk::streamgen::tpx3::BinLine(unit.dd, 0, dwell, width);
            for (std::size_t b = 0; b < line.bins.size(); ++b) {
                out += "bin " + std::to_string(line.event_counts[b]) + " " + std::to_string(line.itot_sums[b]) + "\n";
                const auto [first, n] = line.bins[b];
                for (std::uint32_t p = first; p < first + n; ++p)
                    out += "pix " + std::to_string(line.pixels[p].address) + " " +
                           std::to_string(line.pixels[p].count) + " " + std::to_string(line.pixels[p].itot) + "\n";
            }
        }
    });
}

void WriteSync(const boards::ReadoutBoard& board, const std::string& path) {
    WriteFile(path, [&](std::string& out) {
        const std::string output = board.backend->TriggerOutput();
        out += "output " + (output.empty() ? std::string("-") : output) + "\n";
        for (const char* name : {"READY_IO_EN", "SYNC_IO_ACT_LOW", "DETECTOR_EN", "MAIN_CLK"}) {
            const auto state = board.items->State(name);
            out += std::string("state ") + name + " " + (state ? std::to_string(state->value) : "-") + "\n";
        }
        for (const auto& setup : board.backend->ClockSetups()) {
            out += "clock";
            char hex[4];
            for (const std::uint8_t b : setup) {
                std::snprintf(hex, sizeof hex, " %02x", b);
                out += hex;
            }
            out += "\n";
        }
    });
}

// Runs the commands of the control FIFO until a line "quit" (written by main once the program ended).
void Control(const std::string& path, const std::map<std::string, std::shared_ptr<boards::ReadoutBoard>>& by_serial) {
    for (;;) {
        // Opened for writing too, so the FIFO never reaches its end between two writers (a writer
        // that opened while the reader closed after the last one would get a broken pipe).
        const int fd = RawOpen(path, O_RDWR);
        if (fd < 0) {
            if (errno == EINTR) continue;
            std::perror("velksdk_py_emu_host: control FIFO");
            return;
        }
        std::string pending;
        char buf[512];
        bool quit = false;
        while (!quit) {
            const long n = ::syscall(SYS_read, fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                std::istringstream words(line);
                std::string verb, serial, path;
                words >> verb;
                const auto tpx3 = [&]() -> const boards::ReadoutBoard* {
                    const auto it = by_serial.find(serial);
                    return it != by_serial.end() && it->second->tpx3 ? it->second.get() : nullptr;
                };
                double rate = 0, tdc_rate = 0;
                std::uint64_t seed = 0, dwell = 0;
                unsigned id = 0, flags = 0;
                float value = 0;
                std::uint32_t time = 0;
                if (verb == "quit") {
                    quit = true;
                } else if (verb == "monitor" && (words >> serial >> id >> flags >> value >> time) &&
                           by_serial.count(serial)) {
                    const velk::emu::firmware::MonitorRecord record{static_cast<std::uint8_t>(id),
                                                                    static_cast<std::uint8_t>(flags), value, time};
                    by_serial.at(serial)->monitors->PushRecords(std::span(&record, 1));
                } else if (verb == "stream" && (words >> serial >> seed >> rate >> tdc_rate) && tpx3()) {
                    tpx3()->tpx3->SetStreamSettings(
                        {.seed = seed, .hit_rate = rate, .tdc_rate = tdc_rate, .max_disorder = 3200});
                } else if (verb == "timescale" && (words >> serial >> rate) && tpx3()) {
                    tpx3()->tpx3->SetTimeScale(rate);
                } else if (verb == "exttrigger" && (words >> serial >> time) && tpx3()) {
                    if (!tpx3()->tpx3->FireExternalTrigger(time))
                        std::fprintf(stderr, "velksdk_py_emu_host: no external shutter selected on %s\n",
                                     serial.c_str());
                } else if (verb == "truth" && (words >> serial >> path) && tpx3()) {
                    tpx3()->tpx3->AwaitShutters(std::chrono::seconds(60));
                    WriteTruth(*tpx3(), path);
                } else if (verb == "bins" && (words >> serial >> dwell >> time >> path) && tpx3()) {
                    tpx3()->tpx3->AwaitShutters(std::chrono::seconds(60));
                    WriteBins(*tpx3(), dwell, time, path);
                } else if (verb == "sync" && (words >> serial >> path) && by_serial.count(serial) &&
                           by_serial.at(serial)->backend) {
                    WriteSync(*by_serial.at(serial), path);
                } else {
                    std::fprintf(stderr, "velksdk_py_emu_host: bad control line '%s'\n", line.c_str());
                }
            }
        }
        ::syscall(SYS_close, fd);
        if (quit) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    struct Plug {
        boards::BoardKind kind;
        std::string serial;
    };
    std::vector<Plug> plugs;
    std::vector<std::string> preloads;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if ((a == "--board" || a == "--preload") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--preload") {
                preloads.push_back(v);
                continue;
            }
            const auto colon = v.find(':');
            Plug p{};
            if (!ParseKind(v.substr(0, colon), p.kind)) {
                std::fprintf(stderr, "velksdk_py_emu_host: unknown board kind '%s'\n", v.c_str());
                return 2;
            }
            char serial[16];
            std::snprintf(serial, sizeof serial, "EMU%05zu", plugs.size() + 1);
            p.serial = colon == std::string::npos ? serial : v.substr(colon + 1);
            plugs.push_back(p);
            continue;
        }
        std::fprintf(stderr, "velksdk_py_emu_host: unknown option '%s'\n", a.c_str());
        return 2;
    }
    if (i >= argc) {
        std::fprintf(stderr, "velksdk_py_emu_host: no program given\n");
        return 2;
    }

    int status = 0;
    {
        velk::emu::BusOptions options;
        options.copy_mode = true;  // the program is another process
        std::unique_ptr<velk::emu::Bus> bus;
        std::map<std::string, std::shared_ptr<boards::ReadoutBoard>> by_serial;
        try {
            bus = std::make_unique<velk::emu::Bus>(options);
            for (const Plug& p : plugs) {
                auto board = boards::MakeBoard(p.kind, {.serial = p.serial});
                // The rails report power-good once switched, as the hardware's do.
                for (const auto& monitor : board->items->Monitors())
                    if (monitor.name.starts_with("PG_")) board->items->SetMonitorValue(monitor.name, 1.0f);
                bus->Plug(board);
                by_serial[p.serial] = board;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velksdk_py_emu_host: %s\n", e.what());
            return 1;
        }

        char dir_template[] = "/tmp/velksdk-py-host.XXXXXX";
        if (!::mkdtemp(dir_template)) {
            std::perror("velksdk_py_emu_host: mkdtemp");
            return 1;
        }
        const std::string control = std::string(dir_template) + "/control";
        if (::mkfifo(control.c_str(), 0600) != 0) {
            std::perror("velksdk_py_emu_host: mkfifo");
            return 1;
        }
        std::thread controller(Control, control, std::cref(by_serial));

        std::vector<std::string> env_storage;
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0) continue;
            env_storage.emplace_back(*e);
        }
        std::string preload = "LD_PRELOAD=";
        for (const std::string& p : preloads)
            preload += p + ":";
        preload += "libumockdev-preload.so.0";
        env_storage.push_back(preload);
        env_storage.push_back("VELKSDK_EMU_CONTROL=" + control);
        std::vector<char*> envp;
        for (auto& s : env_storage)
            envp.push_back(s.data());
        envp.push_back(nullptr);

        struct sigaction forward {};
        forward.sa_handler = Forward;
        sigaction(SIGTERM, &forward, nullptr);
        sigaction(SIGINT, &forward, nullptr);

        pid_t pid = -1;
        const int err = posix_spawnp(&pid, argv[i], nullptr, nullptr, argv + i, envp.data());
        if (err != 0) {
            std::fprintf(stderr, "velksdk_py_emu_host: cannot start '%s': %s\n", argv[i], std::strerror(err));
            status = 127 << 8;
        } else {
            g_child = pid;
            while (::waitpid(pid, &status, 0) < 0) {
                if (errno != EINTR) {
                    std::perror("velksdk_py_emu_host: waitpid");
                    break;
                }
            }
            g_child = 0;
        }
        const int fd = RawOpen(control, O_WRONLY);
        if (fd >= 0) {
            ::syscall(SYS_write, fd, "quit\n", 5);
            ::syscall(SYS_close, fd);
        }
        controller.join();
        ::unlink(control.c_str());
        ::rmdir(dir_template);
    }  // the bus goes after the program ended
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}
