// file_requests.h - what a user program's file calls become in the kernel
// stand-in: a file object on a volume and the requests the I/O manager
// sends for it (create, read, write, query and set information, directory
// queries, volume information, flush, cleanup and close), always to the
// top of the volume's device stack so that a filter above the file system
// sees them.
//
// Names are UTF-8 paths inside the volume ("/dir/file" or "\dir\file").
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nk_kernel.h"

namespace cw::hoststack {

struct FileAttributesInfo {
  uint32_t attributes = 0;  // FILE_ATTRIBUTE_*
  uint64_t size = 0;
  uint64_t allocation = 0;
  int64_t creationTime = 0;  // 100-ns units since 1601
  int64_t lastAccessTime = 0;
  int64_t lastWriteTime = 0;
  bool IsDirectory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

struct DirectoryEntryInfo {
  std::string name;  // UTF-8
  FileAttributesInfo info;
};

struct VolumeSpaceInfo {
  uint64_t totalUnits = 0;
  uint64_t freeUnits = 0;
  uint32_t bytesPerUnit = 0;
};

// One open file or directory. Closing sends cleanup and close.
class VolumeFile {
 public:
  // The longest path asked of the volume, in UTF-16 units, below the 32767
  // that a name in a request may hold; a longer one is refused as too long.
  static constexpr size_t kMaxPathUnits = 32000;

  // `disk` is the disk device whose parameter block holds the mounted
  // volume. `access` (specific rights), `disposition` and `options` as for
  // a create request; the file is opened sharing read, write and delete.
  static NTSTATUS Open(PDEVICE_OBJECT disk, const std::string& path, ACCESS_MASK access, ULONG disposition,
                       ULONG options, ULONG attributes, VolumeFile** file);
  ~VolumeFile();  // Close(), unless it was called
  VolumeFile(const VolumeFile&) = delete;
  VolumeFile& operator=(const VolumeFile&) = delete;

  NTSTATUS Read(void* buffer, ULONG length, uint64_t offset, ULONG* done);
  NTSTATUS Write(const void* buffer, ULONG length, uint64_t offset);
  NTSTATUS Query(FileAttributesInfo* info);
  NTSTATUS SetEndOfFile(uint64_t size);
  // Times of 0 are left as they are; attributes 0 leave the attributes.
  NTSTATUS SetBasic(int64_t creation, int64_t lastAccess, int64_t lastWrite, uint32_t attributes);
  NTSTATUS SetDeletePending(bool remove);
  // Sends cleanup and close; the file takes no more requests. The status
  // is the cleanup's: where this was the file's last handle and a delete
  // was pending, whether the file is gone.
  NTSTATUS Close();
  NTSTATUS Rename(const std::string& to, bool replace);
  // Writes the file's cached data and the volume's pending metadata; with
  // `sync` the disk then syncs its image too (IRP_MN_FLUSH_NO_SYNC
  // otherwise).
  NTSTATUS Flush(bool sync = true);
  // Every entry of a directory, or those whose long or short name matches
  // `pattern` (without regard to case; "*" and "?" are wildcards).
  NTSTATUS List(std::vector<DirectoryEntryInfo>* entries, const std::string& pattern = std::string());
  NTSTATUS QuerySpace(VolumeSpaceInfo* space);
  // The volume's serial number and label (UTF-8), and setting the label.
  NTSTATUS QueryLabel(uint32_t* serial, std::string* label);
  NTSTATUS SetLabel(const std::string& label);

 private:
  explicit VolumeFile(PFILE_OBJECT object) : object_(object) {}
  // `pattern`: the file name of a directory query, when it has one.
  NTSTATUS Send(UCHAR major, UCHAR minor, UCHAR flags, void* buffer, ULONG length, ULONG infoClass,
                ULONG_PTR* information, PUNICODE_STRING pattern = nullptr);
  PFILE_OBJECT object_;
  std::u16string name_;
};

}  // namespace cw::hoststack
