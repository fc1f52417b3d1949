#pragma once

// The library's one logging facility: printf-style formats, integer verbosities, named threads,
// callbacks with their own verbosity, and fatal checks. A line that nobody receives is never
// formatted: the macros test the process-wide cutoff first.

#include <cstdarg>
#include <string>
#include <string_view>

namespace velk::log {

enum Verbosity : int {
    kCritical = -3,
    kError = -2,
    kWarning = -1,
    kInfo = 0,
    kDebug = 9,
};

// One log line as handed to callbacks. The pointers are valid only during the call.
struct Message {
    int verbosity;
    const char* filename;
    unsigned line;
    const char* preamble;     // date, time, uptime, thread, file:line, verbosity name, "| "
    const char* indentation;  // empty: the core has no scopes
    const char* prefix;       // "" for ordinary lines, "FATAL: " for fatal checks
    const char* message;      // the formatted text, without a line feed
};

using Callback = void (*)(void* user_data, const Message& message);
using VerbosityToName = const char* (*)(int verbosity);

// Highest verbosity any receiver (stderr or a callback) takes; lines above it are not formatted.
int Cutoff() noexcept;
bool Enabled(int verbosity) noexcept;

// Lines up to this verbosity go to stderr. The default is 0 (info).
void SetStderrVerbosity(int verbosity) noexcept;
int StderrVerbosity() noexcept;

// The name shown in the preamble for each verbosity. Null restores the default
// ("CRIT", "ERR", "WARN", "INFO", "DBG", and "UNKN" for any other verbosity).
void SetVerbosityToName(VerbosityToName fn) noexcept;
const char* DefaultVerbosityName(int verbosity) noexcept;
const char* VerbosityName(int verbosity) noexcept;

// Registers a callback under an id; an existing id is replaced. Callbacks may be called from any
// thread that logs, and from several threads at once.
void AddCallback(const std::string& id, Callback fn, void* user_data, int verbosity);
// Removes the callback; when this returns no call of it is running any more and none will start.
// Must not be called from inside the callback itself. Returns false for an unknown id.
bool RemoveCallback(const std::string& id);

// Name of the calling thread in the preamble of its lines; without one the system thread name is used.
void SetThreadName(std::string_view name);
std::string ThreadName();

// Formats and delivers a line (call through the macros so disabled lines cost nothing).
void Log(int verbosity, const char* file, unsigned line, const char* format, ...) noexcept
    __attribute__((format(printf, 4, 5)));
void LogV(int verbosity, const char* file, unsigned line, const char* format, va_list args) noexcept;
// Delivers a ready text (no format processing).
void LogText(int verbosity, const char* file, unsigned line, std::string_view text) noexcept;

// Logs the message at critical verbosity to every receiver and stderr, then ends the process.
[[noreturn]] void Fatal(const char* file, unsigned line, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// printf-style formatting into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args);

}  // namespace velk::log

#define VELK_LOG(verbosity, ...)                                                                               \
    do {                                                                                                       \
        const int velk_log_v_ = (verbosity);                                                                   \
        if (::velk::log::Enabled(velk_log_v_)) ::velk::log::Log(velk_log_v_, __FILE__, __LINE__, __VA_ARGS__); \
    } while (0)

#define VELK_LOG_CRIT(...) VELK_LOG(::velk::log::kCritical, __VA_ARGS__)
#define VELK_LOG_ERROR(...) VELK_LOG(::velk::log::kError, __VA_ARGS__)
#define VELK_LOG_WARN(...) VELK_LOG(::velk::log::kWarning, __VA_ARGS__)
#define VELK_LOG_INFO(...) VELK_LOG(::velk::log::kInfo, __VA_ARGS__)
#define VELK_LOG_DEBUG(...) VELK_LOG(::velk::log::kDebug, __VA_ARGS__)

// Fatal check of an internal invariant: logs the message and ends the process when cond is false.
#define VELK_CHECK(cond, ...)                                    \
    do {                                                         \
        if (!(cond)) [[unlikely]]                                \
            ::velk::log::Fatal(__FILE__, __LINE__, __VA_ARGS__); \
    } while (0)
