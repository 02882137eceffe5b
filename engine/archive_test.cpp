/*
 * Tests the archive writer and reader end to end, along with name checking, password handling, DOS
 * time packing and entry naming. Most archives come from BuildArchive and are read back with
 * Restore, which unpacks one entry into memory. CodeOf turns a thrown ArchiveError into its code,
 * so expected outcomes can be tabled with 0 for success. Damaged archives are made by patching
 * bytes of a one-entry archive at known header positions (Crafted, OneEntry, DeclareSize) or by
 * laying one out field by field (StoredEntryArchive). CountingFile wraps MemoryFile to count the
 * reads, writes and seeks that reach the file.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "archive_core.h"
#include "archive_test_util.h"
#include "data_cipher.h"

namespace cw {
namespace {

using testing::BuildArchive;
using testing::DecKeys;
using testing::PatternBytes;
using testing::SourceFile;

// The one password used both to build archives and to derive deciphering keys throughout.
const std::u16string kPassword = u"Tr0ub4dor&3";

// With null keys the bytes come back as stored, still enciphered, which
// PieceTailCarriesTheCipherCount relies on. Archives packed without keys compare directly to their
// sources.
std::vector<std::uint8_t> Restore(ArchiveReader& reader, std::size_t index, const std::uint8_t* keys) {
    MemoryFile target;
    UnpackEntry(reader, index, target, keys, nullptr);
    return std::move(target.bytes());
}

// Returns 0 when the action completes. Exceptions other than ArchiveError propagate and fail the
// test.
int CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ArchiveError& e) {
        return e.code();
    }
    return 0;
}

// Reads every entry, as the restore job does.
void ReadAll(std::vector<std::uint8_t> bytes, const std::u16string& password = kPassword) {
    // The bytes are taken by value so that the MemoryFile owns them for the reader's lifetime.
    MemoryFile in(std::move(bytes));
    ArchiveReader reader(in);
    DecKeys keys(password);
    // The first entry that throws ends the loop, so CodeOf around ReadAll reports that entry's
    // code.
    for (std::size_t i = 0; i < reader.entries().size(); ++i) Restore(reader, i, keys.table);
}

TEST(ArchiveRoundTrip, RestoresFilesAcrossPieceBoundaries) {
    std::vector<SourceFile> files;
    // The sizes sit on both sides of the 16384-byte piece, plus 0, 1 and one over 3 MiB that spans
    // several 1 MiB read windows. Each size also seeds its own pattern.
    for (std::size_t size : {0u, 1u, 16383u, 16384u, 16385u, 3u * 1024 * 1024 + 77}) {
        // The running count picks each name's letter, so the files are fa.bin through ff.bin under
        // Photos\2005.
        files.push_back({u"Photos\\2005\\f" + std::u16string(1, char16_t(u'a' + files.size())) + u".bin",
                         PatternBytes(size, static_cast<std::uint32_t>(size)), 0x21,
                         0x3A5C6B2Du + static_cast<std::uint32_t>(files.size())});
    }
    // A 1000-byte stub before the archive. Offsets are written counting it, so the first local
    // offset is 1000 and the bias stays 0.
    const std::vector<std::uint8_t> stub = PatternBytes(1000, 9);
    MemoryFile in(BuildArchive(files, kPassword, stub));
    ArchiveReader reader(in);
    ASSERT_EQ(reader.entries().size(), files.size());
    EXPECT_EQ(reader.entries()[0].localOffset, stub.size()) << "offsets count the stub";
    DecKeys keys(kPassword);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ArchiveEntry& e = reader.entries()[i];
        EXPECT_TRUE(e.name == files[i].name);
        EXPECT_EQ(e.attributes, files[i].attributes);
        EXPECT_EQ(e.dosTime, files[i].dosTime);
        EXPECT_EQ(e.uncompressedSize, files[i].data.size());
        // Entries are restored in directory order, so each local header follows the previous
        // entry's data within the same read window.
        EXPECT_TRUE(Restore(reader, i, keys.table) == files[i].data) << "entry " << i << ", size " << files[i].data.size();
    }
}

// A file that counts the writes and seeks that reach it.
class CountingFile : public MemoryFile {
public:
    CountingFile() = default;
    explicit CountingFile(std::vector<std::uint8_t> bytes) : MemoryFile(std::move(bytes)) {}
    // Each override counts and then delegates, so the archive bytes are those MemoryFile would
    // hold.
    std::size_t Read(void* data, std::size_t size) override {
        ++reads;
        return MemoryFile::Read(data, size);
    }
    void Write(const void* data, std::size_t size) override {
        ++writes;
        MemoryFile::Write(data, size);
    }
    void Seek(std::uint64_t position) override {
        ++seeks;
        MemoryFile::Seek(position);
    }
    std::size_t reads = 0, writes = 0, seeks = 0;
};

// 300 small files with one of 2.5 MB amid them.
std::vector<SourceFile> SmallFilesAroundALargeOne() {
    std::vector<SourceFile> files;
    for (std::uint32_t i = 0; i < 301; ++i) {
        // Index 150 is 5 << 19 = 2,621,440 bytes; the others are 100 + 37·i bytes, up to 11,200 at
        // index 300.
        std::size_t size = i == 150 ? 5u << 19 : 100 + i * 37;
        // Each name carries its own UTF-16 character, so all 301 names differ.
        files.push_back({u"d\\f" + std::u16string(1, char16_t(0x4E00 + i)) + u".txt", PatternBytes(size, i)});
    }
    return files;
}

TEST(ArchiveWriter, ReachesTheFileInFewLargeWrites) {
    // The small files' headers are filled in while still buffered; only the
    // large file's header has left the buffer by the time its entry ends,
    // which takes one seek there and one back.
    const std::vector<SourceFile> files = SmallFilesAroundALargeOne();
    std::size_t total = 0;
    for (const SourceFile& f : files) total += f.data.size();
    CountingFile out;
    ArchiveWriter writer(out);
    for (const SourceFile& f : files) {
        MemoryFile source(f.data);
        // No keys are given, and the measured size passed in equals the file's real length.
        PackFile(writer, source, {f.name, f.dosTime, f.attributes, static_cast<std::uint32_t>(f.data.size())}, nullptr,
                 nullptr);
    }
    // A default PasswordBuffer supplies the verifier Close needs.
    writer.Close(PasswordBuffer().Verifier());
    // The bound allows one write per full output buffer of source bytes, plus two.
    EXPECT_LE(out.writes, total / kOutputBufferSize + 2) << "archive of " << out.bytes().size() << " bytes";
    EXPECT_EQ(out.seeks, 2u);

    MemoryFile in(std::move(out.bytes()));
    ArchiveReader reader(in);
    ASSERT_EQ(reader.entries().size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Packed without keys, each entry reads back as its source bytes.
        EXPECT_TRUE(Restore(reader, i, nullptr) == files[i].data) << "entry " << i;
    }
}

TEST(ArchiveReader, ReachesTheFileInFewLargeReads) {
    // Headers and data of entries that lie one after the other come from
    // the same large reads: not a read per header and per piece.
    const std::vector<SourceFile> files = SmallFilesAroundALargeOne();
    CountingFile in(BuildArchive(files, kPassword));
    const std::size_t size = in.bytes().size();
    ArchiveReader reader(in);
    ASSERT_EQ(reader.entries().size(), files.size());
    // Reads are counted from here, so the bound on entry reads leaves out what the constructor
    // took.
    const std::size_t opening = in.reads;
    DecKeys keys(kPassword);
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_TRUE(Restore(reader, i, keys.table) == files[i].data) << "entry " << i;
    }
    // That is one read for the search window, one for the end record with its count and one for
    // the directory, when the record lies in the first window searched.
    EXPECT_LE(opening, 3u) << "end record, its count and the directory";
    // The bound is one read per full read window of archive plus one, so a 2.5 MiB archive would
    // be allowed 3.
    EXPECT_LE(in.reads - opening, size / kReadWindowSize + 1) << "archive of " << size << " bytes";
}

TEST(ArchiveRoundTrip, PieceTailCarriesTheCipherCount) {
    // A 16,384-byte file is one piece: 1,365 blocks and 4 tail bytes XORed
    // with 4, 3, 2, 1. Read without deciphering, the stored tail shows it.
    std::vector<std::uint8_t> data = PatternBytes(16384, 3);
    MemoryFile in(BuildArchive({{u"a.bin", data}}, kPassword));
    ArchiveReader reader(in);
    std::vector<std::uint8_t> stored = Restore(reader, 0, nullptr);
    ASSERT_EQ(stored.size(), data.size());
    // Tail byte i is XORed with 4 - i: 4 for byte 16380, down to 1 for byte 16383.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(stored[16380 + i], data[16380 + i] ^ (4 - i)) << "tail byte " << i;
    // The first 12-byte block must differ from the source bytes.
    EXPECT_NE(0, memcmp(stored.data(), data.data(), 12)) << "blocks stored in the clear";
}

TEST(ArchiveLayout, StubLessArchiveStartsAtOffsetZeroWithTrailer) {
    std::vector<std::uint8_t> bytes = BuildArchive({{u"report.doc", PatternBytes(100, 1)}}, kPassword);
    // With no stub, the first local header starts at offset 0.
    EXPECT_EQ(GetLe32(bytes.data()), kLocalHeaderSignature);
    // The end record is followed by the trailer: count at +22, verifier at +26 and the last 4
    // bytes at +56.
    const std::uint8_t* end = bytes.data() + bytes.size() - kEndRecordSize - kTrailerSize;
    EXPECT_EQ(GetLe32(end), kEndRecordSignature);
    std::uint32_t directoryOffset = GetLe32(end + 16), directorySize = GetLe32(end + 12);
    // A directory ending exactly at the end record means the bias is 0.
    EXPECT_EQ(std::size_t(directoryOffset) + directorySize, std::size_t(end - bytes.data()));
    EXPECT_EQ(GetLe32(bytes.data() + directoryOffset + 42), 0u) << "local header offset";
    EXPECT_EQ(GetLe32(end + 22), 1u);
    PasswordBuffer pw;
    pw.Set(kPassword.data(), kPassword.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(end + 26), 30), pw.Verifier());
    // The last 4 bytes of the file are compared one by one against fixed values.
    EXPECT_EQ(end[56], 0x23);
    EXPECT_EQ(end[57], 0x08);
    EXPECT_EQ(end[58], 0x72);
    EXPECT_EQ(end[59], 0x19);
    MemoryFile in(bytes);
    // ReadStoredVerifier finds the same 30 bytes from the file's end.
    EXPECT_EQ(ReadStoredVerifier(in), pw.Verifier());
}

TEST(ArchiveLayout, TrailerKeepsCountBeyondSixteenBits) {
    std::vector<SourceFile> files(70000);
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The names repeat every 130 files (26 letters against 10 digits), so many entries share a
        // name, and every one is still listed.
        files[i].name = u"d\\" + std::u16string(1, char16_t(u'A' + i % 26)) + char16_t(u'0' + i % 10);
    }
    std::vector<std::uint8_t> bytes = BuildArchive(files, kPassword);
    const std::uint8_t* end = bytes.data() + bytes.size() - kEndRecordSize - kTrailerSize;
    // 70000 - 65536 = 4464: the 16-bit fields keep only the low 16 bits of the count.
    EXPECT_EQ(GetLe16(end + 8), 70000 - 65536);
    EXPECT_EQ(GetLe16(end + 10), 70000 - 65536);
    EXPECT_EQ(GetLe32(end + 22), 70000u);
    MemoryFile in(std::move(bytes));
    ArchiveReader reader(in);
    // The reader takes its count from the trailer, so all 70000 entries appear.
    EXPECT_EQ(reader.entries().size(), 70000u);
}

TEST(ArchiveReader, AddsTheBiasOfBytesBeforeTheArchive) {
    // A stub-less archive with bytes put in front later: its offsets are
    // short by the prefix, which the end record's position reveals.
    std::vector<std::uint8_t> data = PatternBytes(20000, 5);
    std::vector<std::uint8_t> bytes = BuildArchive({{u"x.txt", data}}, kPassword);
    // With 777 bytes of 0xEE in front, the reader's bias becomes 777, while the stored offsets
    // stay as written.
    bytes.insert(bytes.begin(), 777, 0xEE);
    MemoryFile in(bytes);
    ArchiveReader reader(in);
    DecKeys keys(kPassword);
    EXPECT_TRUE(Restore(reader, 0, keys.table) == data);
}

// Byte positions in a one-entry stub-less archive named "a.txt" (10 name bytes).
constexpr std::size_t kName = 10;
// The central header follows the local header, the name and the compressed data, with no extra
// field or descriptor between; OneEntry checks this.
constexpr std::size_t kCentral(std::size_t compressed) { return kLocalHeaderSize + kName + compressed; }

struct Crafted {
    std::vector<std::uint8_t> bytes;
    std::size_t central;  // position of the central header
    std::size_t end;      // position of the end record
};

Crafted OneEntry(std::size_t size = 1000) {
    Crafted c;
    // By default the entry is 1000 pattern bytes, which the size cases below rely on.
    c.bytes = BuildArchive({{u"a.txt", PatternBytes(size, 7)}}, kPassword);
    c.end = c.bytes.size() - kEndRecordSize - kTrailerSize;
    // The directory offset at end + 16 is, for a single entry, the position of its central header.
    c.central = GetLe32(c.bytes.data() + c.end + 16);
    // The compressed size comes from the local header at offset 18.
    EXPECT_EQ(c.central, kCentral(GetLe32(c.bytes.data() + 18)));
    return c;
}

// Declares `size` as the entry's uncompressed size in both headers, with
// the CRC of the first `size` stored bytes (or of all of them when the
// stream holds fewer), so that only the size is wrong.
void DeclareSize(Crafted& c, std::uint32_t size) {
    // Reading without keys makes the CRC match the bytes ReadEntryData hands out. With 999, for
    // example, the CRC covers the first 999 of 1000 bytes, so only the one byte beyond is out of
    // place.
    MemoryFile in(c.bytes);
    ArchiveReader reader(in);
    std::vector<std::uint8_t> stored = Restore(reader, 0, nullptr);
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, stored.data(), static_cast<uInt>(std::min<std::size_t>(size, stored.size()))));
    // Offsets 14 and 22 are the local CRC and uncompressed size; central + 16 and + 24 are the
    // same fields.
    PutLe32(&c.bytes[14], crc);
    PutLe32(&c.bytes[c.central + 16], crc);
    PutLe32(&c.bytes[22], size);
    PutLe32(&c.bytes[c.central + 24], size);
}

TEST(ArchiveReader, ReportsEachFaultWithItsCode) {
    struct Case {
        const char* fault;
        std::function<void(Crafted&)> damage;
        int code;
    };
    // Some cases explained: "16-bit counts differ" sets the entries here to 2 against a total of
    // 1. "Directory past the end record" moves the offset to the record itself. "Trailer count too
    // large" makes count × kCentralHeaderSize exceed the directory. "Local header past the end"
    // points beyond the file, so Fetch throws. "Method differs" sets the local method to 0 against
    // the central deflate. A damaged stream keeps zlib's own Z_DATA_ERROR.
    const Case cases[] = {
        {"intact", [](Crafted&) {}, 0},
        {"no end record", [](Crafted& c) { c.bytes[c.end] = 0; }, ArchiveError::kBadArchive},
        {"truncated before the trailer", [](Crafted& c) { c.bytes.resize(c.end + 10); }, ArchiveError::kBadArchive},
        {"disk number", [](Crafted& c) { c.bytes[c.end + 4] = 1; }, ArchiveError::kBadArchive},
        {"16-bit counts differ", [](Crafted& c) { c.bytes[c.end + 8] = 2; }, ArchiveError::kBadArchive},
        {"directory past the end record", [](Crafted& c) { PutLe32(&c.bytes[c.end + 16], uint32_t(c.end)); },
         ArchiveError::kBadArchive},
        {"trailer count too large", [](Crafted& c) { PutLe32(&c.bytes[c.end + 22], 0xFFFFFFFF); },
         ArchiveError::kBadArchive},
        {"central signature", [](Crafted& c) { c.bytes[c.central] = 'X'; }, ArchiveError::kBadArchive},
        {"local signature", [](Crafted& c) { c.bytes[0] = 'X'; }, ArchiveError::kBadArchive},
        {"method differs", [](Crafted& c) { c.bytes[8] = 0; }, ArchiveError::kBadArchive},
        {"unknown method in both", [](Crafted& c) { c.bytes[8] = 12; c.bytes[c.central + 10] = 12; },
         ArchiveError::kBadArchive},
        {"local CRC differs", [](Crafted& c) { c.bytes[14] ^= 1; }, ArchiveError::kBadArchive},
        {"local compressed size differs", [](Crafted& c) { c.bytes[18] ^= 1; }, ArchiveError::kBadArchive},
        {"local name length differs", [](Crafted& c) { c.bytes[26] = 8; }, ArchiveError::kBadArchive},
        {"local header past the end", [](Crafted& c) { PutLe32(&c.bytes[c.central + 42], 0x7FFFFFF0); },
         ArchiveError::kBadArchive},
        {"CRC of the data wrong in both headers",
         [](Crafted& c) { c.bytes[14] ^= 1; c.bytes[c.central + 16] ^= 1; }, ArchiveError::kBadCrc},
        {"deflate stream damaged", [](Crafted& c) { c.bytes[kLocalHeaderSize + kName] = 0xFF; }, Z_DATA_ERROR},
        {"deflate stream cut short", [](Crafted& c) {
             // With 5 as the compressed size in both headers, the inflater runs out of input
             // before its stream ends, which InflateStep reports as kBadArchive.
             PutLe32(&c.bytes[18], 5);
             PutLe32(&c.bytes[c.central + 20], 5);
         }, ArchiveError::kBadArchive},
        {"entries on this disk below the total", [](Crafted& c) { c.bytes[c.end + 10] = 2; },
         ArchiveError::kBadArchive},
        // The stream is intact and the CRC fits what it holds; only the
        // declared size disagrees with it.
        {"stream ends before the declared size", [](Crafted& c) { DeclareSize(c, 1001); },
         ArchiveError::kBadArchive},
        {"stream inflates past the declared size", [](Crafted& c) { DeclareSize(c, 999); },
         ArchiveError::kBadArchive},
        {"stream inflates past a declared size of zero", [](Crafted& c) { DeclareSize(c, 0); },
         ArchiveError::kBadArchive},
    };
    for (const Case& c : cases) {
        // A fresh archive for each case, so no damage carries over to the next.
        Crafted a = OneEntry();
        c.damage(a);
        EXPECT_EQ(CodeOf([&] { ReadAll(a.bytes); }), c.code) << c.fault;
    }
}

// A one-entry archive whose data is stored (method 0), as other ZIP
// writers make them: `data` follows the local header, `declared` is the
// uncompressed size in both headers, the CRC is that of `data`.
std::vector<std::uint8_t> StoredEntryArchive(const std::vector<std::uint8_t>& data, std::uint32_t declared) {
    // "s" in UTF-16LE, giving 2 name bytes.
    const std::uint8_t name[] = {'s', 0};
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    // The fields from the method on lie alike in both headers.
    auto header = [&](std::size_t size, std::size_t method) {
        std::vector<std::uint8_t> h(size, 0);
        PutLe16(&h[method], kMethodStored);
        PutLe32(&h[method + 6], crc);
        PutLe32(&h[method + 10], static_cast<std::uint32_t>(data.size()));
        PutLe32(&h[method + 14], declared);
        PutLe16(&h[method + 18], sizeof name);
        return h;
    };
    std::vector<std::uint8_t> bytes = header(kLocalHeaderSize, 8);
    PutLe32(&bytes[0], kLocalHeaderSignature);
    bytes.insert(bytes.end(), name, name + sizeof name);
    bytes.insert(bytes.end(), data.begin(), data.end());
    const std::size_t central = bytes.size();
    std::vector<std::uint8_t> c = header(kCentralHeaderSize, 10);
    PutLe32(&c[0], kCentralHeaderSignature);
    c.insert(c.end(), name, name + sizeof name);
    bytes.insert(bytes.end(), c.begin(), c.end());
    // Filled with 'v' first, so the 30 verifier bytes are all 'v'; ArchiveReader never reads them.
    std::vector<std::uint8_t> end(kEndRecordSize + kTrailerSize, 'v');
    PutLe32(&end[0], kEndRecordSignature);
    PutLe16(&end[4], 0);
    PutLe16(&end[6], 0);
    PutLe16(&end[8], 1);
    PutLe16(&end[10], 1);
    // Size and offset put the directory's end exactly at the end record, so the bias is 0.
    PutLe32(&end[12], static_cast<std::uint32_t>(c.size()));
    PutLe32(&end[16], static_cast<std::uint32_t>(central));
    PutLe16(&end[20], 0);
    // ArchiveReader takes the entry count from this 32-bit field after the record.
    PutLe32(&end[22], 1);
    PutLe32(&end[end.size() - 4], kTrailerMagic);
    bytes.insert(bytes.end(), end.begin(), end.end());
    return bytes;
}

TEST(ArchiveReader, StoredDataMustBeExactlyTheDeclaredSize) {
    const std::vector<std::uint8_t> data = PatternBytes(1000, 12);
    struct Case {
        std::size_t storedBytes;
        std::uint32_t declared;
        int code;
    };
    // An exact match restores the data. 10 bytes stored with 1000 declared, and 1000 stored with
    // 10 declared, are both refused in OpenEntry, since stored data must equal the declared size.
    const Case cases[] = {{1000, 1000, 0}, {10, 1000, ArchiveError::kBadArchive}, {1000, 10, ArchiveError::kBadArchive}};
    for (const Case& c : cases) {
        // The stored data is a prefix of the same pattern, storedBytes long.
        std::vector<std::uint8_t> stored(data.begin(), data.begin() + static_cast<long>(c.storedBytes));
        MemoryFile in(StoredEntryArchive(stored, c.declared));
        ArchiveReader reader(in);
        std::vector<std::uint8_t> restored;
        EXPECT_EQ(CodeOf([&] { restored = Restore(reader, 0, nullptr); }), c.code)
            << c.storedBytes << " bytes stored, " << c.declared << " declared";
        if (c.code == 0) {
            EXPECT_TRUE(restored == stored);
        }
    }
}

// One reader restores entries in any order, after one it left half read
// and after a damaged one, each as it was stored.
TEST(ArchiveReader, EachEntryReadsAloneWhateverWasReadBefore) {
    const std::vector<SourceFile> files = {
        {u"a.bin", PatternBytes(50000, 21)}, {u"b.bin", PatternBytes(40000, 22)}, {u"c.bin", PatternBytes(3000, 23)}};
    std::vector<std::uint8_t> bytes = BuildArchive(files, kPassword);
    MemoryFile in(bytes);
    // This intact reader only supplies b's header fields, to place the damage.
    ArchiveReader reader(in);
    const ArchiveEntry b = reader.entries()[1];
    // A byte in the middle of b's compressed data, changed.
    bytes[b.localOffset + 30 + b.nameBytes + b.compressedSize / 2] ^= 0x5A;
    MemoryFile damagedFile(bytes);
    // Every read below goes through this one reader over the damaged copy.
    ArchiveReader damaged(damagedFile);
    DecKeys keys(kPassword);

    std::vector<std::uint8_t> piece(16384);
    damaged.OpenEntry(0);
    // After one piece, a.bin stays open with its end not reached, so opening c.bin closes it
    // without a CRC test.
    damaged.ReadEntryData(piece.data(), piece.size());  // a.bin left after one piece
    EXPECT_TRUE(Restore(damaged, 2, keys.table) == files[2].data) << "c.bin after half of a.bin";
    // Any nonzero code passes here, whichever check the damage trips.
    EXPECT_NE(CodeOf([&] { Restore(damaged, 1, keys.table); }), 0) << "damaged b.bin";
    // a.bin reads whole from its start, so the inflater and window recover after the failed entry.
    EXPECT_TRUE(Restore(damaged, 0, keys.table) == files[0].data) << "a.bin after the damaged b.bin";
    EXPECT_TRUE(Restore(damaged, 2, keys.table) == files[2].data) << "c.bin again";
}

TEST(ArchiveReader, HandsOutNoMoreThanTheDeclaredSizeFromAStreamThatHoldsMore) {
    // The caller asks for more than the entry holds: the reader stops at the
    // declared size and refuses the entry rather than hand out the rest.
    Crafted c = OneEntry(40000);
    // A 40000-byte entry now declares 16384 in both headers, with the CRC of those first 16384
    // bytes.
    DeclareSize(c, 16384);
    MemoryFile in(c.bytes);
    ArchiveReader reader(in);
    // OpenEntry returns the declared size, not the stream's length.
    EXPECT_EQ(reader.OpenEntry(0), 16384u);
    std::vector<std::uint8_t> buffer(40000);
    std::size_t got = 0;
    // The request for 40000 is clamped to 16384. Once those are inflated, the one-byte probe finds
    // more and throws.
    EXPECT_EQ(CodeOf([&] { got = reader.ReadEntryData(buffer.data(), buffer.size()); }), ArchiveError::kBadArchive);
    // got stays 0 because the call throws before it returns.
    EXPECT_EQ(got, 0u);
}

TEST(ArchiveReader, AcceptsALocalSizeOffByAMultipleOf16Only) {
    // The central size is the length measured when the source was opened,
    // the local one the bytes really compressed; a file that changed in
    // between gives two sizes, accepted only when the local one is a
    // multiple of 16, and then it is the size restored.
    struct Case {
        std::size_t actual;
        std::uint32_t measured;
        int code;
    };
    // 992 is a multiple of 16, so it is accepted and 992 bytes are restored; 1001 is not, so it is
    // refused; equal sizes need no tolerance.
    const Case cases[] = {{992, 1000, 0}, {1001, 1000, ArchiveError::kBadArchive}, {1000, 1000, 0}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> data = PatternBytes(c.actual, 8);
        MemoryFile out;
        {
            // The writer lives in its own scope, so it is gone before its output is read.
            ArchiveWriter writer(out);
            MemoryFile source(data);
            PasswordBuffer pw;
            // The last field is the measured size that goes into the central header; the local
            // header records what was actually packed.
            PackFile(writer, source, {u"grown.log", 0x3A5C6B2D, 0x20, c.measured}, nullptr, nullptr);
            writer.Close(pw.Verifier());
        }
        MemoryFile in(std::move(out.bytes()));
        ArchiveReader reader(in);
        // The central directory keeps the measured size in every case; only OpenEntry turns to the
        // local one.
        EXPECT_EQ(reader.entries()[0].uncompressedSize, c.measured);
        std::vector<std::uint8_t> restored;
        EXPECT_EQ(CodeOf([&] { restored = Restore(reader, 0, nullptr); }), c.code) << "actual " << c.actual;
        if (c.code == 0) {
            EXPECT_TRUE(restored == data) << "actual " << c.actual;
        }
    }
}

TEST(ArchiveReader, EntryOperationsWithoutAnOpenEntryAreBadParameters) {
    MemoryFile in(OneEntry().bytes);
    ArchiveReader reader(in);
    std::uint8_t buf[16];
    // Without an OpenEntry first, both the reader's and the writer's entry calls report
    // kBadParameter.
    EXPECT_EQ(CodeOf([&] { reader.ReadEntryData(buf, sizeof buf); }), ArchiveError::kBadParameter);
    EXPECT_EQ(CodeOf([&] { reader.CloseEntry(); }), ArchiveError::kBadParameter);
    MemoryFile out;
    ArchiveWriter writer(out);
    EXPECT_EQ(CodeOf([&] { writer.WriteEntryData(buf, sizeof buf); }), ArchiveError::kBadParameter);
    EXPECT_EQ(CodeOf([&] { writer.CloseEntry(); }), ArchiveError::kBadParameter);
}

TEST(ArchiveReader, RefusesNamesThatEscapeTheDestinationOrNameADevice) {
    struct Case {
        std::u16string stored;
        bool accepted;
        std::u16string restored;
    };
    // Each case gives a stored name, whether it is accepted and the name restored; the empty
    // restored name of a refused case is never compared.
    const Case cases[] = {
        {u"Docs\\a.txt", true, u"Docs\\a.txt"},
        {u"\\Docs\\a.txt", true, u"Docs\\a.txt"},
        {u"a..b\\c", true, u"a..b\\c"},
        {u"..\\evil.txt", false, u""},
        {u"Docs\\..\\..\\evil.txt", false, u""},
        {u"Docs/../../evil.txt", false, u""},
        {u"\\\\server\\share\\x", false, u""},
        {u"C:\\Windows\\x.dll", false, u""},
        {u"C:evil.txt", false, u""},
        {u"a.txt:stream", false, u""},
        {u"/etc/passwd", false, u""},
        {u"", false, u""},
        {u"\\", false, u""},
        {std::u16string(u"a\0b", 3), false, u""},
        {u"Docs\\\\a.txt", false, u""},
        {u"...\\a.txt", false, u""},
        {u"Docs\\ \\a.txt", false, u""},
        {u"Docs\\. .\\a.txt", false, u""},
        // A forward slash separates as a backslash does; the restored name
        // carries backslashes only, so every folder on the way is made.
        {u"Docs/a.txt", true, u"Docs\\a.txt"},
        {u"\\Docs/2005\\sub/a.txt", true, u"Docs\\2005\\sub\\a.txt"},
        // Names the platform opens as devices, in any component, with or
        // without an extension, in any case, with trailing dots or spaces.
        {u"NUL", false, u""},
        {u"CON", false, u""},
        {u"aux.log", false, u""},
        {u"COM1", false, u""},
        {u"LPT1.txt", false, u""},
        {u"PRN", false, u""},
        {u"CONIN$", false, u""},
        {u"conout$.txt", false, u""},
        {u"nul.", false, u""},
        {u"Con  ", false, u""},
        {u"NUL .txt", false, u""},
        {u"com9.tar.gz", false, u""},
        {u"Docs\\lpt5\\a.txt", false, u""},
        {u"Docs/Aux/a.txt", false, u""},
        {u"com\u00B9", false, u""},
        {u"LPT\u00B3.log", false, u""},
        // Look-alikes that are ordinary files.
        {u"COM10", true, u"COM10"},
        {u"LPT0.txt", true, u"LPT0.txt"},
        {u"console.log", true, u"console.log"},
        {u"Docs\\nullable.txt", true, u"Docs\\nullable.txt"},
        {u"notes.con", true, u"notes.con"},
        {u"COM\u00B4", true, u"COM\u00B4"},
    };
    for (const Case& c : cases) {
        std::u16string name;
        // Each name is checked directly, then again through an archive built under it.
        EXPECT_EQ(RestoreNameOf(c.stored, &name), c.accepted) << "case " << (&c - cases);
        if (c.accepted) {
            EXPECT_TRUE(name == c.restored) << "case " << (&c - cases);
        }
        std::vector<std::uint8_t> bytes = BuildArchive({{c.stored, PatternBytes(10, 1)}}, kPassword);
        // A refused name makes the ArchiveReader constructor throw kBadArchive, because
        // ReadDirectory checks every name as it parses.
        EXPECT_EQ(CodeOf([&] { ReadAll(bytes); }), c.accepted ? 0 : ArchiveError::kBadArchive)
            << "case " << (&c - cases);
        if (c.accepted) {
            MemoryFile in(bytes);
            ArchiveReader reader(in);
            EXPECT_TRUE(reader.entries()[0].name == c.restored) << "case " << (&c - cases);
        }
    }
}

TEST(PasswordBuffer, VerifierAndKeyUseTheirStretchesOfThePassword) {
    struct Case {
        std::u16string a, b;
        bool sameVerifier, sameKey;
    };
    // Each pair is compared twice: by verifier, and by the 64-byte round-key tables expanded from
    // the two 16-byte keys.
    const Case cases[] = {
        {u"0123456789abcdefXYZ", u"0123456789abcdefQ", true, true},    // agree in 16 characters
        {u"0123456789abcdef", u"0123456789abcdeF", false, true},        // 16th differs, key uses 8
        {u"01234567", u"01234568", false, false},                       // 8th character differs
        {u"abc", u"abc\u0100", false, false},                           // 4th character within the key
        {u"1234567\u0141", u"1234567A", false, true},                  // 8th character's high byte is cleared
    };
    for (const Case& c : cases) {
        PasswordBuffer a, b;
        a.Set(c.a.data(), c.a.size());
        b.Set(c.b.data(), c.b.size());
        EXPECT_EQ(a.Verifier() == b.Verifier(), c.sameVerifier) << "case " << (&c - cases);
        std::uint8_t ka[16], kb[16], ta[64], tb[64];
        a.Key(ka);
        b.Key(kb);
        DataEncRoundKey(ta, ka);
        DataEncRoundKey(tb, kb);
        EXPECT_EQ(memcmp(ta, tb, 64) == 0, c.sameKey) << "case " << (&c - cases);
    }
    // MD5 of the 32-byte UTF-16LE buffer, computed with Python's hashlib.
    PasswordBuffer pw;
    pw.Set(u"abc", 3);
    EXPECT_EQ(pw.Verifier(), "72994a05d86bca07882895203e7cb4");
    pw.Set(u"0123456789abcdefXYZ", 19);
    EXPECT_EQ(pw.Verifier(), "70f939dc34c0f67f348ee14a12b971");
}

TEST(ArchiveRoundTrip, PasswordsAgreeingInSixteenCharactersRestoreTheSameArchive) {
    // The archive is built under the full 19-character password.
    std::vector<std::uint8_t> data = PatternBytes(5000, 11);
    MemoryFile in(BuildArchive({{u"a.txt", data}}, u"0123456789abcdefXYZ"));
    ArchiveReader reader(in);
    // A password agreeing only in its first 16 characters derives keys that decipher the archive.
    DecKeys other(u"0123456789abcdefQ");
    EXPECT_TRUE(Restore(reader, 0, other.table) == data);
}

TEST(DosTime, StoresTheFileTimeOrNowForOldYears) {
    // `now` is the time stored in place of a file time the packing does not keep; the last two
    // cases receive it.
    const CalendarTime now{2026, 12, 12, 13, 45, 58};
    struct Case {
        CalendarTime file;
        CalendarTime stored;
    };
    const Case cases[] = {
        {{2005, 12, 31, 23, 59, 58}, {2005, 12, 31, 23, 59, 58}},
        {{1981, 1, 1, 0, 0, 0}, {1981, 1, 1, 0, 0, 0}},
        {{1980, 6, 1, 12, 0, 0}, now},
        {{1970, 1, 1, 0, 0, 0}, now},
    };
    for (const Case& c : cases) {
        // Each time goes through StoredDosTime and back through FromDosDateTime, so only what
        // survives the packing is compared.
        CalendarTime t = FromDosDateTime(StoredDosTime(c.file, now));
        EXPECT_EQ(t.year, c.stored.year);
        EXPECT_EQ(t.month, c.stored.month);
        EXPECT_EQ(t.day, c.stored.day);
        EXPECT_EQ(t.hour, c.stored.hour);
        EXPECT_EQ(t.minute, c.stored.minute);
        EXPECT_EQ(t.second, c.stored.second);
    }
    // Fields sit at bits 25, 21, 16, 11 and 5 with the seconds halved in the low bits, so 58
    // seconds are stored as 29; the year field holds an offset, not the year.
    EXPECT_EQ(ToDosDateTime({2005, 12, 31, 23, 59, 58}), (25u << 25 | 12u << 21 | 31u << 16) | (23u << 11 | 59u << 5 | 29u));
}

TEST(EntryName, IsThePathBelowTheSourcesFolder) {
    struct Case {
        std::u16string source, file, name;
    };
    // The name starts at the source's own last component: a single file gives its bare name, and a
    // folder keeps its own name above the file's path.
    const Case cases[] = {
        {u"C:\\docs\\report.doc", u"C:\\docs\\report.doc", u"report.doc"},
        {u"C:\\x\\Photos", u"C:\\x\\Photos\\2005\\a.jpg", u"Photos\\2005\\a.jpg"},
        {u"E:\\Photos", u"E:\\Photos\\a.jpg", u"Photos\\a.jpg"},
    };
    for (const Case& c : cases) EXPECT_TRUE(EntryNameFor(c.source, c.file) == c.name) << "case " << (&c - cases);
}

#ifdef CW_ZIPFILE_CHECK
// Python's zipfile, an outside reader, lists every entry under its raw name
// bytes and passes its CRC test on archives we write, with and without stub.
TEST(ArchiveOutsideCheck, PythonZipfileReadsOurArchives) {
    std::vector<SourceFile> files = {
        {u"report.doc", PatternBytes(0, 1)},
        {u"Photos\\2005\\a.jpg", PatternBytes(16384, 2)},
        {u"Photos\\\u00e9t\u00e9.txt", PatternBytes(40000, 3)},
    };
    // Each archive is built once with no stub and once with a 4096-byte stub.
    for (std::size_t stubSize : {0u, 4096u}) {
        // The archive goes to a temporary file named .exe, removed after the check.
        std::string path = ::testing::TempDir() + "zipfile_check_" + std::to_string(stubSize) + ".exe";
        std::vector<std::uint8_t> bytes = BuildArchive(files, kPassword, PatternBytes(stubSize, 4));
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::string expected;
        for (const SourceFile& f : files) {
            for (char16_t ch : f.name) {
                char hex[8];
                // Each character is written as its two bytes, low byte first, so 'r' becomes
                // "7200". Each name ends with a comma.
                snprintf(hex, sizeof hex, "%02x%02x", ch & 0xFF, ch >> 8);
                expected += hex;
            }
            expected += ",";
        }
        // CW_ZIPFILE_CHECK is the script path run under python3 with the file and the expected
        // names; a zero exit status passes.
        std::string command = std::string("python3 ") + CW_ZIPFILE_CHECK + " " + path + " " + expected;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::remove(path.c_str());
    }
}
#endif

}  // namespace
}  // namespace cw
