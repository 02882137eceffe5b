// fat_fs_driver.h - the FAT32 file system as a driver of the kernel
// stand-in ("\FileSystem\CwFat").
//
// It mounts a volume device on a disk device's parameter block and serves
// the requests the I/O manager sends for files on it: create, read, write,
// query and set information, directory queries, volume information,
// flush, cleanup and close. The per-file block in a file object's
// FsContext is the engine's FatNode (node type 0x0502, sizes in its
// header); directories carry a block of node type 0x0503.
//
// Sharing. Each file and folder keeps the share access of its open
// handles (the access asked for in the create's security context against
// the share mode); an open that conflicts with them, or an overwrite that
// others do not let write, fails with STATUS_SHARING_VIOLATION. A handle
// leaves the share at cleanup.
//
// Data path. Cached reads and writes work on plain data kept in a cache of
// 4 KiB pages per file. Pages are filled and written back with paging
// requests (IRP_PAGING_IO | IRP_NOCACHE) sent to the TOP of the volume's
// device stack, so that a filter attached above the volume device sees
// and transforms them; the volume device itself carries a paging request
// out on the disk. Dirty pages are written back when the last handle of a
// file is cleaned up, on a flush request, when a file's cache grows past
// its limit, and at dismount. A read that misses the cache goes from the
// disk straight into the reader's buffer when it is long or does not
// continue the last read; one that continues it loads a run of pages
// ahead. A read that leaves a file's cache past its limit drops the clean
// pages. Metadata (FAT, directories) goes straight
// to the disk device, beneath any filter; what data writes change in it
// (sizes, clusters) is written at cleanup, close, flush and dismount.
//
// Durability. A flush request on a file writes its data and the pending
// metadata and then sends IRP_MJ_FLUSH_BUFFERS to the disk, which syncs
// the image; a flush on a directory or the volume's root does the same
// for every file. Dismount ends with a disk flush too.
//
// Concurrency. One lock per volume serialises the requests, except for
// long data transfers of cached reads: a cached read maps the clusters
// under the lock and lets it go while the data moves and is deciphered, so
// reads of the same or other files run side by side with each other and
// with other requests. A long paging transfer made under the lock goes
// down in two halves at once, the second from a helper thread of the
// volume whose request the volume device serves from clusters mapped
// beforehand. A request that changes a file's size, clusters or cached
// pages (writes, non-cached transfers, end of file, an overwriting open,
// the delete at cleanup) waits until no such transfer of that file is left
// and keeps new ones from starting meanwhile. Paging requests issued while
// the lock is held are served on the same thread.
#pragma once

#include <cstdint>
#include <cstring>

#include "nk_kernel.h"

namespace cw::hoststack {

constexpr uint16_t kFatNodeTypeDirectory = 0x0503;
constexpr uint32_t kFatCachePageSize = 4096;
// Most pages a file's cache holds after a request (32 MiB).
constexpr size_t kFatCacheMaxPagesPerFile = 8192;

// Driver entry for NkLoadDriver. The driver creates its file system
// control device and registers it as a disk file system; its unload
// unregisters and deletes it (volumes must be dismounted before).
extern "C" NTSTATUS CwFatDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// Mounts the FAT32 volume on `disk` (a disk device with media) the way
// the system does: a mount request (IRP_MJ_FILE_SYSTEM_CONTROL /
// IRP_MN_MOUNT_VOLUME) sent to the top of the control device's attachment
// chain, so that a filter on it sees the mount. The file system creates
// the volume device and enters it in the disk's parameter block. On a
// write-protected disk the volume is read-only: nothing is written to the
// disk, and opens for changing access, creates, overwrites, writes and
// set-information requests (but the position) answer
// STATUS_MEDIA_WRITE_PROTECTED. Fails
// with STATUS_UNRECOGNIZED_VOLUME when the disk holds no FAT32 volume,
// or with the disk's own status when it cannot be read.
NTSTATUS FatMountVolume(PDRIVER_OBJECT fsDriver, PDEVICE_OBJECT disk, PDEVICE_OBJECT* volume);

// Writes back every cached page and the volume's metadata, marks the
// volume clean and deletes the volume device (a filter attached above it
// is told through its fast I/O detach routine). Refused with
// STATUS_ACCESS_DENIED while files are open on the volume; nothing
// changes then.
NTSTATUS FatDismountVolume(PDEVICE_OBJECT volume);

// True while any volume of the driver is mounted.
bool FatHasVolumes(PDRIVER_OBJECT fsDriver);

// Number of file objects open on the volume (tests, dismount checks).
ULONG FatOpenFileCount(PDEVICE_OBJECT volume);

// Number of file data pages the volume's cache holds (tests).
size_t FatCachedPageCount(PDEVICE_OBJECT volume);

}  // namespace cw::hoststack
