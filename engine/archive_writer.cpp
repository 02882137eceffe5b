#include "archive_writer.h"

#include <algorithm>
#include <cstring>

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

EntryDeflater::~EntryDeflater() {
    if (open_) deflateEnd(&stream_);
}

void EntryDeflater::Start() {
    if (open_) {
        CheckZlib(deflateReset(&stream_));
    } else {
        stream_ = z_stream{};
        CheckZlib(deflateInit2(&stream_, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY));
        open_ = true;
    }
}

int EntryDeflater::Step(int flush, const Emit& emit) {
    stream_.next_out = out_.data();
    stream_.avail_out = static_cast<uInt>(out_.size());
    int rc = deflate(&stream_, flush);
    CheckZlib(rc);
    std::size_t have = out_.size() - stream_.avail_out;
    if (have != 0) emit(out_.data(), have);
    return rc;
}

void EntryDeflater::Feed(const std::uint8_t* data, std::size_t size, const Emit& emit) {
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(size);
    // Output deflate still holds when the input is used up comes with a
    // later call.
    while (stream_.avail_in != 0) Step(Z_NO_FLUSH, emit);
}

void EntryDeflater::Finish(const Emit& emit) {
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    while (Step(Z_FINISH, emit) != Z_STREAM_END) {
    }
}

ArchiveWriter::ArchiveWriter(ByteFile& out) : out_(out), buffer_(kOutputBufferSize), base_(out.Tell()) {}

void ArchiveWriter::Drain() {
    if (used_ == 0) return;
    out_.Write(buffer_.data(), used_);
    base_ += used_;
    used_ = 0;
}

void ArchiveWriter::Put(const void* data, std::size_t size) {
    const std::uint8_t* bytes = static_cast<const std::uint8_t*>(data);
    while (size != 0) {
        if (used_ == buffer_.size()) Drain();
        std::size_t n = std::min(size, buffer_.size() - used_);
        std::memcpy(buffer_.data() + used_, bytes, n);
        used_ += n;
        bytes += n;
        size -= n;
    }
}

void ArchiveWriter::CopyStub(ByteFile& stub) {
    std::uint8_t chunk[kStubCopySize];
    for (;;) {
        std::size_t got = stub.Read(chunk, sizeof chunk);
        Put(chunk, got);
        if (got < sizeof chunk) break;
    }
}

void ArchiveWriter::OpenCompressedEntry(const std::u16string& name, std::uint32_t dosTime, std::uint32_t attributes,
                                        std::uint32_t measuredSize) {
    if (entryOpen_) {
        if (!deflating_) throw ArchiveError(ArchiveError::kBadParameter);
        CloseEntry();
    }
    std::vector<std::uint8_t> nameBytes = NameBytes(name);
    if (nameBytes.size() > 0xFFFF) throw ArchiveError(ArchiveError::kBadParameter);
    Entry e{name, dosTime, attributes, 0, 0, measuredSize, static_cast<std::uint32_t>(Position())};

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
    Put(h, sizeof h);
    Put(nameBytes.data(), nameBytes.size());
    entries_.push_back(std::move(e));
    entryOpen_ = true;
    deflating_ = false;
    compressed_ = 0;
}

void ArchiveWriter::PutCompressed(const std::uint8_t* data, std::size_t size) {
    if (!entryOpen_) throw ArchiveError(ArchiveError::kBadParameter);
    Put(data, size);
    compressed_ += static_cast<std::uint32_t>(size);
}

void ArchiveWriter::CloseCompressedEntry(std::uint32_t crc, std::uint32_t fed) {
    if (!entryOpen_) throw ArchiveError(ArchiveError::kBadParameter);
    entryOpen_ = false;
    Entry& e = entries_.back();
    e.crc = crc;
    e.compressedSize = compressed_;
    std::uint8_t patch[12];
    PutLe32(patch + 0, crc);
    PutLe32(patch + 4, compressed_);
    PutLe32(patch + 8, fed);
    if (e.localOffset >= base_) {
        // The header is still in the buffer.
        std::memcpy(buffer_.data() + (e.localOffset - base_) + kLocalCrcOffset, patch, sizeof patch);
    } else {
        Drain();
        out_.Seek(e.localOffset + kLocalCrcOffset);
        out_.Write(patch, sizeof patch);
        out_.Seek(base_);
    }
}

void ArchiveWriter::OpenEntry(const std::u16string& name, std::uint32_t dosTime, std::uint32_t attributes,
                              std::uint32_t measuredSize) {
    OpenCompressedEntry(name, dosTime, attributes, measuredSize);
    deflater_.Start();
    deflating_ = true;
    crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    fed_ = 0;
}

void ArchiveWriter::WriteEntryData(const std::uint8_t* data, std::size_t size) {
    if (!entryOpen_ || !deflating_) throw ArchiveError(ArchiveError::kBadParameter);
    crc_ = static_cast<std::uint32_t>(crc32(crc_, data, static_cast<uInt>(size)));
    fed_ += static_cast<std::uint32_t>(size);
    deflater_.Feed(data, size, [this](const std::uint8_t* out, std::size_t n) { PutCompressed(out, n); });
}

void ArchiveWriter::CloseEntry() {
    if (!entryOpen_ || !deflating_) throw ArchiveError(ArchiveError::kBadParameter);
    deflater_.Finish([this](const std::uint8_t* out, std::size_t n) { PutCompressed(out, n); });
    deflating_ = false;
    CloseCompressedEntry(crc_, fed_);
}

void ArchiveWriter::Close(const std::string& verifier) {
    if (entryOpen_) CloseEntry();
    std::uint32_t directoryOffset = static_cast<std::uint32_t>(Position());
    std::uint32_t directorySize = 0;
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
        Put(h, sizeof h);
        Put(nameBytes.data(), nameBytes.size());
        directorySize += static_cast<std::uint32_t>(sizeof h + nameBytes.size());
    }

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
    Put(tail, sizeof tail);
    Drain();
}

}  // namespace cw
