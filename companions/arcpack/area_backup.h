// area_backup.h - the whole-area backup file: every folder and file of a
// drive, each file compressed on its own, all of it enciphered with a key
// derived from the 8-byte backup verifier, closed by an authentication tag.
//
// Exports of Arcpack.DLL (C linkage, caller cleans the stack):
//
//   int bkCompress(const wchar_t* drive,    // "E:": the area to back up
//                  const wchar_t* folder,   // where the backup file goes
//                  const uint8_t* verifier) // 8 bytes, zeros after them
//   int bkExtract(const wchar_t* folder,    // where the backup file is
//                 const wchar_t* drive,     // "E:": the area to restore into
//                 const uint8_t* verifier)  // 8 bytes
//
// Both return 0 when done and a negative ArcpackResult otherwise, after
// telling the user themselves.
//
// File "Cordwain.cwa" in the backup folder. All integers little-endian.
//
// Header, 68 bytes, not enciphered:
//   0   8  magic "CWAPACK1"
//   8   4  format version (1)
//   12  4  key derivation iterations
//   16  16 salt (random for every backup)
//   32  16 key check: bytes 32-47 of the derived key material
//   48  8  manifest offset
//   56  8  manifest length
//   64  4  CRC-32 of bytes 0-63 (a damaged header is told from a wrong
//          verifier)
//
// Data, from offset 68 to the manifest: for each file, in manifest order,
// its raw deflate stream (no zlib header).
//
// Manifest: the entry count (4 bytes), then for each entry:
//   0   2  kind (1 folder, 2 file)
//   2   2  name length in bytes (UTF-16LE, relative to the drive's root,
//          backslash separators, no leading backslash)
//   4   4  attributes
//   8   8  last-write time (100 ns units since 1601)
//   16  8  size of the file's data
//   24  8  offset of its deflate stream
//   32  8  length of its deflate stream
//   40  4  CRC-32 of the file's data
//   44  n  name
//
// Tag, 16 bytes at the end: HMAC-MD5 with the MAC key over every byte
// before it. The file ends right after the tag.
//
// Enciphering: everything from offset 68 to the tag is XORed with a SEED key
// stream: the byte at file offset p with byte p % 16 of SEED(cipher key,
// block number p / 16 as 8 bytes little-endian followed by 8 zero bytes).
//
// Keys: PBKDF2 with HMAC-MD5 over the 8 verifier bytes and the salt gives 48
// bytes: the cipher key (0-15), the MAC key (16-31) and the key check
// (32-47), so a wrong verifier is refused by the header alone.
#ifndef CORDWAIN_ARCPACK_AREA_BACKUP_H
#define CORDWAIN_ARCPACK_AREA_BACKUP_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_file.h"
#include "seed.h"

namespace cw::arcpack {

constexpr char kMagic[8] = {'C', 'W', 'A', 'P', 'A', 'C', 'K', '1'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = 68;
constexpr std::size_t kManifestEntrySize = 44;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kVerifierBytes = 8;
constexpr std::uint32_t kDefaultIterations = 20000;
// Above this the header is not ours: deriving the key would take minutes.
constexpr std::uint32_t kMaxIterations = 1u << 20;
// The manifest is read into memory whole; a header claiming more is not
// believed (a million files with long names stay far below it).
constexpr std::uint64_t kMaxManifestLength = 256u << 20;
constexpr std::uint16_t kKindFolder = 1;
constexpr std::uint16_t kKindFile = 2;
// Files move through the library in pieces of this size.
constexpr std::size_t kPieceSize = 65536;

// Why a backup file was refused.
class AreaBackupError : public std::runtime_error {
public:
    enum Code {
        kNotBackup,      // no header of ours, or a version we do not read
        kWrongVerifier,  // the key check does not match
        kDamaged,        // truncated, altered, or a manifest that is not sound
    };
    explicit AreaBackupError(Code code) : std::runtime_error("area backup refused"), code_(code) {}
    Code code() const { return code_; }

private:
    Code code_;
};

struct BackupEntry {
    std::uint16_t kind = kKindFile;
    std::u16string name;
    std::uint32_t attributes = 0;
    std::uint64_t writeTime = 0;
    std::uint64_t size = 0;
    std::uint64_t dataOffset = 0;
    std::uint64_t storedLength = 0;
    std::uint32_t crc = 0;
};

// Told of every piece read or written; returning false stops the work
// (the user cancelled).
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual bool Advance(std::uint64_t bytes) = 0;
};

// The keys of one backup file; wiped on destruction.
class BackupKeys {
public:
    BackupKeys(const std::uint8_t verifier[kVerifierBytes], const std::uint8_t salt[kSaltSize],
               std::uint32_t iterations);
    ~BackupKeys();
    BackupKeys(const BackupKeys&) = delete;
    BackupKeys& operator=(const BackupKeys&) = delete;

    // XORs data lying at file offset `position` with the key stream.
    void Crypt(std::uint64_t position, std::uint8_t* data, std::size_t size) const;
    const std::uint8_t* macKey() const { return macKey_; }
    const std::uint8_t* check() const { return check_; }

private:
    SeedRoundKeys cipher_;
    std::uint8_t macKey_[16];
    std::uint8_t check_[16];
};

// HMAC-MD5 (RFC 2104), incremental.
class HmacMd5 {
public:
    HmacMd5(const std::uint8_t* key, std::size_t keySize);
    ~HmacMd5();
    HmacMd5(const HmacMd5&) = delete;
    HmacMd5& operator=(const HmacMd5&) = delete;
    void Update(const void* data, std::size_t size);
    void Final(std::uint8_t tag[16]);

private:
    struct State;
    State* state_;
};

// PBKDF2 (RFC 2898) with HMAC-MD5.
void Pbkdf2HmacMd5(const std::uint8_t* password, std::size_t passwordSize, const std::uint8_t* salt,
                   std::size_t saltSize, std::uint32_t iterations, std::uint8_t* out, std::size_t outSize);

class AreaBackupWriter {
public:
    // Writes the backup from the start of out. salt: fresh random bytes.
    AreaBackupWriter(ByteFile& out, const std::uint8_t verifier[kVerifierBytes], const std::uint8_t salt[kSaltSize],
                     std::uint32_t iterations = kDefaultIterations, int level = 6);
    ~AreaBackupWriter();
    AreaBackupWriter(const AreaBackupWriter&) = delete;
    AreaBackupWriter& operator=(const AreaBackupWriter&) = delete;

    void AddFolder(const std::u16string& name, std::uint32_t attributes, std::uint64_t writeTime);
    // Reads source to its end in pieces. Returns false when progress stopped
    // it; the backup is then unusable and must be discarded.
    bool AddFile(const std::u16string& name, std::uint32_t attributes, std::uint64_t writeTime, ByteFile& source,
                 ProgressSink* progress);
    // Writes the manifest, the header's last fields and the tag.
    void Finish();

private:
    BackupEntry NewEntry(std::uint16_t kind, const std::u16string& name, std::uint32_t attributes,
                         std::uint64_t writeTime) const;
    void WriteOut(std::uint8_t* data, std::size_t size);

    ByteFile& out_;
    BackupKeys keys_;
    HmacMd5 mac_;
    int level_;
    std::uint8_t header_[kHeaderSize];
    std::uint64_t position_ = kHeaderSize;
    std::vector<BackupEntry> entries_;
    std::vector<std::uint8_t> in_, deflated_;
};

class AreaBackupReader {
public:
    // Reads and checks the header: kNotBackup, kWrongVerifier, or kDamaged
    // for a file too short to hold a header, manifest and tag.
    AreaBackupReader(ByteFile& in, const std::uint8_t verifier[kVerifierBytes]);
    ~AreaBackupReader();
    AreaBackupReader(const AreaBackupReader&) = delete;
    AreaBackupReader& operator=(const AreaBackupReader&) = delete;

    // Reads the whole file once: the tag must match, and the manifest must
    // be sound (names that stay below the root, streams inside the data in
    // order, no name twice). Throws kDamaged; false when progress stopped it.
    bool Verify(ProgressSink* progress);

    // After Verify.
    const std::vector<BackupEntry>& entries() const { return entries_; }
    std::uint64_t totalSize() const;

    // Writes file entry index's data into out. Throws kDamaged when the
    // stream does not inflate to exactly the recorded size and CRC.
    bool Extract(std::size_t index, ByteFile& out, ProgressSink* progress);

private:
    void ParseManifest(const std::vector<std::uint8_t>& manifest);

    ByteFile& in_;
    BackupKeys* keys_ = nullptr;
    std::uint64_t fileSize_ = 0;
    std::uint64_t manifestOffset_ = 0;
    std::uint64_t manifestLength_ = 0;
    bool verified_ = false;
    std::vector<BackupEntry> entries_;
};

// True when name is one the reader accepts: relative, backslash-separated,
// no "." or ".." component, no drive, stream or device name.
bool IsSafeEntryName(const std::u16string& name);

}  // namespace cw::arcpack

#endif
