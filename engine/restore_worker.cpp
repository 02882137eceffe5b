// restore_worker.cpp - the restore job on the worker thread.
#include "archive_core.h"
#include "handles.h"
#include "read_ahead.h"
#include "win32_file.h"
#include "worker.h"

namespace cw {
namespace {

constexpr std::size_t kMaxRestorePath = 259;
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

std::wstring ToWide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

FILETIME EntryFileTime(std::uint32_t dos) {
    FILETIME local{}, utc{};
    ::DosDateTimeToFileTime(static_cast<WORD>(dos >> 16), static_cast<WORD>(dos), &local);
    ::LocalFileTimeToFileTime(&local, &utc);
    return utc;
}

// Progress as the backup's, and room on the destination drive before each
// piece is written.
class RestoreObserver : public ProgressObserver {
public:
    RestoreObserver(Worker& worker, Job& job, const std::wstring& drive)
        : ProgressObserver(worker, job), drive_(drive) {}
    bool BeforeWrite(std::size_t length) override { return worker_.WaitForSpace(drive_, length, false); }

private:
    const std::wstring& drive_;
};

}  // namespace

void Worker::Restore() {
    std::wstring destination = job_.destination;
    if (!IsUsableDriveRoot(destination) || !IsFolder(destination) || !Exists(job_.archive)) {
        job_.Fail(kResultInvalidPath);
        return;
    }
    Win32File file(job_.archive, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ArchiveReader reader(file);
    if (destination.back() != L'\\') destination += L'\\';
    destinationDrive_ = destination;

    // Counting pass.
    total_ = 0;
    fileCount_ = 0;
    for (const ArchiveEntry& e : reader.entries()) {
        total_ += e.uncompressedSize;
        ++fileCount_;
        ProgressRecord r;
        r.flags = kProgressSize | kProgressTotal | kProgressCount;
        r.size = e.uncompressedSize;
        r.total = static_cast<std::uint32_t>(total_);
        r.count = fileCount_;
        SendProgress(r);
    }
    if (FreeSpaceOf(destination) < total_) {
        job_.Fail(kResultNoDiskSpace);
        return;
    }
    remaining_ = fileCount_;
    SendMode(kModeDecrypt);
    ProgressRecord counted;
    counted.flags = kProgressTotal | kProgressCount | kProgressRemaining;
    counted.total = static_cast<std::uint32_t>(total_);
    counted.count = fileCount_;
    counted.remaining = remaining_;
    SendProgress(counted);

    // A thread of its own reads, inflates and deciphers the entries ahead
    // while this one writes the files. Leaving this block early stops it
    // and joins it.
    ArchiveReadAhead ahead(reader, roundKeys_);
    for (std::size_t i = 0; i < reader.entries().size() && job_.Running(); ++i) {
        RestoreEntry(reader, ahead, i, destination);
    }
}

Worker::TargetAnswer Worker::AskAboutExistingTarget(const std::wstring& target, const ArchiveEntry& e) {
    WIN32_FILE_ATTRIBUTE_DATA existing;
    if (!::GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &existing)) return TargetAnswer::kReplace;
    if (replaceAnswer_ == 2) return TargetAnswer::kSkip;
    if (replaceAnswer_ == 0) {
        ReplaceRecord q{target.c_str(),
                        (std::uint64_t(existing.nFileSizeHigh) << 32) | existing.nFileSizeLow,
                        existing.ftLastWriteTime,
                        target.c_str(),
                        e.uncompressedSize,
                        EntryFileTime(e.dosTime),
                        false};
        FlushProgress();
        LRESULT answer =
            ::IsWindow(dialog_) ? ::SendMessageW(dialog_, kMsgReplace, 0, reinterpret_cast<LPARAM>(&q)) : IDABORT;
        if (answer == IDABORT) {
            job_.Fail(kResultCancelled);
            return TargetAnswer::kStop;
        }
        if (q.replaceAll) replaceAnswer_ = answer == IDOK ? 1 : 2;
        if (answer != IDOK) return TargetAnswer::kSkip;
    }
    if (!::SetFileAttributesW(target.c_str(),
                              existing.dwFileAttributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN))) {
        return TargetAnswer::kSkip;
    }
    return TargetAnswer::kReplace;
}

void Worker::RestoreEntry(const ArchiveReader& reader, ArchiveReadAhead& ahead, std::size_t index,
                          const std::wstring& destination) {
    const ArchiveEntry& e = reader.entries()[index];
    const std::wstring name = ToWide(e.name);  // leading backslash skipped, checked to stay below
    const std::wstring target = destination + name;
    ProgressRecord r;
    r.flags = kProgressName | kProgressSize | kProgressRemaining;
    r.name = target.c_str();
    r.size = e.uncompressedSize;
    r.remaining = remaining_;
    SendProgress(r);

    // The length is checked before any folder is made, so that a name too
    // long for the platform gets its own message and leaves nothing behind.
    if (target.size() > kMaxRestorePath) {
        job_.Fail(kResultPathTooLong);
        return;
    }
    // Entries come folder by folder: the folders of the previous entry's
    // path were found or made already and are not looked up again.
    for (std::size_t slash = name.find(L'\\'); slash != std::wstring::npos; slash = name.find(L'\\', slash + 1)) {
        const std::size_t length = destination.size() + slash;
        if (length <= knownFolder_.size() && (length == knownFolder_.size() || knownFolder_[length] == L'\\') &&
            knownFolder_.compare(0, destination.size(), destination) == 0 &&
            knownFolder_.compare(destination.size(), slash, name, 0, slash) == 0) {
            continue;
        }
        std::wstring folder = destination + name.substr(0, slash);
        if (!IsFolder(folder) && !::CreateDirectoryW(folder.c_str(), nullptr)) {
            job_.Fail(static_cast<LONG>(::GetLastError()));
            return;
        }
    }
    const std::size_t lastSlash = name.rfind(L'\\');
    knownFolder_ = lastSlash == std::wstring::npos ? std::wstring() : destination + name.substr(0, lastSlash);

    auto skip = [&] {
        ahead.Skip(index);
        ProgressRecord advance;
        advance.flags = kProgressAdvance;
        advance.advance = e.uncompressedSize;
        SendProgress(advance);
        if (remaining_ > 0) --remaining_;
    };

    // A target that is not there yet is created at once. Asking for its
    // attributes first would cost a second lookup of a name the folder
    // does not hold, the dearest lookup there is: a file system layer that
    // matches names regardless of case may read the whole folder for it.
    fw::UniqueHandle h(::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                     nullptr));
    const bool created = static_cast<bool>(h);
    if (!h) {
        TargetAnswer answer = AskAboutExistingTarget(target, e);
        if (answer == TargetAnswer::kStop) return;
        if (answer == TargetAnswer::kReplace) {
            h.reset(::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
        }
        if (!h) {
            skip();
            return;
        }
    }
    struct HandleWriter : ByteFile {
        HANDLE h;
        explicit HandleWriter(HANDLE handle) : h(handle) {}
        std::size_t Read(void*, std::size_t) override { return 0; }
        void Write(const void* data, std::size_t n) override {
            DWORD put = 0;
            if (n != 0 && (!::WriteFile(h, data, static_cast<DWORD>(n), &put, nullptr) || put != n)) {
                DWORD error = ::GetLastError();
                throw FileError(put != n && error == 0 ? FileError::kDiskFull : FileErrorCause(error), error);
            }
        }
        void Seek(std::uint64_t) override {}
        std::uint64_t Tell() override { return 0; }
        std::uint64_t Size() override { return 0; }
    } writer(h.get());
    RestoreObserver observer(*this, job_, destinationDrive_);
    try {
        UnpackAhead(ahead, index, writer, &observer);
    } catch (const ArchiveError&) {
        // A file whose data is damaged is not left looking restored.
        h.reset();
        ::DeleteFileW(target.c_str());
        throw;
    }
    FILETIME now, written = EntryFileTime(e.dosTime);
    ::GetSystemTimeAsFileTime(&now);
    ::SetFileTime(h.get(), &now, &now, &written);
    h.reset();
    // Setting the attributes opens the file again (two round trips to the
    // Wine server); most new files already carry the stored ones (the
    // archive bit), which a look at the name tells at a tenth of the cost.
    // Not through the handle: the platform's query of all a handle's
    // information costs more than the setting itself. A file made new here
    // starts with the archive bit alone, so for the usual stored attributes
    // even the look is left out; a replaced file may keep some of its own.
    const DWORD wanted = e.attributes & kSettableAttributes;
    if (!created || wanted != FILE_ATTRIBUTE_ARCHIVE) {
        const DWORD current = ::GetFileAttributesW(target.c_str());
        if (current == INVALID_FILE_ATTRIBUTES || (current & kSettableAttributes) != wanted) {
            ::SetFileAttributesW(target.c_str(), wanted);
        }
    }
    if (remaining_ > 0) --remaining_;
}

}  // namespace cw
