/*
 * Reads an archive from a ByteFile. The constructor searches the file's tail for the end record,
 * takes the entry count from the 32-bit field after it, and works out how far the archive sits
 * from offset zero. It then parses every central header into entries_. An entry is read by
 * OpenEntry, then repeated ReadEntryData calls, then CloseEntry, one entry at a time. Stored data
 * is copied out directly, while deflated data runs through one raw zlib inflater that is reset for
 * each entry. Headers, stored data and compressed input all come through one read window, so
 * entries that lie one after another cost a few large reads.
 */
#include "archive_reader.h"

#include <algorithm>
#include <cstring>

namespace cw {
namespace {

// Every structural fault leaves through this one code, which the tests expect as kBadArchive.
[[noreturn]] void BadArchive() { throw ArchiveError(ArchiveError::kBadArchive); }

// Builds a UTF-16 name from little-endian byte pairs. An odd trailing byte is dropped, so 7 bytes
// give 3 characters.
std::u16string NameFromBytes(const std::uint8_t* p, std::size_t byteCount) {
    std::u16string name(byteCount / 2, u'\0');
    for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char16_t>(GetLe16(p + 2 * i));
    return name;
}

}  // namespace

// The verifier is the kVerifierSize bytes just before the file's last 4 bytes. A file too short to
// hold both, or a short read, yields an empty string rather than an exception.
std::string ReadStoredVerifier(ByteFile& in) {
    std::uint64_t size = in.Size();
    if (size < kVerifierSize + 4) return std::string();
    std::uint8_t last[kVerifierSize + 4];
    in.Seek(size - sizeof last);
    if (in.Read(last, sizeof last) != sizeof last) return std::string();
    return std::string(reinterpret_cast<const char*>(last), kVerifierSize);
}

ArchiveReader::ArchiveReader(ByteFile& in) : in_(in) {
    fileSize_ = in_.Size();
    FindEndRecord();
}

ArchiveReader::~ArchiveReader() { EndStream(); }

void ArchiveReader::EndStream() {
    if (streamOpen_) {
        inflateEnd(&stream_);
        streamOpen_ = false;
    }
}

// The bounds test is written as a subtraction so that position plus size cannot overflow. Any
// range past the end, or a short read, is a structural fault.
void ArchiveReader::ReadAt(std::uint64_t position, std::uint8_t* data, std::size_t size) {
    if (position > fileSize_ || size > fileSize_ - position) BadArchive();
    in_.Seek(position);
    if (in_.Read(data, size) != size) BadArchive();
}

const std::uint8_t* ArchiveReader::Fetch(std::uint64_t position, std::size_t size, std::size_t* available) {
    if (position > fileSize_ || size > fileSize_ - position) BadArchive();
    // The window is refilled only when the range from position to position + size is not wholly
    // inside it, so consecutive small requests reuse one large read.
    if (position < windowStart_ || position + size > windowStart_ + windowSize_) {
        if (window_.empty()) window_.resize(kReadWindowSize);
        // The refill reads from position up to the window's capacity or the file's end, whichever
        // is nearer: with a 1 MiB window and 5,000 bytes left, it reads 5,000. Since size is at
        // most the capacity and at most the bytes left, the new window always holds what was
        // asked.
        std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(window_.size(), fileSize_ - position));
        windowSize_ = 0;  // nothing valid while it is refilled
        in_.Seek(position);
        // A short read throws while windowSize_ is still zero, so the next call refills rather
        // than trusting a half-filled buffer.
        if (in_.Read(window_.data(), length) != length) BadArchive();
        windowStart_ = position;
        windowSize_ = length;
    }
    std::size_t offset = static_cast<std::size_t>(position - windowStart_);
    *available = windowSize_ - offset;
    return window_.data() + offset;
}

void ArchiveReader::FindEndRecord() {
    // Search backwards in overlapping windows for the signature; the first
    // match from the end wins.
    std::uint64_t limit = std::min<std::uint64_t>(fileSize_, kEndSearchLimit);
    // Only the last kEndSearchLimit bytes are searched, or the whole file when it is shorter;
    // searchStart is where the search stops.
    std::uint64_t searchStart = fileSize_ - limit;
    std::uint8_t window[kEndSearchWindow];
    std::uint64_t windowEnd = fileSize_;
    bool found = false;
    while (!found && windowEnd > searchStart) {
        // Each window is up to kEndSearchWindow bytes ending at windowEnd, clipped so it never
        // starts before searchStart.
        std::uint64_t windowStart = windowEnd > searchStart + kEndSearchWindow ? windowEnd - kEndSearchWindow : searchStart;
        std::size_t length = static_cast<std::size_t>(windowEnd - windowStart);
        ReadAt(windowStart, window, length);
        // i runs from length - 4 down to 0, so every 4-byte match lying fully in the window is
        // tried from its end backwards. A window under 4 bytes is not scanned.
        for (std::size_t i = length >= 4 ? length - 4 + 1 : 0; i-- > 0;) {
            if (window[i] == 0x50 && window[i + 1] == 0x4B && window[i + 2] == 0x05 && window[i + 3] == 0x06) {
                endRecordPosition_ = windowStart + i;
                found = true;
                break;
            }
        }
        if (windowStart == searchStart) break;
        // The next, earlier window ends kEndSearchOverlap bytes into this one, so a signature
        // split across their boundary is seen whole in one of them.
        windowEnd = windowStart + kEndSearchOverlap;
    }
    if (!found) BadArchive();

    // The end record and the 32-bit count after it must be in the file.
    std::uint8_t rec[kEndRecordSize + 4];
    // Reading the 4 bytes after the record as well makes a file cut off before the count fail
    // here.
    ReadAt(endRecordPosition_, rec, sizeof rec);
    std::uint16_t thisDisk = GetLe16(rec + 4);
    std::uint16_t directoryDisk = GetLe16(rec + 6);
    std::uint16_t entriesHere = GetLe16(rec + 8);
    std::uint16_t entriesTotal = GetLe16(rec + 10);
    std::uint32_t directorySize = GetLe32(rec + 12);
    std::uint32_t directoryOffset = GetLe32(rec + 16);
    // The 32-bit count after the record is what ReadDirectory uses, not the 16-bit counts, so
    // archives of more than 65,535 entries are listed in full.
    std::uint32_t count = GetLe32(rec + 22);
    // Only single-disk archives are accepted, and the two 16-bit counts must agree.
    if (thisDisk != 0 || directoryDisk != 0 || entriesHere != entriesTotal) BadArchive();
    std::uint64_t directoryEnd = std::uint64_t(directoryOffset) + directorySize;
    if (endRecordPosition_ < directoryEnd) BadArchive();
    // The bias is how far the record lies past where the directory claims to end. With 777 bytes
    // put in front of an archive, the record sits 777 bytes after directoryOffset + directorySize,
    // so 777 is added to every stored offset.
    bias_ = endRecordPosition_ - directoryEnd;
    ReadDirectory(directoryOffset, directorySize, count);
}

void ArchiveReader::ReadDirectory(std::uint32_t directoryOffset, std::uint32_t directorySize, std::uint32_t count) {
    // Every header takes at least 46 bytes of the directory: a count that
    // cannot fit is a fault, found before anything is reserved.
    if (std::uint64_t(count) * kCentralHeaderSize > directorySize) BadArchive();
    // The whole directory comes in one read, into a buffer of its declared size.
    std::vector<std::uint8_t> directory(directorySize);
    ReadAt(bias_ + directoryOffset, directory.data(), directory.size());
    entries_.reserve(count);
    std::size_t pos = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // pos never passes the buffer's size, so this subtraction cannot wrap. It makes sure the
        // fixed header fits before its fields are read.
        if (directory.size() - pos < kCentralHeaderSize) BadArchive();
        const std::uint8_t* h = directory.data() + pos;
        if (GetLe32(h) != kCentralHeaderSignature) BadArchive();
        ArchiveEntry e;
        e.flags = GetLe16(h + 8);
        e.method = GetLe16(h + 10);
        e.dosTime = GetLe32(h + 12);
        e.crc = GetLe32(h + 16);
        e.compressedSize = GetLe32(h + 20);
        e.uncompressedSize = GetLe32(h + 24);
        std::size_t nameLength = GetLe16(h + 28);
        std::size_t extraLength = GetLe16(h + 30);
        std::size_t commentLength = GetLe16(h + 32);
        e.attributes = GetLe32(h + 38);
        e.localOffset = GetLe32(h + 42);
        // step spans the fixed header plus name, extra field and comment, and must also fit before
        // the name is decoded from it.
        std::size_t step = kCentralHeaderSize + nameLength + extraLength + commentLength;
        if (directory.size() - pos < step) BadArchive();
        e.nameBytes = static_cast<std::uint16_t>(nameLength);
        e.storedName = NameFromBytes(h + kCentralHeaderSize, nameLength);
        // A name that RestoreNameOf refuses fails the whole archive, not just this entry.
        if (!RestoreNameOf(e.storedName, &e.name)) BadArchive();
        entries_.push_back(std::move(e));
        pos += step;
    }
}

std::uint32_t ArchiveReader::OpenEntry(std::size_t index) {
    // An entry still open is closed first, which runs its CRC check if all its data had been read.
    if (entryOpen_) CloseEntry();
    if (index >= entries_.size()) throw ArchiveError(ArchiveError::kBadParameter);
    const ArchiveEntry& e = entries_[index];
    // Stored offsets count from where the archive begins, so the bias is added.
    std::uint64_t local = bias_ + e.localOffset;
    std::size_t available;
    const std::uint8_t* h = Fetch(local, kLocalHeaderSize, &available);
    if (GetLe32(h) != kLocalHeaderSignature) BadArchive();
    std::uint16_t method = GetLe16(h + 8);
    // Only stored and deflated data can be read, and the local header must name the same method as
    // the central one.
    if (method != e.method || (method != kMethodStored && method != kMethodDeflate)) BadArchive();
    std::uint32_t uncompressed = e.uncompressedSize;
    // When the data-descriptor flag is set, the local header's CRC and sizes are not compared at
    // all.
    if ((e.flags & kFlagDataDescriptor) == 0) {
        std::uint32_t localUncompressed = GetLe32(h + 22);
        if (GetLe32(h + 14) != e.crc || GetLe32(h + 18) != e.compressedSize) BadArchive();
        if (localUncompressed != e.uncompressedSize) {
            // The writer stores the bytes it compressed locally and the
            // length measured at open centrally; a multiple of 16 is accepted.
            if (localUncompressed % 16 != 0) BadArchive();
            // Example: with 1000 measured and 992 compressed, 992 is a multiple of 16, so 992
            // bytes are read. With 1001 instead, the entry is refused.
            uncompressed = localUncompressed;
        }
    }
    std::size_t nameLength = GetLe16(h + 26);
    std::size_t extraLength = GetLe16(h + 28);
    if (nameLength != e.nameBytes) BadArchive();
    std::uint64_t data = local + kLocalHeaderSize + nameLength + extraLength;
    // Also in subtraction form: the compressed data must lie wholly inside the file.
    if (data > fileSize_ || e.compressedSize > fileSize_ - data) BadArchive();
    // Stored data is the entry itself: any other length is a damaged entry.
    if (method == kMethodStored && e.compressedSize != uncompressed) BadArchive();

    method_ = method;
    inputPosition_ = data;
    remainingIn_ = e.compressedSize;
    remainingOut_ = uncompressed;
    expectedCrc_ = e.crc;
    // zlib returns the starting CRC value for an empty buffer.
    crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    reachedEnd_ = false;
    streamEnded_ = false;
    if (method_ == kMethodDeflate) {
        // One decompressor serves every entry, reset for each.
        int rc;
        if (streamOpen_) {
            rc = inflateReset(&stream_);
        } else {
            stream_ = z_stream{};
            // Negative window bits select a raw deflate stream with no zlib header or trailer.
            // streamOpen_ is set only on success, so EndStream ends only a stream that was
            // initialised.
            rc = inflateInit2(&stream_, -15);
            streamOpen_ = rc == Z_OK;
        }
        if (rc != Z_OK) throw ArchiveError(rc);
        // Clearing the input makes the first InflateStep fetch this entry's bytes. Otherwise it
        // would feed leftover input from another entry, whose pointer may no longer lie in the
        // refilled window.
        stream_.next_in = nullptr;
        stream_.avail_in = 0;
    }
    entryOpen_ = true;
    return uncompressed;
}

std::size_t ArchiveReader::ReadEntryData(std::uint8_t* data, std::size_t size) {
    if (!entryOpen_) throw ArchiveError(ArchiveError::kBadParameter);
    // Requests are clamped to what remains, so once the last byte is out every further call
    // returns 0.
    if (size > remainingOut_) size = static_cast<std::size_t>(remainingOut_);
    std::size_t produced = 0;
    if (method_ == kMethodStored) {
        // OpenEntry made sure the stored bytes are exactly the entry's size.
        while (produced < size) {
            std::size_t available;
            // Asking for 1 byte still returns all the window holds from there, so each copy takes
            // as much as the window has in one step.
            const std::uint8_t* from = Fetch(inputPosition_, 1, &available);
            std::size_t n = std::min(available, size - produced);
            std::memcpy(data + produced, from, n);
            produced += n;
            inputPosition_ += n;
            remainingIn_ -= n;
        }
    } else {
        stream_.next_out = data;
        stream_.avail_out = static_cast<uInt>(size);
        while (stream_.avail_out != 0 && !streamEnded_) InflateStep();
        produced = size - stream_.avail_out;
        // A stream that ends before the entry's size would restore a short
        // file: the entry is damaged.
        if (produced != size) BadArchive();
    }
    // The CRC runs over the bytes handed out, in order, so it is complete only once remainingOut_
    // reaches zero.
    crc_ = static_cast<std::uint32_t>(crc32(crc_, data, static_cast<uInt>(produced)));
    remainingOut_ -= produced;
    if (remainingOut_ == 0 && !reachedEnd_) {
        // All the entry's bytes were handed out; a stream that still has
        // data beyond them is damaged as well.
        if (method_ == kMethodDeflate && !streamEnded_) {
            // This is a one-byte probe: if inflating yields even one more byte, the stream holds
            // more than declared. If the stream needs input beyond the compressed size instead,
            // InflateStep throws.
            std::uint8_t beyond = 0;
            stream_.next_out = &beyond;
            stream_.avail_out = 1;
            while (stream_.avail_out != 0 && !streamEnded_) InflateStep();
            if (stream_.avail_out == 0) BadArchive();
        }
        // reachedEnd_ is what makes CloseEntry test the CRC; a partly read entry closes without
        // that test.
        reachedEnd_ = true;
    }
    return produced;
}

void ArchiveReader::InflateStep() {
    if (stream_.avail_in == 0) {
        if (remainingIn_ == 0) BadArchive();  // the stream needs more than is stored
        // The inflater reads straight from the window, which stays as it
        // is until this input is used up.
        std::size_t available;
        const std::uint8_t* from = Fetch(inputPosition_, 1, &available);
        // Input is capped at the entry's remaining compressed bytes, so the inflater is never
        // given the following header.
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(available, remainingIn_));
        inputPosition_ += take;
        remainingIn_ -= take;
        stream_.next_in = const_cast<Bytef*>(from);
        stream_.avail_in = static_cast<uInt>(take);
    }
    int rc = inflate(&stream_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
        streamEnded_ = true;
    } else if (rc == Z_NEED_DICT) {
        // A raw stream asking for a preset dictionary cannot be read, so it is reported as damaged
        // data.
        throw ArchiveError(Z_DATA_ERROR);
    } else if (rc != Z_OK) {
        // Any other zlib code becomes the error's code, so a damaged stream surfaces as
        // Z_DATA_ERROR rather than kBadArchive.
        throw ArchiveError(rc);
    }
}

void ArchiveReader::CloseEntry() {
    if (!entryOpen_) throw ArchiveError(ArchiveError::kBadParameter);
    // The entry is marked closed before the CRC test, so a CRC error still leaves the reader ready
    // for the next OpenEntry.
    entryOpen_ = false;
    if (reachedEnd_ && crc_ != expectedCrc_) throw ArchiveError(ArchiveError::kBadCrc);
}

}  // namespace cw
