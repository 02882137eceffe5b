/*
 * Moves one file's data into or out of an archive entry one piece at a time, enciphering on the
 * way in and deciphering on the way out when keys are given. Both routines open the entry, loop
 * until a read returns less than a full piece or the observer refuses, wipe the buffer and close
 * the entry. A file whose length is a multiple of the piece size takes one extra read.
 */
#include "archive_core.h"

#include <cstring>
#include <vector>

#include "data_cipher.h"
#include "md5.h"

namespace cw {

bool PackFile(EntrySink& writer, ByteFile& source, const EntryInfo& info, const std::uint8_t* encKeys,
              PieceObserver* observer) {
    std::vector<std::uint8_t> piece(kPieceSize);
    writer.OpenEntry(info.name, info.dosTime, info.attributes, info.measuredSize);
    bool completed = true;
    for (;;) {
        std::memset(piece.data(), 0, piece.size());
        std::size_t got = source.Read(piece.data(), piece.size());
        if (encKeys != nullptr) DataEncrypt(encKeys, piece.data(), static_cast<int32_t>(got));
        writer.WriteEntryData(piece.data(), got);
        // The piece is already in the entry when the observer stops, so the closed entry keeps it.
        if (observer != nullptr && !observer->AfterPiece(got)) {
            completed = false;
            break;
        }
        if (got < piece.size()) break;
    }
    // Wipes the last plaintext read before closing.
    SecureWipe(piece.data(), piece.size());
    writer.CloseEntry();
    return completed;
}

bool UnpackEntry(ArchiveReader& reader, std::size_t index, ByteFile& target, const std::uint8_t* decKeys,
                 PieceObserver* observer) {
    std::vector<std::uint8_t> piece(kPieceSize);
    reader.OpenEntry(index);
    bool completed = true;
    try {
        for (;;) {
            std::size_t got = reader.ReadEntryData(piece.data(), piece.size());
            // Asked before deciphering and writing, so a refused piece never reaches the target.
            if (observer != nullptr && !observer->BeforeWrite(got)) {
                completed = false;
                break;
            }
            if (decKeys != nullptr) DataDecrypt(decKeys, piece.data(), static_cast<int32_t>(got));
            target.Write(piece.data(), got);
            if (observer != nullptr && !observer->AfterPiece(got)) {
                completed = false;
                break;
            }
            if (got < piece.size()) break;
        }
    } catch (...) {
        SecureWipe(piece.data(), piece.size());
        try {
            reader.CloseEntry();
        } catch (const ArchiveError&) {
            // The first failure is the one to report.
        }
        throw;
    }
    SecureWipe(piece.data(), piece.size());
    // A stopped unpack closes here too, without all data read.
    reader.CloseEntry();
    return completed;
}

}  // namespace cw
