#include "velk/sdk/logger.hpp"

#include <atomic>
#include <deque>
#include <future>
#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "logger_queue.hpp"
#include "velk/log.hpp"
#include "velk/thread/thread.hpp"

namespace velk::sdk {

namespace impl {

std::string FormatLine(const velksdk_log_fmt& format, const velk::log::Message& message) {
    std::string text;
    if (format.preamble && message.preamble != nullptr) text += message.preamble;
    if (format.indentation && message.indentation != nullptr) text += message.indentation;
    if (format.prefix && message.prefix != nullptr) text += message.prefix;
    if (format.message && message.message != nullptr) text += message.message;
    text += '\n';
    return text;
}

}  // namespace impl

namespace {

using MsgQueue = impl::Queue<LoggerMsg>;

enum Kind : std::uint8_t {
    kLine = 0,
    kStop = 1,
    kRegister = 2,
};

constexpr int kCallbackVerbosity = velk::log::kDebug;
constexpr velksdk_log_fmt kAllParts{true, true, true, true};

// A line's parts; the host's format is applied as the line is delivered, so a line logged after a
// registration comes in that registration's format even while the registration waits in the queue.
struct MessageParams {
    std::string preamble;
    std::string prefix;
    std::string message;
    int verbosity;
};

struct UserLogParams {
    velksdk_log_fn fn = nullptr;
    void* user_data = nullptr;
    velksdk_log_fmt format = kAllParts;
};

class SpinLock {
public:
    void lock() noexcept {
        while (flag_.test_and_set(std::memory_order_acquire)) {
            while (flag_.test(std::memory_order_relaxed))
                std::this_thread::yield();
        }
    }
    void unlock() noexcept { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_;
};

// Owned by the logger thread; the log callback receives a pointer to it.
class LoggerState {
public:
    explicit LoggerState(std::shared_ptr<MsgQueue> queue)
        : params_(std::make_shared<const UserLogParams>()), queue_(std::move(queue)) {}

    std::shared_ptr<const UserLogParams> Params() const {
        std::lock_guard lock(lock_);
        return params_;
    }
    void Replace(std::shared_ptr<const UserLogParams> params) {
        std::lock_guard lock(lock_);
        params_.swap(params);
    }
    MsgQueue* Queue() const noexcept { return queue_.get(); }

    // A registration made on this thread while the queue was full: it takes effect behind the
    // messages queued before it (`at`, the count of messages pushed by then), as a queued one would.
    // Both are used on the logger thread only.
    void Defer(std::uint64_t at, const UserLogParams& params) { deferred_.emplace_back(at, params); }
    // Counts the message taken from the queue and hands out the registrations due before it.
    template <typename Apply>
    void Taken(Apply&& apply) {
        const std::uint64_t index = taken_++;
        while (!deferred_.empty() && deferred_.front().first <= index) {
            const UserLogParams params = deferred_.front().second;
            deferred_.pop_front();
            apply(params);
        }
    }
    // Messages taken so far, the one being handled included.
    std::uint64_t TakenCount() const noexcept { return taken_; }

private:
    std::uint64_t taken_ = 0;
    std::deque<std::pair<std::uint64_t, UserLogParams>> deferred_;
    mutable SpinLock lock_;
    std::shared_ptr<const UserLogParams> params_;
    std::shared_ptr<MsgQueue> queue_;
};

// Set on logger threads: such a thread never waits for room in any logger's queue, so no logger
// can wait for itself or for another logger that waits for it.
thread_local LoggerState* t_logger_state = nullptr;
// Set when the logger is destroyed from the host's function on its own thread: the thread ends
// as soon as that call returns.
thread_local bool t_stop_after_message = false;
// Guards against re-entry through a fatal check raised inside the callback.
thread_local bool t_in_callback = false;

const char* LogLevelToName(int verbosity) noexcept {
    switch (verbosity) {
        case 0: return "INFO";
        case 9: return "DBG";
        case -3: return "CRIT";
        case -2: return "ERR";
        case -1: return "WARN";
        default: return "UNKN";
    }
}

void LogCallback(void* user_data, const velk::log::Message& message) {
    if (t_in_callback) return;
    t_in_callback = true;
    try {
        auto* state = static_cast<LoggerState*>(user_data);
        VELK_CHECK(state != nullptr, "BUG: invalid user_data parameter passed to logging callback function.");
        MsgQueue* queue = state->Queue();
        VELK_CHECK(queue != nullptr, "BUG: the queue for log messages is invalid.");
        LoggerMsg msg{MessageParams{message.preamble != nullptr ? message.preamble : "",
                                    message.prefix != nullptr ? message.prefix : "",
                                    message.message != nullptr ? message.message : "", message.verbosity},
                      kLine};
        const auto mode = t_logger_state != nullptr ? MsgQueue::Mode::NoWait : MsgQueue::Mode::Wait;
        if (!queue->Push(std::move(msg), mode) && !queue->Closed()) queue->CountDrop();
    } catch (...) {
        // Out of memory: the line is lost for this logger only.
    }
    t_in_callback = false;
}

void DeliverLine(const LoggerState& state, const MessageParams& line) {
    const auto params = state.Params();
    if (params->fn == nullptr) return;
    try {
        const velk::log::Message message{line.verbosity,        nullptr, 0,
                                         line.preamble.c_str(), "",      line.prefix.c_str(),
                                         line.message.c_str()};
        const std::string text = impl::FormatLine(params->format, message);
        params->fn(text.c_str(), impl::SeverityOf(line.verbosity), params->user_data);
    } catch (...) {
        // The host's function reports nothing back; whatever it throws stays here.
    }
}

void ApplyRegistration(LoggerState& state, const UserLogParams& params) {
    state.Replace(std::make_shared<const UserLogParams>(params));
    if (velk::log::Cutoff() >= velk::log::kDebug) {
        const std::string text = fmt::format(
            "function: {}, param: {}, format: {{.preamble = {}, .indentation = {}, .prefix = {}, .message = {}}}",
            fmt::ptr(params.fn), fmt::ptr(params.user_data), params.format.preamble, params.format.indentation,
            params.format.prefix, params.format.message);
        VELK_LOG_DEBUG("User registered callback - %s", text.c_str());
    }
}

void LoggerThreadFn(std::shared_ptr<MsgQueue> queue, std::promise<void> started) {
    VELK_CHECK(queue != nullptr, "BUG: The queue for logger thread is null pointer.");
    LoggerState state(queue);
    t_logger_state = &state;

    std::ostringstream id_text;
    id_text << "VELK_SDK_LOG"
            << "_" << std::this_thread::get_id();
    const std::string id = id_text.str();

    (void)velk::thread::SetThreadName("Logger");
    velk::log::SetThreadName("Logger");
    velk::log::SetVerbosityToName(&LogLevelToName);
    bool attached = true;
    try {
        velk::log::AddCallback(id, &LogCallback, &state, kCallbackVerbosity);
    } catch (const std::exception& e) {
        attached = false;
        VELK_LOG_ERROR("Logger could not attach to the log: %s.", e.what());
    }
    velk::log::SetStderrVerbosity(velk::log::kCritical);
    VELK_LOG_INFO("Logger started.");
    started.set_value();

    for (;;) {
        std::optional<LoggerMsg> msg = queue->Pop();
        if (!msg) {
            if (queue->Closed()) break;
            continue;
        }
        try {
            state.Taken([&](const UserLogParams& params) { ApplyRegistration(state, params); });
        } catch (const std::exception& e) {
            VELK_LOG_ERROR("Logger failed to handle a message: %s.", e.what());
        }
        if (msg->kind == kStop) break;
        try {
            if (msg->kind == kLine) {
                DeliverLine(state, std::any_cast<const MessageParams&>(msg->payload));
            } else if (msg->kind == kRegister) {
                ApplyRegistration(state, std::any_cast<const UserLogParams&>(msg->payload));
            }
        } catch (const std::exception& e) {
            VELK_LOG_ERROR("Logger failed to handle a message: %s.", e.what());
        }
        if (t_stop_after_message) break;
    }

    // From here on nothing is queued any more: producers that still wait for room give up, so
    // the removal below, which waits for the callback's calls in flight, cannot wait for them.
    queue->Close();
    VELK_LOG_INFO("Logger terminated.");
    if (attached) velk::log::RemoveCallback(id);
    velk::log::SetStderrVerbosity(velk::log::kWarning);
    t_logger_state = nullptr;
}

}  // namespace

Logger::Logger(std::size_t capacity) : queue_(std::make_shared<MsgQueue>(capacity)) {
    std::promise<void> started;
    std::future<void> ready = started.get_future();
    thread_ = std::make_unique<std::thread>(&LoggerThreadFn, queue_, std::move(started));
    ready.wait();
}

Logger::~Logger() {
    if (!thread_) return;
    const bool own_thread = thread_->get_id() == std::this_thread::get_id();
    const auto mode = t_logger_state != nullptr ? MsgQueue::Mode::NoWait : MsgQueue::Mode::Wait;
    LoggerMsg stop{{}, kStop};
    if (own_thread || !queue_->Push(std::move(stop), mode)) {
        // No room for the stop message and this thread must not wait for it: close the queue
        // instead; the thread delivers what is queued and ends.
        queue_->Close();
        queue_->Wake();
    }
    if (own_thread) {
        // Released from inside the host's own function: the thread delivers nothing more and
        // ends when that call returns.
        t_stop_after_message = true;
        thread_->detach();
    } else {
        thread_->join();
    }
}

void Logger::RegisterUserCallback(velksdk_log_fn fn, void* user_data, const velksdk_log_fmt* format) {
    const UserLogParams params{fn, user_data, format != nullptr ? *format : kAllParts};
    LoggerMsg msg{params, kRegister};
    if (t_logger_state != nullptr && t_logger_state->Queue() == queue_.get()) {
        // Called from the host's function on this logger's own thread: it cannot wait for room. A
        // full queue holds messages queued before this registration: it follows them.
        if (!queue_->Push(std::move(msg), MsgQueue::Mode::NoWait)) {
            const std::uint64_t at = queue_->Pushed();
            if (at <= t_logger_state->TakenCount())
                ApplyRegistration(*t_logger_state, params);
            else
                t_logger_state->Defer(at, params);
        }
        return;
    }
    queue_->Push(std::move(msg), MsgQueue::Mode::Wait);
}

std::size_t Logger::Pending() const noexcept { return queue_->Size(); }
std::size_t Logger::WaitingProducers() const noexcept { return queue_->WaitingProducers(); }
std::uint64_t Logger::Dropped() const noexcept { return queue_->Dropped(); }

}  // namespace velk::sdk
