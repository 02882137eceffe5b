// archive_reader_fuzz.cpp - libFuzzer target for the backup archive reader.
//
// Each input is taken as a whole archive file: the stored verifier is read,
// the directory walked and every entry restored into a sink. The oracles:
// the reader never hands out more than the size it declared for the entry,
// an entry it completes holds exactly that size, and every name it offers
// is relative, with backslash separators only and no drive or stream colon.
// Any fault must end in ArchiveError; crashes, leaks, undefined behaviour,
// hangs and a broken oracle (abort) are findings.
//
// With CW_FUZZ_WRITE_SEEDS=<folder> in the environment the program writes
// its seed corpus into that folder and exits.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive_core.h"
#include "archive_test_util.h"

namespace {

class SinkFile : public cw::ByteFile {
public:
    explicit SinkFile(std::uint64_t limit) : limit_(limit) {}
    std::size_t Read(void*, std::size_t) override { return 0; }
    void Write(const void*, std::size_t size) override {
        written_ += size;
        if (written_ > limit_) std::abort();  // more data than the entry holds
    }
    void Seek(std::uint64_t) override {}
    std::uint64_t Tell() override { return written_; }
    std::uint64_t Size() override { return written_; }
    std::uint64_t written() const { return written_; }

private:
    std::uint64_t limit_;
    std::uint64_t written_ = 0;
};

void WriteSeeds(const char* folder) {
    using cw::testing::BuildArchive;
    using cw::testing::PatternBytes;
    std::vector<std::vector<std::uint8_t>> seeds = {
        BuildArchive({}, u"pw"),
        BuildArchive({{u"a.txt", PatternBytes(100, 1)}}, u"pw"),
        BuildArchive({{u"Docs\\x.bin", PatternBytes(16385, 2)}, {u"\\Docs\\y", PatternBytes(0, 3)}}, u"secret",
                     PatternBytes(64, 4)),
        BuildArchive({{u"p\\q\\r", PatternBytes(3000, 5)}, {u"s", PatternBytes(12, 6)}, {u"t", PatternBytes(1, 7)}},
                     u"0123456789abcdefXYZ"),
    };
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        std::string path = std::string(folder) + "/seed" + std::to_string(i);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) std::exit(1);
        std::fwrite(seeds[i].data(), 1, seeds[i].size(), f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("CW_FUZZ_WRITE_SEEDS")) {
        WriteSeeds(folder);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cw::MemoryFile in(std::vector<std::uint8_t>(data, data + size));
    try {
        std::string verifier = cw::ReadStoredVerifier(in);
        if (size >= 34 && verifier.size() != 30) std::abort();
        cw::ArchiveReader reader(in);
        std::uint8_t keys[64] = {};
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < reader.entries().size() && total < (16u << 20); ++i) {
            const cw::ArchiveEntry& e = reader.entries()[i];
            if (e.name.empty() || e.name[0] == u'\\' || e.name.find_first_of(u":/") != std::u16string::npos) {
                std::abort();
            }
            // The size the reader will restore: the central one, or the
            // local one under the multiple-of-16 tolerance.
            std::uint32_t declared = 0;
            try {
                declared = reader.OpenEntry(i);
            } catch (const cw::ArchiveError&) {
                continue;
            }
            SinkFile sink(declared);
            try {
                cw::UnpackEntry(reader, i, sink, keys, nullptr);
                if (sink.written() != declared) std::abort();  // a short entry taken as whole
            } catch (const cw::ArchiveError&) {
            }
            total += sink.written();
        }
    } catch (const cw::ArchiveError&) {
    }
    return 0;
}
