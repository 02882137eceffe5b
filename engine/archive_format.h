// archive_format.h - layout of the backup archive: a stub program followed by
// ZIP local entries, the central directory, the end-of-central-directory
// record and a 38-byte trailer (32-bit entry count, password verifier,
// magic). All integers little-endian; all stored offsets absolute.
#ifndef CORDWAIN_ENGINE_ARCHIVE_FORMAT_H
#define CORDWAIN_ENGINE_ARCHIVE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace cw {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr std::uint32_t kEndRecordSignature = 0x06054B50;
constexpr std::uint32_t kTrailerMagic = 0x19720823;

constexpr std::size_t kLocalHeaderSize = 4 + 26;     // including signature
constexpr std::size_t kCentralHeaderSize = 4 + 42;   // including signature
constexpr std::size_t kEndRecordSize = 4 + 18;       // including signature
constexpr std::size_t kVerifierSize = 30;
constexpr std::size_t kTrailerSize = 4 + kVerifierSize + 4;  // count, verifier, magic

// Offsets inside the local header that are filled in when an entry closes.
constexpr std::size_t kLocalCrcOffset = 14;

constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kVersionMadeBy = 0;
constexpr std::uint16_t kFlagMaximumCompression = 2;
constexpr std::uint16_t kFlagDataDescriptor = 8;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;

// File data moves in pieces of this size on both sides; the data cipher's
// treatment of a piece's tail depends on it.
constexpr std::size_t kPieceSize = 16384;
constexpr std::size_t kStubCopySize = 256;

// The backward search for the end record.
constexpr std::size_t kEndSearchLimit = 65535;
constexpr std::size_t kEndSearchWindow = 1028;
constexpr std::size_t kEndSearchOverlap = 4;

// Password handling.
constexpr std::size_t kPasswordMaxChars = 20;
constexpr std::size_t kPasswordBufferUnits = 50;
constexpr std::size_t kVerifierSourceBytes = 32;  // MD5 runs over the buffer's first 32 bytes

// Failures of the archive layer. Codes below -100 are the layer's own; the
// others are the compression library's.
class ArchiveError : public std::runtime_error {
public:
    static constexpr int kBadParameter = -102;
    static constexpr int kBadArchive = -103;
    static constexpr int kBadCrc = -105;
    explicit ArchiveError(int code) : std::runtime_error("archive error"), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

inline void PutLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
    PutLe16(p, static_cast<std::uint16_t>(v));
    PutLe16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
inline std::uint16_t GetLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t GetLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(GetLe16(p)) | static_cast<std::uint32_t>(GetLe16(p + 2)) << 16;
}

// Broken-down local time, as the platform reports it.
struct CalendarTime {
    int year;    // e.g. 2005
    int month;   // 1-12
    int day;     // 1-31
    int hour;
    int minute;
    int second;
};

// DOS form: time in the low 16 bits, date in the high 16 bits.
std::uint32_t ToDosDateTime(const CalendarTime& t);
CalendarTime FromDosDateTime(std::uint32_t dos);
// The time stored for a file: its own, unless its year is 1980 or earlier,
// which DOS form cannot hold with certainty; then the current time.
std::uint32_t StoredDosTime(const CalendarTime& fileTime, const CalendarTime& now);

// The password as the dialogs hold it: up to 20 characters in a zero-filled
// buffer of 50 UTF-16 units. Wiped on destruction.
class PasswordBuffer {
public:
    PasswordBuffer();
    ~PasswordBuffer();
    PasswordBuffer(const PasswordBuffer&) = delete;
    PasswordBuffer& operator=(const PasswordBuffer&) = delete;
    // Copies at most 20 characters; the rest stays zero.
    void Set(const char16_t* text, std::size_t length);
    bool empty() const { return units_[0] == 0; }
    const char16_t* units() const { return units_; }
    // The 30-character verifier: the first 30 lowercase hexadecimal digits
    // of MD5 over the buffer's first 32 bytes (UTF-16LE).
    std::string Verifier() const;
    // The data-cipher key: the buffer's first 16 bytes (UTF-16LE).
    void Key(std::uint8_t key[16]) const;

private:
    void Bytes(std::uint8_t* out, std::size_t count) const;
    char16_t units_[kPasswordBufferUnits];
};

// The name an entry is restored under: the stored name with one leading
// backslash skipped and every forward slash turned into a backslash (the
// platform takes both as separators). Returns false when the name is unsafe
// to join to a destination folder: empty, absolute, carrying a drive or
// stream colon, holding a NUL, with a component that is empty or only dots
// and spaces ("." and ".." among them), or with a component the platform
// opens as a device (NUL, CON, aux.log, COM1, LPT1.txt, CONIN$ and the like).
bool RestoreNameOf(const std::u16string& stored, std::u16string* name);

// The entry name of a file found below a source: the file's path relative
// to the folder holding the source, with backslashes ("Photos\2005\a.jpg"
// for source "C:\x\Photos" and file "C:\x\Photos\2005\a.jpg"; "report.doc"
// for a source that is the file itself).
std::u16string EntryNameFor(const std::u16string& source, const std::u16string& file);

}  // namespace cw

#endif
