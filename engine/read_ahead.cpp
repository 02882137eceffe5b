#include "read_ahead.h"

#include <algorithm>

#include "data_cipher.h"
#include "md5.h"

namespace cw {

ArchiveReadAhead::ArchiveReadAhead(ArchiveReader& reader, const std::uint8_t* decKeys, ReadAheadShape shape)
    : reader_(reader),
      keys_(decKeys),
      chunk_(std::max<std::size_t>(shape.chunk / kPieceSize, 1) * kPieceSize),
      // Two chunks at least: a chunk that does not fit before the ring's end
      // then always fits at its start once the caller took everything.
      ring_(std::max(shape.ring, 2 * chunk_)) {
    thread_ = std::thread([this] { Read(); });
}

ArchiveReadAhead::~ArchiveReadAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        abandon_ = true;
        room_.notify_all();
    }
    thread_.join();
    SecureWipe(ring_.data(), ring_.size());
}

bool ArchiveReadAhead::WaitsForRoom() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingForRoom_;
}

std::uint8_t* ArchiveReadAhead::Reserve(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t capacity = ring_.size();
    // A chunk lies in one stretch: the end of the ring is left unused when
    // it is too short for one.
    auto gap = [&] {
        std::uint64_t at = head_ % capacity;
        return capacity - at < chunk_ ? capacity - at : 0;
    };
    auto fits = [&] { return head_ + gap() + chunk_ - tail_ <= capacity; };
    if (!fits() && !abandon_) {
        // Whatever is queued is worth taking before this side waits.
        if (waitingForData_) data_.notify_one();
        waitingForRoom_ = true;
        room_.wait(lock, [&] { return abandon_ || fits(); });
        waitingForRoom_ = false;
    }
    if (abandon_) return nullptr;
    head_ += gap();
    return ring_.data() + head_ % capacity;
}

void ArchiveReadAhead::Publish(Record record) {
    std::lock_guard<std::mutex> lock(mutex_);
    head_ = record.start + record.size;
    queued_ += record.size;
    records_.push_back(std::move(record));
    WakeForData();
}

void ArchiveReadAhead::WakeForData() {
    if (waitingForData_ && (queued_ >= ring_.size() / 4 || records_.size() >= kWakeRecords)) data_.notify_one();
}

void ArchiveReadAhead::Read() {
    const std::size_t count = reader_.entries().size();
    for (std::size_t index = 0; index < count; ++index) {
        try {
            reader_.OpenEntry(index);
            for (;;) {
                std::uint8_t* to;
                std::uint64_t start;
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    to = Reserve(lock);
                    start = head_;
                }
                if (to == nullptr) return;
                // Pieces of 16,384 bytes, each deciphered alone: the cipher
                // treats a piece's tail by the piece's length.
                std::size_t filled = 0;
                bool end = false;
                while (!end && filled < chunk_) {
                    std::size_t got = reader_.ReadEntryData(to + filled, kPieceSize);
                    if (keys_ != nullptr) DataDecrypt(keys_, to + filled, static_cast<int32_t>(got));
                    filled += got;
                    end = got < kPieceSize;
                }
                if (end) reader_.CloseEntry();  // the CRC check, before the entry is handed over whole
                Publish({index, start, filled, end, nullptr});
                if (end) break;
            }
        } catch (...) {
            std::exception_ptr failure = std::current_exception();
            try {
                reader_.CloseEntry();
            } catch (const ArchiveError&) {
                // Closed already, or the first failure is the one to report.
            }
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back({index, head_, 0, false, failure});
            WakeForData();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    data_.notify_one();
}

ArchiveReadAhead::Record ArchiveReadAhead::Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (holding_) {
        holding_ = false;
        tail_ = heldEnd_;
        if (waitingForRoom_ && head_ - tail_ <= ring_.size() / 2) room_.notify_one();
    }
    if (records_.empty()) {
        if (waitingForRoom_) room_.notify_one();
        // Without records and without room the thread would wait as well.
        if (done_) throw ArchiveError(ArchiveError::kBadParameter);
        waitingForData_ = true;
        data_.wait(lock, [&] { return !records_.empty() || done_; });
        waitingForData_ = false;
        if (records_.empty()) throw ArchiveError(ArchiveError::kBadParameter);
    }
    Record r = std::move(records_.front());
    records_.pop_front();
    queued_ -= r.size;
    holding_ = true;
    heldEnd_ = r.start + r.size;
    return r;
}

ArchiveReadAhead::Chunk ArchiveReadAhead::Next(std::size_t index) {
    for (;;) {
        Record r = Take();
        if (r.entry < index) continue;
        // Entries are asked for in order: a later one here means the caller
        // asked past the end of the one it was given.
        if (r.entry != index) throw ArchiveError(ArchiveError::kBadParameter);
        if (r.failure) std::rethrow_exception(r.failure);
        return {ring_.data() + r.start % ring_.size(), r.size, r.last};
    }
}

void ArchiveReadAhead::Skip(std::size_t index) {
    for (;;) {
        Record r = Take();
        if (r.entry > index) throw ArchiveError(ArchiveError::kBadParameter);
        if (r.entry == index && (r.last || r.failure)) return;
    }
}

bool UnpackAhead(ArchiveReadAhead& ahead, std::size_t index, ByteFile& target, PieceObserver* observer) {
    for (;;) {
        ArchiveReadAhead::Chunk c = ahead.Next(index);
        // Piece by piece, as the pieces were read: the free-space check
        // sees each piece's own length and the drive as the pieces before
        // it left it. An entry ends with a piece shorter than a whole one,
        // empty when its size is a multiple of the piece size.
        for (std::size_t done = 0;;) {
            std::size_t n = std::min(c.size - done, kPieceSize);
            if (n == 0 && !c.last) break;
            if (observer != nullptr && !observer->BeforeWrite(n)) return false;
            target.Write(c.data + done, n);
            if (observer != nullptr && !observer->AfterPiece(n)) return false;
            done += n;
            if (n < kPieceSize) return true;
        }
    }
}

}  // namespace cw
