/*++

Module Name:

    fat_fs_driver.cpp

Abstract:

    CwFat: the FAT32 file system driver of the host storage stack. It plays
    the platform file system's part on the kernel stand-in: volume device,
    per-file blocks, a cache of plain data, and paging requests sent from
    the top of the volume's device stack so that the encryption filter
    above transforms file data exactly as it does on the platform.

Environment:

    Host build, kernel stand-in.

--*/
#include "fat_fs_driver.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "disk_block_device.h"
#include "nk_host.h"
#include "fat32_names.h"
#include "fat32_volume.h"

#ifndef STATUS_NO_MORE_FILES
#define STATUS_NO_MORE_FILES ((NTSTATUS)0x80000006L)
#endif
#ifndef STATUS_DELETE_PENDING
#define STATUS_DELETE_PENDING ((NTSTATUS)0xC0000056L)
#endif
#ifndef STATUS_DISK_FULL
#define STATUS_DISK_FULL ((NTSTATUS)0xC000007FL)
#endif
#ifndef STATUS_DIRECTORY_NOT_EMPTY
#define STATUS_DIRECTORY_NOT_EMPTY ((NTSTATUS)0xC0000101L)
#endif
#ifndef STATUS_FILE_CORRUPT_ERROR
#define STATUS_FILE_CORRUPT_ERROR ((NTSTATUS)0xC0000102L)
#endif
#ifndef STATUS_CANNOT_DELETE
#define STATUS_CANNOT_DELETE ((NTSTATUS)0xC0000121L)
#endif
#ifndef STATUS_FILE_CLOSED
#define STATUS_FILE_CLOSED ((NTSTATUS)0xC0000128L)
#endif
#ifndef STATUS_UNRECOGNIZED_VOLUME
#define STATUS_UNRECOGNIZED_VOLUME ((NTSTATUS)0xC000014FL)
#endif
#ifndef STATUS_IO_DEVICE_ERROR
#define STATUS_IO_DEVICE_ERROR ((NTSTATUS)0xC0000185L)
#endif
#ifndef STATUS_FILE_TOO_LARGE
#define STATUS_FILE_TOO_LARGE ((NTSTATUS)0xC0000904L)
#endif

#if DBG
#define FAT_PRINT(...) DbgPrint("CwFat: " __VA_ARGS__)
#else
#define FAT_PRINT(...) ((void)0)
#endif

namespace cw::hoststack {

namespace {

constexpr uint32_t kPage = kFatCachePageSize;
// A file's cache is written back and emptied when writes leave it holding
// more pages; a read that leaves it holding more drops its clean pages.
constexpr size_t kMaxPagesPerFile = kFatCacheMaxPagesPerFile;
// Longest paging write, in bytes.
constexpr size_t kMaxPagingRun = 64 * kPage;
// Reads and writes of at least this many bytes that miss the cache bypass it.
constexpr uint32_t kDirectTransferMin = 64 * 1024;
// Cached reads let the volume lock go for transfers of at least this many
// bytes; a shorter one costs less than the hand-over of the lock.
constexpr uint32_t kLetGoTransferMin = 64 * 1024;
// Paging transfers made under the volume lock of at least this many bytes
// are split between the caller and the volume's helper thread.
constexpr uint32_t kSplitTransferMin = 128 * 1024;

/*
 * Block in FsContext of a directory's file objects; only its node type is
 * looked at by the filter, which leaves such files alone.
 */
struct DirectoryNode {
  FatCommonHeader Header;
};

struct CachePage {
  std::vector<uint8_t> data;  // kPage bytes
  bool dirty = false;
};

/*
 * Per-file record (one per open file, shared by its file objects): the
 * engine's node, the stream file object that paging requests carry, the
 * cached pages.
 */
struct FileRecord {
  FatNode* node = nullptr;  // null once the file was deleted
  FatNode tombstone{};      // FsContext after deletion: type 0x0502, size 0
  PFILE_OBJECT stream = nullptr;
  std::string path;
  ULONG references = 0;  // file objects
  ULONG handles = 0;     // file objects not yet cleaned up
  bool deletePending = false;
  SHARE_ACCESS share{};                 // the open handles' access and sharing
  std::map<uint64_t, CachePage> pages;  // by page index
  std::vector<PFILE_OBJECT> objects;    // the users' file objects
  uint64_t readAheadAt = 0;             // page after the last read run: a miss there reads ahead
  // Cached reads of the file transferring data with the volume lock let go,
  // and requests waiting to change the file until none is left. Both are
  // guarded by the volume lock.
  ULONG transfers = 0;
  ULONG changersWaiting = 0;
};

/*
 * Per-file-object record (FsContext2).
 */
struct HandleRecord {
  std::string path;
  bool directory = false;
  bool cleanedUp = false;
  bool deletePending = false;  // directories: removed at cleanup
  uint32_t directoryKey = 0;   // directories: their entry in directoryShares
  FileRecord* file = nullptr;
  std::vector<FatFileInfo> listing;
  size_t next = 0;
  bool listed = false;
};

class VolumeContext;

/*
 * The volume lock. It is recursive, because the paging requests the file
 * system sends while holding it come back to its dispatch routine on the
 * same thread. A holder at a point where the volume's state is whole may
 * let it go entirely during a transfer (Suspend, Resume) or while it waits
 * for a condition that others change under the lock (WaitUntil).
 */
class VolumeLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    const std::thread::id me = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == me) {
      ++depth_;
      return;
    }
    free_.wait(guard, [this] { return depth_ == 0; });
    owner_ = me;
    depth_ = 1;
  }

  void unlock() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (--depth_ == 0) ReleaseLocked();
  }

  // Levels the calling thread holds (0 when another thread or none holds it).
  int HeldLevels() {
    std::lock_guard<std::mutex> guard(mutex_);
    return depth_ > 0 && owner_ == std::this_thread::get_id() ? depth_ : 0;
  }

  // Lets go of every level the calling thread holds; Resume takes them back.
  int Suspend() {
    std::lock_guard<std::mutex> guard(mutex_);
    const int levels = depth_;
    ReleaseLocked();
    return levels;
  }

  void Resume(int levels) {
    std::unique_lock<std::mutex> guard(mutex_);
    free_.wait(guard, [this] { return depth_ == 0; });
    owner_ = std::this_thread::get_id();
    depth_ = levels;
  }

  // Waits, holding the lock whenever `ready` is asked, until it is true.
  // Between two asks the lock is let go entirely and taken back after
  // another thread has held and released it.
  template <typename Ready>
  void WaitUntil(Ready ready) {
    std::unique_lock<std::mutex> guard(mutex_);
    const int levels = depth_;
    while (!ready()) {
      ReleaseLocked();
      const uint64_t seen = releases_;
      free_.wait(guard, [&] { return releases_ != seen && depth_ == 0; });
      owner_ = std::this_thread::get_id();
      depth_ = levels;
    }
  }

 private:
  void ReleaseLocked() {
    depth_ = 0;
    owner_ = std::thread::id();
    ++releases_;
    free_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable free_;
  std::thread::id owner_;
  int depth_ = 0;
  uint64_t releases_ = 0;
};

// On a volume's helper thread (below): that volume. A request the helper
// sends can reach another volume of the stack (an image lying on a drive
// of the stack); there it is an ordinary request.
thread_local const void* t_helperOf = nullptr;

/*
 * A thread of the volume that carries one job at a time for a holder of
 * the volume lock: the holder sends one half of a long paging transfer
 * while the helper sends the other, so that the filter enciphers or
 * deciphers the two halves on two cores.
 */
class TransferHelper {
 public:
  explicit TransferHelper(const void* volume) : volume_(volume), thread_([this] { Serve(); }) {}
  ~TransferHelper() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  TransferHelper(const TransferHelper&) = delete;
  TransferHelper& operator=(const TransferHelper&) = delete;

  // Hands `job` to the helper; Finish waits for it and gives its status.
  // One job at a time: only the holder of the volume lock hands one over.
  void Begin(std::function<NTSTATUS()> job) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      job_ = std::move(job);
      done_ = false;
    }
    changed_.notify_all();
  }

  NTSTATUS Finish() {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this] { return done_; });
    return result_;
  }

 private:
  void Serve() {
    t_helperOf = volume_;
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
      changed_.wait(guard, [this] { return stop_ || job_ != nullptr; });
      if (stop_) return;
      std::function<NTSTATUS()> job = std::move(job_);
      job_ = nullptr;
      guard.unlock();
      const NTSTATUS result = job();
      guard.lock();
      result_ = result;
      done_ = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<NTSTATUS()> job_;
  bool done_ = false;
  bool stop_ = false;
  NTSTATUS result_ = STATUS_SUCCESS;
  const void* volume_;  // the volume whose helper this is
  std::thread thread_;  // last: it starts once the rest is set up
};

/*
 * The part of a paging transfer the helper sends: the clusters it covers,
 * mapped by the holder of the volume lock, so that the volume device
 * serves it without the lock (the holder keeps it and waits).
 */
struct PremappedTransfer {
  PFILE_OBJECT stream = nullptr;
  uint64_t offset = 0;
  uint32_t length = 0;
  std::vector<Fat32Volume::SectorRun> runs;
};

/*
 * The cache between the engine and the paging path.
 */
class CachePaging final : public PagingIo {
 public:
  explicit CachePaging(VolumeContext& volume) : volume_(volume) {}
  FatStatus ReadPages(FatNode& node, uint64_t offset, void* buffer, uint32_t length) override;
  FatStatus WritePages(FatNode& node, uint64_t offset, const void* buffer, uint32_t length) override;
  FatStatus WriteBackData(FatNode& node) override;

 private:
  VolumeContext& volume_;
};

class VolumeContext {
 public:
  PDEVICE_OBJECT device = nullptr;  // the volume device
  PDEVICE_OBJECT disk = nullptr;
  std::unique_ptr<DiskBlockDevice> blocks;
  std::unique_ptr<Fat32Volume> fat;
  CachePaging cache{*this};
  VolumeLock lock;
  TransferHelper helper{this};
  std::mutex premappedLock;
  PremappedTransfer premapped;  // stream null: none
  std::map<FatNode*, std::unique_ptr<FileRecord>> files;
  // Records of deleted files, kept until their last file object closes.
  std::map<FileRecord*, std::unique_ptr<FileRecord>> orphans;
  DirectoryNode directoryNode{};
  ULONG fileObjects = 0;
  // Share access of open directories, by first cluster (0: the root).
  std::map<uint32_t, SHARE_ACCESS> directoryShares;
  bool readOnly = false;  // the disk is write protected: nothing changes

  FileRecord* RecordOf(FatNode& node) {
    auto it = files.find(&node);
    return it == files.end() ? nullptr : it->second.get();
  }
  NTSTATUS PagingTransfer(FileRecord& file, UCHAR major, uint64_t offset, void* buffer,
                          uint32_t length);
  NTSTATUS SendPaging(FileRecord& file, UCHAR major, uint64_t offset, void* buffer, uint32_t length);
  bool TakePremapped(PFILE_OBJECT stream, uint64_t offset, uint32_t length,
                     std::vector<Fat32Volume::SectorRun>* runs);
  NTSTATUS ReadTransfer(FileRecord& file, uint64_t offset, void* buffer, uint32_t length);
  void WaitForNoTransfers(FileRecord& file);
  void WaitForNoChangers(FileRecord& file);
  FatStatus LoadPage(FileRecord& file, uint64_t index, CachePage* page);
  FatStatus LoadRun(FileRecord& file, uint64_t index, uint64_t wanted);
  FatStatus FlushFile(FileRecord& file);
  void TrimFile(FileRecord& file);
  void DropCleanPages(FileRecord& file);
  FatStatus FlushAll();
};

// Extension of the driver's devices: a volume device carries its context;
// the file system control device carries none and is marked.
struct VolumeExtension {
  VolumeContext* context;
  bool control;
};

VolumeContext* ContextOf(PDEVICE_OBJECT device) {
  return static_cast<VolumeExtension*>(device->DeviceExtension)->context;
}

NTSTATUS FromFat(FatStatus status) {
  switch (status) {
    case FatStatus::kOk: return STATUS_SUCCESS;
    case FatStatus::kNotFound: return STATUS_OBJECT_NAME_NOT_FOUND;
    case FatStatus::kExists: return STATUS_OBJECT_NAME_COLLISION;
    case FatStatus::kNotDirectory: return STATUS_OBJECT_PATH_NOT_FOUND;
    case FatStatus::kIsDirectory: return STATUS_FILE_IS_A_DIRECTORY;
    case FatStatus::kNotEmpty: return STATUS_DIRECTORY_NOT_EMPTY;
    case FatStatus::kInvalidName: return STATUS_OBJECT_NAME_INVALID;
    case FatStatus::kInvalidArgument: return STATUS_INVALID_PARAMETER;
    case FatStatus::kDiskFull: return STATUS_DISK_FULL;
    case FatStatus::kFileTooLarge: return STATUS_FILE_TOO_LARGE;
    case FatStatus::kAccessDenied: return STATUS_ACCESS_DENIED;
    case FatStatus::kBusy: return STATUS_SHARING_VIOLATION;
    case FatStatus::kCorrupt: return STATUS_FILE_CORRUPT_ERROR;
    case FatStatus::kNotFat32: return STATUS_UNRECOGNIZED_VOLUME;
    case FatStatus::kIoError: return STATUS_IO_DEVICE_ERROR;
    case FatStatus::kWriteProtected: return STATUS_MEDIA_WRITE_PROTECTED;
  }
  return STATUS_UNSUCCESSFUL;
}

FatStatus ToFat(NTSTATUS status) {
  return NT_SUCCESS(status) ? FatStatus::kOk : FatStatus::kIoError;
}

/*++
Routine Description:
    Completion routine of the file system's own paging requests: keeps the
    request (its owner frees it) and wakes the waiting sender.
Arguments:
    device - unused; irp - the request; context - the KEVENT to signal.
Return Value:
    STATUS_MORE_PROCESSING_REQUIRED, so completion stops here.
--*/
NTSTATUS FatPagingDone(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  (void)device;
  (void)irp;
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

/*++
Routine Description:
    A paging read or write of a file's data through the top of the
    volume's device stack (SendPaging). A long one made by the holder of the
    volume lock goes down in two halves at once: the second from the
    helper thread, with its clusters mapped here, the first from this
    thread.
Arguments:
    As SendPaging.
Return Value:
    The first failure of the two halves, else STATUS_SUCCESS.
--*/
NTSTATUS VolumeContext::PagingTransfer(FileRecord& file, UCHAR major, uint64_t offset, void* buffer,
                                       uint32_t length) {
  if (length < kSplitTransferMin || file.node == nullptr || lock.HeldLevels() == 0) {
    return SendPaging(file, major, offset, buffer, length);
  }
  const uint32_t first = length / 2 / kPage * kPage;
  PremappedTransfer second;
  second.stream = file.stream;
  second.offset = offset + first;
  second.length = length - first;
  if (fat->MapRange(*file.node, second.offset, second.length, &second.runs) != FatStatus::kOk) {
    return SendPaging(file, major, offset, buffer, length);
  }
  {
    std::lock_guard<std::mutex> guard(premappedLock);
    premapped = second;
  }
  uint8_t* rest = static_cast<uint8_t*>(buffer) + first;
  helper.Begin([this, &file, major, &second, rest] {
    return SendPaging(file, major, second.offset, rest, second.length);
  });
  const NTSTATUS head = SendPaging(file, major, offset, buffer, first);
  const NTSTATUS tail = helper.Finish();
  {
    std::lock_guard<std::mutex> guard(premappedLock);
    premapped = PremappedTransfer{};
  }
  return NT_SUCCESS(head) ? tail : head;
}

// Hands the volume device the clusters of the helper's half of a split
// transfer when `stream`, `offset` and `length` name it; false otherwise.
bool VolumeContext::TakePremapped(PFILE_OBJECT stream, uint64_t offset, uint32_t length,
                                  std::vector<Fat32Volume::SectorRun>* runs) {
  std::lock_guard<std::mutex> guard(premappedLock);
  if (premapped.stream == nullptr || premapped.stream != stream || premapped.offset != offset ||
      premapped.length != length) {
    return false;
  }
  *runs = std::move(premapped.runs);
  premapped = PremappedTransfer{};
  return true;
}

/*++
Routine Description:
    Sends one paging read or write for a file to the top of the volume's
    device stack and waits for it, with the caller's buffer as its data.
    The encryption filter enciphers a write into a buffer of its own and
    leaves this one as it was, so the callers pass their buffers directly:
    a read's buffer receives the plain data (on failure its contents are
    undefined and the callers drop it).
Arguments:
    file - the file; major - IRP_MJ_READ or IRP_MJ_WRITE; offset, length -
    sector multiples inside the file's allocation; buffer - the data.
Return Value:
    The request's final status; STATUS_END_OF_FILE when fewer bytes moved.
--*/
NTSTATUS VolumeContext::SendPaging(FileRecord& file, UCHAR major, uint64_t offset, void* buffer,
                                   uint32_t length) {
  PDEVICE_OBJECT top = IoGetAttachedDevice(device);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
  if (mdl == nullptr) {
    IoFreeIrp(irp);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  MmBuildMdlForNonPagedPool(mdl);
  irp->Flags = IRP_PAGING_IO | IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO;
  irp->RequestorMode = KernelMode;
  irp->UserBuffer = buffer;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = major;
  sp->FileObject = file.stream;
  sp->Parameters.Read.Length = length;
  sp->Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(offset);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, FatPagingDone, &event, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(top, irp);
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  status = irp->IoStatus.Status;
  const ULONG_PTR moved = irp->IoStatus.Information;
  IoFreeMdl(mdl);
  irp->MdlAddress = nullptr;
  IoFreeIrp(irp);
  if (NT_SUCCESS(status) && moved != length) status = STATUS_END_OF_FILE;
  return status;
}

// Set while the calling thread serves a cached read from the top of the
// dispatch routine: the read's transfers may then let the volume lock go.
thread_local bool t_readMayLetGo = false;

/*++
Routine Description:
    A paging read of file data for the cache or a cached reader. When the
    thread serves a cached read holding the volume lock once (at the top
    of the dispatch routine, where the volume's state is whole), a long
    transfer and the deciphering above run without the lock, so that other
    requests, reads of the same file among them, go on meanwhile. The file
    counts the transfer; a request that changes the file's size or clusters
    waits until none is left (WaitForNoTransfers), and none starts while
    it waits.
Arguments:
    file - the file; offset, length, buffer - as for PagingTransfer.
Return Value:
    As PagingTransfer.
--*/
NTSTATUS VolumeContext::ReadTransfer(FileRecord& file, uint64_t offset, void* buffer, uint32_t length) {
  if (!t_readMayLetGo || length < kLetGoTransferMin || lock.HeldLevels() != 1) {
    return PagingTransfer(file, IRP_MJ_READ, offset, buffer, length);
  }
  ++file.transfers;
  const int levels = lock.Suspend();
  const NTSTATUS status = PagingTransfer(file, IRP_MJ_READ, offset, buffer, length);
  lock.Resume(levels);
  --file.transfers;
  return status;
}

// Called once at the top of a request that changes the file's size,
// clusters or cached pages: waits (the volume lock let go meanwhile) until
// no read of the file transfers data without the lock.
void VolumeContext::WaitForNoTransfers(FileRecord& file) {
  if (file.transfers == 0) return;
  ++file.changersWaiting;
  lock.WaitUntil([&file] { return file.transfers == 0; });
  --file.changersWaiting;
}

// Called once at the top of a cached read: a request waiting to change the
// file goes first, so that a stream of reads cannot hold it off.
void VolumeContext::WaitForNoChangers(FileRecord& file) {
  if (file.changersWaiting == 0) return;
  lock.WaitUntil([&file] { return file.changersWaiting == 0; });
}

// Bytes of page `index` that lie inside the file's allocation.
uint32_t PageSpan(const FatNode& node, uint64_t index) {
  const uint64_t start = index * kPage;
  const uint64_t allocation = static_cast<uint64_t>(node.Header.AllocationSize);
  if (start >= allocation) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(kPage, allocation - start));
}

FatStatus VolumeContext::LoadPage(FileRecord& file, uint64_t index, CachePage* page) {
  page->data.assign(kPage, 0);
  page->dirty = false;
  const uint32_t span = PageSpan(*file.node, index);
  if (span == 0) return FatStatus::kOk;
  return ToFat(ReadTransfer(file, index * kPage, page->data.data(), span));
}

// Fills page `index` and absent whole pages of file data after it with one
// paging read: up to a paging run when the miss continues the last run
// (sequential reading), else only the `wanted` pages the reader asked for,
// so that random small reads do not read and decipher a run each.
FatStatus VolumeContext::LoadRun(FileRecord& file, uint64_t index, uint64_t wanted) {
  const FatNode& node = *file.node;
  const uint64_t dataPages = (static_cast<uint64_t>(node.Header.FileSize) + kPage - 1) / kPage;
  const uint64_t most =
      index == file.readAheadAt ? kMaxPagingRun / kPage : std::min<uint64_t>(wanted, kMaxPagingRun / kPage);
  uint64_t count = 1;
  while (count < most && PageSpan(node, index + count - 1) == kPage &&
         index + count < dataPages && PageSpan(node, index + count) != 0 &&
         file.pages.count(index + count) == 0) {
    ++count;
  }
  if (count == 1) {
    CachePage page;
    const FatStatus status = LoadPage(file, index, &page);
    if (status == FatStatus::kOk) {
      file.pages.emplace(index, std::move(page));
      file.readAheadAt = index + 1;
    }
    return status;
  }
  const size_t bytes = static_cast<size_t>((count - 1) * kPage + PageSpan(node, index + count - 1));
  // Not zero-filled: the read fills all of it, or the run is dropped.
  std::unique_ptr<uint8_t[]> run(new uint8_t[bytes]);
  const NTSTATUS status = ReadTransfer(file, index * kPage, run.get(), static_cast<uint32_t>(bytes));
  if (!NT_SUCCESS(status)) return FatStatus::kIoError;
  for (uint64_t k = 0; k < count; ++k) {
    CachePage page;
    const size_t from = static_cast<size_t>(k * kPage);
    const uint8_t* at = run.get() + from;
    page.data.assign(at, at + std::min<size_t>(kPage, bytes - from));
    page.data.resize(kPage, 0);  // past the allocation's end: zeros
    file.pages.emplace(index + k, std::move(page));
  }
  file.readAheadAt = index + count;
  return FatStatus::kOk;
}

FatStatus VolumeContext::FlushFile(FileRecord& file) {
  if (file.node == nullptr) return FatStatus::kOk;
  FatStatus result = FatStatus::kOk;
  std::vector<uint8_t> run;
  for (auto it = file.pages.begin(); it != file.pages.end();) {
    if (!it->second.dirty) {
      ++it;
      continue;
    }
    // Consecutive dirty pages go down in one paging write.
    const uint64_t first = it->first;
    auto end = it;
    run.clear();
    while (end != file.pages.end() && end->second.dirty && end->first == first + (run.size() + kPage - 1) / kPage &&
           run.size() < kMaxPagingRun) {
      const uint32_t span = PageSpan(*file.node, end->first);
      if (span == 0) break;
      run.insert(run.end(), end->second.data.begin(), end->second.data.begin() + span);
      ++end;
      if (span < kPage) break;  // the allocation ends inside this page
    }
    if (run.empty()) {
      it->second.dirty = false;  // past the allocation: nothing to write
      ++it;
      continue;
    }
    const NTSTATUS status =
        PagingTransfer(file, IRP_MJ_WRITE, first * kPage, run.data(), static_cast<uint32_t>(run.size()));
    if (NT_SUCCESS(status)) {
      for (auto done = it; done != end; ++done) done->second.dirty = false;
    } else {
      FAT_PRINT("paging write at page %llu failed, status 0x%08X\n", static_cast<unsigned long long>(first),
                static_cast<unsigned>(status));
      result = FatStatus::kIoError;
    }
    it = end;
  }
  return result;
}

// Drops pages that no longer lie in the file's allocation (after a shrink
// freed their clusters, which may now belong to another file).
void VolumeContext::TrimFile(FileRecord& file) {
  if (file.node == nullptr) return;
  for (auto it = file.pages.begin(); it != file.pages.end();) {
    it = PageSpan(*file.node, it->first) == 0 ? file.pages.erase(it) : std::next(it);
  }
}

// Drops the pages that hold nothing to write back. Only while no read of
// the file transfers data with the volume lock let go: such a read enters
// its pages when it takes the lock back.
void VolumeContext::DropCleanPages(FileRecord& file) {
  if (file.transfers != 0) return;
  for (auto it = file.pages.begin(); it != file.pages.end();) {
    it = it->second.dirty ? std::next(it) : file.pages.erase(it);
  }
}

FatStatus VolumeContext::FlushAll() {
  FatStatus result = FatStatus::kOk;
  for (auto& [node, file] : files) {
    const FatStatus status = FlushFile(*file);
    if (status != FatStatus::kOk) result = status;
  }
  return result;
}

// Bytes from `offset` (with `length` left to move) that bypass the cache:
// a transfer of at least `minimum` bytes starting on a sector of a page the
// cache does not hold goes straight between the disk and the caller's
// buffer, up to the next page the cache holds. 0 when the cache serves it.
uint32_t DirectSpan(const FileRecord& file, const FatNode& node, uint64_t offset, uint32_t length,
                    uint32_t minimum = kDirectTransferMin) {
  if (offset % kSectorSize != 0 || length < minimum) return 0;
  const uint64_t index = offset / kPage;
  auto it = file.pages.lower_bound(index);
  if (it != file.pages.end() && it->first == index) return 0;
  uint64_t span = length;
  if (it != file.pages.end()) span = std::min<uint64_t>(span, it->first * kPage - offset);
  const uint64_t allocation = static_cast<uint64_t>(node.Header.AllocationSize);
  if (span < minimum || span % kSectorSize != 0 || offset + span > allocation) return 0;
  return static_cast<uint32_t>(span);
}

FatStatus CachePaging::ReadPages(FatNode& node, uint64_t offset, void* buffer, uint32_t length) {
  FileRecord* file = volume_.RecordOf(node);
  if (file == nullptr) return volume_.fat->DirectPagingIo().ReadPages(node, offset, buffer, length);
  auto* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const uint64_t index = offset / kPage;
    const uint32_t within = static_cast<uint32_t>(offset % kPage);
    const uint32_t now = std::min(length, kPage - within);
    // A long read of pages the cache does not hold goes from the disk
    // straight into the reader's buffer: the reader (the kernel's page
    // cache above the mount) keeps it, and the cache would only hold a
    // second copy. So does a read of any length that does not continue the
    // last one: random reads would fill the cache with pages read once,
    // and cost a page allocation and a copy each. A read that continues
    // the last one loads a run of pages ahead into the cache instead.
    const uint32_t minimum = index == file->readAheadAt ? kDirectTransferMin : kSectorSize;
    if (const uint32_t bytes = DirectSpan(*file, node, offset, length, minimum)) {
      const NTSTATUS status = volume_.ReadTransfer(*file, offset, out, bytes);
      if (!NT_SUCCESS(status)) return FatStatus::kIoError;
      file->readAheadAt = (offset + bytes + kPage - 1) / kPage;
      out += bytes;
      offset += bytes;
      length -= bytes;
      continue;
    }
    auto it = file->pages.find(index);
    if (it == file->pages.end()) {
      const FatStatus status = volume_.LoadRun(*file, index, (within + length + kPage - 1) / kPage);
      if (status != FatStatus::kOk) return status;
      it = file->pages.find(index);
    }
    std::memcpy(out, it->second.data.data() + within, now);
    out += now;
    offset += now;
    length -= now;
  }
  return FatStatus::kOk;
}

FatStatus CachePaging::WritePages(FatNode& node, uint64_t offset, const void* buffer,
                                  uint32_t length) {
  FileRecord* file = volume_.RecordOf(node);
  if (file == nullptr) return volume_.fat->DirectPagingIo().WritePages(node, offset, buffer, length);
  auto* in = static_cast<const uint8_t*>(buffer);
  while (length > 0) {
    const uint64_t index = offset / kPage;
    const uint32_t within = static_cast<uint32_t>(offset % kPage);
    const uint32_t now = std::min(length, kPage - within);
    // A long write over pages the cache does not hold goes to the disk at
    // once (a cached page after them takes its part of the write below):
    // nothing is gained by copying it into pages and out again at the next
    // write-back.
    if (const uint32_t bytes = DirectSpan(*file, node, offset, length)) {
      const NTSTATUS status = volume_.PagingTransfer(*file, IRP_MJ_WRITE, offset, const_cast<uint8_t*>(in), bytes);
      if (!NT_SUCCESS(status)) return FatStatus::kIoError;
      in += bytes;
      offset += bytes;
      length -= bytes;
      continue;
    }
    auto it = file->pages.find(index);
    if (it == file->pages.end()) {
      CachePage page;
      if (within == 0 && now == kPage) {
        page.data.assign(in, in + kPage);  // wholly overwritten: nothing to read
        page.dirty = true;
        file->pages.emplace(index, std::move(page));
        in += now;
        offset += now;
        length -= now;
        continue;
      }
      if (within == 0 && now >= PageSpan(node, index)) {
        page.data.assign(kPage, 0);  // all the file's bytes overwritten: nothing to read
      } else {
        const FatStatus status = volume_.LoadPage(*file, index, &page);
        if (status != FatStatus::kOk) return status;
      }
      it = file->pages.emplace(index, std::move(page)).first;
    }
    std::memcpy(it->second.data.data() + within, in, now);
    it->second.dirty = true;
    in += now;
    offset += now;
    length -= now;
  }
  return FatStatus::kOk;
}

FatStatus CachePaging::WriteBackData(FatNode& node) {
  FileRecord* file = volume_.RecordOf(node);
  return file == nullptr ? FatStatus::kOk : volume_.FlushFile(*file);
}

// ------------------------------------------------------------------ helpers

std::string PathFromName(const WCHAR* name, size_t units, bool* ok) {
  std::u16string wide(reinterpret_cast<const char16_t*>(name), units);
  // An absolute name of the form "\??\X:\..." or "\DosDevices\X:\..." is
  // taken from its root on.
  for (const char16_t* prefix : {u"\\??\\", u"\\DosDevices\\"}) {
    const std::u16string p(prefix);
    if (wide.size() >= p.size() + 2 && wide.compare(0, p.size(), p) == 0 &&
        wide[p.size() + 1] == u':') {
      wide = wide.substr(p.size() + 2);
      break;
    }
  }
  std::string path = fat::Utf16ToUtf8(wide);
  std::u16string back;
  *ok = fat::Utf8ToUtf16(path, &back) && back == wide;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  while (path.size() > 1 && path.back() == '\\') path.pop_back();
  if (path.empty() || path[0] != '\\') return "\\" + path;
  return path;
}

bool IsRoot(const std::string& path) { return path == "\\"; }

PVOID RequestBuffer(PIRP irp) {
  if (irp->MdlAddress != nullptr) return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
  if (irp->AssociatedIrp.SystemBuffer != nullptr) return irp->AssociatedIrp.SystemBuffer;
  return irp->UserBuffer;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW ? information : 0;
  IoCompleteRequest(irp, NT_SUCCESS(status) ? IO_DISK_INCREMENT : IO_NO_INCREMENT);
  return status;
}

uint32_t WinAttributes(uint8_t fat) {
  uint32_t a = fat & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE);
  return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

// Case-insensitive match of a name against a pattern with '*' and '?'.
bool Matches(const std::u16string& pattern, size_t p, const std::u16string& name, size_t n) {
  while (p < pattern.size()) {
    const char16_t c = pattern[p];
    if (c == u'*') {
      for (size_t k = n; k <= name.size(); ++k) {
        if (Matches(pattern, p + 1, name, k)) return true;
      }
      return false;
    }
    if (n >= name.size()) return false;
    if (c != u'?' && fat::UpperCase(c) != fat::UpperCase(name[n])) return false;
    ++p;
    ++n;
  }
  return n == name.size();
}

// ------------------------------------------------------------------ create

FileRecord* OpenRecord(VolumeContext& v, FatNode* node, const std::string& path) {
  auto it = v.files.find(node);
  if (it != v.files.end()) {
    // A second open of the same file: the engine counted it too.
    v.fat->CloseFile(node);
    return it->second.get();
  }
  auto file = std::make_unique<FileRecord>();
  file->node = node;
  file->path = path;
  file->tombstone.Header.NodeTypeCode = kFatNodeTypeFcb;
  file->tombstone.Header.NodeByteSize = sizeof(FatNode);
  file->stream = NkCreateFileObject(v.disk, node);
  FileRecord* raw = file.get();
  v.files.emplace(node, std::move(file));
  return raw;
}

// Checks and counts an open of the directory with first cluster `key`
// (0: the root) in its share access.
NTSTATUS ShareDirectory(VolumeContext& v, uint32_t key, ACCESS_MASK access, ULONG shareAccess,
                        PFILE_OBJECT fileObject) {
  SHARE_ACCESS& share = v.directoryShares[key];
  const NTSTATUS status = IoCheckShareAccess(access, shareAccess, fileObject, &share, TRUE);
  if (share.OpenCount == 0) v.directoryShares.erase(key);
  return status;
}

// Drops the record of a file whose open failed when no file object holds it.
void DropUnusedRecord(VolumeContext& v, FileRecord* file) {
  if (file->references != 0) return;
  FatNode* node = file->node;
  v.fat->CloseFile(node);
  ObDereferenceObject(file->stream);
  v.files.erase(node);
}

/*++
Routine Description:
    IRP_MJ_CREATE: opens or creates the file or directory named by the
    file object's name, as the disposition in the high byte of the options
    asks. An open of an existing file must agree with the share access of
    the file's other handles (an overwrite counts as writing).
Return Value:
    Status of the open (STATUS_SHARING_VIOLATION when another handle's
    sharing forbids it); information FILE_OPENED, FILE_CREATED or
    FILE_OVERWRITTEN on success.
--*/
NTSTATUS FatCreate(VolumeContext& v, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT fileObject = sp->FileObject;
  const ULONG disposition = sp->Parameters.Create.Options >> 24;
  const ULONG options = sp->Parameters.Create.Options & 0xFFFFFF;
  const uint8_t newAttributes = static_cast<uint8_t>(sp->Parameters.Create.FileAttributes &
                                                     (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                      FILE_ATTRIBUTE_SYSTEM));
  bool nameOk = true;
  const std::string path = PathFromName(fileObject->FileName.Buffer,
                                        fileObject->FileName.Length / sizeof(WCHAR), &nameOk);
  if (!nameOk) return Complete(irp, STATUS_OBJECT_NAME_INVALID, 0);
  if (disposition > FILE_OVERWRITE_IF) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  // The access asked for; a create without a security context asks for none.
  const ACCESS_MASK access =
      sp->Parameters.Create.SecurityContext != nullptr ? sp->Parameters.Create.SecurityContext->DesiredAccess : 0;
  const ULONG shareAccess = sp->Parameters.Create.ShareAccess;
  // A read-only volume opens for reading only and never creates or
  // overwrites.
  constexpr ACCESS_MASK kChangingAccess = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                          DELETE;
  if (v.readOnly && ((access & kChangingAccess) != 0 || (options & FILE_DELETE_ON_CLOSE) != 0 ||
                     (disposition != FILE_OPEN && disposition != FILE_OPEN_IF))) {
    return Complete(irp, STATUS_MEDIA_WRITE_PROTECTED, 0);
  }

  auto handle = std::make_unique<HandleRecord>();
  handle->path = path;
  ULONG_PTR information = FILE_OPENED;
  FatFileInfo info;
  FatStatus found = IsRoot(path) ? FatStatus::kOk : v.fat->Stat(path, &info);
  const bool isDirectory = IsRoot(path) || (found == FatStatus::kOk && info.IsDirectory());
  if (found != FatStatus::kOk && found != FatStatus::kNotFound) return Complete(irp, FromFat(found), 0);

  if (found == FatStatus::kOk) {
    if (disposition == FILE_CREATE) return Complete(irp, STATUS_OBJECT_NAME_COLLISION, 0);
    if (isDirectory && (options & FILE_NON_DIRECTORY_FILE)) return Complete(irp, STATUS_FILE_IS_A_DIRECTORY, 0);
    if (!isDirectory && (options & FILE_DIRECTORY_FILE)) return Complete(irp, STATUS_NOT_A_DIRECTORY, 0);
    const bool overwrite = disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
                           disposition == FILE_OVERWRITE_IF;
    if (isDirectory && overwrite) return Complete(irp, STATUS_ACCESS_DENIED, 0);
    if (!isDirectory) {
      FatNode* node = nullptr;
      FatStatus status = v.fat->OpenFile(path, &node);
      if (status != FatStatus::kOk) return Complete(irp, FromFat(status), 0);
      FileRecord* file = OpenRecord(v, node, path);
      if (overwrite && file->transfers != 0) {
        // Reads of the file are moving its data without the volume lock:
        // once they are done, the open starts over, as the file may have
        // changed or gone meanwhile.
        DropUnusedRecord(v, file);
        v.lock.WaitUntil([&v, node] {
          const auto it = v.files.find(node);
          return it == v.files.end() || it->second->transfers == 0;
        });
        return FatCreate(v, irp);
      }
      if (file->deletePending) {
        DropUnusedRecord(v, file);
        return Complete(irp, STATUS_DELETE_PENDING, 0);
      }
      const NTSTATUS shared = IoCheckShareAccess(overwrite ? access | FILE_WRITE_DATA : access, shareAccess,
                                                 fileObject, &file->share, FALSE);
      if (!NT_SUCCESS(shared)) {
        DropUnusedRecord(v, file);
        return Complete(irp, shared, 0);
      }
      if (overwrite) {
        file->pages.clear();
        status = v.fat->SetFileSize(node, 0);
        v.TrimFile(*file);
        if (status != FatStatus::kOk) {
          DropUnusedRecord(v, file);
          return Complete(irp, FromFat(status), 0);
        }
        information = disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
      }
      handle->file = file;
    } else {
      handle->directoryKey = IsRoot(path) ? 0 : info.firstCluster;
      const NTSTATUS shared = ShareDirectory(v, handle->directoryKey, access, shareAccess, fileObject);
      if (!NT_SUCCESS(shared)) return Complete(irp, shared, 0);
    }
    handle->directory = isDirectory;
  } else {
    if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE) {
      return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND, 0);
    }
    if (options & FILE_DIRECTORY_FILE) {
      FatStatus status = v.fat->CreateDirectory(path);
      if (status == FatStatus::kOk) status = v.fat->Stat(path, &info);
      if (status != FatStatus::kOk) return Complete(irp, FromFat(status), 0);
      if (newAttributes != 0) v.fat->SetAttributes(path, newAttributes | 0x10);
      handle->directory = true;
      handle->directoryKey = info.firstCluster;
      ShareDirectory(v, handle->directoryKey, access, shareAccess, fileObject);
    } else {
      FatNode* node = nullptr;
      const FatStatus status = v.fat->CreateFile(path, newAttributes, &node);
      if (status != FatStatus::kOk) return Complete(irp, FromFat(status), 0);
      handle->file = OpenRecord(v, node, path);
    }
    information = FILE_CREATED;
  }

  if (handle->file != nullptr) {
    if (information == FILE_CREATED) {
      IoSetShareAccess(access, shareAccess, fileObject, &handle->file->share);
    } else {
      IoUpdateShareAccess(fileObject, &handle->file->share);
    }
    handle->file->references++;
    handle->file->handles++;
    handle->file->objects.push_back(fileObject);
    fileObject->FsContext = handle->file->node;
  } else {
    fileObject->FsContext = &v.directoryNode;
  }
  fileObject->FsContext2 = handle.release();
  v.fileObjects++;
  return Complete(irp, STATUS_SUCCESS, information);
}

// ------------------------------------------------------------------ read and write

/*++
Routine Description:
    Carries out a paging request on the disk at the sectors its clusters
    were mapped to, without the volume lock, and completes it.
Arguments:
    v - the volume; irp - the request; runs - its sectors, in order.
--*/
NTSTATUS FatTransferRuns(VolumeContext& v, PIRP irp, const std::vector<Fat32Volume::SectorRun>& runs) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  const bool write = sp->MajorFunction == IRP_MJ_WRITE;
  auto* bytes = static_cast<uint8_t*>(RequestBuffer(irp));
  if (bytes == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  for (const Fat32Volume::SectorRun& run : runs) {
    const bool ok = write ? v.blocks->WriteSectors(run.sector, run.count, bytes)
                          : v.blocks->ReadSectors(run.sector, run.count, bytes);
    if (!ok) return Complete(irp, STATUS_IO_DEVICE_ERROR, 0);
    bytes += size_t{run.count} * kSectorSize;
  }
  return Complete(irp, STATUS_SUCCESS, sp->Parameters.Read.Length);
}

/*++
Routine Description:
    A paging (or non-cached) request arriving at the volume device: carries
    the transfer out on the disk at the file's clusters, below the cache.
    Non-cached requests of users first write back and drop the file's
    cached pages so that both views agree. A paging request maps the
    clusters under the volume lock and lets go of its own hold of it for the
    transfer: the sender either still holds the lock or keeps the file's
    clusters in place while it waits (ReadTransfer).
Arguments:
    guard - the dispatch routine's hold of the volume lock.
--*/
NTSTATUS FatNonCachedIo(VolumeContext& v, PIRP irp, FatNode& node, std::unique_lock<VolumeLock>& guard) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  const bool write = sp->MajorFunction == IRP_MJ_WRITE;
  const uint64_t offset = static_cast<uint64_t>(sp->Parameters.Read.ByteOffset.QuadPart);
  const ULONG length = sp->Parameters.Read.Length;
  if (offset % kSectorSize != 0 || length % kSectorSize != 0) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  if (length == 0) return Complete(irp, STATUS_SUCCESS, 0);
  // A transfer reaches only the file's own clusters. The offset comes from
  // the caller as a signed value: a negative one is refused, never wrapped
  // around into the file.
  const uint64_t allocation = static_cast<uint64_t>(node.Header.AllocationSize);
  if (sp->Parameters.Read.ByteOffset.QuadPart < 0) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  if (offset > allocation || length > allocation - offset) {
    return Complete(irp, write ? STATUS_INVALID_PARAMETER : STATUS_END_OF_FILE, 0);
  }
  if (!(irp->Flags & IRP_PAGING_IO)) {
    FileRecord* file = v.RecordOf(node);
    if (file != nullptr) {
      const FatStatus flushed = v.FlushFile(*file);
      if (flushed != FatStatus::kOk) return Complete(irp, FromFat(flushed), 0);
      file->pages.clear();
    }
  }
  PVOID data = RequestBuffer(irp);
  if (data == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  if (irp->Flags & IRP_PAGING_IO) {
    std::vector<Fat32Volume::SectorRun> runs;
    const FatStatus mapped = v.fat->MapRange(node, offset, length, &runs);
    if (mapped != FatStatus::kOk) return Complete(irp, FromFat(mapped), 0);
    guard.unlock();
    return FatTransferRuns(v, irp, runs);
  }
  PagingIo& direct = v.fat->DirectPagingIo();
  const FatStatus status = write ? direct.WritePages(node, offset, data, length)
                                 : direct.ReadPages(node, offset, data, length);
  return Complete(irp, FromFat(status), length);
}

/*++
Routine Description:
    IRP_MJ_READ and IRP_MJ_WRITE. Cached requests work on the cache through
    the engine; paging and non-cached ones go to the disk.
Return Value:
    Status; information the number of bytes moved.
--*/
NTSTATUS FatReadWrite(VolumeContext& v, PIRP irp, std::unique_lock<VolumeLock>& guard) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (v.readOnly && sp->MajorFunction == IRP_MJ_WRITE) return Complete(irp, STATUS_MEDIA_WRITE_PROTECTED, 0);
  PFILE_OBJECT fileObject = sp->FileObject;
  if (fileObject == nullptr || fileObject->FsContext == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  auto* header = static_cast<FatCommonHeader*>(fileObject->FsContext);
  if (header->NodeTypeCode != kFatNodeTypeFcb) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  auto* handle = static_cast<HandleRecord*>(fileObject->FsContext2);
  if (handle == nullptr) {
    // The file system's own stream file object: a paging request.
    auto* node = static_cast<FatNode*>(fileObject->FsContext);
    if (v.RecordOf(*node) == nullptr || !(irp->Flags & IRP_PAGING_IO)) {
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    return FatNonCachedIo(v, irp, *node, guard);
  }
  FileRecord* file = handle->file;
  if (file == nullptr || file->node == nullptr || handle->cleanedUp) return Complete(irp, STATUS_FILE_CLOSED, 0);
  // Cached reads share the file with each other; every other transfer
  // (writes, and the non-cached ones, which drop cached pages) has it alone.
  const bool cachedRead = sp->MajorFunction == IRP_MJ_READ && !(irp->Flags & (IRP_PAGING_IO | IRP_NOCACHE));
  if (cachedRead) {
    v.WaitForNoChangers(*file);
  } else {
    v.WaitForNoTransfers(*file);
  }
  if (file->node == nullptr || handle->cleanedUp) return Complete(irp, STATUS_FILE_CLOSED, 0);
  FatNode* node = file->node;
  if (irp->Flags & (IRP_PAGING_IO | IRP_NOCACHE)) return FatNonCachedIo(v, irp, *node, guard);
  const ULONG length = sp->Parameters.Read.Length;
  LARGE_INTEGER at = sp->Parameters.Read.ByteOffset;
  if (length == 0) return Complete(irp, STATUS_SUCCESS, 0);
  PVOID data = RequestBuffer(irp);
  if (data == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER, 0);

  if (sp->MajorFunction == IRP_MJ_READ) {
    if (at.QuadPart < 0) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    uint32_t done = 0;
    t_readMayLetGo = true;
    const FatStatus status = v.fat->Read(node, static_cast<uint64_t>(at.QuadPart), data, length, &done);
    t_readMayLetGo = false;
    // Pages read ahead stay until the file's cache is full; then the clean
    // ones go, so that reading a file in small pieces never holds more
    // of it in memory than a writer may.
    if (file->pages.size() > kMaxPagesPerFile) v.DropCleanPages(*file);
    if (status != FatStatus::kOk) return Complete(irp, FromFat(status), 0);
    if (done == 0) return Complete(irp, STATUS_END_OF_FILE, 0);
    if (fileObject->Flags & FO_SYNCHRONOUS_IO) fileObject->CurrentByteOffset.QuadPart = at.QuadPart + done;
    return Complete(irp, STATUS_SUCCESS, done);
  }

  // Write: an offset of -1 (low part FILE_WRITE_TO_END_OF_FILE) appends.
  if (at.LowPart == 0xFFFFFFFFu && at.HighPart == -1) at.QuadPart = node->Header.FileSize;
  if (at.QuadPart < 0) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  const FatStatus status = v.fat->Write(node, static_cast<uint64_t>(at.QuadPart), data, length);
  if (status != FatStatus::kOk) {
    v.TrimFile(*file);
    return Complete(irp, FromFat(status), 0);
  }
  if (fileObject->Flags & FO_SYNCHRONOUS_IO) fileObject->CurrentByteOffset.QuadPart = at.QuadPart + length;
  if (file->pages.size() > kMaxPagesPerFile) {
    const FatStatus flushed = v.FlushFile(*file);
    if (flushed != FatStatus::kOk) return Complete(irp, FromFat(flushed), 0);
    file->pages.clear();
  }
  return Complete(irp, STATUS_SUCCESS, length);
}

// ------------------------------------------------------------------ information

void FillTimes(const FatFileInfo& info, LARGE_INTEGER* creation, LARGE_INTEGER* access,
               LARGE_INTEGER* write, LARGE_INTEGER* change) {
  creation->QuadPart = static_cast<LONGLONG>(info.creationTime);
  access->QuadPart = static_cast<LONGLONG>(info.lastAccessTime);
  write->QuadPart = static_cast<LONGLONG>(info.lastWriteTime);
  change->QuadPart = static_cast<LONGLONG>(info.lastWriteTime);
}

FatStatus StatHandle(VolumeContext& v, const HandleRecord& handle, FatFileInfo* info) {
  if (IsRoot(handle.path)) {
    *info = FatFileInfo{};
    info->attributes = 0x10;
    return FatStatus::kOk;
  }
  FatStatus status = v.fat->Stat(handle.path, info);
  if (status == FatStatus::kOk && handle.file != nullptr && handle.file->node != nullptr) {
    info->size = static_cast<uint64_t>(handle.file->node->Header.FileSize);
  }
  return status;
}

uint64_t Allocation(VolumeContext& v, uint64_t size) {
  const uint64_t cb = v.fat->Space().bytesPerCluster;
  return cb == 0 ? size : (size + cb - 1) / cb * cb;
}

/*++
Routine Description:
    IRP_MJ_QUERY_INFORMATION: basic, standard, position and network-open
    information of a file or directory.
--*/
NTSTATUS FatQueryInformation(VolumeContext& v, PIRP irp, HandleRecord& handle) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  const ULONG length = sp->Parameters.QueryFile.Length;
  PVOID out = irp->AssociatedIrp.SystemBuffer;
  FatFileInfo info;
  const FatStatus status = StatHandle(v, handle, &info);
  if (status != FatStatus::kOk) return Complete(irp, FromFat(status), 0);
  switch (sp->Parameters.QueryFile.FileInformationClass) {
    case FileBasicInformation: {
      if (length < sizeof(FILE_BASIC_INFORMATION)) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
      auto* b = static_cast<PFILE_BASIC_INFORMATION>(out);
      std::memset(b, 0, sizeof *b);
      FillTimes(info, &b->CreationTime, &b->LastAccessTime, &b->LastWriteTime, &b->ChangeTime);
      b->FileAttributes = WinAttributes(info.attributes);
      return Complete(irp, STATUS_SUCCESS, sizeof *b);
    }
    case FileStandardInformation: {
      if (length < sizeof(FILE_STANDARD_INFORMATION)) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
      auto* s = static_cast<PFILE_STANDARD_INFORMATION>(out);
      std::memset(s, 0, sizeof *s);
      s->EndOfFile.QuadPart = static_cast<LONGLONG>(info.size);
      s->AllocationSize.QuadPart = static_cast<LONGLONG>(Allocation(v, info.size));
      s->NumberOfLinks = 1;
      s->DeletePending = handle.deletePending || (handle.file != nullptr && handle.file->deletePending);
      s->Directory = info.IsDirectory();
      return Complete(irp, STATUS_SUCCESS, sizeof *s);
    }
    case FilePositionInformation: {
      if (length < sizeof(FILE_POSITION_INFORMATION)) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
      static_cast<PFILE_POSITION_INFORMATION>(out)->CurrentByteOffset = sp->FileObject->CurrentByteOffset;
      return Complete(irp, STATUS_SUCCESS, sizeof(FILE_POSITION_INFORMATION));
    }
    case FileNetworkOpenInformation: {
      if (length < sizeof(FILE_NETWORK_OPEN_INFORMATION)) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
      auto* n = static_cast<PFILE_NETWORK_OPEN_INFORMATION>(out);
      std::memset(n, 0, sizeof *n);
      FillTimes(info, &n->CreationTime, &n->LastAccessTime, &n->LastWriteTime, &n->ChangeTime);
      n->EndOfFile.QuadPart = static_cast<LONGLONG>(info.size);
      n->AllocationSize.QuadPart = static_cast<LONGLONG>(Allocation(v, info.size));
      n->FileAttributes = WinAttributes(info.attributes);
      return Complete(irp, STATUS_SUCCESS, sizeof *n);
    }
    default:
      return Complete(irp, STATUS_INVALID_INFO_CLASS, 0);
  }
}

// After a rename, every open path under the old name follows it.
void RenamePaths(VolumeContext& v, const std::string& from, const std::string& to) {
  std::u16string f16;
  fat::Utf8ToUtf16(from, &f16);
  const std::u16string fUpper = fat::UpperCase(f16);
  auto rewrite = [&](std::string& path) {
    std::u16string p;
    if (!fat::Utf8ToUtf16(path, &p)) return;
    if (p.size() < f16.size() || fat::UpperCase(p.substr(0, f16.size())) != fUpper) return;
    if (p.size() > f16.size() && p[f16.size()] != u'\\') return;
    path = to + fat::Utf16ToUtf8(p.substr(f16.size()));
  };
  // A file's handles name it too: each follows it, or the other handles of
  // a renamed file (or of one in a renamed folder) would look it up under
  // the old name. Directory handles are not tracked; the caller rewrites
  // its own handle.
  for (auto& [node, file] : v.files) {
    rewrite(file->path);
    for (PFILE_OBJECT object : file->objects) {
      if (auto* handle = static_cast<HandleRecord*>(object->FsContext2)) rewrite(handle->path);
    }
  }
}

/*++
Routine Description:
    IRP_MJ_SET_INFORMATION: times and attributes, end of file, allocation,
    delete disposition and rename.
--*/
NTSTATUS FatSetInformation(VolumeContext& v, PIRP irp, HandleRecord& handle) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  const ULONG length = sp->Parameters.SetFile.Length;
  PVOID in = irp->AssociatedIrp.SystemBuffer;
  FileRecord* file = handle.file;
  if (file != nullptr && file->node == nullptr) return Complete(irp, STATUS_FILE_CLOSED, 0);
  // Only the position is set without changing the volume.
  if (v.readOnly && sp->Parameters.SetFile.FileInformationClass != FilePositionInformation) {
    return Complete(irp, STATUS_MEDIA_WRITE_PROTECTED, 0);
  }
  switch (sp->Parameters.SetFile.FileInformationClass) {
    case FileBasicInformation: {
      if (length < sizeof(FILE_BASIC_INFORMATION)) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
      if (IsRoot(handle.path)) return Complete(irp, STATUS_SUCCESS, 0);
      auto* b = static_cast<PFILE_BASIC_INFORMATION>(in);
      // 0 leaves a time as it is; -1 too (the caller asks not to update it).
      auto pick = [](const LARGE_INTEGER& t, uint64_t* value) -> const uint64_t* {
        if (t.QuadPart == 0 || t.QuadPart == -1) return nullptr;
        *value = static_cast<uint64_t>(t.QuadPart);
        return value;
      };
      uint64_t c = 0, w = 0, a = 0;
      const uint64_t* pc = pick(b->CreationTime, &c);
      const uint64_t* pw = pick(b->LastWriteTime, &w);
      const uint64_t* pa = pick(b->LastAccessTime, &a);
      FatStatus status = FatStatus::kOk;
      if (pc != nullptr || pw != nullptr || pa != nullptr) status = v.fat->SetTimes(handle.path, pc, pw, pa);
      if (status == FatStatus::kOk && b->FileAttributes != 0) {
        uint8_t attributes = static_cast<uint8_t>(
            b->FileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                 FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
        if (handle.directory) attributes |= 0x10;
        status = v.fat->SetAttributes(handle.path, attributes);
      }
      return Complete(irp, FromFat(status), 0);
    }
    case FileEndOfFileInformation:
    case FileAllocationInformation: {
      if (length < sizeof(FILE_END_OF_FILE_INFORMATION)) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
      if (file == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      const LONGLONG size = static_cast<PFILE_END_OF_FILE_INFORMATION>(in)->EndOfFile.QuadPart;
      if (size < 0) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      // Allocation requests only ever shorten a file here; the engine
      // allocates as data arrives.
      if (sp->Parameters.SetFile.FileInformationClass == FileAllocationInformation &&
          size >= file->node->Header.FileSize) {
        return Complete(irp, STATUS_SUCCESS, 0);
      }
      v.WaitForNoTransfers(*file);
      if (file->node == nullptr) return Complete(irp, STATUS_FILE_CLOSED, 0);
      const FatStatus status = v.fat->SetFileSize(file->node, static_cast<uint64_t>(size));
      v.TrimFile(*file);
      return Complete(irp, FromFat(status), 0);
    }
    case FileDispositionInformation: {
      if (length < sizeof(FILE_DISPOSITION_INFORMATION)) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
      const bool remove = static_cast<PFILE_DISPOSITION_INFORMATION>(in)->DeleteFile != 0;
      if (IsRoot(handle.path)) return Complete(irp, STATUS_ACCESS_DENIED, 0);
      if (remove) {
        FatFileInfo info;
        const FatStatus status = v.fat->Stat(handle.path, &info);
        if (status != FatStatus::kOk) return Complete(irp, FromFat(status), 0);
        if (info.attributes & FILE_ATTRIBUTE_READONLY) return Complete(irp, STATUS_CANNOT_DELETE, 0);
        if (info.IsDirectory()) {
          std::vector<FatFileInfo> entries;
          const FatStatus listed = v.fat->ListDirectory(handle.path, &entries);
          if (listed != FatStatus::kOk) return Complete(irp, FromFat(listed), 0);
          if (!entries.empty()) return Complete(irp, STATUS_DIRECTORY_NOT_EMPTY, 0);
        }
      }
      if (file != nullptr) file->deletePending = remove;
      else handle.deletePending = remove;
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    case FileRenameInformation: {
      if (length < sizeof(FILE_RENAME_INFORMATION)) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
      auto* r = static_cast<PFILE_RENAME_INFORMATION>(in);
      if (r->FileNameLength > length - FIELD_OFFSET(FILE_RENAME_INFORMATION, FileName)) {
        return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
      }
      if (IsRoot(handle.path)) return Complete(irp, STATUS_ACCESS_DENIED, 0);
      bool nameOk = true;
      const std::string to = PathFromName(r->FileName, r->FileNameLength / sizeof(WCHAR), &nameOk);
      if (!nameOk || IsRoot(to)) return Complete(irp, STATUS_OBJECT_NAME_INVALID, 0);
      const bool replace = r->ReplaceIfExists || sp->Parameters.SetFile.ReplaceIfExists;
      const FatStatus status = v.fat->Rename(handle.path, to, replace);
      if (status != FatStatus::kOk) return Complete(irp, FromFat(status), 0);
      const std::string from = handle.path;
      RenamePaths(v, from, to);
      handle.path = to;
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    case FilePositionInformation: {
      if (length < sizeof(FILE_POSITION_INFORMATION)) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
      sp->FileObject->CurrentByteOffset = static_cast<PFILE_POSITION_INFORMATION>(in)->CurrentByteOffset;
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    default:
      return Complete(irp, STATUS_INVALID_INFO_CLASS, 0);
  }
}

/*++
Routine Description:
    IRP_MJ_DIRECTORY_CONTROL / IRP_MN_QUERY_DIRECTORY: fills the caller's
    buffer (UserBuffer or MDL) with directory or both-directory records of
    the entries matching the pattern, continuing where the last query of
    this file object stopped.
Return Value:
    STATUS_SUCCESS with the bytes filled; STATUS_NO_SUCH_FILE when the
    first query finds nothing; STATUS_NO_MORE_FILES after the last entry;
    STATUS_BUFFER_OVERFLOW when not even one record fits.
--*/
NTSTATUS FatQueryDirectory(VolumeContext& v, PIRP irp, HandleRecord& handle) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (sp->MinorFunction != IRP_MN_QUERY_DIRECTORY) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (!handle.directory) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  const FILE_INFORMATION_CLASS cls = sp->Parameters.QueryDirectory.FileInformationClass;
  if (cls != FileDirectoryInformation && cls != FileBothDirectoryInformation) {
    return Complete(irp, STATUS_INVALID_INFO_CLASS, 0);
  }
  const bool first = !handle.listed || (sp->Flags & SL_RESTART_SCAN);
  if (first) {
    std::vector<FatFileInfo> all;
    const FatStatus status = v.fat->ListDirectory(handle.path, &all);
    if (status != FatStatus::kOk) return Complete(irp, FromFat(status), 0);
    std::u16string pattern = u"*";
    PUNICODE_STRING name = sp->Parameters.QueryDirectory.FileName;
    if (name != nullptr && name->Length != 0) {
      pattern.assign(reinterpret_cast<const char16_t*>(name->Buffer), name->Length / sizeof(WCHAR));
    }
    handle.listing.clear();
    for (const FatFileInfo& e : all) {
      std::u16string longName, shortName;
      fat::Utf8ToUtf16(e.name, &longName);
      fat::Utf8ToUtf16(e.shortName, &shortName);
      if (Matches(pattern, 0, longName, 0) || Matches(pattern, 0, shortName, 0)) handle.listing.push_back(e);
    }
    handle.next = 0;
    handle.listed = true;
    if (handle.listing.empty()) return Complete(irp, STATUS_NO_SUCH_FILE, 0);
  }
  if (handle.next >= handle.listing.size()) return Complete(irp, STATUS_NO_MORE_FILES, 0);

  auto* out = static_cast<uint8_t*>(RequestBuffer(irp));
  const ULONG length = sp->Parameters.QueryDirectory.Length;
  if (out == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  const size_t fixed = cls == FileDirectoryInformation ? FIELD_OFFSET(FILE_DIRECTORY_INFORMATION, FileName)
                                                       : FIELD_OFFSET(FILE_BOTH_DIR_INFORMATION, FileName);
  ULONG used = 0;
  ULONG previous = 0;
  bool any = false;
  while (handle.next < handle.listing.size()) {
    const FatFileInfo& e = handle.listing[handle.next];
    std::u16string name;
    fat::Utf8ToUtf16(e.name, &name);
    const ULONG start = (used + 7) & ~7u;
    const size_t need = fixed + name.size() * sizeof(WCHAR);
    if (start + need > length) break;
    uint8_t* record = out + start;
    std::memset(record, 0, need);
    LARGE_INTEGER* times = reinterpret_cast<LARGE_INTEGER*>(record + 8);
    FillTimes(e, &times[0], &times[1], &times[2], &times[3]);
    auto* d = reinterpret_cast<PFILE_DIRECTORY_INFORMATION>(record);
    d->FileIndex = static_cast<ULONG>(handle.next);
    d->EndOfFile.QuadPart = static_cast<LONGLONG>(e.size);
    d->AllocationSize.QuadPart = static_cast<LONGLONG>(Allocation(v, e.size));
    d->FileAttributes = WinAttributes(e.attributes);
    d->FileNameLength = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    if (cls == FileBothDirectoryInformation) {
      auto* b = reinterpret_cast<PFILE_BOTH_DIR_INFORMATION>(record);
      std::u16string shortName;
      fat::Utf8ToUtf16(e.shortName, &shortName);
      if (shortName != name && shortName.size() <= 12) {
        b->ShortNameLength = static_cast<CCHAR>(shortName.size() * sizeof(WCHAR));
        std::memcpy(b->ShortName, shortName.data(), shortName.size() * sizeof(WCHAR));
      }
    }
    std::memcpy(record + fixed, name.data(), name.size() * sizeof(WCHAR));
    if (any) reinterpret_cast<PULONG>(out + previous)[0] = start - previous;
    previous = start;
    used = static_cast<ULONG>(start + need);
    any = true;
    ++handle.next;
    if (sp->Flags & SL_RETURN_SINGLE_ENTRY) break;
  }
  if (!any) return Complete(irp, STATUS_BUFFER_OVERFLOW, 0);
  return Complete(irp, STATUS_SUCCESS, used);
}

/*++
Routine Description:
    IRP_MJ_QUERY_VOLUME_INFORMATION (size, volume) and
    IRP_MJ_SET_VOLUME_INFORMATION (label).
--*/
NTSTATUS FatVolumeInformation(VolumeContext& v, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  const ULONG length = sp->Parameters.QueryVolume.Length;
  if (sp->MajorFunction == IRP_MJ_SET_VOLUME_INFORMATION) {
    if (sp->Parameters.SetVolume.FsInformationClass != FileFsLabelInformation) {
      return Complete(irp, STATUS_INVALID_INFO_CLASS, 0);
    }
    auto* l = static_cast<PFILE_FS_LABEL_INFORMATION>(buffer);
    if (length < FIELD_OFFSET(FILE_FS_LABEL_INFORMATION, VolumeLabel) ||
        l->VolumeLabelLength > length - FIELD_OFFSET(FILE_FS_LABEL_INFORMATION, VolumeLabel)) {
      return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
    }
    std::u16string label(reinterpret_cast<const char16_t*>(l->VolumeLabel), l->VolumeLabelLength / sizeof(WCHAR));
    return Complete(irp, FromFat(v.fat->SetLabel(fat::Utf16ToUtf8(label))), 0);
  }
  switch (sp->Parameters.QueryVolume.FsInformationClass) {
    case FileFsSizeInformation: {
      if (length < sizeof(FILE_FS_SIZE_INFORMATION)) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
      const FatSpace space = v.fat->Space();
      auto* s = static_cast<PFILE_FS_SIZE_INFORMATION>(buffer);
      s->TotalAllocationUnits.QuadPart = space.totalClusters;
      s->AvailableAllocationUnits.QuadPart = space.freeClusters;
      s->SectorsPerAllocationUnit = space.bytesPerCluster / kSectorSize;
      s->BytesPerSector = kSectorSize;
      return Complete(irp, STATUS_SUCCESS, sizeof *s);
    }
    case FileFsVolumeInformation: {
      const ULONG fixed = FIELD_OFFSET(FILE_FS_VOLUME_INFORMATION, VolumeLabel);
      if (length < fixed) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH, 0);
      std::u16string label;
      fat::Utf8ToUtf16(v.fat->Label(), &label);
      auto* f = static_cast<PFILE_FS_VOLUME_INFORMATION>(buffer);
      std::memset(f, 0, fixed);
      f->VolumeSerialNumber = v.fat->VolumeSerial();
      f->VolumeLabelLength = static_cast<ULONG>(label.size() * sizeof(WCHAR));
      const ULONG room = (length - fixed) / sizeof(WCHAR);
      const ULONG copy = std::min<ULONG>(room, static_cast<ULONG>(label.size()));
      std::memcpy(f->VolumeLabel, label.data(), copy * sizeof(WCHAR));
      return Complete(irp, copy < label.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS,
                      fixed + copy * sizeof(WCHAR));
    }
    default:
      return Complete(irp, STATUS_INVALID_INFO_CLASS, 0);
  }
}

// ------------------------------------------------------------------ cleanup and close

void ReleaseRecord(VolumeContext& v, FileRecord* file) {
  if (file->references > 0) return;
  if (file->node != nullptr) {
    v.FlushFile(*file);
    v.fat->CloseFile(file->node);
  }
  if (file->stream != nullptr) ObDereferenceObject(file->stream);
  for (auto it = v.files.begin(); it != v.files.end(); ++it) {
    if (it->second.get() == file) {
      v.files.erase(it);
      break;
    }
  }
}

/*++
Routine Description:
    IRP_MJ_CLEANUP: the last handle of a file object was closed. Writes
    the file's cached data back when it was its last handle, or deletes
    the file (or directory) when a delete is pending.
--*/
NTSTATUS FatCleanup(VolumeContext& v, PIRP irp, HandleRecord& handle) {
  if (handle.cleanedUp) return Complete(irp, STATUS_SUCCESS, 0);
  handle.cleanedUp = true;
  NTSTATUS status = STATUS_SUCCESS;
  if (FileRecord* file = handle.file) {
    IoRemoveShareAccess(IoGetCurrentIrpStackLocation(irp)->FileObject, &file->share);
    if (--file->handles == 0 && file->node != nullptr) {
      if (file->deletePending) {
        v.WaitForNoTransfers(*file);
        FatNode* node = file->node;
        file->pages.clear();
        // Every file object still open on the file now carries the
        // tombstone; the record moves out of the lookup by node.
        for (PFILE_OBJECT object : file->objects) object->FsContext = &file->tombstone;
        auto it = v.files.find(node);
        v.orphans.emplace(file, std::move(it->second));
        v.files.erase(it);
        v.fat->CloseFile(node);
        file->node = nullptr;
        status = FromFat(v.fat->DeleteFile(file->path));
        if (!NT_SUCCESS(status)) FAT_PRINT("delete at cleanup failed, status 0x%08X\n", static_cast<unsigned>(status));
        return Complete(irp, status, 0);
      }
      // The file's data, then the metadata it left pending: a later
      // flush of anything syncs both.
      status = FromFat(v.FlushFile(*file));
      if (NT_SUCCESS(status)) status = FromFat(v.fat->WriteBack());
    }
  } else if (handle.directory) {
    const auto share = v.directoryShares.find(handle.directoryKey);
    if (share != v.directoryShares.end()) {
      IoRemoveShareAccess(IoGetCurrentIrpStackLocation(irp)->FileObject, &share->second);
      if (share->second.OpenCount == 0) v.directoryShares.erase(share);
    }
    if (handle.deletePending) status = FromFat(v.fat->RemoveDirectory(handle.path));
  }
  return Complete(irp, status, 0);
}

/*++
Routine Description:
    IRP_MJ_FLUSH_BUFFERS: writes the file's cached data (for a directory
    or the volume, every file's), then the pending metadata (FAT, FSInfo,
    directory entries), then sends a flush to the disk so that the image
    holds all of it. Data goes before the metadata that makes it
    reachable, and the disk flush after both. With IRP_MN_FLUSH_NO_SYNC
    the disk is not asked to sync.
Return Value:
    The first failure among the three steps, else STATUS_SUCCESS; a
    read-only volume has nothing to flush.
--*/
NTSTATUS FatFlush(VolumeContext& v, PIRP irp, HandleRecord& handle) {
  if (v.readOnly) return Complete(irp, STATUS_SUCCESS, 0);
  const bool sync = IoGetCurrentIrpStackLocation(irp)->MinorFunction != IRP_MN_FLUSH_NO_SYNC;
  FatStatus status = handle.file != nullptr ? v.FlushFile(*handle.file) : v.FlushAll();
  if (status == FatStatus::kOk) status = sync ? v.fat->Sync() : v.fat->WriteBack();
  if (status != FatStatus::kOk) FAT_PRINT("flush failed (%s)\n", FatStatusText(status));
  return Complete(irp, FromFat(status), 0);
}

}  // namespace

/*++
Routine Description:
    The one dispatch routine of the volume device: takes the volume lock
    and hands the request to its handler. Every request completes here.
--*/
static NTSTATUS FatControlDispatch(PDEVICE_OBJECT device, PIRP irp);

static NTSTATUS FatDispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (device->DeviceExtension != nullptr && static_cast<VolumeExtension*>(device->DeviceExtension)->control)
    return FatControlDispatch(device, irp);
  VolumeContext* v = device->DeviceExtension != nullptr ? ContextOf(device) : nullptr;
  if (v == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  // The helper's half of a split paging transfer: its clusters are mapped,
  // and the holder of the volume lock waits for it.
  if ((sp->MajorFunction == IRP_MJ_READ || sp->MajorFunction == IRP_MJ_WRITE) && (irp->Flags & IRP_PAGING_IO) &&
      sp->FileObject != nullptr && sp->FileObject->FsContext2 == nullptr) {
    std::vector<Fat32Volume::SectorRun> runs;
    if (v->TakePremapped(sp->FileObject, static_cast<uint64_t>(sp->Parameters.Read.ByteOffset.QuadPart),
                         sp->Parameters.Read.Length, &runs)) {
      return FatTransferRuns(*v, irp, runs);
    }
  }
  // The helper never waits for its own volume's lock: its sender holds it.
  if (t_helperOf == v) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  std::unique_lock<VolumeLock> guard(v->lock);
  auto* handle = sp->FileObject != nullptr ? static_cast<HandleRecord*>(sp->FileObject->FsContext2) : nullptr;
  switch (sp->MajorFunction) {
    case IRP_MJ_CREATE:
      return FatCreate(*v, irp);
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
      return FatReadWrite(*v, irp, guard);
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
    case IRP_MJ_SET_VOLUME_INFORMATION:
      return FatVolumeInformation(*v, irp);
    default:
      break;
  }
  if (handle == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  switch (sp->MajorFunction) {
    case IRP_MJ_QUERY_INFORMATION:
      return FatQueryInformation(*v, irp, *handle);
    case IRP_MJ_SET_INFORMATION:
      return FatSetInformation(*v, irp, *handle);
    case IRP_MJ_DIRECTORY_CONTROL:
      return FatQueryDirectory(*v, irp, *handle);
    case IRP_MJ_FLUSH_BUFFERS:
      return FatFlush(*v, irp, *handle);
    case IRP_MJ_CLEANUP:
      return FatCleanup(*v, irp, *handle);
    case IRP_MJ_CLOSE: {
      sp->FileObject->FsContext2 = nullptr;
      if (FileRecord* file = handle->file) {
        file->references--;
        file->objects.erase(std::find(file->objects.begin(), file->objects.end(), sp->FileObject));
        if (file->node == nullptr) {
          if (file->references == 0) {
            ObDereferenceObject(file->stream);
            file->stream = nullptr;
            v->orphans.erase(file);
          }
        } else {
          ReleaseRecord(*v, file);
        }
      }
      delete handle;
      v->fileObjects--;
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

namespace {

/*++
Routine Description:
    The mount request on the file system control device: mounts the FAT32
    volume of the disk named by the request's parameter block, creating
    the volume device and entering it in the parameter block.
--*/
NTSTATUS FatMount(PDRIVER_OBJECT fsDriver, PVPB vpb) {
  PDEVICE_OBJECT disk = vpb->RealDevice;
  if (disk == nullptr) return STATUS_INVALID_PARAMETER;
  if (vpb->DeviceObject != nullptr) return STATUS_OBJECT_NAME_COLLISION;
  auto context = std::make_unique<VolumeContext>();
  NTSTATUS status = STATUS_SUCCESS;
  context->blocks = DiskBlockDevice::Open(disk, &status);
  if (context->blocks == nullptr) return status;
  // A write-protected disk holds a volume that is only read.
  context->readOnly = !context->blocks->Writable();
  const FatStatus mounted = Fat32Volume::Mount(*context->blocks, &context->fat, context->readOnly);
  if (mounted != FatStatus::kOk) return mounted == FatStatus::kIoError ? STATUS_IO_DEVICE_ERROR
                                                                      : STATUS_UNRECOGNIZED_VOLUME;
  PDEVICE_OBJECT volume = nullptr;
  status = IoCreateDevice(fsDriver, sizeof(VolumeExtension), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0,
                          FALSE, &volume);
  if (!NT_SUCCESS(status)) return status;
  context->device = volume;
  context->disk = disk;
  context->directoryNode.Header.NodeTypeCode = static_cast<uint16_t>(kFatNodeTypeDirectory);
  context->directoryNode.Header.NodeByteSize = sizeof(DirectoryNode);
  context->fat->SetPagingIo(&context->cache);
  volume->Flags |= DO_DIRECT_IO;
  volume->Flags &= ~DO_DEVICE_INITIALIZING;
  volume->SectorSize = static_cast<USHORT>(kSectorSize);
  auto* extension = static_cast<VolumeExtension*>(volume->DeviceExtension);
  extension->control = false;
  extension->context = context.release();
  NkMountVolume(disk, volume, extension->context->fat->VolumeSerial());
  return STATUS_SUCCESS;
}

// The driver's file system control device, or NULL.
PDEVICE_OBJECT ControlDeviceOf(PDRIVER_OBJECT fsDriver) {
  for (PDEVICE_OBJECT d = fsDriver->DeviceObject; d != nullptr; d = d->NextDevice) {
    if (static_cast<VolumeExtension*>(d->DeviceExtension)->control) return d;
  }
  return nullptr;
}

VOID FatUnload(PDRIVER_OBJECT driver) {
  PDEVICE_OBJECT control = ControlDeviceOf(driver);
  if (control != nullptr) {
    IoUnregisterFileSystem(control);
    IoDeleteDevice(control);
  }
}

}  // namespace

/*++
Routine Description:
    Requests on the file system control device: a mount request mounts
    the disk's volume; opening and closing the device succeed; anything
    else is refused.
--*/
static NTSTATUS FatControlDispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  switch (sp->MajorFunction) {
    case IRP_MJ_FILE_SYSTEM_CONTROL:
      if (sp->MinorFunction == IRP_MN_MOUNT_VOLUME && sp->Parameters.MountVolume.Vpb != nullptr) {
        return Complete(irp, FatMount(device->DriverObject, sp->Parameters.MountVolume.Vpb), 0);
      }
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
      return Complete(irp, STATUS_SUCCESS, 0);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

extern "C" NTSTATUS CwFatDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  (void)registryPath;
  for (auto& dispatch : driver->MajorFunction) dispatch = FatDispatch;
  PDEVICE_OBJECT control = nullptr;
  const NTSTATUS status = IoCreateDevice(driver, sizeof(VolumeExtension), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM,
                                         0, FALSE, &control);
  if (!NT_SUCCESS(status)) return status;
  auto* extension = static_cast<VolumeExtension*>(control->DeviceExtension);
  extension->context = nullptr;
  extension->control = true;
  control->Flags &= ~DO_DEVICE_INITIALIZING;
  driver->DriverUnload = FatUnload;
  IoRegisterFileSystem(control);
  return STATUS_SUCCESS;
}

NTSTATUS FatMountVolume(PDRIVER_OBJECT fsDriver, PDEVICE_OBJECT disk, PDEVICE_OBJECT* volumeOut) {
  *volumeOut = nullptr;
  PDEVICE_OBJECT control = ControlDeviceOf(fsDriver);
  if (disk->Vpb == nullptr || control == nullptr) return STATUS_INVALID_PARAMETER;
  if (disk->Vpb->DeviceObject != nullptr) return STATUS_OBJECT_NAME_COLLISION;
  const NTSTATUS status = NkSendMountRequest(control, disk);
  if (NT_SUCCESS(status)) *volumeOut = disk->Vpb->DeviceObject;
  return status;
}

bool FatHasVolumes(PDRIVER_OBJECT fsDriver) {
  for (PDEVICE_OBJECT d = fsDriver->DeviceObject; d != nullptr; d = d->NextDevice) {
    if (!static_cast<VolumeExtension*>(d->DeviceExtension)->control) return true;
  }
  return false;
}

NTSTATUS FatDismountVolume(PDEVICE_OBJECT volume) {
  VolumeContext* v = ContextOf(volume);
  {
    std::lock_guard<VolumeLock> guard(v->lock);
    if (v->fileObjects != 0) return STATUS_ACCESS_DENIED;
    const FatStatus flushed = v->FlushAll();
    const FatStatus unmounted = v->fat->Unmount();
    if (flushed != FatStatus::kOk || unmounted != FatStatus::kOk) {
      FAT_PRINT("dismount: write-back failed (%s)\n", FatStatusText(flushed != FatStatus::kOk ? flushed : unmounted));
    }
    v->fat->SetPagingIo(nullptr);
    NkMountVolume(v->disk, nullptr, 0);
    v->disk->Vpb->Flags &= static_cast<USHORT>(~VPB_MOUNTED);
  }
  static_cast<VolumeExtension*>(volume->DeviceExtension)->context = nullptr;
  IoDeleteDevice(volume);
  delete v;
  return STATUS_SUCCESS;
}

ULONG FatOpenFileCount(PDEVICE_OBJECT volume) {
  VolumeContext* v = ContextOf(volume);
  std::lock_guard<VolumeLock> guard(v->lock);
  return v->fileObjects;
}

size_t FatCachedPageCount(PDEVICE_OBJECT volume) {
  VolumeContext* v = ContextOf(volume);
  std::lock_guard<VolumeLock> guard(v->lock);
  size_t pages = 0;
  for (const auto& [node, file] : v->files) pages += file->pages.size();
  return pages;
}

}  // namespace cw::hoststack
