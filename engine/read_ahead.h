// read_ahead.h - the restore's counterpart of the archive pipe: a thread of
// its own reads the archive entry after entry, inflates each one, checks its
// CRC and deciphers it into a bounded ring of buffers, while the caller
// writes the files.
#ifndef CORDWAIN_ENGINE_READ_AHEAD_H
#define CORDWAIN_ENGINE_READ_AHEAD_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "archive_core.h"
#include "archive_reader.h"

namespace cw {

struct ReadAheadShape {
    // Deciphered bytes held at most (4 MB), as the archive pipe queues; two
    // chunks at least.
    std::size_t ring = std::size_t(4) << 20;
    // Bytes handed over at a time at most: whole pieces, so that a large
    // file is written in a few large calls.
    std::size_t chunk = 16 * kPieceSize;
};

// Entries come in archive order, each whole: its data in chunks, the last
// chunk marked, and only once the entry's CRC was found right. An entry
// that cannot be read (a damaged stream, a wrong CRC, a read error of the
// archive) ends with its failure instead, and reading goes on with the next
// entry: the failure reaches the caller only if it asks for that entry's
// data, not when it passes over the entry.
//
// The reader must not be used by anyone else while this object lives (its
// entry list may be read).
class ArchiveReadAhead {
public:
    struct Chunk {
        const std::uint8_t* data;
        std::size_t size;
        bool last;  // the entry's last chunk: the entry is whole and its CRC right
    };

    // Starts the thread; throws std::system_error when it cannot start.
    // decKeys: the decryption round keys (64 bytes), or null for data as
    // stored; they must outlive this object.
    ArchiveReadAhead(ArchiveReader& reader, const std::uint8_t* decKeys, ReadAheadShape shape = {});
    // Stops reading, joins the thread and wipes the deciphered data.
    ~ArchiveReadAhead();
    ArchiveReadAhead(const ArchiveReadAhead&) = delete;
    ArchiveReadAhead& operator=(const ArchiveReadAhead&) = delete;

    // The next chunk of entry `index`, which stays valid until the next
    // call; the chunks of entries before it that were not taken are passed
    // over. Throws the entry's failure.
    Chunk Next(std::size_t index);
    // Passes over the rest of entry `index` (and any before it) without
    // reporting a failure to read it.
    void Skip(std::size_t index);

    // Whether the thread waits for room in the ring (for tests).
    bool WaitsForRoom();

private:
    struct Record {
        std::size_t entry;
        std::uint64_t start;  // in the ring, counted from the first byte ever put in
        std::size_t size;
        bool last;
        std::exception_ptr failure;  // the entry's end when it could not be read
    };
    void Read();
    // Waits for room for one chunk and returns where it goes; null once
    // abandoned. Called with the lock held.
    std::uint8_t* Reserve(std::unique_lock<std::mutex>& lock);
    void Publish(Record record);
    // Wakes a waiting caller when a batch waits for it. Called with the
    // lock held.
    void WakeForData();
    static constexpr std::size_t kWakeRecords = 16;
    // Hands out the next record, giving the previous one's bytes back.
    Record Take();

    ArchiveReader& reader_;
    const std::uint8_t* const keys_;
    const std::size_t chunk_;
    std::vector<std::uint8_t> ring_;
    std::mutex mutex_;
    // Waking a thread costs a round trip through the system: the reader is
    // woken when half the ring is free, the caller when a quarter of it (or
    // a batch of records) waits for it, and each side wakes the other before
    // it waits itself.
    std::condition_variable room_;  // the thread: room in the ring
    std::condition_variable data_;  // the caller: records
    std::deque<Record> records_;
    std::uint64_t head_ = 0;  // where the thread puts the next chunk
    std::uint64_t tail_ = 0;  // bytes before it are free
    std::uint64_t queued_ = 0;  // bytes in records_
    bool holding_ = false;      // the caller holds the front record's bytes
    std::uint64_t heldEnd_ = 0;
    bool waitingForRoom_ = false;
    bool waitingForData_ = false;
    bool done_ = false;     // every entry is published
    bool abandon_ = false;  // the destructor runs
    std::thread thread_;
};

// Writes entry index's data from the read-ahead into target, with the
// observer's hooks around each chunk, as UnpackEntry does from the reader.
// Returns false when the observer stopped it.
bool UnpackAhead(ArchiveReadAhead& ahead, std::size_t index, ByteFile& target, PieceObserver* observer);

}  // namespace cw

#endif
