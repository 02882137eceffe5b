// worker.h - the worker thread of a job: runs the backup or the restore and
// reports to the progress dialog by window messages.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "archive_core.h"
#include "job.h"

namespace cw {

// How often at most the worker shows its progress: the bars and texts move
// twenty times a second.
constexpr std::uint32_t kProgressIntervalMs = 50;

class Worker {
public:
    Worker(Job& job, HWND dialog);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Derives the keys from the job's password: for a backup the verifier
    // and the encryption round keys, for a restore the decryption round keys.
    void DeriveKeys();

    // The thread's body: the common frame around the backup or restore.
    void Run();
    static DWORD WINAPI ThreadProc(void* self);

    // Helpers for the job bodies. Progress goes into a batch that is sent
    // to the dialog at most every kProgressIntervalMs, and before every
    // question to the user, every mode change and the job's end, so the
    // dialog always shows the job as it stands when it matters while the
    // worker does not wait on the dialog's thread for every file and piece.
    // Returns true when the batch went to the dialog.
    bool SendProgress(const ProgressRecord& record);
    void SendMode(std::int32_t mode);
    // Sends what the batch holds now.
    void FlushProgress();
    // Shows the Retry/Cancel prompt while the free space of `drive`'s drive
    // is less than `needed`; false (result -5 set) when the user cancels.
    // A job checks one drive only: the last measure serves its next checks
    // while it shows room to spare (drive_queries.h).
    bool WaitForSpace(const std::wstring& drive, std::uint64_t needed, bool capAt4GB);

private:
    void Backup();
    void Restore();
    // Adds one file; `attributes` are the ones its folder listing (or the
    // look at a file given directly) reported.
    bool AddFile(EntrySink& writer, const std::wstring& source, const std::wstring& path, DWORD attributes);
    bool AddFolder(EntrySink& writer, const std::wstring& source, const std::wstring& folder);
    void RestoreEntry(const class ArchiveReader& reader, class ArchiveReadAhead& ahead, std::size_t index,
                      const std::wstring& destination);
    // For a target that could not be created as a new file: when it exists,
    // asks (or takes the remembered answer) and clears its read-only and
    // hidden attributes before it is replaced.
    enum class TargetAnswer { kReplace, kSkip, kStop };
    TargetAnswer AskAboutExistingTarget(const std::wstring& target, const ArchiveEntry& e);
    std::wstring destinationDrive_;
    std::wstring knownFolder_;  // the restore's last entry's folder, known to exist

    Job& job_;
    HWND dialog_;
    std::uint8_t roundKeys_[200];  // the data cipher uses the first 64 bytes
    std::string verifier_;
    bool encrypt_ = true;
    std::uint32_t fileCount_ = 0;
    std::uint32_t remaining_ = 0;
    std::uint64_t total_ = 0;
    int replaceAnswer_ = 0;  // 0 ask, 1 Yes to all, 2 No to all
    bool spaceKnown_ = false;
    std::uint64_t spaceLeft_ = 0;  // free space last measured, less what was asked for since
    DWORD spaceMeasuredAt_ = 0;    // GetTickCount() of that measure
    ProgressBatch progress_{kProgressIntervalMs};
};

// Reports each piece that went into the archive or the restored file as an
// advance of the progress bar, gives the dialog's thread a turn when it was
// sent progress, and ends the job's loops once the job no longer runs. The
// backup uses it as it is; the restore adds its free-space check before
// each write.
class ProgressObserver : public PieceObserver {
public:
    ProgressObserver(Worker& worker, Job& job) : worker_(worker), job_(job) {}
    bool AfterPiece(std::size_t length) override;

protected:
    Worker& worker_;
    Job& job_;
};

// The two drive questions go through g_driveQueries (drive_queries.h).
// Free bytes of the drive named by the path's first characters; 0 when unknown.
std::uint64_t FreeSpaceOf(const std::wstring& drive);
// True when path's first three characters name a removable, fixed or network drive.
bool IsUsableDriveRoot(const std::wstring& path);
bool IsFolder(const std::wstring& path);
bool Exists(const std::wstring& path);

}  // namespace cw
