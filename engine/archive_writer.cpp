#include "archive_writer.h"

namespace cw {
namespace {

void CheckZlib(int rc) {
    if (rc != Z_OK && rc != Z_STREAM_END) throw ArchiveError(rc);
}

std::vector<std::uint8_t> NameBytes(const std::u16string& name) {
    std::vector<std::uint8_t> bytes(2 * name.size());
    for (std::size_t i = 0; i < name.size(); ++i) PutLe16(&bytes[2 * i], static_cast<std::uint16_t>(name[i]));
    return bytes;
}

}  // namespace

ArchiveWriter::ArchiveWriter(ByteFile& out) : out_(out), buffer_(kPieceSize) {}

ArchiveWriter::~ArchiveWriter() { EndStream(); }

void ArchiveWriter::EndStream() {
    if (streamOpen_) {
        deflateEnd(&stream_);
        streamOpen_ = false;
    }
}

void ArchiveWriter::CopyStub(ByteFile& stub) {
    std::uint8_t chunk[kStubCopySize];
    for (;;) {
        std::size_t got = stub.Read(chunk, sizeof chunk);
        out_.Write(chunk, got);
        if (got < sizeof chunk) break;
    }
}

void ArchiveWriter::OpenEntry(const std::u16string& name, std::uint32_t dosTime, std::uint32_t attributes,
                              std::uint32_t measuredSize) {
    if (entryOpen_) CloseEntry();
    std::vector<std::uint8_t> nameBytes = NameBytes(name);
    if (nameBytes.size() > 0xFFFF) throw ArchiveError(ArchiveError::kBadParameter);
    Entry e{name, dosTime, attributes, 0, 0, measuredSize, static_cast<std::uint32_t>(out_.Tell())};

    std::uint8_t h[kLocalHeaderSize] = {};
    PutLe32(h + 0, kLocalHeaderSignature);
    PutLe16(h + 4, kVersionNeeded);
    PutLe16(h + 6, kFlagMaximumCompression);
    PutLe16(h + 8, kMethodDeflate);
    PutLe32(h + 10, dosTime);
    PutLe32(h + 14, 0);  // CRC, filled in on close
    PutLe32(h + 18, 0);  // compressed size, filled in on close
    PutLe32(h + 22, 0);  // uncompressed size, filled in on close
    PutLe16(h + 26, static_cast<std::uint16_t>(nameBytes.size()));
    PutLe16(h + 28, 0);  // extra-field length
    out_.Write(h, sizeof h);
    out_.Write(nameBytes.data(), nameBytes.size());

    // One compressor serves every entry: a reset gives the same output as
    // a new one without reserving and clearing its quarter megabyte again.
    if (streamOpen_) {
        CheckZlib(deflateReset(&stream_));
    } else {
        stream_ = z_stream{};
        CheckZlib(deflateInit2(&stream_, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY));
        streamOpen_ = true;
    }
    stream_.next_out = buffer_.data();
    stream_.avail_out = static_cast<uInt>(buffer_.size());
    entries_.push_back(std::move(e));
    entryOpen_ = true;
    crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    fed_ = 0;
    compressed_ = 0;
}

void ArchiveWriter::FlushOutput(bool all) {
    std::size_t have = buffer_.size() - stream_.avail_out;
    if (have == 0 || (!all && stream_.avail_out != 0)) return;
    out_.Write(buffer_.data(), have);
    compressed_ += static_cast<std::uint32_t>(have);
    stream_.next_out = buffer_.data();
    stream_.avail_out = static_cast<uInt>(buffer_.size());
}

void ArchiveWriter::WriteEntryData(const std::uint8_t* data, std::size_t size) {
    if (!entryOpen_) throw ArchiveError(ArchiveError::kBadParameter);
    crc_ = static_cast<std::uint32_t>(crc32(crc_, data, static_cast<uInt>(size)));
    fed_ += static_cast<std::uint32_t>(size);
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(size);
    while (stream_.avail_in != 0) {
        CheckZlib(deflate(&stream_, Z_NO_FLUSH));
        FlushOutput(false);
    }
}

void ArchiveWriter::CloseEntry() {
    if (!entryOpen_) throw ArchiveError(ArchiveError::kBadParameter);
    int rc;
    do {
        rc = deflate(&stream_, Z_FINISH);
        CheckZlib(rc);
        FlushOutput(true);
    } while (rc != Z_STREAM_END);
    entryOpen_ = false;

    Entry& e = entries_.back();
    e.crc = crc_;
    e.compressedSize = compressed_;
    std::uint8_t patch[12];
    PutLe32(patch + 0, crc_);
    PutLe32(patch + 4, compressed_);
    PutLe32(patch + 8, fed_);
    std::uint64_t end = out_.Tell();
    out_.Seek(e.localOffset + kLocalCrcOffset);
    out_.Write(patch, sizeof patch);
    out_.Seek(end);
}

void ArchiveWriter::Close(const std::string& verifier) {
    if (entryOpen_) CloseEntry();
    std::uint32_t directoryOffset = static_cast<std::uint32_t>(out_.Tell());
    std::uint32_t directorySize = 0;
    std::vector<std::uint8_t> block;
    for (const Entry& e : entries_) {
        std::vector<std::uint8_t> nameBytes = NameBytes(e.name);
        std::uint8_t h[kCentralHeaderSize] = {};
        PutLe32(h + 0, kCentralHeaderSignature);
        PutLe16(h + 4, kVersionMadeBy);
        PutLe16(h + 6, kVersionNeeded);
        PutLe16(h + 8, kFlagMaximumCompression);
        PutLe16(h + 10, kMethodDeflate);
        PutLe32(h + 12, e.dosTime);
        PutLe32(h + 16, e.crc);
        PutLe32(h + 20, e.compressedSize);
        PutLe32(h + 24, e.uncompressedSize);
        PutLe16(h + 28, static_cast<std::uint16_t>(nameBytes.size()));
        PutLe16(h + 30, 0);  // extra-field length
        PutLe16(h + 32, 0);  // comment length
        PutLe16(h + 34, 0);  // disk number start
        PutLe16(h + 36, 0);  // internal attributes
        PutLe32(h + 38, e.attributes);
        PutLe32(h + 42, e.localOffset);
        block.insert(block.end(), h, h + sizeof h);
        block.insert(block.end(), nameBytes.begin(), nameBytes.end());
        directorySize += static_cast<std::uint32_t>(sizeof h + nameBytes.size());
        if (block.size() >= kPieceSize) {
            out_.Write(block.data(), block.size());
            block.clear();
        }
    }
    out_.Write(block.data(), block.size());

    std::uint32_t count = static_cast<std::uint32_t>(entries_.size());
    std::uint8_t tail[kEndRecordSize + kTrailerSize] = {};
    PutLe32(tail + 0, kEndRecordSignature);
    PutLe16(tail + 4, 0);  // this disk
    PutLe16(tail + 6, 0);  // disk with the directory
    PutLe16(tail + 8, static_cast<std::uint16_t>(count));
    PutLe16(tail + 10, static_cast<std::uint16_t>(count));
    PutLe32(tail + 12, directorySize);
    PutLe32(tail + 16, directoryOffset);
    PutLe16(tail + 20, 0);  // comment length
    PutLe32(tail + 22, count);
    for (std::size_t i = 0; i < kVerifierSize; ++i) tail[26 + i] = i < verifier.size() ? verifier[i] : 0;
    PutLe32(tail + 56, kTrailerMagic);
    out_.Write(tail, sizeof tail);
}

}  // namespace cw
