/*
 * Builds and reads the whole-area backup file. The writer deflates each file into a raw stream,
 * enciphers it in place with a SEED key stream keyed by file offset, and appends it. Finish then
 * appends the enciphered manifest, completes the header, and closes the file with an HMAC-MD5 tag
 * computed over everything read back from disk. One PBKDF2-over-HMAC-MD5 derivation gives the
 * cipher key, MAC key and key check. The reader's constructor checks the header, the sizes and the
 * key check; Verify must come next, checking the tag before it deciphers and parses the manifest,
 * and only then may Extract inflate single entries.
 */
#include "area_backup.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "archive_format.h"
#include "md5.h"

namespace cw::arcpack {

namespace {

// MD5's input block size in bytes; HMAC pads or hashes its key to exactly this length.
constexpr std::size_t kMd5Block = 64;

// Stores the low 32 bits first, matching the file's little-endian layout; GetLe64 reassembles them
// in the same order.
void PutLe64(std::uint8_t* p, std::uint64_t v) {
    PutLe32(p, static_cast<std::uint32_t>(v));
    PutLe32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
std::uint64_t GetLe64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(GetLe32(p)) | static_cast<std::uint64_t>(GetLe32(p + 4)) << 32;
}

// Every sign of a truncated, altered or unsound file ends here, so callers see a single error code
// for all of them.
[[noreturn]] void Damaged() { throw AreaBackupError(AreaBackupError::kDamaged); }

// Reads exactly size bytes at position; a short file is a damaged backup.
void ReadExactly(ByteFile& in, std::uint64_t position, std::uint8_t* data, std::size_t size) {
    in.Seek(position);
    if (in.Read(data, size) != size) Damaged();
}

}  // namespace

// The inner hash already holds the key XORed with the inner pad, while the outer pad waits for
// Final; keeping it behind a pointer keeps the Md5 type out of the header.
struct HmacMd5::State {
    Md5 inner;
    std::uint8_t outerPad[kMd5Block];
};

// Keys longer than a block are first hashed to 16 bytes; shorter ones are copied and left
// zero-padded to 64 bytes by the initialiser of block.
HmacMd5::HmacMd5(const std::uint8_t* key, std::size_t keySize) : state_(new State) {
    std::uint8_t block[kMd5Block] = {};
    if (keySize > kMd5Block) {
        Md5Digest(key, keySize, block);
    } else {
        std::memcpy(block, key, keySize);
    }
    std::uint8_t innerPad[kMd5Block];
    for (std::size_t i = 0; i < kMd5Block; ++i) {
        innerPad[i] = static_cast<std::uint8_t>(block[i] ^ 0x36);
        state_->outerPad[i] = static_cast<std::uint8_t>(block[i] ^ 0x5C);
    }
    // The inner pad is hashed at once, so Update only has to feed message bytes after it.
    state_->inner.Update(innerPad, sizeof innerPad);
    SecureWipe(innerPad, sizeof innerPad);
    SecureWipe(block, sizeof block);
}

// Only the outer pad is wiped here; the inner Md5 state goes away with the struct.
HmacMd5::~HmacMd5() {
    SecureWipe(state_->outerPad, sizeof state_->outerPad);
    delete state_;
}

void HmacMd5::Update(const void* data, std::size_t size) { state_->inner.Update(data, size); }

// The tag is MD5(outer pad followed by MD5(inner pad followed by the message)); the inner hash is
// finished here, so one object yields one tag.
void HmacMd5::Final(std::uint8_t tag[16]) {
    std::uint8_t innerDigest[kMd5DigestSize];
    state_->inner.Final(innerDigest);
    Md5 outer;
    outer.Update(state_->outerPad, sizeof state_->outerPad);
    outer.Update(innerDigest, sizeof innerDigest);
    outer.Final(tag);
    SecureWipe(innerDigest, sizeof innerDigest);
}

// Each 16-byte output block T_i is the XOR of U_1 through U_iterations, where U_1 = HMAC(password,
// salt followed by i as 4 bytes big-endian) and every later U is HMAC(password, previous U). For
// 48 output bytes the loop runs blocks 1, 2 and 3; for 40 it also runs three but keeps only 8
// bytes of the third.
void Pbkdf2HmacMd5(const std::uint8_t* password, std::size_t passwordSize, const std::uint8_t* salt,
                   std::size_t saltSize, std::uint32_t iterations, std::uint8_t* out, std::size_t outSize) {
    for (std::uint32_t block = 1; outSize > 0; ++block) {
        std::uint8_t index[4] = {static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
                                 static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
        std::uint8_t u[16], t[16];
        {
            // A fresh HmacMd5 per HMAC rebuilds the pads from the password each time, since one
            // object gives only one tag.
            HmacMd5 mac(password, passwordSize);
            mac.Update(salt, saltSize);
            mac.Update(index, sizeof index);
            mac.Final(u);
        }
        std::memcpy(t, u, sizeof t);
        // With iterations 1 the loop is skipped and T is U_1; iterations 0 takes the same path
        // here.
        for (std::uint32_t i = 1; i < iterations; ++i) {
            HmacMd5 mac(password, passwordSize);
            mac.Update(u, sizeof u);
            mac.Final(u);
            for (std::size_t j = 0; j < sizeof t; ++j) t[j] ^= u[j];
        }
        std::size_t take = std::min(outSize, sizeof t);
        std::memcpy(out, t, take);
        out += take;
        outSize -= take;
        SecureWipe(u, sizeof u);
        SecureWipe(t, sizeof t);
    }
}

// One PBKDF2 run gives 48 bytes, split into the cipher key at the start, the MAC key at 16-31 and
// the key check at 32-47, so a given verifier, salt and count always give the same three.
BackupKeys::BackupKeys(const std::uint8_t verifier[kVerifierBytes], const std::uint8_t salt[kSaltSize],
                       std::uint32_t iterations) {
    std::uint8_t material[48];
    Pbkdf2HmacMd5(verifier, kVerifierBytes, salt, kSaltSize, iterations, material, sizeof material);
    SeedKeySchedule(&cipher_, material);
    std::memcpy(macKey_, material + 16, 16);
    std::memcpy(check_, material + 32, 16);
    SecureWipe(material, sizeof material);
}

BackupKeys::~BackupKeys() {
    SeedWipeRoundKeys(&cipher_);
    SecureWipe(macKey_, sizeof macKey_);
    SecureWipe(check_, sizeof check_);
}

// Counter-mode key stream: the byte at offset p is XORed with byte p % 16 of SEED over the block
// number p / 16, held in the first 8 bytes with zeros after. Offset 70, for example, uses byte 6
// of block 4's stream. Only the offset matters, so any range can be deciphered on its own, and
// applying it twice gives the input back.
void BackupKeys::Crypt(std::uint64_t position, std::uint8_t* data, std::size_t size) const {
    std::uint8_t stream[SEED_BLOCK_SIZE];
    // Starts at a block number no offset reaches, so the first byte always computes a stream
    // block; later ones are computed only when p crosses a 16-byte boundary.
    std::uint64_t block = ~std::uint64_t{0};
    for (std::size_t i = 0; i < size; ++i, ++position) {
        if (position / SEED_BLOCK_SIZE != block) {
            block = position / SEED_BLOCK_SIZE;
            std::memset(stream, 0, sizeof stream);
            PutLe64(stream, block);
            SeedEncryptBlock(stream, &cipher_);
        }
        data[i] ^= stream[position % SEED_BLOCK_SIZE];
    }
    SecureWipe(stream, sizeof stream);
}

// The name passes only when RestoreNameOf accepts it and hands it back unchanged, so a name it
// would rewrite is refused as well.
bool IsSafeEntryName(const std::u16string& name) {
    std::u16string restored;
    return RestoreNameOf(name, &restored) && restored == name;
}

// ---------------------------------------------------------------- writer

AreaBackupWriter::AreaBackupWriter(ByteFile& out, const std::uint8_t verifier[kVerifierBytes],
                                   const std::uint8_t salt[kSaltSize], std::uint32_t iterations, int level)
    : out_(out), keys_(verifier, salt, iterations), mac_(keys_.macKey(), 16), level_(level), header_{} {
    // Iterations, salt and key check are what the reader needs to re-derive and test the keys;
    // bytes 48-67 stay zero until Finish.
    std::memcpy(header_, kMagic, sizeof kMagic);
    PutLe32(header_ + 8, kFormatVersion);
    PutLe32(header_ + 12, iterations);
    std::memcpy(header_ + 16, salt, kSaltSize);
    std::memcpy(header_ + 32, keys_.check(), 16);
    // The manifest's place is filled in by Finish; until then the header
    // holds zeros there and nothing reads the file.
    out_.Seek(0);
    // Writing the 68 header bytes first lets data start at position_ 68.
    out_.Write(header_, sizeof header_);
    // Both buffers are one piece long; Finish reuses in_ as its read-back buffer.
    in_.resize(kPieceSize);
    deflated_.resize(kPieceSize);
}

AreaBackupWriter::~AreaBackupWriter() = default;

// Enciphers in place, so the caller's buffer holds ciphertext afterwards; position_ is the file
// offset Crypt needs for these bytes.
void AreaBackupWriter::WriteOut(std::uint8_t* data, std::size_t size) {
    keys_.Crypt(position_, data, size);
    out_.Write(data, size);
    position_ += size;
}

// dataOffset is where the next byte will go: for a file, the start of its stream; for a folder it
// is stored but the reader does not check it.
BackupEntry AreaBackupWriter::NewEntry(std::uint16_t kind, const std::u16string& name, std::uint32_t attributes,
                                      std::uint64_t writeTime) const {
    BackupEntry e;
    e.kind = kind;
    e.name = name;
    e.attributes = attributes;
    e.writeTime = writeTime;
    e.dataOffset = position_;
    return e;
}

void AreaBackupWriter::AddFolder(const std::u16string& name, std::uint32_t attributes, std::uint64_t writeTime) {
    entries_.push_back(NewEntry(kKindFolder, name, attributes, writeTime));
}

// Raw deflate with windowBits -15, so there is no zlib header. CRC-32 and size are taken over the
// plain bytes, and storedLength over the enciphered bytes written. A cancelled call has already
// written bytes but adds no entry.
bool AreaBackupWriter::AddFile(const std::u16string& name, std::uint32_t attributes, std::uint64_t writeTime,
                               ByteFile& source, ProgressSink* progress) {
    BackupEntry e = NewEntry(kKindFile, name, attributes, writeTime);
    z_stream z{};
    if (deflateInit2(&z, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    // The guard ends the deflate stream on every way out: normal return, cancellation, or an
    // exception.
    struct EndDeflate {
        z_stream* z;
        ~EndDeflate() { deflateEnd(z); }
    } end{&z};
    std::uint32_t crc = crc32(0, nullptr, 0);
    bool last = false;
    while (!last) {
        std::size_t got = source.Read(in_.data(), in_.size());
        // A short read marks the last piece; when a read fills the buffer another follows, and if
        // that returns 0 bytes, Z_FINISH is given with no input.
        last = got < in_.size();
        crc = crc32(crc, in_.data(), static_cast<uInt>(got));
        e.size += got;
        z.next_in = in_.data();
        z.avail_in = static_cast<uInt>(got);
        int status;
        // Drains output while deflate fills the whole buffer; on the last piece it also keeps
        // going until Z_STREAM_END, so the stream is complete even when its tail exceeds one
        // buffer.
        do {
            z.next_out = deflated_.data();
            z.avail_out = static_cast<uInt>(deflated_.size());
            status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            if (status == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
            WriteOut(deflated_.data(), deflated_.size() - z.avail_out);
        } while (z.avail_out == 0 || (last && status != Z_STREAM_END));
        // Only the bytes read are wiped, the plaintext copy that is no longer needed.
        SecureWipe(in_.data(), got);
        // Progress counts plain input bytes, one piece per report.
        if (progress && !progress->Advance(got)) return false;
    }
    e.crc = crc;
    // All output goes through WriteOut, so the change in position_ is exactly the stream's length.
    e.storedLength = position_ - e.dataOffset;
    entries_.push_back(std::move(e));
    return true;
}

// Must follow the last Add call. The manifest is a 4-byte count, then 44 fixed bytes plus the
// UTF-16LE name per entry; for the tests' SmallTree that is 4 + 4 × 44 + (8 + 30 + 18 + 18) = 254
// bytes.
void AreaBackupWriter::Finish() {
    // The data part is written; the MAC runs over the file in order, so the
    // header (with the manifest's place) and the data are read back once.
    std::vector<std::uint8_t> manifest(4);
    PutLe32(manifest.data(), static_cast<std::uint32_t>(entries_.size()));
    for (const BackupEntry& e : entries_) {
        std::size_t at = manifest.size();
        manifest.resize(at + kManifestEntrySize + e.name.size() * 2);
        std::uint8_t* p = manifest.data() + at;
        PutLe16(p, e.kind);
        // The name length is stored in bytes, twice the number of UTF-16 units.
        PutLe16(p + 2, static_cast<std::uint16_t>(e.name.size() * 2));
        PutLe32(p + 4, e.attributes);
        PutLe64(p + 8, e.writeTime);
        PutLe64(p + 16, e.size);
        PutLe64(p + 24, e.dataOffset);
        PutLe64(p + 32, e.storedLength);
        PutLe32(p + 40, e.crc);
        for (std::size_t i = 0; i < e.name.size(); ++i) PutLe16(p + kManifestEntrySize + 2 * i, e.name[i]);
    }
    // The manifest sits right after the last stream and is enciphered like the data, at its own
    // offset.
    std::uint64_t manifestOffset = position_;
    WriteOut(manifest.data(), manifest.size());
    PutLe64(header_ + 48, manifestOffset);
    PutLe64(header_ + 56, manifest.size());
    // The header CRC covers bytes 0-63, so it can only be computed once both manifest fields are
    // set.
    PutLe32(header_ + 64, crc32(0, header_, 64));
    out_.Seek(0);
    out_.Write(header_, sizeof header_);

    // The MAC covers the plain header and the ciphertext exactly as stored; reading them back is
    // needed because the header only became final just now.
    std::uint64_t end = position_;
    out_.Seek(0);
    for (std::uint64_t at = 0; at < end;) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(in_.size(), end - at));
        // A short read here means the output file lost bytes, reported as a FileError rather than
        // an AreaBackupError.
        if (out_.Read(in_.data(), want) != want) throw FileError(FileError::kEndOfFile);
        mac_.Update(in_.data(), want);
        at += want;
    }
    std::uint8_t tag[kTagSize];
    mac_.Final(tag);
    // The tag follows the manifest directly, so the file ends at end + 16.
    out_.Seek(end);
    out_.Write(tag, sizeof tag);
}

// ---------------------------------------------------------------- reader

AreaBackupReader::AreaBackupReader(ByteFile& in, const std::uint8_t verifier[kVerifierBytes]) : in_(in) {
    // Refusals come in order: a short file or wrong magic or version gives kNotBackup; a header
    // CRC mismatch or implausible fields give kDamaged; only then is the key derived and checked.
    // A file of 16 to 67 bytes with the right magic and version is therefore kDamaged.
    fileSize_ = in_.Size();
    std::uint8_t header[kHeaderSize];
    in_.Seek(0);
    std::size_t got = in_.Read(header, sizeof header);
    // At least 16 bytes are needed so that both the magic and the version are there to compare.
    if (got < 16 || std::memcmp(header, kMagic, sizeof kMagic) != 0) throw AreaBackupError(AreaBackupError::kNotBackup);
    if (GetLe32(header + 8) != kFormatVersion) throw AreaBackupError(AreaBackupError::kNotBackup);
    if (got < kHeaderSize || GetLe32(header + 64) != crc32(0, header, 64)) Damaged();
    std::uint32_t iterations = GetLe32(header + 12);
    // Zero and very large counts are refused before the costly derivation.
    if (iterations == 0 || iterations > kMaxIterations) Damaged();
    manifestOffset_ = GetLe64(header + 48);
    manifestLength_ = GetLe64(header + 56);
    // The sizes must add up exactly before any key is derived: a truncated
    // or extended file is damaged, not a wrong verifier.
    if (manifestOffset_ < kHeaderSize || manifestLength_ < 4 || manifestLength_ > kMaxManifestLength ||
        manifestOffset_ > fileSize_ ||
        manifestLength_ > fileSize_ || fileSize_ - manifestOffset_ - manifestLength_ != kTagSize) {
        // The first comparisons each bound one term by the file size, so the subtraction runs only
        // on such values; a valid file has size = offset + length + 16.
        Damaged();
    }
    // keys_ is owned and deleted by the destructor; on a mismatch it is freed here, because a
    // throwing constructor never runs the destructor.
    keys_ = new BackupKeys(verifier, header + 16, iterations);
    std::uint8_t diff = 0;
    // ORs all 16 differences, so the comparison does not stop at the first mismatching byte.
    for (std::size_t i = 0; i < 16; ++i) diff |= static_cast<std::uint8_t>(keys_->check()[i] ^ header[32 + i]);
    if (diff != 0) {
        delete keys_;
        keys_ = nullptr;
        throw AreaBackupError(AreaBackupError::kWrongVerifier);
    }
}

AreaBackupReader::~AreaBackupReader() { delete keys_; }

// Can be called again after a cancelled run, since it reads from offset 0 with a fresh MAC and a
// fresh manifest buffer. The manifest is deciphered and parsed only after the tag matches.
bool AreaBackupReader::Verify(ProgressSink* progress) {
    HmacMd5 mac(keys_->macKey(), 16);
    std::vector<std::uint8_t> piece(kPieceSize);
    std::vector<std::uint8_t> manifest;
    manifest.reserve(static_cast<std::size_t>(manifestLength_));
    // Header, data and manifest together: everything the tag covers.
    std::uint64_t end = fileSize_ - kTagSize;
    in_.Seek(0);
    for (std::uint64_t at = 0; at < end;) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - at));
        if (in_.Read(piece.data(), want) != want) Damaged();
        mac.Update(piece.data(), want);
        // Keep the manifest part as read; it is deciphered once the tag
        // shows nothing was altered.
        std::uint64_t from = std::max(at, manifestOffset_);
        // Example: with manifestOffset_ 100000, the 65536-byte piece at 65536 contributes its
        // bytes from index 34464 on; pieces lying wholly before the manifest contribute none.
        if (from < at + want) {
            manifest.insert(manifest.end(), piece.begin() + static_cast<std::ptrdiff_t>(from - at),
                            piece.begin() + static_cast<std::ptrdiff_t>(want));
        }
        at += want;
        if (progress && !progress->Advance(want)) return false;
    }
    std::uint8_t tag[kTagSize], stored[kTagSize];
    mac.Final(tag);
    // ReadExactly refuses a file that has become shorter since the constructor read its size.
    ReadExactly(in_, end, stored, sizeof stored);
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < kTagSize; ++i) diff |= static_cast<std::uint8_t>(tag[i] ^ stored[i]);
    if (diff != 0 || manifest.size() != manifestLength_) Damaged();
    // Deciphered at its own file offset, the same one the writer used.
    keys_->Crypt(manifestOffset_, manifest.data(), manifest.size());
    ParseManifest(manifest);
    verified_ = true;
    return true;
}

// Enforces that the count fits the bytes and that each name is non-empty, of even length, inside
// the manifest, safe, and unique regardless of ASCII case. Folders must carry no data; file
// streams must follow one another without gaps from offset 68 and end exactly at the manifest; no
// bytes may be left over. Any breach throws kDamaged before entries_ changes.
void AreaBackupReader::ParseManifest(const std::vector<std::uint8_t>& manifest) {
    const std::uint8_t* p = manifest.data();
    std::size_t left = manifest.size();
    // Reading the count needs no length check, because the constructor requires manifestLength_ of
    // at least 4.
    std::uint32_t count = GetLe32(p);
    p += 4;
    left -= 4;
    // Every entry takes at least 44 bytes, so a larger count cannot be genuine; this check also
    // bounds the reserve below.
    if (count > left / kManifestEntrySize) Damaged();
    std::vector<BackupEntry> entries;
    entries.reserve(count);
    std::set<std::u16string> seen;
    std::uint64_t nextData = kHeaderSize;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (left < kManifestEntrySize) Damaged();
        BackupEntry e;
        e.kind = GetLe16(p);
        std::size_t nameBytes = GetLe16(p + 2);
        e.attributes = GetLe32(p + 4);
        e.writeTime = GetLe64(p + 8);
        e.size = GetLe64(p + 16);
        e.dataOffset = GetLe64(p + 24);
        e.storedLength = GetLe64(p + 32);
        e.crc = GetLe32(p + 40);
        // left - kManifestEntrySize cannot wrap, because left was checked to be at least 44.
        if (nameBytes == 0 || nameBytes % 2 != 0 || left - kManifestEntrySize < nameBytes) Damaged();
        for (std::size_t j = 0; j < nameBytes / 2; ++j) {
            e.name.push_back(static_cast<char16_t>(GetLe16(p + kManifestEntrySize + 2 * j)));
        }
        p += kManifestEntrySize + nameBytes;
        left -= kManifestEntrySize + nameBytes;
        if (!IsSafeEntryName(e.name)) Damaged();
        std::u16string key;
        // Only a-z are upper-cased, so "a.txt" and "A.TXT" collide, while letters outside ASCII
        // are compared as they are.
        for (char16_t c : e.name) key.push_back(c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c);
        if (!seen.insert(key).second) Damaged();
        // For a folder only the absence of data is checked; its dataOffset is not.
        if (e.kind == kKindFolder) {
            if (e.size != 0 || e.storedLength != 0) Damaged();
        } else if (e.kind == kKindFile) {
            // Streams lie one after the other from the header to the manifest.
            if (e.dataOffset != nextData || e.storedLength == 0 || e.storedLength > manifestOffset_ - nextData) {
                // Even an empty file has a stream of at least one byte, since deflate's finish
                // writes a final block, so a storedLength of 0 is refused.
                Damaged();
            }
            // Each step is bounded by the check above, so nextData never passes manifestOffset_
            // and that subtraction cannot wrap.
            nextData += e.storedLength;
        } else {
            Damaged();
        }
        entries.push_back(std::move(e));
    }
    // Together with the per-entry check, this means the streams cover the data region exactly,
    // with no unclaimed bytes.
    if (left != 0 || nextData != manifestOffset_) Damaged();
    entries_ = std::move(entries);
}

// Folders add 0, so this is the plain size of all files; it is only meaningful after Verify has
// filled entries_.
std::uint64_t AreaBackupReader::totalSize() const {
    std::uint64_t total = 0;
    for (const BackupEntry& e : entries_) total += e.size;
    return total;
}

// Reads only the entry's stored range, deciphering each piece at its own offset before inflating.
// As soon as output passes the recorded size, the file is refused before those bytes are written.
bool AreaBackupReader::Extract(std::size_t index, ByteFile& out, ProgressSink* progress) {
    // A logic_error marks a caller mistake, as opposed to a damaged file.
    if (!verified_ || index >= entries_.size() || entries_[index].kind != kKindFile) {
        throw std::logic_error("Extract before Verify or of a folder");
    }
    const BackupEntry& e = entries_[index];
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
    struct EndInflate {
        z_stream* z;
        ~EndInflate() { inflateEnd(z); }
    } end{&z};
    std::vector<std::uint8_t> input(kPieceSize), output(kPieceSize);
    std::uint64_t position = e.dataOffset, remainingIn = e.storedLength, produced = 0;
    std::uint32_t crc = crc32(0, nullptr, 0);
    in_.Seek(position);
    bool ended = false;
    while (!ended) {
        // New input is read only once inflate has used up the previous piece.
        if (z.avail_in == 0) {
            if (remainingIn == 0) Damaged();  // the stream stops short of its end
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), remainingIn));
            if (in_.Read(input.data(), want) != want) Damaged();
            keys_->Crypt(position, input.data(), want);
            position += want;
            remainingIn -= want;
            z.next_in = input.data();
            z.avail_in = static_cast<uInt>(want);
        }
        z.next_out = output.data();
        z.avail_out = static_cast<uInt>(output.size());
        int status = inflate(&z, Z_NO_FLUSH);
        if (status == Z_STREAM_END) {
            ended = true;
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            Damaged();
        }
        std::size_t got = output.size() - z.avail_out;
        produced += got;
        if (produced > e.size) Damaged();
        crc = crc32(crc, output.data(), static_cast<uInt>(got));
        out.Write(output.data(), got);
        // Wipes the plaintext once it has been handed to out.
        SecureWipe(output.data(), got);
        // Progress counts plain output bytes; rounds that produce nothing are not reported.
        if (progress && got > 0 && !progress->Advance(got)) return false;
    }
    // Once the stream has ended, no stored bytes may remain, either unread or left in the input
    // buffer, and size and CRC must match the manifest.
    if (remainingIn != 0 || z.avail_in != 0 || produced != e.size || crc != e.crc) Damaged();
    return true;
}

}  // namespace cw::arcpack
