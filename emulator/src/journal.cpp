/*
 * Keeps a bounded, numbered list of bus events that several threads may add to, amend and read.
 * Add hands out a sequence number, Update later uses it to find the same entry, and WaitUntil
 * sleeps until the list meets a condition. entries_ is contiguous in seq and starts at first_seq_,
 * so the index of an entry is seq - first_seq_; whatever removes entries must move first_seq_
 * along.
 */
#include "velk/emu/journal.hpp"

namespace velk::emu {

std::vector<JournalEntry> Journal::Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<JournalEntry> Journal::Entries(const Predicate& keep) const {
    std::lock_guard lock(mutex_);
    std::vector<JournalEntry> out;
    for (const auto& e : entries_)
        if (keep(e)) out.push_back(e);
    return out;
}

std::vector<JournalEntry> Journal::Controls() const {
    return Entries([](const JournalEntry& e) { return e.kind == EventKind::Control; });
}

std::vector<JournalEntry> Journal::Transfers(std::uint8_t endpoint) const {
    return Entries([endpoint](const JournalEntry& e) { return e.IsTransfer() && e.endpoint == endpoint; });
}

std::size_t Journal::Count(const Predicate& match) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : entries_)
        if (match(e)) ++n;
    return n;
}

std::size_t Journal::Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void Journal::Clear() {
    std::lock_guard lock(mutex_);
    // Numbering goes on after a clear, so a late Update for a removed entry is ignored and cannot
    // hit a newer one.
    first_seq_ = next_seq_;
    entries_.clear();
}

void Journal::SetLimit(std::size_t entries) {
    std::lock_guard lock(mutex_);
    // At least 2, so that TrimLocked keeps limit_ / 2 >= 1 entry and the one Add has just appended
    // survives.
    limit_ = entries < 2 ? 2 : entries;
    TrimLocked();
}

std::size_t Journal::Limit() const {
    std::lock_guard lock(mutex_);
    return limit_;
}

void Journal::TrimLocked() {
    if (entries_.size() <= limit_) return;
    // Cuts down to half the limit and not by one entry, so that erasing at the front is rare: with
    // a limit of 10, the 11th entry drops 6 and leaves 5.
    const std::size_t keep = limit_ / 2;
    const std::size_t drop = entries_.size() - keep;
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(drop));
    first_seq_ += drop;
}

bool Journal::WaitUntil(const std::function<bool(const std::vector<JournalEntry>&)>& done,
                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(entries_); });
}

std::uint64_t Journal::Add(JournalEntry entry) {
    std::uint64_t seq;
    {
        std::lock_guard lock(mutex_);
        seq = next_seq_++;
        entry.seq = seq;
        entries_.push_back(std::move(entry));
        TrimLocked();
    }
    changed_.notify_all();
    return seq;
}

void Journal::Update(std::uint64_t seq, const std::function<void(JournalEntry&)>& change) {
    {
        std::lock_guard lock(mutex_);
        if (seq < first_seq_ || seq >= next_seq_) return;  // cleared meanwhile
        change(entries_[seq - first_seq_]);
    }
    changed_.notify_all();
}

}  // namespace velk::emu
