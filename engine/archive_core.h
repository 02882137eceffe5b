// archive_core.h - moving one file's data into and out of an archive entry
// in 16,384-byte pieces, enciphered with the data cipher. Shared by the
// engine's backup and restore jobs and the benchmark.
#ifndef CORDWAIN_ENGINE_ARCHIVE_CORE_H
#define CORDWAIN_ENGINE_ARCHIVE_CORE_H

#include <cstdint>
#include <string>

#include "archive_reader.h"
#include "archive_writer.h"
#include "byte_file.h"

namespace cw {

// Hooks a job sets around each piece. Returning false stops the file.
class PieceObserver {
public:
    virtual ~PieceObserver() = default;
    // Before a restored piece is written (the free-space check).
    virtual bool BeforeWrite(std::size_t length) {
        (void)length;
        return true;
    }
    // After a piece went into the archive or the restored file.
    virtual bool AfterPiece(std::size_t length) = 0;
};

struct EntryInfo {
    std::u16string name;
    std::uint32_t dosTime;
    std::uint32_t attributes;
    std::uint32_t measuredSize;  // the source's length when it was opened
};

// Adds the source's data as a new entry: each piece zero-filled, read,
// enciphered with encKeys (64 bytes; null: stored as read), written.
// Returns false when the observer stopped it; the entry is closed either way.
bool PackFile(EntrySink& writer, ByteFile& source, const EntryInfo& info, const std::uint8_t* encKeys,
              PieceObserver* observer);

// Writes entry index's data into target, deciphered with decKeys (null:
// as stored). Returns false when the observer stopped it. Closes the entry,
// which checks the CRC when all data was read.
bool UnpackEntry(ArchiveReader& reader, std::size_t index, ByteFile& target, const std::uint8_t* decKeys,
                 PieceObserver* observer);

}  // namespace cw

#endif
