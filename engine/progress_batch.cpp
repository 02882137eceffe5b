#include "progress_batch.h"

namespace cw {

void ProgressBatch::Add(const ProgressRecord& r) {
    if (r.flags & kProgressSize) {
        // A new size puts the file bar back to 0: what the bars moved by
        // before it must reach the overall bar without landing on the new
        // file's bar.
        if (pending_.flags & kProgressAdvance) carried_ += pending_.advance;
        pending_.advance = 0;
        pending_.flags &= ~kProgressAdvance;
        pending_.size = r.size;
    }
    std::uint32_t flags = r.flags;
    if (flags & kProgressMode) pending_.mode = r.mode;
    if (flags & kProgressName) {
        // The dialog leaves the name as it is for a record without one.
        if (r.name != nullptr) {
            name_ = r.name;
        } else {
            flags &= ~kProgressName;
        }
    }
    if (flags & kProgressTotal) pending_.total = r.total;
    if (flags & kProgressCount) pending_.count = r.count;
    if (flags & kProgressRemaining) pending_.remaining = r.remaining;
    if (flags & kProgressAdvance) pending_.advance += r.advance;
    pending_.flags |= flags;
}

}  // namespace cw
