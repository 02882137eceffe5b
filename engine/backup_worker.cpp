// backup_worker.cpp - the backup job on the worker thread.
#ifndef CW_EXTRACT_ONLY

#include <ctime>
#include <cwchar>

#include "archive_core.h"
#include "archive_pipe.h"
#include "handles.h"
#include "progress_text.h"
#include "win32_file.h"
#include "worker.h"

namespace cw {
namespace {

std::wstring WithoutTrailingBackslash(std::wstring path) {
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
    return path;
}

std::wstring FolderOf(const std::wstring& path) {
    std::size_t slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos) return std::wstring();
    std::wstring folder = path.substr(0, slash);
    if (folder.size() == 2 && folder[1] == L':') folder += L'\\';
    return folder;
}

std::u16string ToU16(const std::wstring& s) { return std::u16string(s.begin(), s.end()); }

CalendarTime ToCalendar(const SYSTEMTIME& st) {
    return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

// Adds up the sizes below a folder; stops early once the limit is reached.
void CollectFolder(const std::wstring& folder, std::uint64_t& total, std::uint32_t& count) {
    WIN32_FIND_DATAW fd;
    fw::UniqueFindHandle find(::FindFirstFileW((folder + L"\\*").c_str(), &fd));
    if (!find) return;
    do {
        if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0) continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            CollectFolder(folder + L"\\" + fd.cFileName, total, count);
        } else {
            total += (std::uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
            ++count;
        }
    } while (total < kBackupSizeLimit && ::FindNextFileW(find.get(), &fd));
}

}  // namespace

void Worker::Backup() {
    const std::wstring archive = job_.archive;
    const std::wstring folder = FolderOf(archive);
    if (!IsUsableDriveRoot(archive) || folder.empty() || !IsFolder(folder)) {
        job_.Fail(kResultInvalidPath);
        return;
    }

    // Collecting pass.
    total_ = 0;
    fileCount_ = 0;
    for (const std::wstring& raw : job_.sources) {
        std::wstring source = WithoutTrailingBackslash(raw);
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!::GetFileAttributesExW(source.c_str(), GetFileExInfoStandard, &data)) continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            CollectFolder(source, total_, fileCount_);
        } else {
            total_ += (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
            ++fileCount_;
        }
        if (total_ >= kBackupSizeLimit) break;
    }
    if (total_ >= kBackupSizeLimit) {
        job_.Fail(kResultOver4GB);
        return;
    }
    ProgressRecord counted;
    counted.flags = kProgressTotal | kProgressCount;
    counted.total = static_cast<std::uint32_t>(total_);
    counted.count = fileCount_;
    SendProgress(counted);
    LONG check = CheckBackupTotal(total_, FreeSpaceOf(archive));
    if (check != kResultRunning) {
        job_.Fail(check);
        return;
    }
    remaining_ = fileCount_;
    SendMode(kModeEncrypt);

    // A temporary name in the archive's folder that no file has yet.
    std::wstring base = folder;
    if (base.back() == L'\\') base.pop_back();
    const unsigned long now = static_cast<unsigned long>(std::time(nullptr));
    std::wstring temp;
    for (unsigned long n = 0;; ++n) {
        wchar_t name[MAX_PATH + 32];
        _snwprintf(name, sizeof name / sizeof name[0], L"%s\\%lx%lx.tmp", base.c_str(), now, n);
        name[sizeof name / sizeof name[0] - 1] = 0;
        if (!Exists(name)) {
            temp = name;
            break;
        }
    }

    std::size_t addedFiles = 0;
    bool created = false;  // only a file this job created is ever deleted
    RunGuarded(job_, [&] {
        Win32File out(temp, GENERIC_WRITE, 0, CREATE_NEW);
        created = true;
        ArchiveWriter writer(out);
        wchar_t self[MAX_PATH];
        DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        if (length != 0 && length < MAX_PATH) {
            std::wstring stubPath = FolderOf(self);
            if (!stubPath.empty() && stubPath.back() != L'\\') stubPath += L'\\';
            stubPath += L"Cordwain\\Unseal" L"U" L".dat";
            try {
                Win32File stub(stubPath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
                writer.CopyStub(stub);
            } catch (const FileError&) {
                // No stub: the archive is a plain ZIP file.
            }
        }
        // This thread reads and enciphers; the pipe's threads compress and
        // write. Leaving this block early throws away what the pipe has not
        // written and joins its threads.
        ArchivePipe pipe(writer);
        for (const std::wstring& raw : job_.sources) {
            if (!job_.Running()) break;
            std::wstring source = WithoutTrailingBackslash(raw);
            DWORD attributes = ::GetFileAttributesW(source.c_str());
            bool added = false;
            if (attributes == INVALID_FILE_ATTRIBUTES) {
                job_.failed.push_back(source);
                continue;
            }
            if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
                added = AddFolder(pipe, source, source);
            } else {
                added = AddFile(pipe, source, source, attributes);
            }
            if (added) {
                job_.added.push_back(source);
            }
        }
        // A job that no longer runs is not finished: its temporary file goes.
        if (!job_.Running()) return;
        pipe.Finish();
        addedFiles = writer.entryCount();
        writer.Close(verifier_);
    });

    if (!job_.Running() || addedFiles == 0) {
        if (created) ::DeleteFileW(temp.c_str());
        return;
    }
    // Replace an existing archive only now that the new one is complete,
    // in one step, so that a failure keeps the old one.
    WIN32_FILE_ATTRIBUTE_DATA old;
    bool replaced = ::GetFileAttributesExW(archive.c_str(), GetFileExInfoStandard, &old) != 0;
    if (replaced) {
        ::SetFileAttributesW(archive.c_str(),
                             old.dwFileAttributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    }
    if (!::MoveFileExW(temp.c_str(), archive.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DWORD error = ::GetLastError();
        ::DeleteFileW(temp.c_str());
        if (replaced) ::SetFileAttributesW(archive.c_str(), old.dwFileAttributes);
        job_.Fail(static_cast<LONG>(error));
        return;
    }
    if (replaced) {
        ::Sleep(500);
        fw::UniqueHandle h(::CreateFileW(archive.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
        if (h) ::SetFileTime(h.get(), &old.ftCreationTime, nullptr, nullptr);
        h.reset();
        ::SetFileAttributesW(archive.c_str(), old.dwFileAttributes);
    }
}

bool Worker::AddFolder(EntrySink& writer, const std::wstring& source, const std::wstring& folder) {
    bool any = false;
    WIN32_FIND_DATAW fd;
    fw::UniqueFindHandle find(::FindFirstFileW((folder + L"\\*").c_str(), &fd));
    if (!find) return false;
    do {
        if (!job_.Running()) break;
        if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0) continue;
        std::wstring path = folder + L"\\" + fd.cFileName;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            any = AddFolder(writer, source, path) || any;
        } else {
            any = AddFile(writer, source, path, fd.dwFileAttributes) || any;
        }
    } while (::FindNextFileW(find.get(), &fd));
    return any;
}

bool Worker::AddFile(EntrySink& writer, const std::wstring& source, const std::wstring& path,
                     DWORD attributes) {
    fw::UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
        job_.failed.push_back(path);
        return false;
    }
    // Length and time measured on the open file, each by its own query:
    // the query of all of a handle's information at once also asks for its
    // name, which costs more under Wine than everything else about a small
    // file together.
    LARGE_INTEGER length;
    FILETIME written;
    if (!::GetFileSizeEx(h.get(), &length) || !::GetFileTime(h.get(), nullptr, nullptr, &written)) {
        job_.failed.push_back(path);
        return false;
    }
    std::uint32_t size = length.LowPart;
    if (!WaitForSpace(job_.archive, size, true)) return false;

    ProgressRecord r;
    r.flags = kProgressName | kProgressSize | kProgressRemaining;
    r.name = path.c_str();
    r.size = size;
    r.remaining = remaining_;
    SendProgress(r);

    FILETIME local;
    SYSTEMTIME fileTime, now;
    ::FileTimeToLocalFileTime(&written, &local);
    ::FileTimeToSystemTime(&local, &fileTime);
    ::GetLocalTime(&now);
    EntryInfo entry{EntryNameFor(ToU16(source), ToU16(path)), StoredDosTime(ToCalendar(fileTime), ToCalendar(now)),
                    attributes, size};

    // Read through a ByteFile that owns nothing: the holder above closes it.
    struct HandleReader : ByteFile {
        HANDLE h;
        explicit HandleReader(HANDLE handle) : h(handle) {}
        std::size_t Read(void* data, std::size_t n) override {
            std::size_t total = 0;
            while (total < n) {
                DWORD got = 0;
                if (!::ReadFile(h, static_cast<char*>(data) + total, static_cast<DWORD>(n - total), &got, nullptr)) {
                    DWORD error = ::GetLastError();
                    throw FileError(FileErrorCause(error), error);
                }
                if (got == 0) break;
                total += got;
            }
            return total;
        }
        void Write(const void*, std::size_t) override { throw FileError(FileError::kAccessDenied); }
        void Seek(std::uint64_t) override {}
        std::uint64_t Tell() override { return 0; }
        std::uint64_t Size() override { return 0; }
    } reader(h.get());
    ProgressObserver observer(*this, job_);
    PackFile(writer, reader, entry, encrypt_ ? roundKeys_ : nullptr, &observer);
    h.reset();
    if (remaining_ > 0) --remaining_;
    return true;
}

}  // namespace cw

#endif  // CW_EXTRACT_ONLY
