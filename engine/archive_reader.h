// archive_reader.h - reads a backup archive: verifier, end record, trailer
// count, central directory, and the entries' data in pieces.
#ifndef CORDWAIN_ENGINE_ARCHIVE_READER_H
#define CORDWAIN_ENGINE_ARCHIVE_READER_H

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive_format.h"
#include "byte_file.h"

namespace cw {

struct ArchiveEntry {
    std::u16string storedName;  // as stored
    std::u16string name;        // to restore under: leading backslash skipped, checked safe
    std::uint16_t nameBytes;    // stored name length in bytes
    std::uint16_t flags;
    std::uint16_t method;
    std::uint32_t dosTime;
    std::uint32_t crc;
    std::uint32_t compressedSize;
    std::uint32_t uncompressedSize;
    std::uint32_t attributes;
    std::uint32_t localOffset;  // as stored, before the offset bias
};

// The 30 bytes stored before the magic at the end of the file; empty when
// the file is shorter than 34 bytes.
std::string ReadStoredVerifier(ByteFile& in);

// The reader's read window.
constexpr std::size_t kReadWindowSize = std::size_t(1) << 20;

class ArchiveReader {
public:
    // Finds the end record and walks the central directory. Throws
    // ArchiveError(-103) on any structural fault, including an entry name
    // that would escape the destination folder.
    explicit ArchiveReader(ByteFile& in);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    const std::vector<ArchiveEntry>& entries() const { return entries_; }

    // Checks the local header against the central one and prepares to read.
    // Returns the entry's uncompressed size (the local one under the
    // multiple-of-16 tolerance).
    std::uint32_t OpenEntry(std::size_t index);
    // Fills data with up to size bytes of the entry's stored (enciphered)
    // data; fewer only at the entry's end. Returns exactly the entry's
    // uncompressed size in total: a stream that ends before it, or holds
    // more than it, is a damaged entry (ArchiveError(-103)).
    std::size_t ReadEntryData(std::uint8_t* data, std::size_t size);
    // Ends the entry; when all its data was read, the CRC must match
    // (ArchiveError(-105) otherwise).
    void CloseEntry();

private:
    void FindEndRecord();
    void ReadDirectory(std::uint32_t directoryOffset, std::uint32_t directorySize, std::uint32_t count);
    void ReadAt(std::uint64_t position, std::uint8_t* data, std::size_t size);
    // The bytes at `position` in the read window, which is refilled from
    // there when it does not hold `size` of them (size at most the window's
    // capacity); sets `available` to the bytes the window holds from there.
    // Entries lie one after the other, so a restore reads the archive in a
    // few large reads rather than a header and a piece at a time. Valid
    // until the next call.
    const std::uint8_t* Fetch(std::uint64_t position, std::size_t size, std::size_t* available);
    void EndStream();
    // Feeds the inflater from the file when it has no input left and runs
    // it once; notes the stream's end and throws on its errors.
    void InflateStep();

    ByteFile& in_;
    std::uint64_t fileSize_ = 0;
    std::uint64_t endRecordPosition_ = 0;
    std::uint64_t bias_ = 0;
    std::vector<ArchiveEntry> entries_;

    // The open entry.
    bool entryOpen_ = false;
    bool reachedEnd_ = false;
    std::uint16_t method_ = 0;
    std::uint32_t expectedCrc_ = 0;
    std::uint32_t crc_ = 0;
    std::uint64_t remainingOut_ = 0;
    std::uint64_t remainingIn_ = 0;
    std::uint64_t inputPosition_ = 0;
    z_stream stream_{};
    bool streamOpen_ = false;
    bool streamEnded_ = false;
    std::vector<std::uint8_t> window_;  // file bytes from windowStart_, windowSize_ of them
    std::uint64_t windowStart_ = 0;
    std::size_t windowSize_ = 0;
};

}  // namespace cw

#endif
