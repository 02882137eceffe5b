#include "worker.h"

#include "data_cipher.h"
#include "drive_queries.h"
#include "md5.h"

namespace cw {

DriveQueries SystemDriveQueries() { return {&::GetDiskFreeSpaceExW, &::GetDriveTypeW}; }

DriveQueries g_driveQueries = SystemDriveQueries();

Worker::Worker(Job& job, HWND dialog) : job_(job), dialog_(dialog), roundKeys_{} {}

Worker::~Worker() {
    SecureWipe(roundKeys_, sizeof roundKeys_);
    SecureWipe(verifier_.data(), verifier_.size());
}

void Worker::DeriveKeys() {
    std::uint8_t key[DATA_CIPHER_KEY_SIZE];
    job_.password.Key(key);
    if (job_.kind == JobKind::kBackup) {
        verifier_ = job_.password.Verifier();
        DataEncRoundKey(roundKeys_, key);
    } else {
        DataDecRoundKey(roundKeys_, key);
    }
    SecureWipe(key, sizeof key);
}

DWORD WINAPI Worker::ThreadProc(void* self) {
    static_cast<Worker*>(self)->Run();
    return 0;
}

void Worker::Run() {
    SendMode(kModeCollecting);
    RunGuarded(job_, [this] {
        if (job_.kind == JobKind::kRestore) {
            Restore();
        } else {
#ifndef CW_EXTRACT_ONLY
            Backup();
#endif
        }
    });
    ::InterlockedCompareExchange(&job_.result, kResultDone, kResultRunning);
    FlushProgress();
    if (::IsWindow(dialog_)) ::PostMessageW(dialog_, kMsgJobDone, 0, 0);
}

bool Worker::SendProgress(const ProgressRecord& record) {
    progress_.Add(record);
    if (!progress_.Due(::GetTickCount())) return false;
    FlushProgress();
    return true;
}

void Worker::FlushProgress() {
    progress_.Flush(::GetTickCount(), [this](const ProgressRecord& r) {
        if (::IsWindow(dialog_)) ::SendMessageW(dialog_, kMsgProgress, 1, reinterpret_cast<LPARAM>(&r));
    });
}

void Worker::SendMode(std::int32_t mode) {
    ProgressRecord r;
    r.flags = kProgressMode;
    r.mode = mode;
    progress_.Add(r);
    FlushProgress();
}

bool ProgressObserver::AfterPiece(std::size_t length) {
    ProgressRecord r;
    r.flags = kProgressAdvance;
    r.advance = static_cast<std::uint32_t>(length);
    // The dialog's thread gets a turn whenever it was given progress to
    // show. Not after every piece: on a busy machine a yield can hand the
    // rest of the time slice to another program, for every 16 KB.
    if (worker_.SendProgress(r)) ::SwitchToThread();
    return job_.Running();
}

bool Worker::WaitForSpace(const std::wstring& drive, std::uint64_t needed, bool capAt4GB) {
    if (spaceKnown_ && ::GetTickCount() - spaceMeasuredAt_ < kSpaceRecheckMs && spaceLeft_ >= needed &&
        spaceLeft_ - needed >= kSpaceMargin) {
        spaceLeft_ -= needed;
        return true;
    }
    for (;;) {
        std::uint64_t space = FreeSpaceOf(drive);
        if (space >= needed || (capAt4GB && space >= (std::uint64_t(1) << 32))) {
            spaceKnown_ = true;
            spaceMeasuredAt_ = ::GetTickCount();
            spaceLeft_ = space >= needed ? space - needed : 0;
            return true;
        }
        FlushProgress();
        LRESULT answer = ::IsWindow(dialog_) ? ::SendMessageW(dialog_, kMsgDiskSpace, 0, 0) : IDCANCEL;
        if (answer != IDRETRY) {
            job_.Fail(kResultDiskSpaceCancelled);
            return false;
        }
    }
}

std::uint64_t FreeSpaceOf(const std::wstring& drive) {
    std::wstring root = drive.substr(0, 2) + L"\\";
    ULARGE_INTEGER available{};
    if (!g_driveQueries.freeSpace(root.c_str(), &available, nullptr, nullptr)) return 0;
    return available.QuadPart;
}

bool IsUsableDriveRoot(const std::wstring& path) {
    if (path.size() < 3) return false;
    std::wstring root = path.substr(0, 3);
    UINT type = g_driveQueries.driveType(root.c_str());
    return type == DRIVE_REMOVABLE || type == DRIVE_FIXED || type == DRIVE_REMOTE;
}

bool IsFolder(const std::wstring& path) {
    DWORD a = ::GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace cw
