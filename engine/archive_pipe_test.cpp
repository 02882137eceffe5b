#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_core.h"
#include "archive_pipe.h"
#include "archive_test_util.h"

namespace cw {
namespace {

using testing::FillingFile;
using testing::PatternBytes;
using testing::SourceFile;

const std::string kVerifier(30, 'v');

std::vector<std::uint8_t> RandomBytes(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = seed * 2654435761u + 7;
    for (std::uint8_t& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 7);
    }
    return bytes;
}

// Small and empty files, files of one piece and a little more, and large
// ones both compressible and not, so that the compressors' entries finish
// out of order and some are held while a large one is written.
std::vector<SourceFile> MixedFiles() {
    std::vector<SourceFile> files;
    const std::size_t sizes[] = {0, 1, 100, 16384, 16385, 2600000, 40000, 0, 300000, 5, 1500000, 77};
    std::uint32_t i = 0;
    for (std::size_t size : sizes) {
        files.push_back({u"d\\f" + std::u16string(1, char16_t(u'a' + i)), i % 2 ? RandomBytes(size, i)
                                                                         : PatternBytes(size, i),
                         0x20 + i, 0x3A5C6B2Du + i});
        ++i;
    }
    for (; i < 200; ++i) files.push_back({u"s\\" + std::u16string(1, char16_t(0x4E00 + i)), PatternBytes(i * 13, i)});
    return files;
}

void PackAll(EntrySink& sink, const std::vector<SourceFile>& files, const std::uint8_t* keys) {
    for (const SourceFile& f : files) {
        MemoryFile source(f.data);
        PackFile(sink, source, {f.name, f.dosTime, f.attributes, static_cast<std::uint32_t>(f.data.size())}, keys,
                 nullptr);
    }
}

std::vector<std::uint8_t> ArchiveOf(const std::vector<SourceFile>& files, const PipeShape* shape) {
    MemoryFile out;
    ArchiveWriter writer(out);
    MemoryFile stub(PatternBytes(700, 1));
    writer.CopyStub(stub);
    std::uint8_t keys[64];
    std::uint8_t key[16] = {'k', 'e', 'y'};
    DataEncRoundKey(keys, key);
    if (shape == nullptr) {
        PackAll(writer, files, keys);
    } else {
        ArchivePipe pipe(writer, *shape);
        PackAll(pipe, files, keys);
        pipe.Finish();
    }
    writer.Close(kVerifier);
    return std::move(out.bytes());
}

TEST(ArchivePipe, WritesTheSameBytesAsTheWriterAlone) {
    const std::vector<SourceFile> files = MixedFiles();
    const std::vector<std::uint8_t> expected = ArchiveOf(files, nullptr);
    struct Case {
        const char* what;
        PipeShape shape;
    };
    const Case cases[] = {
        {"as the job runs it", {}},
        {"nothing held: every compressor waits for its turn", {2, 16, 0}},
        {"one piece queued at a time", {2, 1, 1 << 20}},
        {"three compressors, little room", {3, 4, 50000}},
        {"one compressor", {1, 2, 0}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> actual = ArchiveOf(files, &c.shape);
        EXPECT_EQ(actual.size(), expected.size()) << c.what;
        EXPECT_TRUE(actual == expected) << c.what;
    }
}

TEST(ArchivePipe, AWriteFailureReachesTheCallerAndEndsTheWork) {
    // 12 MB that does not compress: the writer's buffer leaves in 1 MB
    // writes, so the disk fills at the first write, part way, or only when
    // the archive is closed.
    std::vector<SourceFile> files;
    for (std::uint32_t i = 0; i < 12; ++i) {
        std::u16string name = u"f";
        name.push_back(static_cast<char16_t>(u'a' + i));
        files.push_back({name, RandomBytes(1 << 20, i)});
    }
    for (std::size_t limit : {std::size_t(0), std::size_t(5) << 20, std::size_t(12) << 20}) {
        FillingFile out(limit);
        ArchiveWriter writer(out);
        ArchivePipe pipe(writer, {2, 16, 1 << 20});
        std::size_t packed = 0;
        bool thrown = false;
        try {
            for (const SourceFile& f : files) {
                MemoryFile source(f.data);
                PackFile(pipe, source, {f.name, 0, 0x20, static_cast<std::uint32_t>(f.data.size())}, nullptr,
                         nullptr);
                ++packed;
            }
            pipe.Finish();
            writer.Close(kVerifier);
        } catch (const FileError& e) {
            thrown = true;
            EXPECT_EQ(e.cause(), FileError::kDiskFull) << "limit " << limit;
        }
        EXPECT_TRUE(thrown) << "limit " << limit;
        // Once the disk is full the caller hears of it within a few files:
        // here the queue holds 16 pieces and 1 MB of held output at most.
        if (limit == 0) {
            EXPECT_LT(packed, files.size()) << "every file went in after the first write failed";
        }
        // Any further call fails the same way.
        try {
            pipe.OpenEntry(u"late", 0, 0, 0);
            ADD_FAILURE() << "an entry opened after the failure, limit " << limit;
        } catch (const FileError& e) {
            EXPECT_EQ(e.cause(), FileError::kDiskFull);
        } catch (const ArchiveError& e) {
            EXPECT_EQ(e.code(), ArchiveError::kBadParameter) << "limit " << limit;  // after Finish
        }
    }
}

// A source that fails to read after `good` pieces.
class FailingSource : public MemoryFile {
public:
    FailingSource(std::vector<std::uint8_t> bytes, int good) : MemoryFile(std::move(bytes)), good_(good) {}
    std::size_t Read(void* data, std::size_t size) override {
        if (good_-- == 0) throw FileError(FileError::kGeneric, 23);
        return MemoryFile::Read(data, size);
    }

private:
    int good_;
};

TEST(ArchivePipe, AbandonedPartWayItStopsAndWritesNoMore) {
    // A job that stops (a read error, a cancel) leaves the pipe with an
    // entry open, pieces queued and entries held: destroying it must end
    // every compressor, whatever each waits for, and write nothing more.
    struct Case {
        const char* what;
        PipeShape shape;
        std::size_t filesBefore;
    };
    const Case cases[] = {
        {"read error in the first file", {}, 0},
        {"read error after files still held", {2, 16, 1 << 20}, 40},
        {"compressors waiting for room and for pieces", {3, 2, 0}, 40},
    };
    const std::vector<SourceFile> files = MixedFiles();
    for (const Case& c : cases) {
        MemoryFile out;
        ArchiveWriter writer(out);
        try {
            ArchivePipe pipe(writer, c.shape);
            for (std::size_t i = 0; i < c.filesBefore; ++i) {
                MemoryFile source(files[i].data);
                PackFile(pipe, source, {files[i].name, 0, 0x20, 0}, nullptr, nullptr);
            }
            FailingSource source(RandomBytes(200000, 3), 4);
            PackFile(pipe, source, {u"bad", 0, 0x20, 200000}, nullptr, nullptr);
            ADD_FAILURE() << c.what << ": the read error did not come through";
        } catch (const FileError& e) {
            EXPECT_EQ(e.systemCode(), 23u) << c.what;
        }
        // Entries reach the writer in order and only whole: the ones
        // before the failing file at most.
        EXPECT_LE(writer.entryCount(), c.filesBefore + 1) << c.what;
    }
}

}  // namespace
}  // namespace cw
