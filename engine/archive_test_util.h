// archive_test_util.h - builds archives in memory for the format's tests and
// the fuzz target's seed corpus.
#ifndef CORDWAIN_ENGINE_ARCHIVE_TEST_UTIL_H
#define CORDWAIN_ENGINE_ARCHIVE_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "archive_core.h"
#include "data_cipher.h"

namespace cw::testing {

struct SourceFile {
    std::u16string name;
    std::vector<std::uint8_t> data;
    std::uint32_t attributes = 0x20;
    std::uint32_t dosTime = 0x3A5C6B2D;
};

inline std::vector<std::uint8_t> PatternBytes(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Half the bytes repeat so that deflate has something to find.
        bytes[i] = (i / 64) % 2 == 0 ? static_cast<std::uint8_t>(x) : static_cast<std::uint8_t>(i / 7);
    }
    return bytes;
}

// A file on a disk that fills up: fails every write once `limit` bytes have been written.
class FillingFile : public MemoryFile {
public:
    explicit FillingFile(std::size_t limit) : limit_(limit) {}
    void Write(const void* data, std::size_t size) override {
        if (bytes().size() + size > limit_) throw FileError(FileError::kDiskFull, 112);
        MemoryFile::Write(data, size);
    }

private:
    std::size_t limit_;
};

// The decryption round keys of a password.
struct DecKeys {
    std::uint8_t table[64];
    explicit DecKeys(const std::u16string& password) {
        PasswordBuffer pw;
        pw.Set(password.data(), password.size());
        std::uint8_t key[16];
        pw.Key(key);
        DataDecRoundKey(table, key);
    }
};

// Writes an archive of the files, enciphered under the password, after the stub.
inline std::vector<std::uint8_t> BuildArchive(const std::vector<SourceFile>& files, const std::u16string& password,
                                              const std::vector<std::uint8_t>& stub = {}) {
    PasswordBuffer pw;
    pw.Set(password.data(), password.size());
    std::uint8_t key[16], keys[64];
    pw.Key(key);
    DataEncRoundKey(keys, key);
    MemoryFile out;
    ArchiveWriter writer(out);
    MemoryFile stubFile(stub);
    writer.CopyStub(stubFile);
    for (const SourceFile& f : files) {
        MemoryFile source(f.data);
        PackFile(writer, source, {f.name, f.dosTime, f.attributes, static_cast<std::uint32_t>(f.data.size())}, keys,
                 nullptr);
    }
    writer.Close(pw.Verifier());
    return std::move(out.bytes());
}

}  // namespace cw::testing

#endif
