#include "area_jobs.h"

#include <wincrypt.h>

#include <algorithm>
#include <map>
#include <cwctype>
#include <memory>
#include <new>
#include <vector>

#include "area_backup.h"
#include "framework.h"
#include "handles.h"
#include "progress_window.h"
#include "win32_file.h"

namespace cw::arcpack {

namespace {

// Attributes a restore gives back; the others belong to the file system.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// The attributes to set for stored ones (NORMAL stands alone or not at all).
DWORD KeptAttributes(DWORD stored) {
    DWORD kept = stored & kKeptAttributes;
    return kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
}

// Folders at the root of a drive that belong to the system, not the user.
const wchar_t* const kSystemFolders[] = {L"System Volume Information", L"RECYCLER", L"$RECYCLE.BIN"};

std::u16string ToU16(const std::wstring& s) { return std::u16string(s.begin(), s.end()); }
std::wstring ToWide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring Lower(std::wstring s) {
    std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return s;
}

bool SameName(const std::wstring& a, const std::wstring& b) { return Lower(a) == Lower(b); }

std::uint64_t FileTimeValue(const FILETIME& t) {
    return static_cast<std::uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime;
}

[[noreturn]] void ThrowLastError() {
    DWORD error = ::GetLastError();
    throw FileError(FileErrorCause(error), error);
}

void Check(BOOL ok) {
    if (!ok) ThrowLastError();
}

// The system's text for an error code, without its line break.
std::wstring SystemText(unsigned long code) {
    wchar_t* text = nullptr;
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                        FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    fw::UniqueLocalMem holder(text);
    std::wstring s = length > 0 && text != nullptr ? std::wstring(text, length) : L"";
    while (!s.empty() && (s.back() == L'\r' || s.back() == L'\n' || s.back() == L' ')) s.pop_back();
    return s.empty() ? fw::FormatStr(L"error %lu", code) : s;
}

bool Exists(const std::wstring& path, bool* folder = nullptr) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (folder != nullptr) *folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}

// Removes a folder's contents, read-only members included, with one call
// per file where it can (the listing gives the attributes). False when
// something stayed.
bool RemoveContents(const std::wstring& folder) {
    std::vector<std::pair<std::wstring, DWORD>> children;
    {
        WIN32_FIND_DATAW fd;
        fw::UniqueFindHandle find(::FindFirstFileW((folder + L"\\*").c_str(), &fd));
        if (!find) return true;
        do {
            std::wstring name = fd.cFileName;
            if (name != L"." && name != L"..") children.emplace_back(folder + L"\\" + name, fd.dwFileAttributes);
        } while (::FindNextFileW(find.get(), &fd));
    }
    bool all = true;
    for (const auto& [path, attributes] : children) {
        if (attributes & FILE_ATTRIBUTE_READONLY) {
            ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            all = ::DeleteFileW(path.c_str()) != FALSE && all;
        } else {
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) all = RemoveContents(path) && all;
            all = ::RemoveDirectoryW(path.c_str()) != FALSE && all;
        }
    }
    return all;
}

// Removes a folder tree; true when it is gone (or never was there).
bool RemoveTree(const std::wstring& folder) {
    if (!Exists(folder)) return true;
    bool all = RemoveContents(folder);
    return ::RemoveDirectoryW(folder.c_str()) != FALSE && all;
}

struct AreaItem {
    std::wstring name;  // relative to the root
    bool folder;
    DWORD attributes;
    std::uint64_t writeTime;
    std::uint64_t size;
};

// Every folder and file below root, each folder before its contents, in
// name order so that the same area gives the same backup. Reparse points are
// not followed; the library's own folders, the system's folders at the root
// and the backup folder (when it lies inside the area) are left out.
void Walk(const std::wstring& root, const std::wstring& relative, const std::wstring& skip,
          std::vector<AreaItem>& items) {
    std::vector<AreaItem> here;
    {
        WIN32_FIND_DATAW fd;
        fw::UniqueFindHandle find(::FindFirstFileW((root + relative + L"*").c_str(), &fd));
        if (!find) {
            if (::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_NO_MORE_FILES) return;
            ThrowLastError();
        }
        do {
            std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            if (relative.empty()) {
                bool system = SameName(name, kStagingFolder) || SameName(name, kDisplacedFolder);
                for (const wchar_t* s : kSystemFolders) system = system || SameName(name, s);
                if (system) continue;
            }
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
            bool folder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            std::wstring path = relative + name;
            if (folder && SameName(root + path, skip)) continue;
            here.push_back({path, folder, fd.dwFileAttributes, FileTimeValue(fd.ftLastWriteTime),
                            static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32 | fd.nFileSizeLow});
        } while (::FindNextFileW(find.get(), &fd));
        if (::GetLastError() != ERROR_NO_MORE_FILES) ThrowLastError();
    }
    std::sort(here.begin(), here.end(),
              [](const AreaItem& a, const AreaItem& b) { return Lower(a.name) < Lower(b.name); });
    for (AreaItem& item : here) {
        bool folder = item.folder;
        std::wstring path = item.name;
        items.push_back(std::move(item));
        if (folder) Walk(root, path + L"\\", skip, items);
    }
}

std::wstring FullPath(const std::wstring& path) {
    DWORD length = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) return path;
    std::wstring full(length, L'\0');
    length = ::GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
    full.resize(length);
    while (full.size() > 3 && full.back() == L'\\') full.pop_back();
    return full;
}

// Fresh random bytes from the system's generator.
bool RandomSalt(std::uint8_t salt[kSaltSize]) {
    HCRYPTPROV provider = 0;
    if (!::CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
        return false;
    }
    BOOL ok = ::CryptGenRandom(provider, kSaltSize, salt);
    ::CryptReleaseContext(provider, 0);
    return ok != FALSE;
}

void ShowFailure(HWND owner, const std::wstring& text) { fw::ShowFailure(owner, text); }

// A file failure as the user reads it: what failed, the system's reason and
// the path it concerned.
std::wstring FileFailureText(const wchar_t* what, const FileError& e, const std::wstring& path,
                             const wchar_t* outcome) {
    std::wstring reason = e.systemCode() != 0 ? SystemText(e.systemCode())
                          : e.cause() == FileError::kDiskFull ? std::wstring(L"The disk is full.")
                                                              : std::wstring(L"The file could not be read or written.");
    return fw::FormatStr(L"%s\n\n%s\n\"%s\"\n\n%s", what, reason.c_str(), path.c_str(), outcome);
}

// Shows the progress window, or tells why it could not be shown.
bool OpenWindow(ProgressWindow& window, const wchar_t* what) {
    if (window.Open()) return true;
    DWORD error = ::GetLastError();
    fw::ShowFailure(nullptr, fw::FormatStr(L"The %s could not show its progress window: %s", what,
                                           SystemText(error).c_str()));
    return false;
}

bool ValidVerifier(const std::uint8_t* verifier) {
    if (verifier == nullptr) return false;
    for (std::size_t i = 0; i < kVerifierBytes; ++i) {
        if (verifier[i] != 0) return true;
    }
    return false;  // no backup password was set
}

}  // namespace

std::wstring AreaRoot(const std::wstring& drive) {
    std::wstring root = drive;
    if (!root.empty() && root.back() != L'\\' && root.back() != L'/') root += L'\\';
    return root;
}

// ---------------------------------------------------------------- backup

int BackUpArea(HINSTANCE module, const std::wstring& drive, const std::wstring& folder,
               const std::uint8_t* verifier) {
    if (drive.empty() || folder.empty() || !ValidVerifier(verifier)) {
        fw::ShowRefusal(nullptr, L"The backup was not started: no area, backup folder or backup password was given.");
        return kBadArguments;
    }
    const std::wstring root = AreaRoot(drive);
    const std::wstring target = AreaRoot(folder) + kBackupFileName;
    const std::wstring partial = target + kPartialSuffix;

    ProgressWindow window(module);
    if (!OpenWindow(window, L"backup")) return kFileFailure;
    std::wstring current = root;
    bool started = false;
    try {
        window.StartPhase(L"Collecting the files of the area...", 0);
        std::vector<AreaItem> items;
        Walk(root, L"", FullPath(folder), items);
        std::uint64_t total = 0;
        for (const AreaItem& item : items) total += item.size;

        std::uint8_t salt[kSaltSize];
        if (!RandomSalt(salt)) {
            DWORD error = ::GetLastError();
            ShowFailure(window.owner(), L"The backup could not be made: the system gave no random numbers.\n\n" +
                                            SystemText(error));
            return kFileFailure;
        }
        current = partial;
        Win32File out(partial, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
        started = true;
        {
            AreaBackupWriter writer(out, verifier, salt);
            window.StartPhase(L"Backing up the area...", total);
            for (const AreaItem& item : items) {
                current = root + item.name;
                if (item.folder) {
                    writer.AddFolder(ToU16(item.name), item.attributes, item.writeTime);
                    continue;
                }
                window.ShowName(item.name);
                Win32File source(current, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
                if (!writer.AddFile(ToU16(item.name), item.attributes, item.writeTime, source, &window)) {
                    out.Close();
                    ::DeleteFileW(partial.c_str());
                    return kCancelled;
                }
            }
            current = partial;
            window.AllowCancel(false);
            window.StartPhase(L"Closing the backup...", 0);
            writer.Finish();
        }
        Check(::FlushFileBuffers(out.handle()));
        out.Close();
        // The earlier backup is replaced only by a complete new one.
        current = target;
        Check(::MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
        return kDone;
    } catch (const FileError& e) {
        if (started) ::DeleteFileW(partial.c_str());
        ShowFailure(window.owner(),
                    FileFailureText(L"The backup could not be made.", e, current, L"No backup was written."));
        return e.cause() == FileError::kDiskFull ? kNoSpace : kFileFailure;
    } catch (const std::bad_alloc&) {
        if (started) ::DeleteFileW(partial.c_str());
        ShowFailure(window.owner(), L"The backup could not be made: not enough memory.");
        return kFileFailure;
    }
}

// ---------------------------------------------------------------- restore

namespace {

// Moves the staged tree into the area, keeping a journal of every rename so
// that a failure part way puts everything back as it was.
class PlaceInArea {
public:
    PlaceInArea(const std::wstring& root, const std::wstring& staging, const std::wstring& displaced)
        : root_(root), staging_(staging), displaced_(displaced) {}

    // Throws FileError; the journal then holds what Undo must reverse.
    //
    // Each entry at the root moves in whole from the staging folder; what
    // stood in its place moves aside whole. Then whatever the area held
    // below those folders that the backup does not name (files made after
    // the backup) moves back in. A few renames replace a whole tree, where
    // one rename per file would cost minutes for a large area.
    void Place(const std::vector<BackupEntry>& entries, std::wstring& current) {
        for (const BackupEntry& e : entries) kinds_[Lower(ToWide(e.name))] = e.kind;
        std::vector<std::pair<std::wstring, std::wstring>> asideFolders;  // (path aside, name)
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const BackupEntry& e = entries[i];
            const std::wstring name = ToWide(e.name);
            if (name.find(L'\\') != std::wstring::npos) continue;
            const std::wstring target = root_ + name;
            current = target;
            bool existingFolder = false;
            if (Exists(target, &existingFolder)) {
                if (!displacedMade_) {
                    Check(::CreateDirectoryW(displaced_.c_str(), nullptr));
                    ::SetFileAttributesW(displaced_.c_str(), FILE_ATTRIBUTE_HIDDEN);
                    displacedMade_ = true;
                }
                std::wstring aside = displaced_ + L"\\" + std::to_wstring(i);
                Move(target, aside);
                if (existingFolder && e.kind == kKindFolder) asideFolders.emplace_back(aside, name);
            }
            Move(staging_ + L"\\" + name, target);
        }
        for (const auto& [aside, name] : asideFolders) PutBack(aside, name, current);
    }

    // Reverses the journal; false when some step could not be undone.
    bool Undo() {
        bool all = true;
        for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
            all = ::MoveFileW(it->to.c_str(), it->from.c_str()) != FALSE && all;
        }
        journal_.clear();
        return all;
    }

private:
    struct Step {
        std::wstring from, to;
    };

    void Move(const std::wstring& from, const std::wstring& to) {
        Check(::MoveFileW(from.c_str(), to.c_str()));
        journal_.push_back({from, to});
    }

    // Moves back what the folder set aside as `aside` held that the backup
    // does not name; descends into folders that both hold.
    void PutBack(const std::wstring& aside, const std::wstring& name, std::wstring& current) {
        std::vector<std::pair<std::wstring, bool>> children;
        {
            WIN32_FIND_DATAW fd;
            fw::UniqueFindHandle find(::FindFirstFileW((aside + L"\\*").c_str(), &fd));
            if (!find) return;
            do {
                std::wstring child = fd.cFileName;
                if (child == L"." || child == L"..") continue;
                bool folder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                              (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
                children.emplace_back(child, folder);
            } while (::FindNextFileW(find.get(), &fd));
        }
        for (const auto& [child, folder] : children) {
            const std::wstring relative = name + L"\\" + child;
            auto named = kinds_.find(Lower(relative));
            if (named == kinds_.end()) {
                current = root_ + relative;
                Move(aside + L"\\" + child, current);
            } else if (folder && named->second == kKindFolder) {
                PutBack(aside + L"\\" + child, relative, current);
            }
            // Otherwise the backup's own version replaced it.
        }
    }

    std::wstring root_, staging_, displaced_;
    std::map<std::wstring, std::uint16_t> kinds_;  // lowercased names the backup holds
    std::vector<Step> journal_;
    bool displacedMade_ = false;
};

// Entries whose first component is one of the library's own folders cannot
// be restored beside them; backups never hold them.
bool IsOwnFolderEntry(const std::u16string& name) {
    std::wstring first = ToWide(name.substr(0, name.find(u'\\')));
    return SameName(first, kStagingFolder) || SameName(first, kDisplacedFolder);
}

}  // namespace

int RestoreArea(HINSTANCE module, const std::wstring& folder, const std::wstring& drive,
                const std::uint8_t* verifier) {
    if (drive.empty() || folder.empty() || !ValidVerifier(verifier)) {
        fw::ShowRefusal(nullptr, L"The restore was not started: no area, backup folder or backup password was given.");
        return kBadArguments;
    }
    const std::wstring root = AreaRoot(drive);
    const std::wstring source = AreaRoot(folder) + kBackupFileName;
    const std::wstring staging = root + kStagingFolder;
    const std::wstring displaced = root + kDisplacedFolder;
    const wchar_t* const kUnchanged = L"Nothing in the area was changed.";

    if (!Exists(source)) {
        fw::ShowRefusal(nullptr, fw::FormatStr(L"No backup was found in \"%s\".", folder.c_str()));
        return kNoBackup;
    }
    if (Exists(displaced)) {
        // Only a restore that could not be undone leaves this folder: it
        // holds the user's earlier files and is not ours to overwrite.
        fw::ShowRefusal(nullptr, fw::FormatStr(L"An earlier restore left the area's previous files in \"%s\".\n\n"
                                               L"Move them out of that folder before restoring again.",
                                               displaced.c_str()));
        return kFileFailure;
    }
    ProgressWindow window(module);
    if (!OpenWindow(window, L"restore")) return kFileFailure;
    std::wstring current = source;
    bool staged = false;
    try {
        Win32File in(source, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
        std::unique_ptr<AreaBackupReader> reader;
        try {
            reader = std::make_unique<AreaBackupReader>(in, verifier);
            window.StartPhase(L"Checking the backup...", in.Size());
            if (!reader->Verify(&window)) return kCancelled;
        } catch (const AreaBackupError& e) {
            if (e.code() == AreaBackupError::kWrongVerifier) {
                fw::ShowRefusal(window.owner(), L"This backup was made with another backup password.\n\n" +
                                                    std::wstring(kUnchanged));
                return kWrongVerifier;
            }
            ShowFailure(window.owner(), fw::FormatStr(L"The backup in \"%s\" is damaged or incomplete.\n\n%s",
                                                      source.c_str(), kUnchanged));
            return kDamaged;
        }

        ULARGE_INTEGER freeBytes{};
        current = root;
        Check(::GetDiskFreeSpaceExW(root.c_str(), &freeBytes, nullptr, nullptr));
        if (freeBytes.QuadPart < reader->totalSize() + (1u << 20)) {
            ShowFailure(window.owner(),
                        fw::FormatStr(L"There is not enough free space in the area to restore the backup.\n\n%s",
                                      kUnchanged));
            return kNoSpace;
        }

        // Everything goes into a folder of the same drive first; the area
        // itself is touched only once all of it arrived whole.
        current = staging;
        if (!RemoveTree(staging)) ThrowLastError();  // left by a restore that was cut off
        staged = true;
        Check(::CreateDirectoryW(staging.c_str(), nullptr));
        ::SetFileAttributesW(staging.c_str(), FILE_ATTRIBUTE_HIDDEN);
        const std::vector<BackupEntry>& entries = reader->entries();
        std::vector<BackupEntry> restored;
        window.StartPhase(L"Restoring the files...", reader->totalSize());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const BackupEntry& e = entries[i];
            if (IsOwnFolderEntry(e.name)) continue;
            current = staging + L"\\" + ToWide(e.name);
            if (e.kind == kKindFolder) {
                Check(::CreateDirectoryW(current.c_str(), nullptr));
            } else {
                window.ShowName(ToWide(e.name));
                Win32File out(current, GENERIC_WRITE, 0, CREATE_NEW);
                bool whole;
                try {
                    whole = reader->Extract(i, out, &window);
                } catch (const AreaBackupError&) {
                    out.Close();
                    RemoveTree(staging);
                    ShowFailure(window.owner(), fw::FormatStr(L"The backup in \"%s\" is damaged.\n\n%s",
                                                              source.c_str(), kUnchanged));
                    return kDamaged;
                }
                if (!whole) {
                    out.Close();
                    RemoveTree(staging);
                    return kCancelled;
                }
                FILETIME written{static_cast<DWORD>(e.writeTime), static_cast<DWORD>(e.writeTime >> 32)};
                Check(::SetFileTime(out.handle(), nullptr, nullptr, &written));
                out.Close();
                // A new file has the archive attribute already; most need no
                // further call.
                if ((e.attributes & kKeptAttributes & ~FILE_ATTRIBUTE_ARCHIVE) != 0) {
                    Check(::SetFileAttributesW(current.c_str(), KeptAttributes(e.attributes)));
                }
            }
            restored.push_back(e);
        }

        // The backup file may lie inside the area: no handle of ours may
        // keep its folder from being moved.
        reader.reset();
        in.Close();
        window.AllowCancel(false);
        window.StartPhase(L"Putting the files in place...", 0);
        PlaceInArea place(root, staging, displaced);
        try {
            place.Place(restored, current);
        } catch (const FileError& e) {
            if (!place.Undo()) {
                ShowFailure(window.owner(),
                            FileFailureText(L"The restore stopped part way and could not be undone.", e, current,
                                            (L"The area's earlier files are kept in \"" + displaced + L"\".").c_str()));
                return kFileFailure;
            }
            RemoveTree(displaced);
            RemoveTree(staging);
            ShowFailure(window.owner(), FileFailureText(L"The backup could not be restored.", e, current,
                                                        L"The area was left as it was."));
            return kFileFailure;
        }
        for (const BackupEntry& e : restored) {
            if (e.kind == kKindFolder) {
                ::SetFileAttributesW((root + ToWide(e.name)).c_str(), KeptAttributes(e.attributes));
            }
        }
        RemoveTree(displaced);
        RemoveTree(staging);
        return kDone;
    } catch (const FileError& e) {
        if (staged) RemoveTree(staging);
        ShowFailure(window.owner(), FileFailureText(L"The backup could not be restored.", e, current, kUnchanged));
        return e.cause() == FileError::kDiskFull ? kNoSpace : kFileFailure;
    } catch (const std::bad_alloc&) {
        if (staged) RemoveTree(staging);
        ShowFailure(window.owner(), fw::FormatStr(L"The backup could not be restored: not enough memory.\n\n%s",
                                                  kUnchanged));
        return kFileFailure;
    }
}

}  // namespace cw::arcpack
