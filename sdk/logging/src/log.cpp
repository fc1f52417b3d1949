/*
 * Formats log lines and hands them, on the calling thread, to stderr and to registered callbacks.
 * A line passes the cutoff test, is formatted by FormatV, and goes through Deliver, which adds the
 * preamble and walks a snapshot of the callback list. The process-wide State holds that list and
 * the cutoff; changes to either are made under its mutex, while readers of the cutoff use a single
 * atomic load. Fatal skips the cutoff test and aborts after delivery.
 */
#include "velk/log.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace velk::log {
namespace {

// The plain fields are set before the entry is published and not changed afterwards, so Deliver
// reads them without a lock. The atomics are mutable because the lists hold pointers to const
// entries.
struct Entry {
    std::string id;
    Callback fn;
    void* user_data;
    int verbosity;
    // A call announces itself in `calls` and then checks `removed`; removal sets `removed` and then
    // waits for `calls` to drain. Both sides use sequentially consistent order, so after removal
    // no call runs and none starts.
    mutable std::atomic<int> calls{0};
    mutable std::atomic<bool> removed{false};
};

using EntryList = std::vector<std::shared_ptr<const Entry>>;

struct State {
    std::mutex mutex;  // serialises changes of the callback list and of the cutoff
    // Copy-on-write: a change builds a new list and swaps this pointer, so a list that a logging
    // thread is walking stays intact.
    std::shared_ptr<const EntryList> entries = std::make_shared<const EntryList>();
    std::atomic<int> stderr_verbosity{kInfo};
    std::atomic<int> cutoff{kInfo};
    std::atomic<VerbosityToName> to_name{nullptr};
    std::mutex stderr_mutex;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// Never destroyed: threads may log while static objects of other units are destroyed.
State& S() {
    static State* state = new State;
    return *state;
}

thread_local std::string t_thread_name;

// The caller must hold s.mutex. With stderr at 0 and callbacks at -1 and 9 the cutoff is 9; once
// the callback at 9 is removed it falls back to 0.
void RecomputeCutoffLocked(State& s) {
    int cutoff = s.stderr_verbosity.load(std::memory_order_relaxed);
    for (const auto& e : *s.entries)
        cutoff = std::max(cutoff, e->verbosity);
    s.cutoff.store(cutoff, std::memory_order_relaxed);
}

// The returned pointer shares ownership, so entries removed meanwhile stay alive until the reader
// lets go of the list.
std::shared_ptr<const EntryList> Snapshot(State& s) {
    std::lock_guard lock(s.mutex);
    return s.entries;
}

const char* Basename(const char* file) {
    if (file == nullptr) return "";
    const char* slash = std::strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

std::string Preamble(int verbosity, const char* file, unsigned line) {
    State& s = S();
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    const double uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.start).count();
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    std::string where = fmt::format("{}:{}", Basename(file), line);
    // Fixed widths keep the columns aligned: the thread name is cut or padded to 16 characters,
    // and a place such as "log.cpp:12" is right-aligned in 28.
    return fmt::format("{}.{:03d} ({:8.3f}s) [{:<16.16}] {:>28}  {:>4}| ", date, static_cast<int>(ms), uptime,
                       ThreadName(), where, VerbosityName(verbosity));
}

// force_stderr, set by Fatal, lifts the verbosity limits of stderr and of the callbacks alike.
void Deliver(int verbosity, const char* file, unsigned line, const char* prefix, std::string_view text,
             bool force_stderr) noexcept {
    try {
        State& s = S();
        const std::string message(text);
        const std::string preamble = Preamble(verbosity, file, line);
        const Message msg{verbosity, file, line, preamble.c_str(), "", prefix, message.c_str()};

        if (force_stderr || verbosity <= s.stderr_verbosity.load(std::memory_order_relaxed)) {
            std::lock_guard lock(s.stderr_mutex);
            std::fprintf(stderr, "%s%s%s\n", preamble.c_str(), prefix, message.c_str());
            std::fflush(stderr);
        }
        // s.mutex is free again while the callbacks run; if it were held, a callback that calls
        // SetStderrVerbosity would deadlock.
        const auto entries = Snapshot(s);
        for (const auto& e : *entries) {
            if (verbosity > e->verbosity && !force_stderr) continue;
            e->calls.fetch_add(1);
            if (!e->removed.load()) e->fn(e->user_data, msg);
            e->calls.fetch_sub(1);
        }
    } catch (...) {
        // Out of memory while logging: the line is lost, the caller goes on.
    }
}

}  // namespace

int Cutoff() noexcept { return S().cutoff.load(std::memory_order_relaxed); }

bool Enabled(int verbosity) noexcept { return verbosity <= Cutoff(); }

void SetStderrVerbosity(int verbosity) noexcept {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.stderr_verbosity.store(verbosity, std::memory_order_relaxed);
    RecomputeCutoffLocked(s);
}

int StderrVerbosity() noexcept { return S().stderr_verbosity.load(std::memory_order_relaxed); }

const char* DefaultVerbosityName(int verbosity) noexcept {
    switch (verbosity) {
        case kCritical: return "CRIT";
        case kError: return "ERR";
        case kWarning: return "WARN";
        case kInfo: return "INFO";
        case kDebug: return "DBG";
        default: return "UNKN";
    }
}

void SetVerbosityToName(VerbosityToName fn) noexcept { S().to_name.store(fn, std::memory_order_release); }

const char* VerbosityName(int verbosity) noexcept {
    const VerbosityToName fn = S().to_name.load(std::memory_order_acquire);
    // A custom function may cover just some verbosities: where it returns null, the default name
    // is used.
    const char* name = fn != nullptr ? fn(verbosity) : nullptr;
    return name != nullptr ? name : DefaultVerbosityName(verbosity);
}

void AddCallback(const std::string& id, Callback fn, void* user_data, int verbosity) {
    // Runs before s.mutex is taken, because RemoveCallback locks it too and std::mutex is not
    // recursive. It also waits for running calls of the old entry, so the old user_data is out of
    // use before the new entry goes in.
    RemoveCallback(id);
    State& s = S();
    auto entry = std::make_shared<Entry>();
    entry->id = id;
    entry->fn = fn;
    entry->user_data = user_data;
    entry->verbosity = verbosity;
    std::lock_guard lock(s.mutex);
    auto next = std::make_shared<EntryList>(*s.entries);
    next->push_back(std::move(entry));
    s.entries = std::move(next);
    RecomputeCutoffLocked(s);
}

bool RemoveCallback(const std::string& id) {
    State& s = S();
    std::shared_ptr<const Entry> removed;
    {
        std::lock_guard lock(s.mutex);
        auto next = std::make_shared<EntryList>();
        for (const auto& e : *s.entries) {
            if (e->id == id)
                removed = e;
            else
                next->push_back(e);
        }
        if (!removed) return false;
        s.entries = std::move(next);
        RecomputeCutoffLocked(s);
    }
    // Snapshots taken before the removal may still be calling the entry: wait until they are done.
    removed->removed.store(true);
    // The wait is outside the lock: a callback still running may itself log, and Deliver needs
    // s.mutex for its snapshot.
    while (removed->calls.load() != 0)
        std::this_thread::yield();
    return true;
}

void SetThreadName(std::string_view name) { t_thread_name.assign(name); }

std::string ThreadName() {
    // A name from SetThreadName wins, then the system's thread name, and last the kernel thread id
    // as a number.
    if (!t_thread_name.empty()) return t_thread_name;
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') return name;
    return fmt::format("{}", static_cast<unsigned long>(gettid()));
}

std::string FormatV(const char* format, va_list args) {
    // vsnprintf uses up its va_list, so the first pass works on a copy and args stays fresh for a
    // second one.
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return format;
    // n leaves out the terminator: 511 characters still fit into small, while 512 need the second
    // pass into a string of exact size.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = FormatV(format, args);
    va_end(args);
    return out;
}

void LogV(int verbosity, const char* file, unsigned line, const char* format, va_list args) noexcept {
    // Repeats the test made by the macros, for callers that come here directly.
    if (!Enabled(verbosity)) return;
    try {
        Deliver(verbosity, file, line, "", FormatV(format, args), false);
    } catch (...) {
    }
}

void Log(int verbosity, const char* file, unsigned line, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    LogV(verbosity, file, line, format, args);
    va_end(args);
}

void LogText(int verbosity, const char* file, unsigned line, std::string_view text) noexcept {
    if (!Enabled(verbosity)) return;
    Deliver(verbosity, file, line, "", text, false);
}

void Fatal(const char* file, unsigned line, const char* format, ...) noexcept {
    std::string text;
    try {
        va_list args;
        va_start(args, format);
        text = FormatV(format, args);
        va_end(args);
    } catch (...) {
        // If formatting throws, the raw format string is reported, so the reason for the abort is
        // not lost.
        text = format;
    }
    Deliver(kCritical, file, line, "FATAL: ", text, true);
    std::abort();
}

}  // namespace velk::log
