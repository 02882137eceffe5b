// archive_pipe.h - compressors on threads of their own in front of the
// archive writer: the caller reads and enciphers, while entries are
// deflated side by side, each on one thread, and written in order.
#ifndef CORDWAIN_ENGINE_ARCHIVE_PIPE_H
#define CORDWAIN_ENGINE_ARCHIVE_PIPE_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive_writer.h"

namespace cw {

struct PipeShape {
    std::size_t threads = 2;  // compressors
    // Pieces queued for them at most (4 MB): enough that the caller gets
    // past a large file while it is still being compressed, so that the
    // files after it go to the other compressor meanwhile.
    std::size_t pieces = 256;
    // Compressed bytes held for entries that cannot be written yet, beyond
    // which a compressor waits until the entries before its own are written.
    std::size_t held = std::size_t(16) << 20;
};

// The calls of an EntrySink, carried out against the writer. Each entry
// goes to one compressor, which deflates it exactly as the writer would:
// the archive's bytes are the same as from the writer alone. The entry
// that comes next in the archive is written as it is compressed; later
// ones are held in memory until their turn. Pieces are copied into a fixed
// set of buffers; a caller that finds all of them queued waits for one.
//
// A failure of a compressor or of the writer ends the work; the caller's
// next call, or Finish(), throws it. The writer must not be used by anyone
// else until Finish() returned or the pipe is destroyed.
class ArchivePipe : public EntrySink {
public:
    // Starts the threads; throws std::system_error when one cannot start
    // (those started are joined first).
    explicit ArchivePipe(ArchiveWriter& writer, PipeShape shape = {});
    // Throws away what is not written yet (an abandoned archive) and joins
    // the threads.
    ~ArchivePipe() override;
    ArchivePipe(const ArchivePipe&) = delete;
    ArchivePipe& operator=(const ArchivePipe&) = delete;

    void OpenEntry(const std::u16string& name, std::uint32_t dosTime, std::uint32_t attributes,
                   std::uint32_t measuredSize) override;
    // Throws ArchiveError(-102) with no entry open, as the writer does.
    void WriteEntryData(const std::uint8_t* data, std::size_t size) override;
    void CloseEntry() override;
    // Closes an open entry, waits until every entry is written and joins
    // the threads; throws the first failure, if there was one.
    void Finish();

private:
    struct Piece {
        std::size_t buffer, size;
    };
    struct Pending {
        std::u16string name;
        std::uint32_t dosTime = 0, attributes = 0, measuredSize = 0;
        std::deque<Piece> pieces;  // queued by the caller, not yet deflated
        bool closed = false;       // the caller has closed it
        std::uint32_t crc = 0;     // set by the caller when it closes it
        bool done = false;         // fully deflated
        bool started = false;      // its header is written: its compressor writes as it goes
        std::vector<std::uint8_t> held;  // compressed bytes waiting for its turn
        std::uint32_t fed = 0;
    };
    void Compress();
    // On a compressor's thread, for its entry: write or hold output.
    void Emit(Pending& e, const std::uint8_t* data, std::size_t size);
    // Writes the held part of the entry at the front, which is the caller's.
    void WriteFront(Pending& e);
    // Writes the entries at the front that are done. Called by the thread
    // that just finished the front entry, which is the only one writing.
    void WriteDoneEntries();
    void Fail(std::exception_ptr failure);
    // Wakes every waiting thread. Called with the lock held.
    void WakeAll();
    void Stop(bool abandon);
    std::size_t TakeBuffer();
    // Throws the recorded failure or, once stopping, a bad parameter.
    // Called with the lock held.
    void CheckUsable();

    ArchiveWriter& writer_;
    const PipeShape shape_;
    std::vector<std::vector<std::uint8_t>> buffers_;
    std::vector<std::size_t> free_;                 // buffers no piece holds
    std::deque<std::unique_ptr<Pending>> entries_;  // not written yet, in archive order
    std::size_t untaken_ = 0;                       // entries no compressor has taken, at the back
    std::size_t held_ = 0;                          // bytes in all entries' `held`
    std::mutex mutex_;
    // Waking a thread costs a round trip through the system, so each side
    // wakes the other only for a batch of work, or when it is about to wait
    // itself, and only when someone is waiting.
    std::condition_variable work_;  // compressors: pieces or entries to take, or stopping
    std::condition_variable room_;  // the caller: a free buffer
    std::condition_variable turn_;  // compressors: their entry's turn, or room to hold output
    std::size_t wakeAt_ = 1;        // pieces queued that are worth waking a compressor for
    std::size_t queued_ = 0;        // pieces queued and not yet taken
    std::size_t idle_ = 0;          // compressors waiting on work_
    std::size_t waitingForTurn_ = 0;
    bool waitingForRoom_ = false;
    bool stopping_ = false;  // no more entries come
    bool abandon_ = false;   // leave the rest undone
    std::exception_ptr failure_;
    Pending* open_ = nullptr;  // the caller's open entry
    std::uint32_t crc_ = 0;    // the caller's: CRC of the open entry so far
    std::vector<std::thread> threads_;
};

}  // namespace cw

#endif
