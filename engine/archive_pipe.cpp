/*
 * The caller's calls copy each piece into one of a fixed set of buffers and queue it on the open
 * entry. Compressor threads each take the oldest untaken entry, deflate its pieces in order and
 * return the buffers to the free list. Output of the entry at the front of `entries_` goes
 * straight to the writer, while later entries hold theirs in memory until the thread that finishes
 * the front entry writes the finished ones in order. One mutex guards every queue, counter and
 * flag, and three condition variables signal work, free buffers and write turns. The first failure
 * on any thread is recorded and rethrown to the caller.
 */
#include "archive_pipe.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

namespace cw {
namespace {

// Thrown inside a compressor when the pipe is abandoned or has failed.
struct Stopped {};

}  // namespace

ArchivePipe::ArchivePipe(ArchiveWriter& writer, PipeShape shape) : writer_(writer), shape_(shape) {
    std::size_t pieces = std::max<std::size_t>(shape_.pieces, 1);
    // Half the buffers, capped at 8 and at least 1: 256 pieces give 8, and 2 give 1.
    wakeAt_ = std::max<std::size_t>(std::min<std::size_t>(pieces / 2, 8), 1);
    buffers_.resize(pieces);
    for (std::size_t i = 0; i < pieces; ++i) {
        buffers_[i].resize(kPieceSize);
        free_.push_back(i);
    }
    try {
        for (std::size_t i = 0; i < std::max<std::size_t>(shape_.threads, 1); ++i) {
            threads_.emplace_back([this] { Compress(); });
        }
    } catch (...) {
        // Abandoning makes the threads already started return at once, so they can be joined
        // before rethrowing.
        Stop(true);
        throw;
    }
}

ArchivePipe::~ArchivePipe() { Stop(true); }

void ArchivePipe::WakeAll() {
    work_.notify_all();
    room_.notify_all();
    turn_.notify_all();
}

void ArchivePipe::Stop(bool abandon) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Once set, abandon stays set, so Finish's later Stop(false) cannot undo a destructor's or
        // constructor's abandon.
        abandon_ = abandon_ || abandon;
        WakeAll();
    }
    // Joining happens outside the lock, because compressors need the mutex to see the flags and
    // return.
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
}

void ArchivePipe::Finish() {
    if (open_ != nullptr) CloseEntry();
    // Without abandon, compressors keep taking entries until none is left untaken, so this drains
    // the queue before joining.
    Stop(false);
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    // Every entry taken is written by the time its compressor ends.
    if (!entries_.empty()) throw ArchiveError(ArchiveError::kBadParameter);
}

void ArchivePipe::CheckUsable() {
    if (failure_) std::rethrow_exception(failure_);
    // A recorded failure takes precedence over the bad-parameter error after stopping.
    if (stopping_) throw ArchiveError(ArchiveError::kBadParameter);
}

void ArchivePipe::Fail(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first failure is kept; later ones are dropped.
    if (!failure_) failure_ = failure;
    WakeAll();
}

void ArchivePipe::OpenEntry(const std::u16string& name, std::uint32_t dosTime, std::uint32_t attributes,
                            std::uint32_t measuredSize) {
    if (open_ != nullptr) CloseEntry();
    auto e = std::make_unique<Pending>();
    e->name = name;
    e->dosTime = dosTime;
    e->attributes = attributes;
    e->measuredSize = measuredSize;
    std::lock_guard<std::mutex> lock(mutex_);
    CheckUsable();
    open_ = e.get();
    entries_.push_back(std::move(e));
    ++untaken_;
    // zlib's crc32 with a null buffer returns the initial CRC value.
    crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    // No compressor is woken for the entry yet: there is nothing in it to
    // do before its first piece.
}

std::size_t ArchivePipe::TakeBuffer() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (free_.empty()) {
        // Every buffer is queued: whatever is there is worth compressing.
        if (idle_ != 0) work_.notify_all();
        waitingForRoom_ = true;
        // Failure and stopping also end the wait, so CheckUsable then throws instead of leaving
        // the caller hanging.
        room_.wait(lock, [this] { return !free_.empty() || failure_ || stopping_; });
        waitingForRoom_ = false;
    }
    CheckUsable();
    std::size_t buffer = free_.back();
    free_.pop_back();
    return buffer;
}

void ArchivePipe::WriteEntryData(const std::uint8_t* data, std::size_t size) {
    if (open_ == nullptr) throw ArchiveError(ArchiveError::kBadParameter);
    // The job's pieces fit one buffer; anything larger goes as several.
    do {
        // The do-while queues one empty piece for a zero-size write. 40000 bytes go as 16384,
        // 16384 and 7232.
        std::size_t n = std::min(size, kPieceSize);
        // The CRC is computed here, in order, on the caller's thread, so compressors never touch
        // `crc_`.
        crc_ = static_cast<std::uint32_t>(crc32(crc_, data, static_cast<uInt>(n)));
        std::size_t buffer = TakeBuffer();
        // The buffer is this side's alone until it is queued.
        if (n != 0) std::memcpy(buffers_[buffer].data(), data, n);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            CheckUsable();
            open_->pieces.push_back({buffer, n});
            ++queued_;
            // Smaller batches wait for a later one, for TakeBuffer finding no free buffer, or for
            // Stop's WakeAll.
            if (idle_ != 0 && queued_ >= wakeAt_) work_.notify_all();
        }
        data += n;
        size -= n;
    } while (size != 0);
}

void ArchivePipe::CloseEntry() {
    if (open_ == nullptr) throw ArchiveError(ArchiveError::kBadParameter);
    std::lock_guard<std::mutex> lock(mutex_);
    Pending* e = open_;
    // `open_` is cleared before CheckUsable, so a close that throws still leaves no entry open.
    open_ = nullptr;
    CheckUsable();
    e->crc = crc_;
    e->closed = true;
    // Its compressor learns of it with the next batch, or when the pipe
    // finishes.
}

void ArchivePipe::Compress() {
    try {
        // Each thread reuses one deflater across entries, restarting it for each.
        EntryDeflater deflater;
        for (;;) {
            Pending* e;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++idle_;
                work_.wait(lock, [this] { return untaken_ != 0 || stopping_ || failure_; });
                --idle_;
                // A stop without abandon returns only once no untaken entry is left.
                if (abandon_ || failure_ || untaken_ == 0) return;
                // The untaken entries are the last `untaken_` of `entries_`, so this takes the
                // oldest: with 5 entries and 2 untaken it takes index 3.
                e = entries_[entries_.size() - untaken_].get();
                --untaken_;
            }
            deflater.Start();
            auto emit = [this, e](const std::uint8_t* data, std::size_t size) { Emit(*e, data, size); };
            for (;;) {
                Piece piece;
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    ++idle_;
                    work_.wait(lock, [&] { return !e->pieces.empty() || e->closed || abandon_ || failure_; });
                    --idle_;
                    if (abandon_ || failure_) return;
                    if (e->pieces.empty()) break;  // closed, and all of it deflated
                    piece = e->pieces.front();
                    e->pieces.pop_front();
                    --queued_;
                }
                deflater.Feed(buffers_[piece.buffer].data(), piece.size, emit);
                // `fed` is the uncompressed size given to the writer when the entry is closed.
                e->fed += static_cast<std::uint32_t>(piece.size);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    free_.push_back(piece.buffer);
                    // The caller is woken only when a batch of buffers is free or nothing is left
                    // queued.
                    if (waitingForRoom_ && (free_.size() >= wakeAt_ || queued_ == 0)) room_.notify_one();
                }
            }
            deflater.Finish(emit);
            bool front;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                e->done = true;
                // Only the thread whose entry is at the front writes finished entries; others
                // leave theirs done for it.
                front = entries_.front().get() == e;
            }
            if (front) WriteDoneEntries();
        }
    } catch (const Stopped&) {
        // Abandoned, or another thread failed: nothing more to do.
    } catch (...) {
        Fail(std::current_exception());
    }
}

void ArchivePipe::Emit(Pending& e, const std::uint8_t* data, std::size_t size) {
    if (!e.started) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Not its turn: hold the bytes while there is room, else wait.
        ++waitingForTurn_;
        turn_.wait(lock, [&] {
            // With `held` set to 0, a compressor always waits until its entry reaches the front.
            return held_ + size <= shape_.held || entries_.front().get() == &e || abandon_ || failure_;
        });
        --waitingForTurn_;
        // Stopped unwinds to Compress, which returns without recording a failure.
        if (abandon_ || failure_) throw Stopped();
        if (entries_.front().get() != &e) {
            e.held.insert(e.held.end(), data, data + size);
            held_ += size;
            return;
        }
        lock.unlock();
        // The lock is released so other compressors can hold output while the writer works.
        WriteFront(e);
    }
    writer_.PutCompressed(data, size);
}

void ArchivePipe::WriteFront(Pending& e) {
    if (!e.started) {
        writer_.OpenCompressedEntry(e.name, e.dosTime, e.attributes, e.measuredSize);
        e.started = true;
    }
    if (e.held.empty()) return;
    writer_.PutCompressed(e.held.data(), e.held.size());
    std::size_t n = e.held.size();
    // Swapping with an empty vector releases the memory, which clear() would keep.
    std::vector<std::uint8_t>().swap(e.held);
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= n;
    // Held bytes were freed, so compressors waiting for room may now fit.
    if (waitingForTurn_ != 0) turn_.notify_all();
}

void ArchivePipe::WriteDoneEntries() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!entries_.empty() && entries_.front()->done) {
        // Checked before each entry, so nothing more reaches the writer once the pipe is abandoned
        // or has failed.
        if (abandon_ || failure_) throw Stopped();
        Pending* e = entries_.front().get();
        lock.unlock();
        WriteFront(*e);
        writer_.CloseCompressedEntry(e->crc, e->fed);
        lock.lock();
        // The entry is popped only after it is closed, so no other compressor sees its own entry
        // at the front before then.
        entries_.pop_front();
    }
    // The next entry's compressor may be waiting for its turn.
    if (waitingForTurn_ != 0) turn_.notify_all();
}

}  // namespace cw
