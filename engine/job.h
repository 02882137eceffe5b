// job.h - one backup or restore job: what the export call hands over, the
// result cell shared by the worker and the progress dialog, and the window
// messages between them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive_format.h"
#include "progress_batch.h"

namespace cw {

// Worker -> progress dialog.
constexpr UINT kMsgProgress = WM_USER + 100;   // 1124: sent, lParam = ProgressRecord* (progress_batch.h)
constexpr UINT kMsgJobDone = WM_USER + 101;    // 1125: posted at the worker's end
constexpr UINT kMsgReplace = WM_USER + 102;    // 1126: sent, lParam = ReplaceRecord*; 1 Yes, 3 Abort, else No
constexpr UINT kMsgDiskSpace = WM_USER + 103;  // 1127: sent; the Retry/Cancel prompt on the dialog's thread

struct ReplaceRecord {
    const wchar_t* existingPath;
    std::uint64_t existingSize;
    FILETIME existingTime;
    const wchar_t* entryName;
    std::uint64_t entrySize;
    FILETIME entryTime;
    bool replaceAll;  // set by the dialog: the check box
};

// Result codes.
constexpr LONG kResultRunning = -1;
constexpr LONG kResultDone = 0;
constexpr LONG kResultCancelled = -2;
constexpr LONG kResultOver4GB = -3;
constexpr LONG kResultZeroBytes = -4;
constexpr LONG kResultDiskSpaceCancelled = -5;
constexpr LONG kResultCorrupted = -50;
constexpr LONG kResultFileError = -60;
constexpr LONG kResultNotFound = -61;
constexpr LONG kResultNoMemory = -70;
constexpr LONG kResultInvalidPath = 3;
constexpr LONG kResultNoDiskSpace = 112;
constexpr LONG kResultPathTooLong = 115;

enum class JobKind { kBackup, kRestore };

struct Job {
    explicit Job(JobKind k) : kind(k) {}
    JobKind kind;
    std::vector<std::wstring> sources;  // backup
    std::wstring archive;               // backup: archive to write; restore: archive to read
    std::wstring destination;           // restore
    std::wstring title = L"Cordwain";
    PasswordBuffer password;
    volatile LONG result = kResultRunning;
    std::vector<std::wstring> added;
    std::vector<std::wstring> failed;

    LONG Result() const { return ::InterlockedCompareExchange(const_cast<volatile LONG*>(&result), 0, 0); }
    // Sets an error code unless the job already has one (a Cancel stays a Cancel).
    void Fail(LONG code) { ::InterlockedCompareExchange(&result, code, kResultRunning); }
    // Cancels a running job; a job that has already ended keeps its result.
    void Cancel() { ::InterlockedCompareExchange(&result, kResultCancelled, kResultRunning); }
    bool Running() const { return Result() == kResultRunning; }
};

// String-table entry of the closing message for a result; 0 for none.
UINT ClosingMessageId(LONG result);

// Runs body, turning exceptions into the job's result: archive-layer
// errors give -50 (the compression library's plain file error leaves the
// result as it is), file errors -61 / 3 / 112 / -60 by cause, anything else
// -70. Returns false when an exception was caught.
template <typename Body>
bool RunGuarded(Job& job, Body body);

}  // namespace cw

#include "job_guard.inl"
