// The whole-area backup file on its own: round trips, the verifier, and the
// refusal of truncated, altered and hostile backups before any data is
// handed out.
#include "area_backup.h"

#include "archive_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef CW_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/hmac.h>
#endif

namespace {

using cw::MemoryFile;
using namespace cw::arcpack;

// A fixed verifier and salt make every backup in these tests deterministic, except where a test
// changes them.
constexpr std::uint8_t kVerifier[kVerifierBytes] = {0x31, 0x07, 0x55, 0x02, 0x66, 0x0d, 0x04, 0x5a};
constexpr std::uint8_t kSalt[kSaltSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Few iterations keep the many-refusals tests fast; the count is in the header.
constexpr std::uint32_t kIterations = 2;
// A distinctive line; finding it in the output bytes would show that plaintext got through.
const std::string kSample = "Quarterly figures: sample-line-7731 of the ledger";

// One entry to back up or one restored; content stays empty for folders.
struct Item {
    std::u16string name;
    bool folder;
    std::string content;
};

// The same seed gives the same bytes, so failures repeat; random data barely compresses, so its
// streams span several pieces.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Repeats text and cuts the result to exactly size bytes; such input deflates far below its size.
std::string Repeated(const std::string& text, std::size_t size) {
    std::string s;
    while (s.size() < size) s += text;
    s.resize(size);
    return s;
}

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Entries are added in the given order, folders with attributes 0x10 and files with 0x20. Each
// entry gets the next write time, so the second has the base time plus one. A failing AddFile is
// reported but does not stop the backup.
std::vector<std::uint8_t> Backup(const std::vector<Item>& items, int level = 6) {
    MemoryFile out;
    AreaBackupWriter writer(out, kVerifier, kSalt, kIterations, level);
    std::uint64_t time = 133000000000000000ull;
    for (const Item& item : items) {
        if (item.folder) {
            writer.AddFolder(item.name, 0x10, time++);
        } else {
            MemoryFile source(Bytes(item.content));
            EXPECT_TRUE(writer.AddFile(item.name, 0x20, time++, source, nullptr));
        }
    }
    writer.Finish();
    return out.bytes();
}

// Folders, a short file and an empty file, with the second folder after a file in its parent, so
// the entries are not in sorted order.
const std::vector<Item>& SmallTree() {
    static const std::vector<Item> items = {
        {u"Docs", true, ""},
        {u"Docs\\ledger.txt", false, kSample},
        {u"empty.bin", false, ""},
        {u"Docs\\Deep", true, ""},
    };
    return items;
}

// Everything the backup holds, read back through the reader.
std::vector<Item> Restore(std::vector<std::uint8_t> bytes, const std::uint8_t* verifier = kVerifier) {
    // Verify runs first, as Extract requires; entries come back in manifest order, and each file's
    // content is extracted one by one.
    MemoryFile in(std::move(bytes));
    AreaBackupReader reader(in, verifier);
    EXPECT_TRUE(reader.Verify(nullptr));
    std::vector<Item> items;
    for (std::size_t i = 0; i < reader.entries().size(); ++i) {
        const BackupEntry& e = reader.entries()[i];
        Item item{e.name, e.kind == kKindFolder, ""};
        if (!item.folder) {
            MemoryFile out;
            EXPECT_TRUE(reader.Extract(i, out, nullptr));
            item.content.assign(out.bytes().begin(), out.bytes().end());
        }
        items.push_back(item);
    }
    return items;
}

// Refused: the code the reader gave, or -1 when it accepted the backup.
int RefusalOf(std::vector<std::uint8_t> bytes) {
    try {
        Restore(std::move(bytes));
    } catch (const AreaBackupError& e) {
        return e.code();
    }
    return -1;
}

bool Contains(const std::vector<std::uint8_t>& haystack, const std::string& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(AreaBackup, RoundTripGivesEveryEntryBackByteForByte) {
    struct Case {
        const char* what;
        std::vector<Item> items;
    };
    // Covers an empty backup (count 0, no data), an empty file, a file of exactly one piece, one
    // spanning four reads, a highly compressible one, and names outside ASCII.
    const Case cases[] = {
        {"nothing at all", {}},
        {"folders, an empty file and a small one", SmallTree()},
        {"a random file over several pieces", {{u"r.bin", false, RandomBytes(3 * kPieceSize + 17, 1)}}},
        {"a piece exactly", {{u"p.bin", false, RandomBytes(kPieceSize, 2)}}},
        {"a file that compresses well", {{u"t.txt", false, Repeated(kSample, 5 * kPieceSize + 3)}}},
        {"names outside ASCII", {{u"\u00c4rger", true, ""}, {u"\u00c4rger\\\u6587\u4ef6.txt", false, "x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Compares names, kinds and contents entry by entry, in order.
        std::vector<Item> back = Restore(Backup(c.items));
        ASSERT_EQ(c.items.size(), back.size());
        for (std::size_t i = 0; i < back.size(); ++i) {
            EXPECT_TRUE(c.items[i].name == back[i].name);
            EXPECT_EQ(c.items[i].folder, back[i].folder);
            EXPECT_TRUE(c.items[i].content == back[i].content) << "entry " << i << " differs";
        }
    }
}

TEST(AreaBackup, KeepsAttributesTimesAndSizes) {
    MemoryFile in(Backup(SmallTree()));
    AreaBackupReader reader(in, kVerifier);
    ASSERT_TRUE(reader.Verify(nullptr));
    ASSERT_EQ(4u, reader.entries().size());
    // The folder comes first and the file second, as in SmallTree.
    EXPECT_EQ(0x10u, reader.entries()[0].attributes);
    EXPECT_EQ(0x20u, reader.entries()[1].attributes);
    EXPECT_EQ(133000000000000001ull, reader.entries()[1].writeTime);
    EXPECT_EQ(kSample.size(), reader.entries()[1].size);
    // Only the ledger file has data, so the total equals its size.
    EXPECT_EQ(kSample.size(), reader.totalSize());
}

TEST(AreaBackup, HoldsNoContentOrNameInPlain) {
    // Stored without compression, the sample would sit there whole unless
    // the data is enciphered.
    std::vector<std::uint8_t> bytes = Backup(SmallTree(), 0);
    // Level 0 stores the bytes without compressing them, so only enciphering can hide them.
    EXPECT_FALSE(Contains(bytes, kSample));
    EXPECT_FALSE(Contains(bytes, "sample-line"));
    EXPECT_FALSE(Contains(bytes, std::string("l\0e\0d\0g\0e\0r\0", 12)));  // a name, UTF-16LE
}

TEST(AreaBackup, SameTreeTwiceGivesDifferentBytesUnderAnotherSalt) {
    // Keeps only what follows the header, so the salt and key check are left out of the
    // comparison.
    auto write = [](std::uint8_t firstSaltByte) {
        std::uint8_t salt[kSaltSize];
        std::memcpy(salt, kSalt, sizeof salt);
        salt[0] = firstSaltByte;
        MemoryFile out, source(Bytes(kSample));
        AreaBackupWriter writer(out, kVerifier, salt, kIterations);
        EXPECT_TRUE(writer.AddFile(u"a.txt", 0, 0, source, nullptr));
        writer.Finish();
        return std::vector<std::uint8_t>(out.bytes().begin() + kHeaderSize, out.bytes().end());
    };
    std::vector<std::uint8_t> a = write(1), b = write(2);
    ASSERT_EQ(a.size(), b.size());
    std::size_t same = 0;
    for (std::size_t i = 0; i < a.size(); ++i) same += a[i] == b[i];
    // Unrelated bytes agree about once in 256; a quarter leaves plenty of slack yet catches a key
    // stream that ignores the salt.
    EXPECT_LT(same, a.size() / 4) << "the key stream does not depend on the salt";
}

TEST(AreaBackup, OtherVerifierIsRefusedByTheHeader) {
    std::vector<std::uint8_t> bytes = Backup(SmallTree());
    // Each byte, flipped in its lowest bit alone, must change the key check.
    for (std::size_t byte = 0; byte < kVerifierBytes; ++byte) {
        std::uint8_t other[kVerifierBytes];
        std::memcpy(other, kVerifier, sizeof other);
        other[byte] ^= 0x01;
        MemoryFile in(bytes);
        try {
            AreaBackupReader reader(in, other);
            ADD_FAILURE() << "accepted a verifier changed in byte " << byte;
        } catch (const AreaBackupError& e) {
            EXPECT_EQ(AreaBackupError::kWrongVerifier, e.code()) << "byte " << byte;
        }
    }
}

TEST(AreaBackup, RefusesWhatIsNotABackup) {
    // The empty input has fewer than 16 bytes; the other two are long enough but fail the magic.
    const std::vector<std::uint8_t> cases[] = {
        {},
        Bytes("PK\3\4 a zip file, not ours, long enough to hold a header of sixty-four bytes."),
        Bytes(std::string(200, 'C')),
    };
    for (const auto& bytes : cases) EXPECT_EQ(AreaBackupError::kNotBackup, RefusalOf(bytes));
    std::vector<std::uint8_t> newer = Backup(SmallTree());
    // This is the low byte of the version field.
    newer[8] = 2;  // a later format version
    EXPECT_EQ(AreaBackupError::kNotBackup, RefusalOf(newer));
}

TEST(AreaBackup, TruncatedAnywhereIsRefused) {
    std::vector<std::uint8_t> bytes = Backup(SmallTree());
    // Every proper prefix, including the empty one.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        int code = RefusalOf(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + length));
        // Below 16 bytes the constructor cannot compare magic and version, hence kNotBackup; any
        // longer prefix has both intact and fails on the header length, the header CRC or the size
        // arithmetic.
        if (length < 16) {
            EXPECT_EQ(AreaBackupError::kNotBackup, code) << "length " << length;
        } else {
            EXPECT_EQ(AreaBackupError::kDamaged, code) << "length " << length;
        }
    }
    // One trailing byte breaks size = offset + length + 16.
    std::vector<std::uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_EQ(AreaBackupError::kDamaged, RefusalOf(longer));
}

TEST(AreaBackup, AlteredByteAnywhereIsRefused) {
    std::vector<std::uint8_t> bytes = Backup(SmallTree());
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        std::vector<std::uint8_t> altered = bytes;
        altered[at] ^= 0xFF;
        int code = RefusalOf(altered);
        // Bytes 0-7 are the magic and 8-11 the version; every later byte is caught by the header
        // CRC (12-67) or by the tag.
        if (at < 12) {
            EXPECT_EQ(AreaBackupError::kNotBackup, code) << "magic or version at " << at;
        } else {
            EXPECT_EQ(AreaBackupError::kDamaged, code) << "offset " << at;
        }
    }
}

// A file that claims to be far larger than it is; reads past the bytes
// given find nothing.
class ClaimedSizeFile : public MemoryFile {
public:
    // Lets the header's sizes add up to the claimed size without ever allocating it.
    ClaimedSizeFile(std::vector<std::uint8_t> bytes, std::uint64_t claimed)
        : MemoryFile(std::move(bytes)), claimed_(claimed) {}
    std::uint64_t Size() override { return claimed_; }

private:
    std::uint64_t claimed_;
};

TEST(AreaBackup, HeaderClaimingAHugeManifestIsRefusedBeforeReadingIt) {
    std::vector<std::uint8_t> bytes = Backup(SmallTree());
    // The offset's low 32 bits are enough for this small file; the length of 300 MiB is above the
    // 256 MiB limit.
    const std::uint64_t manifestOffset = cw::GetLe32(bytes.data() + 48), manifestLength = 300ull << 20;
    cw::PutLe32(bytes.data() + 56, static_cast<std::uint32_t>(manifestLength));
    // The header CRC is recomputed and the claimed size makes offset + length + 16 exact, so the
    // length limit is the only thing left to refuse the file.
    cw::PutLe32(bytes.data() + 64, crc32(0, bytes.data(), 64));
    ClaimedSizeFile in(bytes, manifestOffset + manifestLength + kTagSize);
    try {
        AreaBackupReader reader(in, kVerifier);
        ADD_FAILURE() << "a 300 MB manifest was accepted";
    } catch (const AreaBackupError& e) {
        EXPECT_EQ(AreaBackupError::kDamaged, e.code());
    }
}

TEST(AreaBackup, ManifestWithUnsafeNamesIsRefused) {
    // Written with the right verifier, so only the reader's own checks stand
    // between such a name and a file outside the area.
    const std::u16string names[] = {
        u"..\\outside.txt", u"Docs\\..\\..\\outside.txt", u"C:\\Windows\\x.dll", u"\\rooted.txt",
        u"/rooted.txt",     u"a/b.txt",                   u"a.txt:stream",       u"NUL",
        u"Docs\\CON.txt",   u"Docs\\\\double.txt",        u"trailing\\",         u"...",
    };
    // The writer does not check names, so the refusal has to come from the reader.
    for (const std::u16string& name : names) {
        std::vector<std::uint8_t> bytes = Backup({{name, false, "payload"}});
        EXPECT_EQ(AreaBackupError::kDamaged, RefusalOf(bytes)) << "name " << std::string(name.begin(), name.end());
    }
}

TEST(AreaBackup, ManifestNamingAnEntryTwiceIsRefused) {
    // Names that differ only in ASCII case count as the same, both between two files and between a
    // folder and a file.
    EXPECT_EQ(AreaBackupError::kDamaged, RefusalOf(Backup({{u"a.txt", false, "1"}, {u"A.TXT", false, "2"}})));
    EXPECT_EQ(AreaBackupError::kDamaged, RefusalOf(Backup({{u"Docs", true, ""}, {u"docs", false, "2"}})));
}

// Returns false on the report that brings the total to limit or beyond.
struct StopAfter : ProgressSink {
    std::uint64_t limit, seen = 0;
    explicit StopAfter(std::uint64_t l) : limit(l) {}
    bool Advance(std::uint64_t bytes) override {
        seen += bytes;
        return seen < limit;
    }
};

// With the limit set to one piece, each phase stops at its first report.
TEST(AreaBackup, ProgressCanStopEachPhase) {
    std::string big = RandomBytes(4 * kPieceSize, 3);
    {
        MemoryFile out, source(Bytes(big));
        AreaBackupWriter writer(out, kVerifier, kSalt, kIterations);
        StopAfter stop(kPieceSize);
        EXPECT_FALSE(writer.AddFile(u"big", 0, 0, source, &stop));
        // The writer reports whole 64 KiB input pieces, so exactly one piece was read before it
        // stopped.
        EXPECT_EQ(kPieceSize, stop.seen);
    }
    std::vector<std::uint8_t> bytes = Backup({{u"big", false, big}});
    MemoryFile in(bytes);
    AreaBackupReader reader(in, kVerifier);
    StopAfter stopVerify(kPieceSize);
    // A stopped Verify leaves the reader unverified; the second call starts over from offset 0 and
    // succeeds.
    EXPECT_FALSE(reader.Verify(&stopVerify));
    ASSERT_TRUE(reader.Verify(nullptr));
    MemoryFile out;
    StopAfter stopExtract(kPieceSize);
    EXPECT_FALSE(reader.Extract(0, out, &stopExtract));
    // Extraction stopped after its first output piece, so out holds only part of the file.
    EXPECT_LT(out.bytes().size(), big.size());
}

#ifdef CW_HAVE_OPENSSL
// The key derivation against an outside implementation of both standards.
TEST(AreaBackup, KeyDerivationMatchesOpenSsl) {
    struct Case {
        std::string password, salt;
        std::uint32_t iterations;
        std::size_t length;
    };
    // The cases use plain textbook inputs, the backup's real sizes (8-byte verifier, 16-byte salt,
    // 48 output bytes), and a 100-byte password with an output length that is not a multiple of
    // 16.
    const Case cases[] = {
        {"password", "salt", 1, 16},
        {std::string("\x31\x07\x55\x02\x66\x0d\x04\x5a", 8), std::string(16, '\x7f'), 1000, 48},
        {std::string(100, 'k'), "salt", 3, 40},  // a key longer than a block is hashed first
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> ours(c.length), theirs(c.length);
        Pbkdf2HmacMd5(reinterpret_cast<const std::uint8_t*>(c.password.data()), c.password.size(),
                      reinterpret_cast<const std::uint8_t*>(c.salt.data()), c.salt.size(), c.iterations, ours.data(),
                      ours.size());
        // OpenSSL's PBKDF2 call returns 1 on success.
        ASSERT_EQ(1, PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()),
                                       reinterpret_cast<const unsigned char*>(c.salt.data()),
                                       static_cast<int>(c.salt.size()), static_cast<int>(c.iterations), EVP_md5(),
                                       static_cast<int>(c.length), theirs.data()));
        EXPECT_EQ(theirs, ours) << "iterations " << c.iterations;
    }
}
#endif

}  // namespace
