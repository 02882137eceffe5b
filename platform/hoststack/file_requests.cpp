// file_requests.cpp - file calls as requests to the top of a volume stack.
#include "file_requests.h"

#include <algorithm>

#include "fat32_names.h"
#include "nk_host.h"
#include "send_and_wait.h"

namespace cw::hoststack {

namespace {

#ifndef STATUS_NO_MORE_FILES
// Defined here only where the kernel headers lack it, so that List can tell the end of a directory
// scan from a failed query.
#define STATUS_NO_MORE_FILES ((NTSTATUS)0x80000006L)
#endif

// Every request goes to the device at the top of the stack for the file object's volume, so a
// filter above the file system sees it.
PDEVICE_OBJECT TopOf(PFILE_OBJECT file) { return IoGetRelatedDeviceObject(file); }

// The volume's name of `path` ('\\' separators, from the root); refused as
// invalid when it is no UTF-8, as too long past kMaxPathUnits.
NTSTATUS ToVolumeName(const std::string& path, std::u16string* wide) {
  // The output is emptied first, so on a refused name the caller is left holding no part of an
  // earlier name.
  wide->clear();
  if (!fat::Utf8ToUtf16(path, wide)) return STATUS_OBJECT_NAME_INVALID;
  for (char16_t& c : *wide) {
    if (c == u'/') c = u'\\';
  }
  // A name gets a leading '\\' only when it lacks one: "dir/a.txt" becomes "\\dir\\a.txt", and an
  // empty path becomes "\\", the volume root.
  if (wide->empty() || (*wide)[0] != u'\\') wide->insert(wide->begin(), u'\\');
  // The limit counts the added '\\' too. At most 32000 units is 64000 bytes, so the length always
  // fits the USHORT fields of the file object's name.
  return wide->size() > VolumeFile::kMaxPathUnits ? STATUS_NAME_TOO_LONG : STATUS_SUCCESS;
}

}  // namespace

NTSTATUS VolumeFile::Open(PDEVICE_OBJECT disk, const std::string& path, ACCESS_MASK access, ULONG disposition,
                          ULONG options, ULONG attributes, VolumeFile** out) {
  *out = nullptr;
  // Without a mounted volume on the disk there is no stack to send the create to.
  if (disk->Vpb == nullptr || disk->Vpb->DeviceObject == nullptr) return STATUS_NO_MEDIA_IN_DEVICE;
  std::u16string name;
  if (const NTSTATUS named = ToVolumeName(path, &name); !NT_SUCCESS(named)) return named;
  PFILE_OBJECT object = NkCreateFileObject(disk, nullptr);
  auto* file = new VolumeFile(object);
  // The file object's FileName points into name_, which the VolumeFile owns. The name is therefore
  // cleared from the object before each last dereference, both here on failure and in Close.
  file->name_ = std::move(name);
  object->FileName.Buffer = reinterpret_cast<PWSTR>(file->name_.data());
  object->FileName.Length = static_cast<USHORT>(file->name_.size() * sizeof(WCHAR));
  object->FileName.MaximumLength = object->FileName.Length;
  // Marks the object as opened for synchronous I/O, as a handle opened without overlapped I/O
  // would be.
  object->Flags |= FO_SYNCHRONOUS_IO;

  PDEVICE_OBJECT top = TopOf(object);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_CREATE, top, nullptr, 0, nullptr, &event, &iosb);
  // This status is kept only when the request could not be built.
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  IO_SECURITY_CONTEXT security{};
  security.DesiredAccess = access;
  security.FullCreateOptions = options;
  if (irp != nullptr) {
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->FileObject = object;
    sp->Parameters.Create.SecurityContext = &security;
    // The disposition goes in the top 8 bits and the options in the low 24. For example,
    // FILE_OPEN_IF (3) with FILE_NON_DIRECTORY_FILE (0x40) gives 0x03000040.
    sp->Parameters.Create.Options = (disposition << 24) | (options & 0xFFFFFF);
    // Read, write and delete are all shared, so other opens of the same file are not refused for
    // sharing.
    sp->Parameters.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // Only the low 16 bits of `attributes` reach the request.
    sp->Parameters.Create.FileAttributes = static_cast<USHORT>(attributes);
    status = SendAndWait(irp, top, &event, &iosb);
  }
  if (!NT_SUCCESS(status)) {
    object->FileName = UNICODE_STRING{};
    ObDereferenceObject(object);
    // Clearing object_ makes the destructor's Close return at once, so no cleanup or close is sent
    // for a create that failed.
    file->object_ = nullptr;
    delete file;
    return status;
  }
  *out = file;
  return STATUS_SUCCESS;
}

VolumeFile::~VolumeFile() { Close(); }

NTSTATUS VolumeFile::Close() {
  // A second Close, and the destructor after an explicit Close, send nothing and succeed.
  if (object_ == nullptr) return STATUS_SUCCESS;
  // Cleanup must come before close, as when a handle is closed and then the last reference goes.
  // Only the cleanup's status is returned; the close's is dropped.
  const NTSTATUS status = Send(IRP_MJ_CLEANUP, 0, 0, nullptr, 0, 0, nullptr);
  Send(IRP_MJ_CLOSE, 0, 0, nullptr, 0, 0, nullptr);
  object_->FileName = UNICODE_STRING{};
  ObDereferenceObject(object_);
  object_ = nullptr;
  return status;
}

NTSTATUS VolumeFile::Send(UCHAR major, UCHAR minor, UCHAR flags, void* buffer, ULONG length,
                          ULONG infoClass, ULONG_PTR* information, PUNICODE_STRING pattern) {
  PDEVICE_OBJECT top = TopOf(object_);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildSynchronousFsdRequest(major, top, nullptr, 0, nullptr, &event, &iosb);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The same buffer goes in both fields, so the request carries it whichever field the driver
  // reads.
  irp->AssociatedIrp.SystemBuffer = buffer;
  irp->UserBuffer = buffer;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MinorFunction = minor;
  sp->Flags = flags;
  sp->FileObject = object_;
  // Only the query, set and directory requests carry a length and a class. Cleanup, close and
  // flush use no parameters, and the buffer is null for them.
  switch (major) {
    case IRP_MJ_QUERY_INFORMATION:
    case IRP_MJ_SET_INFORMATION:
      // Set requests fill the query layout as well; the set parameters begin with the same length
      // and class fields.
      sp->Parameters.QueryFile.Length = length;
      sp->Parameters.QueryFile.FileInformationClass = static_cast<FILE_INFORMATION_CLASS>(infoClass);
      break;
    case IRP_MJ_DIRECTORY_CONTROL:
      sp->Parameters.QueryDirectory.Length = length;
      sp->Parameters.QueryDirectory.FileName = pattern;
      sp->Parameters.QueryDirectory.FileInformationClass = static_cast<FILE_INFORMATION_CLASS>(infoClass);
      break;
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
    case IRP_MJ_SET_VOLUME_INFORMATION:
      sp->Parameters.QueryVolume.Length = length;
      sp->Parameters.QueryVolume.FsInformationClass = static_cast<FS_INFORMATION_CLASS>(infoClass);
      break;
    default:
      break;
  }
  const NTSTATUS status = SendAndWait(irp, top, &event, &iosb);
  // Information is passed back even when the request failed.
  if (information != nullptr) *information = iosb.Information;
  return status;
}

NTSTATUS VolumeFile::Read(void* buffer, ULONG length, uint64_t offset, ULONG* done) {
  IO_STATUS_BLOCK iosb{};
  const NTSTATUS status = NkSendReadWrite(IRP_MJ_READ, TopOf(object_), object_, buffer, length,
                                          static_cast<LONGLONG>(offset), 0, &iosb);
  *done = NT_SUCCESS(status) ? static_cast<ULONG>(iosb.Information) : 0;
  return status;
}

NTSTATUS VolumeFile::Write(const void* buffer, ULONG length, uint64_t offset) {
  IO_STATUS_BLOCK iosb{};
  return NkSendReadWrite(IRP_MJ_WRITE, TopOf(object_), object_, const_cast<void*>(buffer), length,
                         static_cast<LONGLONG>(offset), 0, &iosb);
}

NTSTATUS VolumeFile::Query(FileAttributesInfo* info) {
  FILE_NETWORK_OPEN_INFORMATION n{};
  // One request returns the times, both sizes and the attributes together.
  const NTSTATUS status = Send(IRP_MJ_QUERY_INFORMATION, 0, 0, &n, sizeof n, FileNetworkOpenInformation, nullptr);
  if (!NT_SUCCESS(status)) return status;
  info->attributes = n.FileAttributes;
  info->size = static_cast<uint64_t>(n.EndOfFile.QuadPart);
  info->allocation = static_cast<uint64_t>(n.AllocationSize.QuadPart);
  info->creationTime = n.CreationTime.QuadPart;
  info->lastAccessTime = n.LastAccessTime.QuadPart;
  info->lastWriteTime = n.LastWriteTime.QuadPart;
  return status;
}

NTSTATUS VolumeFile::SetEndOfFile(uint64_t size) {
  FILE_END_OF_FILE_INFORMATION e;
  e.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return Send(IRP_MJ_SET_INFORMATION, 0, 0, &e, sizeof e, FileEndOfFileInformation, nullptr);
}

NTSTATUS VolumeFile::SetBasic(int64_t creation, int64_t lastAccess, int64_t lastWrite,
                              uint32_t attributes) {
  // Zero-filled, so ChangeTime is 0 as well and is left as it is.
  FILE_BASIC_INFORMATION b{};
  b.CreationTime.QuadPart = creation;
  b.LastAccessTime.QuadPart = lastAccess;
  b.LastWriteTime.QuadPart = lastWrite;
  b.FileAttributes = attributes;
  return Send(IRP_MJ_SET_INFORMATION, 0, 0, &b, sizeof b, FileBasicInformation, nullptr);
}

NTSTATUS VolumeFile::SetDeletePending(bool remove) {
  FILE_DISPOSITION_INFORMATION d{};
  // TRUE marks the file to go away at the cleanup of its last handle; FALSE takes the mark back.
  d.DeleteFile = remove ? TRUE : FALSE;
  return Send(IRP_MJ_SET_INFORMATION, 0, 0, &d, sizeof d, FileDispositionInformation, nullptr);
}

NTSTATUS VolumeFile::Rename(const std::string& to, bool replace) {
  std::u16string name;
  if (const NTSTATUS named = ToVolumeName(to, &name); !NT_SUCCESS(named)) return named;
  // The structure already holds one WCHAR of FileName, so the buffer has one spare unit. The zero
  // fill leaves RootDirectory null, which makes the name a full path from the volume root: "/b/c"
  // is sent as "\\b\\c", 8 bytes.
  std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFORMATION) + name.size() * sizeof(WCHAR), 0);
  auto* r = reinterpret_cast<PFILE_RENAME_INFORMATION>(buffer.data());
  r->ReplaceIfExists = replace ? TRUE : FALSE;
  r->FileNameLength = static_cast<ULONG>(name.size() * sizeof(WCHAR));
  std::memcpy(r->FileName, name.data(), r->FileNameLength);
  return Send(IRP_MJ_SET_INFORMATION, 0, 0, buffer.data(), static_cast<ULONG>(buffer.size()),
              FileRenameInformation, nullptr);
}

NTSTATUS VolumeFile::Flush(bool sync) {
  return Send(IRP_MJ_FLUSH_BUFFERS, sync ? 0 : IRP_MN_FLUSH_NO_SYNC, 0, nullptr, 0, 0, nullptr);
}

NTSTATUS VolumeFile::List(std::vector<DirectoryEntryInfo>* entries, const std::string& pattern) {
  entries->clear();
  std::u16string pattern16;
  // An empty pattern leaves pattern16 empty and lists every entry. A pattern over 0xFFFF bytes
  // would not fit the USHORT length of a UNICODE_STRING.
  if (!pattern.empty() && (!fat::Utf8ToUtf16(pattern, &pattern16) || pattern16.size() * sizeof(WCHAR) > 0xFFFF)) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  UNICODE_STRING name{};
  name.Buffer = reinterpret_cast<decltype(name.Buffer)>(pattern16.data());
  name.Length = name.MaximumLength = static_cast<USHORT>(pattern16.size() * sizeof(WCHAR));
  // Each query fills as many whole entries as fit in 16 KiB. The loop asks again until the file
  // system reports that no entries are left.
  std::vector<uint8_t> buffer(16384);
  for (bool first = true;; first = false) {
    ULONG_PTR got = 0;
    // The pattern goes with the first query only, which starts the scan.
    const NTSTATUS status = Send(IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY,
                                 first ? SL_RESTART_SCAN : 0, buffer.data(), static_cast<ULONG>(buffer.size()),
                                 FileDirectoryInformation, &got, first && !pattern16.empty() ? &name : nullptr);
    // Both the end of the scan and nothing matching count as success, with whatever entries have
    // been gathered so far, possibly none.
    if (status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    // Entries are chained by NextEntryOffset from the start of the buffer; an offset of 0 marks
    // the last entry the query returned.
    for (size_t at = 0;;) {
      auto* r = reinterpret_cast<PFILE_DIRECTORY_INFORMATION>(buffer.data() + at);
      DirectoryEntryInfo e;
      e.name = fat::Utf16ToUtf8(
          std::u16string(reinterpret_cast<const char16_t*>(r->FileName), r->FileNameLength / sizeof(WCHAR)));
      e.info.attributes = r->FileAttributes;
      e.info.size = static_cast<uint64_t>(r->EndOfFile.QuadPart);
      e.info.allocation = static_cast<uint64_t>(r->AllocationSize.QuadPart);
      e.info.creationTime = r->CreationTime.QuadPart;
      e.info.lastAccessTime = r->LastAccessTime.QuadPart;
      e.info.lastWriteTime = r->LastWriteTime.QuadPart;
      entries->push_back(std::move(e));
      if (r->NextEntryOffset == 0) break;
      at += r->NextEntryOffset;
    }
  }
}

NTSTATUS VolumeFile::QuerySpace(VolumeSpaceInfo* space) {
  FILE_FS_SIZE_INFORMATION s{};
  const NTSTATUS status = Send(IRP_MJ_QUERY_VOLUME_INFORMATION, 0, 0, &s, sizeof s, FileFsSizeInformation, nullptr);
  if (!NT_SUCCESS(status)) return status;
  space->totalUnits = static_cast<uint64_t>(s.TotalAllocationUnits.QuadPart);
  space->freeUnits = static_cast<uint64_t>(s.AvailableAllocationUnits.QuadPart);
  // For example, 8 sectors of 512 bytes per allocation unit gives 4096 bytes per unit.
  space->bytesPerUnit = s.SectorsPerAllocationUnit * s.BytesPerSector;
  return status;
}

NTSTATUS VolumeFile::QueryLabel(uint32_t* serial, std::string* label) {
  // Room for the longest FAT label (11 characters) and more.
  alignas(FILE_FS_VOLUME_INFORMATION) uint8_t buffer[sizeof(FILE_FS_VOLUME_INFORMATION) + 64 * sizeof(WCHAR)] = {};
  ULONG_PTR used = 0;
  const NTSTATUS status =
      Send(IRP_MJ_QUERY_VOLUME_INFORMATION, 0, 0, buffer, sizeof buffer, FileFsVolumeInformation, &used);
  if (!NT_SUCCESS(status)) return status;
  const auto* v = reinterpret_cast<const FILE_FS_VOLUME_INFORMATION*>(buffer);
  const ULONG fixed = FIELD_OFFSET(FILE_FS_VOLUME_INFORMATION, VolumeLabel);
  // The reported label length is capped at the bytes the buffer holds after the fixed part, so the
  // copy never reads past the buffer.
  const ULONG bytes = std::min<ULONG>(v->VolumeLabelLength, static_cast<ULONG>(sizeof buffer - fixed));
  *serial = v->VolumeSerialNumber;
  *label = fat::Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(v->VolumeLabel), bytes / sizeof(WCHAR)));
  return status;
}

NTSTATUS VolumeFile::SetLabel(const std::string& label) {
  std::u16string wide;
  // A label that is not UTF-8 is refused before any request is sent.
  if (!fat::Utf8ToUtf16(label, &wide)) return STATUS_INVALID_PARAMETER;
  const ULONG fixed = FIELD_OFFSET(FILE_FS_LABEL_INFORMATION, VolumeLabel);
  // The buffer holds one zeroed WCHAR past the label, which VolumeLabelLength does not count. An
  // empty label is sent with a length of 0.
  std::vector<uint8_t> buffer(fixed + wide.size() * sizeof(WCHAR) + sizeof(WCHAR), 0);
  auto* l = reinterpret_cast<FILE_FS_LABEL_INFORMATION*>(buffer.data());
  l->VolumeLabelLength = static_cast<ULONG>(wide.size() * sizeof(WCHAR));
  std::memcpy(l->VolumeLabel, wide.data(), wide.size() * sizeof(WCHAR));
  return Send(IRP_MJ_SET_VOLUME_INFORMATION, 0, 0, buffer.data(), static_cast<ULONG>(buffer.size()),
              FileFsLabelInformation, nullptr);
}

}  // namespace cw::hoststack
