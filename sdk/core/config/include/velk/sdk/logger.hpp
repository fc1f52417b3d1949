#pragma once

// The context's bridge from the library's logging to the host: a thread named "Logger" receives
// every log line of the process through a bounded queue and hands each one to the host's C
// function, on that thread.

#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "velksdk/log.h"

namespace velk::sdk {

namespace impl {
template <typename T>
class Queue;
}  // namespace impl

struct LoggerMsg {
    std::any payload;       // owned; its type depends on the kind
    std::uint8_t kind = 0;  // 0 a log line, 1 stop the thread, 2 register the host callback
};

class Logger {
public:
    // Creates the queue (a capacity of 0 is refused with std::logic_error) and starts the thread;
    // returns once the thread receives the process's log lines.
    explicit Logger(std::size_t capacity);
    // Queues the stop message and joins the thread; lines queued behind the stop are discarded.
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Queues a registration and returns at once; it takes effect when the thread reaches it. A null
    // fn stops delivery; a null format selects all four parts.
    void RegisterUserCallback(velksdk_log_fn fn, void* user_data, const velksdk_log_fmt* format);

    // Diagnostics: messages waiting in the queue, producers waiting for room, and lines a logger
    // thread could not queue because the queue was full (a logger thread never waits for room).
    std::size_t Pending() const noexcept;
    std::size_t WaitingProducers() const noexcept;
    std::uint64_t Dropped() const noexcept;

private:
    std::shared_ptr<impl::Queue<LoggerMsg>> queue_;
    std::unique_ptr<std::thread> thread_;
};

}  // namespace velk::sdk
