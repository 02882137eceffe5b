// progress_batch.h - the progress record the worker reports to the progress
// dialog, and the batch that merges these records so that the dialog gets
// a few a second instead of several per file.
#ifndef CORDWAIN_ENGINE_PROGRESS_BATCH_H
#define CORDWAIN_ENGINE_PROGRESS_BATCH_H

#include <cstdint>
#include <string>

namespace cw {

enum ProgressFlag : std::uint32_t {
    kProgressName = 0x01,
    kProgressSize = 0x02,
    kProgressTotal = 0x04,
    kProgressCount = 0x08,
    kProgressRemaining = 0x10,
    kProgressAdvance = 0x20,
    kProgressMode = 0x40,
};

enum ProgressMode : std::int32_t { kModeEncrypt = 0, kModeDecrypt = 1, kModeCollecting = 2 };

// What the dialog shows, field by field where the flag bit is set. The
// dialog applies a record in this order: mode, name, size (which also puts
// the file bar back to 0), total, count, remaining, advance (both bars).
struct ProgressRecord {
    std::uint32_t flags = 0;
    const wchar_t* name = nullptr;
    std::uint32_t size = 0;
    std::uint32_t total = 0;
    std::uint32_t count = 0;
    std::uint32_t remaining = 0;
    std::uint32_t advance = 0;
    std::int32_t mode = 0;
};

// Merges records so that what the dialog shows after the merged ones equals
// what it would show after each of them: later fields replace earlier ones,
// advances add up, and the bytes that belong to files before the latest
// size go out first on their own, so that they move the overall bar but
// not the new file's bar. Times are milliseconds of a wrapping clock.
class ProgressBatch {
public:
    explicit ProgressBatch(std::uint32_t intervalMs) : interval_(intervalMs) {}

    void Add(const ProgressRecord& record);
    bool Empty() const { return pending_.flags == 0 && carried_ == 0; }
    // True when something is waiting and nothing was handed out for at
    // least the interval (or ever).
    bool Due(std::uint32_t nowMs) const { return !Empty() && (!sentAny_ || nowMs - sentAt_ >= interval_); }

    // Hands send the records that bring the dialog up to date (none, one or
    // two) and empties the batch. The name pointer stays valid until the
    // next Add.
    template <typename Send>
    void Flush(std::uint32_t nowMs, Send send) {
        if (Empty()) return;
        if (carried_ != 0) {
            ProgressRecord advance;
            advance.flags = kProgressAdvance;
            advance.advance = carried_;
            carried_ = 0;
            send(static_cast<const ProgressRecord&>(advance));
        }
        if (pending_.flags != 0) {
            ProgressRecord merged = pending_;
            if (merged.flags & kProgressName) merged.name = name_.c_str();
            pending_ = ProgressRecord();
            send(static_cast<const ProgressRecord&>(merged));
        }
        sentAny_ = true;
        sentAt_ = nowMs;
    }

private:
    std::uint32_t interval_;
    ProgressRecord pending_;
    std::wstring name_;
    std::uint32_t carried_ = 0;  // advance of earlier files, not yet sent
    bool sentAny_ = false;
    std::uint32_t sentAt_ = 0;
};

}  // namespace cw

#endif
