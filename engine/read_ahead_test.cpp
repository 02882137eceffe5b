#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "archive_test_util.h"
#include "read_ahead.h"

namespace cw {
namespace {

using testing::FillingFile;
using testing::PatternBytes;
using testing::SourceFile;

const std::u16string kPassword = u"pass-word";

// The decryption round keys of kPassword.
struct Keys : testing::DecKeys {
    Keys() : DecKeys(kPassword) {}
    const std::uint8_t* dec = table;
};

// Empty files, files of a piece and a little more, and files longer than a
// chunk, so that entries end inside a chunk, on a piece boundary and on a
// chunk boundary.
std::vector<SourceFile> Files() {
    std::vector<SourceFile> files;
    const std::size_t sizes[] = {0, 1, 100, 16384, 16385, 300000, 40000, 0, 262144, 5, 2 * 262144 + 3, 77};
    std::uint32_t i = 0;
    for (std::size_t size : sizes) {
        files.push_back({u"d\\f" + std::u16string(1, char16_t(u'a' + i)), PatternBytes(size, i)});
        ++i;
    }
    return files;
}

// Each entry as the reader alone restores it, one piece after the other.
std::vector<std::vector<std::uint8_t>> RestoredByTheReader(const std::vector<std::uint8_t>& archive) {
    Keys keys;
    MemoryFile in(archive);
    ArchiveReader reader(in);
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < reader.entries().size(); ++i) {
        MemoryFile target;
        UnpackEntry(reader, i, target, keys.dec, nullptr);
        out.push_back(std::move(target.bytes()));
    }
    return out;
}

// Counts the pieces written and stops the file after `stopAfter` of them.
class CountingObserver : public PieceObserver {
public:
    explicit CountingObserver(std::size_t stopAfter = SIZE_MAX) : stopAfter_(stopAfter) {}
    bool BeforeWrite(std::size_t length) override {
        checked.push_back(length);
        return true;
    }
    bool AfterPiece(std::size_t) override { return ++pieces < stopAfter_; }
    std::vector<std::size_t> checked;  // the lengths the free-space check was asked for
    std::size_t pieces = 0;

private:
    std::size_t stopAfter_;
};

TEST(ArchiveReadAhead, RestoresEveryEntryAsTheReaderAloneDoes) {
    const std::vector<SourceFile> files = Files();
    const std::vector<std::uint8_t> archive = testing::BuildArchive(files, kPassword);
    const auto expected = RestoredByTheReader(archive);
    struct Case {
        const char* what;
        ReadAheadShape shape;
    };
    const Case cases[] = {
        {"as the job runs it", {}},
        {"room for two chunks only: the thread waits for every chunk", {1, 16 * kPieceSize}},
        {"one piece a chunk", {3 * kPieceSize, kPieceSize}},
        {"ring not a multiple of the chunk: its end stays unused", {5 * kPieceSize + 100, 2 * kPieceSize}},
    };
    Keys keys;
    for (const Case& c : cases) {
        MemoryFile in(archive);
        ArchiveReader reader(in);
        ArchiveReadAhead ahead(reader, keys.dec, c.shape);
        for (std::size_t i = 0; i < files.size(); ++i) {
            MemoryFile target;
            CountingObserver observer;
            ASSERT_TRUE(UnpackAhead(ahead, i, target, &observer)) << c.what;
            EXPECT_TRUE(target.bytes() == expected[i]) << c.what << ", entry " << i;
            EXPECT_TRUE(target.bytes() == files[i].data) << c.what << ", entry " << i;
            // The free-space check sees each piece as it is written: whole
            // ones, then a short one (empty after a whole last piece).
            std::vector<std::size_t> pieces(files[i].data.size() / kPieceSize, kPieceSize);
            pieces.push_back(files[i].data.size() % kPieceSize);
            EXPECT_EQ(observer.checked, pieces) << c.what << ", entry " << i;
        }
    }
}

// Where entry `index`'s stored data begins in the archive.
std::size_t DataOffset(const std::vector<std::uint8_t>& archive, std::size_t index) {
    MemoryFile in(archive);
    ArchiveReader reader(in);
    const ArchiveEntry& e = reader.entries()[index];
    return e.localOffset + kLocalHeaderSize + e.nameBytes;
}

// A damaged entry in the middle: the entries before it come whole, asking
// for its data reports its fault, and one that passes over it gets the
// entries after it whole.
TEST(ArchiveReadAhead, ADamagedEntryFailsAloneWhereItLies) {
    const std::vector<SourceFile> files = Files();
    const std::size_t damaged = 5;  // 300,000 bytes: more than a chunk
    struct Case {
        const char* what;
        std::size_t at;  // byte of the entry's deflate data to change
        int code;
    };
    const Case cases[] = {
        // The data is enciphered and so stored in blocks as it is: a byte
        // in the middle changes the data and not the stream.
        {"wrong CRC", 150000, ArchiveError::kBadCrc},
        {"damaged stream", 0, Z_DATA_ERROR},
    };
    Keys keys;
    for (const Case& c : cases) {
        std::vector<std::uint8_t> archive = testing::BuildArchive(files, kPassword);
        archive[DataOffset(archive, damaged) + c.at] ^= 0xFF;
        for (bool skip : {false, true}) {
            MemoryFile in(archive);
            ArchiveReader reader(in);
            // Little room, so that the thread is still reading when the
            // damaged entry is reached.
            ArchiveReadAhead ahead(reader, keys.dec, {2 * kPieceSize, kPieceSize});
            for (std::size_t i = 0; i < damaged; ++i) {
                MemoryFile target;
                UnpackAhead(ahead, i, target, nullptr);
                EXPECT_TRUE(target.bytes() == files[i].data) << c.what << ", entry " << i;
            }
            if (skip) {
                EXPECT_NO_THROW(ahead.Skip(damaged)) << c.what;
                for (std::size_t i = damaged + 1; i < files.size(); ++i) {
                    MemoryFile target;
                    UnpackAhead(ahead, i, target, nullptr);
                    EXPECT_TRUE(target.bytes() == files[i].data) << c.what << ", entry " << i;
                }
            } else {
                MemoryFile target;
                int code = 0;
                try {
                    UnpackAhead(ahead, damaged, target, nullptr);
                } catch (const ArchiveError& e) {
                    code = e.code();
                }
                EXPECT_EQ(code, c.code) << c.what;
                // The entry is never handed out whole.
                EXPECT_LT(target.bytes().size(), files[damaged].data.size()) << c.what;
            }
        }
    }
}

// A restore that ends part way (a Cancel seen after a piece, a full disk,
// the caller leaving before it took anything or after it took everything)
// leaves the thread in any of its waits; destroying the read-ahead must end
// and join it, and leave the reader usable.
TEST(ArchiveReadAhead, EndedPartWayItStopsWhateverItWaitsFor) {
    const std::vector<SourceFile> files = Files();
    const std::vector<std::uint8_t> archive = testing::BuildArchive(files, kPassword);
    struct Case {
        const char* what;
        ReadAheadShape shape;
        std::size_t entry;     // entry being written when it ends
        std::size_t stopAfter;  // pieces written before the observer stops it
        std::size_t diskFullAt;  // bytes the target takes
        bool full;  // the thread is waiting for room when it ends
    };
    const Case cases[] = {
        {"nothing taken, thread waiting for room", {kPieceSize, kPieceSize}, 0, SIZE_MAX, SIZE_MAX, true},
        {"cancel in a large entry", {2 * kPieceSize, kPieceSize}, 5, 3, SIZE_MAX, true},
        {"disk full in a large entry", {}, 10, SIZE_MAX, 100000, false},
        {"every entry taken: the thread has ended", {}, files.size(), SIZE_MAX, SIZE_MAX, false},
    };
    Keys keys;
    for (const Case& c : cases) {
        MemoryFile in(archive);
        ArchiveReader reader(in);
        {
            ArchiveReadAhead ahead(reader, keys.dec, c.shape);
            for (std::size_t i = 0; i < c.entry; ++i) {
                MemoryFile target;
                ASSERT_TRUE(UnpackAhead(ahead, i, target, nullptr)) << c.what;
            }
            if (c.entry < files.size() && (c.stopAfter != SIZE_MAX || c.diskFullAt != SIZE_MAX)) {
                FillingFile target(c.diskFullAt);
                CountingObserver observer(c.stopAfter);
                bool completed = true;
                int cause = FileError::kNone;
                try {
                    completed = UnpackAhead(ahead, c.entry, target, &observer);
                } catch (const FileError& e) {
                    cause = e.cause();
                }
                if (c.stopAfter != SIZE_MAX) {
                    EXPECT_FALSE(completed) << c.what;
                    EXPECT_EQ(target.bytes().size(), c.stopAfter * kPieceSize) << c.what;
                } else {
                    EXPECT_EQ(cause, FileError::kDiskFull) << c.what;
                }
                const auto& data = files[c.entry].data;
                EXPECT_TRUE(std::equal(target.bytes().begin(), target.bytes().end(), data.begin())) << c.what;
            }
            while (c.full && !ahead.WaitsForRoom()) std::this_thread::yield();
        }
        // The thread is gone: the reader serves the caller again.
        MemoryFile target;
        UnpackEntry(reader, 10, target, keys.dec, nullptr);
        EXPECT_TRUE(target.bytes() == files[10].data) << c.what;
    }
}

// The caller asks for entries in order; asking past the end, or for an
// entry it has passed, is a fault of the caller and says so.
TEST(ArchiveReadAhead, EntriesOutOfOrderAreBadParameters) {
    const std::vector<std::uint8_t> archive = testing::BuildArchive({{u"a", {1}}, {u"b", {2}}}, kPassword);
    Keys keys;
    MemoryFile in(archive);
    ArchiveReader reader(in);
    ArchiveReadAhead ahead(reader, keys.dec);
    MemoryFile target;
    EXPECT_TRUE(UnpackAhead(ahead, 1, target, nullptr)) << "entry 0 is passed over";
    EXPECT_TRUE(target.bytes() == std::vector<std::uint8_t>({2}));
    int code = 0;
    try {
        ahead.Next(0);
    } catch (const ArchiveError& e) {
        code = e.code();
    }
    EXPECT_EQ(code, ArchiveError::kBadParameter) << "past the end";
}

}  // namespace
}  // namespace cw
