// archive_writer.h - writes a backup archive: stub, entries (raw deflate,
// level 9), central directory, end record and trailer.
#ifndef CORDWAIN_ENGINE_ARCHIVE_WRITER_H
#define CORDWAIN_ENGINE_ARCHIVE_WRITER_H

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive_format.h"
#include "byte_file.h"

namespace cw {

// The archive writer's output buffer.
constexpr std::size_t kOutputBufferSize = std::size_t(1) << 20;

// Where a file's entry goes: the archive writer itself, or compressors on
// threads of their own in front of it (archive_pipe.h).
class EntrySink {
public:
    virtual ~EntrySink() = default;
    // Starts an entry. measuredSize is the source's length when it was
    // opened; it becomes the central header's uncompressed size.
    virtual void OpenEntry(const std::u16string& name, std::uint32_t dosTime, std::uint32_t attributes,
                           std::uint32_t measuredSize) = 0;
    // Adds data (already enciphered) to the open entry.
    virtual void WriteEntryData(const std::uint8_t* data, std::size_t size) = 0;
    // Ends the open entry.
    virtual void CloseEntry() = 0;
};

// One entry's raw deflate stream (level 9, window bits -15, memory level
// 8, default strategy). One object serves entry after entry: a reset gives
// the same output as a new stream without reserving and clearing its
// quarter megabyte again. Output leaves through `emit` in pieces of up to
// 16,384 bytes. Throws ArchiveError with zlib's code.
class EntryDeflater {
public:
    using Emit = std::function<void(const std::uint8_t* data, std::size_t size)>;
    EntryDeflater() : out_(kPieceSize) {}
    ~EntryDeflater();
    EntryDeflater(const EntryDeflater&) = delete;
    EntryDeflater& operator=(const EntryDeflater&) = delete;

    void Start();
    // Deflates without flushing.
    void Feed(const std::uint8_t* data, std::size_t size, const Emit& emit);
    // Finishes the stream.
    void Finish(const Emit& emit);

private:
    // One call of deflate into the output buffer; returns its code.
    int Step(int flush, const Emit& emit);
    z_stream stream_{};
    bool open_ = false;
    std::vector<std::uint8_t> out_;
};

// Output goes through one large buffer: a small file's local header, name,
// data and the later fill-in of its header cost no write of their own, and
// large files leave in few large writes. Nothing reaches the file after the
// last full buffer until Close(); an archive that is not closed is
// incomplete and is thrown away by its caller.
class ArchiveWriter : public EntrySink {
public:
    // Writes at the output's current position (normally its start).
    explicit ArchiveWriter(ByteFile& out);
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    // Copies the stub program in 256-byte reads until a short read.
    void CopyStub(ByteFile& stub);

    void OpenEntry(const std::u16string& name, std::uint32_t dosTime, std::uint32_t attributes,
                   std::uint32_t measuredSize) override;
    // CRC, then deflate without flushing. Throws ArchiveError(-102) with no
    // entry open.
    void WriteEntryData(const std::uint8_t* data, std::size_t size) override;
    // Finishes the deflate stream and fills in the local header.
    void CloseEntry() override;

    // The same steps for a caller that deflates and keeps the CRC itself:
    // the local header, the compressed bytes as they come, and at the end
    // the CRC and the number of bytes fed to the compressor.
    void OpenCompressedEntry(const std::u16string& name, std::uint32_t dosTime, std::uint32_t attributes,
                             std::uint32_t measuredSize);
    void PutCompressed(const std::uint8_t* data, std::size_t size);
    void CloseCompressedEntry(std::uint32_t crc, std::uint32_t fed);

    // Writes the central directory, the end record and the trailer, and
    // everything still buffered.
    void Close(const std::string& verifier);

    std::size_t entryCount() const { return entries_.size(); }

private:
    struct Entry {
        std::u16string name;
        std::uint32_t dosTime, attributes, crc, compressedSize, uncompressedSize, localOffset;
    };
    // Appends bytes to the output buffer, writing it out when it is full.
    void Put(const void* data, std::size_t size);
    // Writes the buffer's bytes to the file.
    void Drain();
    std::uint64_t Position() const { return base_ + used_; }

    ByteFile& out_;
    std::vector<Entry> entries_;
    EntryDeflater deflater_;
    bool entryOpen_ = false;
    bool deflating_ = false;  // the open entry is deflated here
    std::uint32_t crc_ = 0;
    std::uint32_t fed_ = 0;
    std::uint32_t compressed_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;    // bytes of buffer_ not yet written
    std::uint64_t base_ = 0;  // the file position of buffer_[0]
};

}  // namespace cw

#endif
