#pragma once

// A chain of steps run by oneTBB between an input queue of raw slices and an output queue of
// results.

#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_group.h>

#include "tpx3_pipeline/pipeline/blocking_queue.hpp"
#include "tpx3_pipeline/pipeline/items.hpp"
#include "tpx3_pipeline/pipeline/steps.hpp"
#include "velk/log.hpp"

namespace tpx3_pipeline {

namespace detail {

// A stop or terminate entry: a slice over no bytes of an arena of its own.
common::DataEntry MakeEndEntry(common::Command kind);
// Live tokens of a run: the hardware threads, or 8 when unknown.
std::size_t PipelineTokenLimit() noexcept;
// Bytes of the packet ring faulted in when a pipeline is made: somewhat more than a run keeps in
// flight with this many live tokens (6 MiB a token, at least 8 tokens), so that the first run of a process does
// not fault the ring in from its serial conversion.
std::size_t RingWarmBytes(std::size_t tokens) noexcept;
// Faults in the first RingWarmBytes of the packet ring (once per process); a ring that cannot be
// reserved is left to the first conversion to report.
void WarmPacketRing() noexcept;

template <typename... Ts>
struct LastOf;
template <typename T>
struct LastOf<T> {
    using type = T;
};
template <typename T, typename... Ts>
struct LastOf<T, Ts...> : LastOf<Ts...> {};

template <typename T, typename... Ts>
struct FirstOf {
    using type = T;
};

}  // namespace detail

// One pipeline for one acquisition: created not started, started once, stopped once.
//
// Producers push DataEntry items (Push, serialised, so the Consumer thread and the thread that
// stops may both push); the run takes them in order through the steps' filters; the final step
// pushes results that one consumer takes with Pop.
//
// Ending:
// - Stop() pushes a Stop and a Terminate entry and waits for the run; a Stop entry reaches the
//   end of the chain as the last result (the sorted and binning pipelines release their held
//   data with it). Stop() on a pipeline that was never started first starts it, so that
//   the data already pushed and the stop are still delivered.
// - While stopping, the output no longer makes the run wait (results beyond its room are kept
//   behind it), so a stop never blocks for ever on a consumer that does not pop meanwhile.
// - Once the run has taken the Stop entry, or has ended, pushes are refused at once.
// - A filter failure ends the run: a Terminate result goes to the output, so the consumer
//   learns of the end, and Stop() throws std::runtime_error with the failure's message.
template <typename... Steps>
class DataPipeline {
    static_assert(sizeof...(Steps) >= 2, "a pipeline has an input step and a final step");
    static_assert(std::is_same_v<typename detail::FirstOf<Steps...>::type, DataEntryStep>,
                  "a pipeline begins with its input step");

public:
    using FinalStep = typename detail::LastOf<Steps...>::type;
    using Output = typename FinalStep::Output;
    using InputQueueType = InputQueue;
    using OutputQueueType = OutputQueue<Output>;

    DataPipeline(std::unique_ptr<InputQueueType> input, std::unique_ptr<OutputQueueType> output,
                 typename Steps::ConstructorArgs... args)
        : input_(CheckQueue(std::move(input))),
          output_(CheckQueue(std::move(output))),
          steps_(args...),
          chain_(CreateFilterChain()) {}

    // Ends a run that still executes (without delivering the rest) before anything is released.
    ~DataPipeline() {
        std::future<void> run;
        {
            std::lock_guard lock(mutex_);
            run = std::move(run_);
        }
        if (run.valid()) {
            input_->Close();
            output_->SetUnbounded();
            try {
                run.get();
            } catch (const std::exception&) {
                // already logged by the run
            }
        }
        if (const std::size_t refused = refused_data_.load(std::memory_order_relaxed))
            VELK_LOG_DEBUG("Pipeline released %zu data slices pushed after its input had ended.", refused);
    }

    DataPipeline(const DataPipeline&) = delete;
    DataPipeline& operator=(const DataPipeline&) = delete;

    // Starts the run unless one exists or the pipeline has already been stopped.
    void Start() {
        const std::size_t tokens = detail::PipelineTokenLimit();
        std::lock_guard lock(mutex_);
        if (state_ != State::kIdle) return;
        Launch(tokens);
    }

    // Sends the stop and terminate entries and waits for the run. Rethrows a failure of the run
    // as std::runtime_error. Does nothing once stopped.
    void Stop() {
        std::lock_guard lock(mutex_);
        if (state_ == State::kStopped) return;
        if (state_ == State::kIdle) Launch(detail::PipelineTokenLimit());
        output_->SetUnbounded();
        (void)input_->Push(detail::MakeEndEntry(common::Command::Stop));
        SendTerminateCommand();
        std::future<void> run = std::move(run_);
        state_ = State::kStopped;
        run.get();
    }

    // Pushes a terminate entry into the input (refused once the input has ended).
    void SendTerminateCommand() { (void)input_->Push(detail::MakeEndEntry(common::Command::Terminate)); }

    // Producer side: false when the pipeline no longer takes input (the entry is released).
    bool Push(common::DataEntry&& entry) {
        if (input_->Push(std::move(entry))) return true;
        refused_data_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Consumer side: waits for the next result.
    Output Pop() { return output_->Pop(); }
    std::optional<Output> TryPop() { return output_->TryPop(); }

    InputQueueType& GetInput() noexcept { return *input_; }
    OutputQueueType& GetOutput() noexcept { return *output_; }
    std::tuple<Steps...>& GetSteps() noexcept { return steps_; }

    bool IsStarted() const {
        std::lock_guard lock(mutex_);
        return state_ != State::kIdle;
    }

private:
    enum class State { kIdle, kRunning, kStopped };

    template <typename Q>
    static std::unique_ptr<Q> CheckQueue(std::unique_ptr<Q> queue) {
        if (!queue) throw std::invalid_argument("Pipeline needs its input and output queues.");
        return queue;
    }

    tbb::filter<void, void> CreateFilterChain() {
        return std::apply([](Steps&... steps) { return (steps.CreateFilter() & ...); }, steps_);
    }

    // Under mutex_.
    void Launch(std::size_t tokens) {
        run_ = std::async(std::launch::async, [this, tokens] { Run(tokens); });
        state_ = State::kRunning;
    }

    void Run(std::size_t tokens) {
        std::string failure;
        try {
            tbb::task_group_context context;
            tbb::parallel_pipeline(tokens, chain_, context);
        } catch (const std::exception& e) {
            detail::FilterScope::Joined();  // the failure was thrown by a filter
            failure = e.what();
        } catch (...) {
            detail::FilterScope::Joined();
            failure = "unknown exception";
        }
        detail::FilterScope::Joined();
        input_->Close();
        if (failure.empty()) return;
        VELK_LOG_ERROR("Timepix3 pipeline failed: %s%s", failure.c_str(), failure.back() == '.' ? "" : ".");
        // The consumer waits for an end item that the chain will no longer bring.
        output_->SetUnbounded();
        Output end{};
        end.kind = common::Command::Terminate;
        output_->Push(std::move(end));
        throw std::runtime_error(failure);
    }

    mutable std::mutex mutex_;
    std::future<void> run_;
    std::unique_ptr<InputQueueType> input_;
    std::unique_ptr<OutputQueueType> output_;
    std::tuple<Steps...> steps_;
    tbb::filter<void, void> chain_;
    State state_ = State::kIdle;
    std::atomic<std::size_t> refused_data_{0};
};

}  // namespace tpx3_pipeline
