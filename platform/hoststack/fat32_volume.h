// fat32_volume.h - FAT32 file system engine over a block device.
//
// Mounts a FAT32 volume and runs it: path lookup (case-insensitive, '/' or
// '\' separated, UTF-8), long names with generated short names, files
// (create, open, read, write at any offset, resize, delete), directories
// (create, remove when empty, list), rename and move, time stamps,
// attributes, free space, the volume label. Every chain walk is bounded,
// and a damaged FAT or directory is answered with FatStatus::kCorrupt.
//
// Metadata. Namespace changes (create, delete, rename, directories,
// truncation, attributes, times, label) write their directory entries,
// both FATs and the FSInfo sector before they return. A data write only
// changes the FAT in memory and marks its file's entry (size, first
// cluster, write time) pending; WriteBack(), closing the file's last open
// and Unmount() write what is pending, the FAT first and the entries after
// it, so an entry on the device never names clusters the FAT there calls
// free; before both, the paging path writes out the data those files hold
// back (PagingIo::WriteBackData), so an entry never covers data that is not
// on the device yet. Lookups and listings see pending entries as they will
// be written. Sync() writes back and then flushes the device.
//
// Folders. A folder read from the device is kept in memory with an index
// of its names (long and short, upper-cased as lookups compare them), so
// that a lookup, present or absent, costs about the same in a folder of
// thousands of names as in a small one. Every change of a folder's entries
// passes through the one routine that writes them (or, for the single
// entry of an open file, through the one that rewrites that entry), which
// updates the kept copy and its index before the write; a write that fails
// drops the copy, as do the freeing of the folder's first cluster and
// Unmount(), and a copy whose cluster chain no longer matches the FAT is
// read again. Kept folders are bounded by an estimate of their memory
// (copy and index; 32 MiB unless SetFolderCacheLimit says otherwise): when a
// folder is read in past the bound, the folders used least recently are
// dropped, never one that the operation under way still holds.
//
// Data path. Reads and writes of file data go, in whole sectors at
// sector-aligned file offsets, through a replaceable PagingIo; the default
// one maps file offsets to clusters and sectors of the device. An
// encryption filter takes its place by wrapping the default one. Each open
// file has one FatNode, whose layout a filter may read:
//
//   offset (32-bit / 64-bit build)  field
//   +0                              uint16 NodeTypeCode = 0x0502
//   +2                              uint16 NodeByteSize = sizeof(FatNode)
//   +4 .. +7                        uint8 Flags, IsFastIoPossible, Flags2, Reserved
//   +8                              void* Resource          (unused, null)
//   +12 / +16                       void* PagingIoResource  (unused, null)
//   +16 / +24                       int64 AllocationSize    bytes in the cluster chain
//   +24 / +32                       int64 FileSize          bytes of data
//   +32 / +40                       int64 ValidDataLength   = FileSize
//   then the engine's own fields (first cluster, attributes, owner).
//
// FileSize is changed before a paging write that extends a file and after
// the data of a shrunk file's last sector was read, so a filter that
// transforms data by file size always sees the size the data is stored
// under. A data cache above this interface is left to a later layer.
//
// Not thread-safe: one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "block_device.h"

namespace cw::hoststack {

enum class FatStatus {
  kOk,
  kNotFound,
  kExists,
  kNotDirectory,
  kIsDirectory,
  kNotEmpty,
  kInvalidName,
  kInvalidArgument,
  kDiskFull,
  kFileTooLarge,   // past the 4 GiB - 1 limit of a FAT file
  kAccessDenied,   // read-only file, or the root directory
  kBusy,           // the file is open
  kCorrupt,        // damaged FAT or directory
  kNotFat32,       // the device holds no FAT32 volume
  kIoError,
  kWriteProtected,  // the volume was mounted read-only
};

const char* FatStatusText(FatStatus status);

constexpr uint16_t kFatNodeTypeFcb = 0x0502;

// Header shared by every per-file block; the encryption filter reads
// NodeTypeCode and FileSize from it.
struct FatCommonHeader {
  uint16_t NodeTypeCode;
  uint16_t NodeByteSize;
  uint8_t Flags;
  uint8_t IsFastIoPossible;
  uint8_t Flags2;
  uint8_t Reserved;
  void* Resource;
  void* PagingIoResource;
  int64_t AllocationSize;
  int64_t FileSize;
  int64_t ValidDataLength;
};

struct FatNode {
  FatCommonHeader Header;
  uint32_t FirstCluster;
  uint8_t Attributes;
  uint8_t Spare[3];
  void* Owner;  // the engine's open-file record
};

static_assert(std::is_standard_layout_v<FatNode>);
static_assert(offsetof(FatNode, Header) == 0);
static_assert(offsetof(FatCommonHeader, FileSize) == 16 + 2 * sizeof(void*));

// Paging-level file data transfer: `offset` and `length` are multiples of
// 512 and lie inside the node's allocation.
class PagingIo {
 public:
  virtual ~PagingIo() = default;
  virtual FatStatus ReadPages(FatNode& node, uint64_t offset, void* buffer, uint32_t length) = 0;
  virtual FatStatus WritePages(FatNode& node, uint64_t offset, const void* buffer,
                               uint32_t length) = 0;
  // Writes out the node's data that this path holds back (a cache), so
  // that the directory entry about to be written, which makes that data
  // part of the file, never lands before it. Nothing held back: kOk.
  virtual FatStatus WriteBackData(FatNode& node) {
    (void)node;
    return FatStatus::kOk;
  }
};

// Time stamps are in 100-ns units since 1601-01-01 UTC (the platform's file
// time); the volume stores them as UTC in FAT's resolution: creation 10 ms,
// last write 2 s, last access the day.
struct FatFileInfo {
  std::string name;       // long name, or the short name when there is none
  std::string shortName;  // "NAME.EXT"
  uint8_t attributes = 0;
  uint64_t size = 0;
  uint64_t creationTime = 0;
  uint64_t lastWriteTime = 0;
  uint64_t lastAccessTime = 0;
  uint32_t firstCluster = 0;
  bool IsDirectory() const { return (attributes & 0x10) != 0; }
};

struct FatSpace {
  uint32_t bytesPerCluster = 0;
  uint32_t totalClusters = 0;
  uint32_t freeClusters = 0;
};

class Fat32Volume {
 public:
  // `readOnly`: the volume never writes to the device (no in-use mark, no
  // access dates) and every change answers kWriteProtected.
  static FatStatus Mount(BlockDevice& device, std::unique_ptr<Fat32Volume>* volume, bool readOnly = false);
  ~Fat32Volume();
  Fat32Volume(const Fat32Volume&) = delete;
  Fat32Volume& operator=(const Fat32Volume&) = delete;

  // Writes back what is pending and marks the volume cleanly dismounted.
  // Open nodes stay valid until closed but the volume takes no more changes.
  FatStatus Unmount();

  // Writes every pending FAT sector (both copies), the FSInfo sector and
  // the pending directory entries of open files, in that order. Nothing to
  // do on a read-only or unmounted volume.
  FatStatus WriteBack();
  // WriteBack(), then makes everything written so far durable on the
  // device (BlockDevice::Flush).
  FatStatus Sync();

  // ---- Files --------------------------------------------------------------
  // Creates an empty file (kExists if the name is taken) and opens it.
  FatStatus CreateFile(const std::string& path, uint8_t attributes, FatNode** node);
  FatStatus OpenFile(const std::string& path, FatNode** node);
  void CloseFile(FatNode* node);
  // Reads up to `length` bytes; `done` gets the count (0 at or past the end).
  FatStatus Read(FatNode* node, uint64_t offset, void* buffer, uint32_t length, uint32_t* done);
  // Writes all `length` bytes, extending the file (the gap reads as zeros)
  // when it starts past the end. Space is taken before any data moves: on
  // kDiskFull neither the file's data nor its size has changed. After a
  // device failure (kIoError) part of the data may have been written.
  FatStatus Write(FatNode* node, uint64_t offset, const void* buffer, uint32_t length);
  // Truncates or extends (with zeros).
  FatStatus SetFileSize(FatNode* node, uint64_t size);
  FatStatus DeleteFile(const std::string& path);

  // ---- Directories and names -------------------------------------------------
  FatStatus CreateDirectory(const std::string& path);
  FatStatus RemoveDirectory(const std::string& path);
  FatStatus ListDirectory(const std::string& path, std::vector<FatFileInfo>* entries);
  FatStatus Stat(const std::string& path, FatFileInfo* info);
  // Renames or moves a file or directory. An existing target is replaced
  // only when `replaceExisting` (a directory only by an empty directory).
  // A rename that fails (no room, a device error) writes back the entries
  // it changed: the source keeps its name, a replaced file its name and
  // clusters, and no two entries name one cluster chain. A removal frees
  // clusters only once their entry is gone.
  FatStatus Rename(const std::string& from, const std::string& to, bool replaceExisting);

  // ---- Attributes and times -------------------------------------------------
  // Sets read-only, hidden, system and archive; the directory bit must
  // match what the entry is.
  FatStatus SetAttributes(const std::string& path, uint8_t attributes);
  // Null pointers leave a time unchanged.
  FatStatus SetTimes(const std::string& path, const uint64_t* creation, const uint64_t* lastWrite,
                     const uint64_t* lastAccess);

  // ---- Volume -----------------------------------------------------------------
  FatSpace Space() const;
  uint32_t VolumeSerial() const { return serial_; }
  bool ReadOnly() const { return readOnly_; }
  // Empty when the volume has no label.
  std::string Label() const;
  FatStatus SetLabel(const std::string& label);

  // Device sectors holding a sector-aligned range inside the node's
  // allocation, as runs in file order (kInvalidArgument outside it). For a
  // transfer made without the engine: its caller keeps the file's clusters
  // from being freed until the transfer has ended.
  struct SectorRun {
    uint64_t sector;
    uint32_t count;
  };
  FatStatus MapRange(const FatNode& node, uint64_t offset, uint32_t length, std::vector<SectorRun>* runs) const;

  // Replaces the paging path; null restores the direct one. The given
  // object must outlive its use by the volume.
  void SetPagingIo(PagingIo* paging);
  PagingIo& DirectPagingIo();
  // Clock for the time stamps the volume sets itself (file-time units).
  void SetClock(std::function<uint64_t()> clock);
  // Bound of the memory of the folders kept in memory (see above).
  static constexpr size_t kDefaultFolderCacheLimit = size_t{32} << 20;
  void SetFolderCacheLimit(size_t bytes);

 private:
  struct FileRecord;
  struct Directory;
  using DirRef = std::shared_ptr<Directory>;
  struct Entry;
  class DirectPaging;
  friend class DirectPaging;

  explicit Fat32Volume(BlockDevice& device);
  FatStatus Load();
  FatStatus CheckChangeable() const;

  // FAT
  FatStatus WalkChain(uint32_t first, std::vector<uint32_t>* chain) const;
  FatStatus Allocate(uint32_t count, uint32_t after, std::vector<uint32_t>* added);
  void SetFat(uint32_t cluster, uint32_t value);
  void FreeChainFrom(std::vector<uint32_t>& chain, size_t keep);
  FatStatus FlushMeta();
  uint64_t ClusterSector(uint32_t cluster) const;
  uint32_t ClusterBytes() const { return sectorsPerCluster_ * kSectorSize; }
  bool ValidCluster(uint32_t c) const { return c >= 2 && c <= clusterCount_ + 1; }

  // Directories
  FatStatus LoadDirectory(uint32_t firstCluster, DirRef* dir) const;
  FatStatus ReadDirectory(uint32_t firstCluster, DirRef* dir) const;
  void DropFolder(const Directory& dir) const;
  void TrimFolders(const Directory& keep) const;
  // The entry at `shortIndex` as a lookup sees it: with what an open file
  // left pending.
  Entry EntryAt(const Directory& dir, uint32_t shortIndex) const;
  void FindEntry(const Directory& dir, const std::u16string& name, Entry* entry, bool* found) const;
  FatStatus WriteDirRange(Directory& dir, uint32_t firstIndex, uint32_t count);
  FatStatus AddEntries(Directory& dir, const std::u16string& name, const uint8_t* shortTemplate,
                       uint32_t* shortIndex);
  FatStatus RemoveEntries(Directory& dir, const Entry& entry);
  void PutBackEntries(Directory& dir, const std::vector<uint8_t>& before);
  FatStatus ResolveParent(const std::string& path, DirRef* parent, std::u16string* leaf,
                          std::vector<uint32_t>* ancestry = nullptr);
  FatStatus ResolveNewName(const std::string& path, DirRef* parent, std::u16string* leaf);
  FatStatus ResolveEntry(const std::string& path, DirRef* parent, Entry* entry);
  FatFileInfo InfoFromEntry(const Entry& entry) const;
  // Reads the sector of an open file's entry, applies `change` to the
  // entry and writes the sector back; the kept copy of its folder follows.
  FatStatus RewriteEntry(FileRecord& file, const std::function<void(uint8_t*)>& change);
  uint32_t EntryCluster(const uint8_t* raw) const;
  FatStatus UpdateNodeEntry(FileRecord& file, bool touchWrite);
  // Archive bit, write time and entry of a file whose data changed: pending.
  void MarkWritten(FileRecord& file);
  void PatchEntry(const FileRecord& file, uint8_t* raw) const;
  FatStatus WriteEntry(FileRecord& file);

  // File data
  FatStatus Resize(FileRecord& file, uint64_t newSize, uint64_t zeroUpTo);
  FatStatus MapAndTransfer(FatNode& node, uint64_t offset, void* buffer, uint32_t length,
                           bool write);
  FileRecord* FindOpen(uint32_t dirCluster, uint32_t shortIndex) const;
  uint64_t Now() const;

  BlockDevice& device_;
  bool mounted_ = false;
  bool readOnly_ = false;
  uint32_t sectorsPerCluster_ = 0;
  uint32_t reservedSectors_ = 0;
  uint32_t numFats_ = 0;
  uint32_t fatSectors_ = 0;
  uint64_t dataStart_ = 0;
  uint32_t clusterCount_ = 0;
  uint32_t rootCluster_ = 0;
  uint32_t fsInfoSector_ = 0;
  uint32_t backupBootSector_ = 0;
  uint32_t serial_ = 0;
  std::vector<uint32_t> fat_;
  // Counts the changes of fat_: a kept folder whose chain was checked
  // under the current count needs no new check.
  uint64_t fatChanges_ = 0;
  std::set<uint32_t> dirtyFatSectors_;
  uint32_t freeCount_ = 0;
  uint32_t nextFree_ = 2;
  std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<FileRecord>> open_;
  std::unique_ptr<DirectPaging> direct_;
  PagingIo* paging_ = nullptr;
  std::function<uint64_t()> clock_;
  // Folders kept in memory by first cluster, and their order of use; it
  // changes under lookups too (which are const).
  struct FolderCache;
  std::unique_ptr<FolderCache> folders_;
};

}  // namespace cw::hoststack
