// Tests of the FAT32 file-system driver in the full stack of the kernel
// stand-in: requests from the top pass the FeCordwain filter, reach the
// file system, whose paging requests pass the filter again on their way to
// the FdCordwain disk serving an image file.
#include "fat_fs_driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "disk_block_device.h"
#include "fat32_format.h"
#include "fat32_names.h"
#include "fat32_volume.h"
#include "fd_disk.h"
#include "fe_filter.h"
#include "nk_host.h"
#include "seed.h"
#include "send_and_wait.h"
#include "test_support.h"

extern "C" NTSTATUS FdCordwainDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
extern "C" NTSTATUS FeCordwainDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

namespace cw::hoststack {
namespace {

const uint8_t kKey[16] = {0x47, 0x06, 0x48, 0x08, 0x51, 0xE6, 0x1B, 0xE8,
                          0x5D, 0x74, 0xBF, 0xB3, 0xFD, 0x95, 0x61, 0x85};
constexpr char kLetter = 'X';
constexpr ULONG kDriveIndex = kLetter - 'A';
constexpr uint64_t kImageSize = 40ull * 1024 * 1024;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> data(n);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

std::vector<uint8_t> ReadHostBytes(const std::string& path, uint64_t offset, size_t length) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> data(length);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(length));
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

// Byte offset in the image of the first cluster of a file, from the boot
// sector's layout fields and the file's directory entry.
uint64_t FileDataOffset(const std::string& image, const std::string& path) {
  std::unique_ptr<FileBlockDevice> device = FileBlockDevice::Open(image);
  std::unique_ptr<Fat32Volume> volume;
  if (device == nullptr || Fat32Volume::Mount(*device, &volume) != FatStatus::kOk) return 0;
  FatFileInfo info;
  if (volume->Stat(path, &info) != FatStatus::kOk) return 0;
  uint8_t boot[512];
  device->ReadSectors(0, 1, boot);
  const uint32_t spc = boot[13];
  const uint32_t reserved = boot[14] | boot[15] << 8;
  const uint32_t fats = boot[16];
  uint32_t fatSize;
  std::memcpy(&fatSize, boot + 36, 4);
  return (uint64_t{reserved} + uint64_t{fats} * fatSize + uint64_t{info.firstCluster - 2} * spc) * 512;
}

// Sets FAT entry `cluster` to `value` in every FAT of the image.
void SetFatEntry(const std::string& image, uint32_t cluster, uint32_t value) {
  std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
  uint8_t boot[512];
  f.read(reinterpret_cast<char*>(boot), 512);
  const uint32_t reserved = boot[14] | boot[15] << 8;
  const uint32_t fats = boot[16];
  uint32_t fatSize;
  std::memcpy(&fatSize, boot + 36, 4);
  for (uint32_t k = 0; k < fats; ++k) {
    f.seekp(static_cast<std::streamoff>((uint64_t{reserved} + uint64_t{k} * fatSize) * 512 + uint64_t{cluster} * 4));
    f.write(reinterpret_cast<const char*>(&value), 4);
  }
}

uint32_t FirstCluster(const std::string& image, const std::string& path) {
  std::unique_ptr<FileBlockDevice> device = FileBlockDevice::Open(image);
  std::unique_ptr<Fat32Volume> volume;
  FatFileInfo info;
  if (device == nullptr || Fat32Volume::Mount(*device, &volume) != FatStatus::kOk ||
      volume->Stat(path, &info) != FatStatus::kOk) {
    return 0;
  }
  return info.firstCluster;
}

class FsStack : public ::testing::Test {
 protected:
  void SetUp() override {
    PsGetCurrentThread();
    objectsBefore = NkLiveObjectCount();
    ASSERT_EQ(NkMapDriveToHostFolder('C', scratch.Path().c_str()), STATUS_SUCCESS);
    {
      std::unique_ptr<FileBlockDevice> device = FileBlockDevice::Create(Image(), kImageSize);
      ASSERT_NE(device, nullptr);
      Fat32FormatOptions options;
      options.quick = true;
      options.volumeSerial = 0x1234ABCD;
      ASSERT_EQ(Fat32Format(*device, options), FormatResult::kOk);
    }
    ASSERT_EQ(NkLoadDriver(FdCordwainDriverEntry, "FdCordwain", &fdDriver), STATUS_SUCCESS);
    ASSERT_EQ(NkLoadDriver(FeCordwainDriverEntry, "FeCordwain", &feDriver), STATUS_SUCCESS);
    ASSERT_EQ(NkLoadDriver(CwFatDriverEntry, "CwFat", &fsDriver), STATUS_SUCCESS);
    disk = NkLookupDevice("\\Device\\FdCordwain\\FdCordwain0");
    control = NkLookupDevice("\\??\\FeCordwain");
    ASSERT_NE(disk, nullptr);
    ASSERT_NE(control, nullptr);
    ASSERT_EQ(NkMapDriveToDevice(kLetter, disk), STATUS_SUCCESS);
    OpenImage();
    Mount();
  }

  void TearDown() override {
    if (volume != nullptr) {
      EXPECT_EQ(FatDismountVolume(volume), STATUS_SUCCESS);
    }
    if (imageOpen) CloseImage();
    NkUnmapDrive(kLetter);
    EXPECT_TRUE(NkUnloadDriver(fsDriver));
    EXPECT_TRUE(NkUnloadDriver(feDriver));
    EXPECT_TRUE(NkUnloadDriver(fdDriver));
    NkUnmapDrive('C');
    EXPECT_EQ(NkLiveObjectCount(), objectsBefore) << "objects left behind";
  }

  std::string Image() const { return scratch.File("vx.img"); }

  void OpenImage(bool readOnly = false) { ASSERT_EQ(OpenImageNamed("\\??\\C:\\vx.img", readOnly), STATUS_SUCCESS); }
  // `name` as the open request carries it: in the system's ANSI code page.
  NTSTATUS OpenImageNamed(const std::string& name, bool readOnly = false) {
    std::vector<uint8_t> rec(FD_IMAGE_RECORD_SIZE(name.size()), 0);
    rec[8] = readOnly ? 1 : 0;
    const uint16_t n = static_cast<uint16_t>(name.size());
    std::memcpy(rec.data() + 10, &n, 2);
    std::memcpy(rec.data() + 12, name.data(), name.size());
    IO_STATUS_BLOCK iosb{};
    const NTSTATUS s = NkSendDeviceControl(disk, nullptr, IOCTL_VDISK_OPEN_IMAGE, rec.data(),
                                           static_cast<ULONG>(rec.size()), nullptr, 0, &iosb);
    if (NT_SUCCESS(s)) imageOpen = true;
    return s;
  }
  void CloseImage() {
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(NkSendDeviceControl(disk, nullptr, IOCTL_VDISK_CLOSE_IMAGE, nullptr, 0, nullptr, 0, &iosb),
              STATUS_SUCCESS);
    imageOpen = false;
  }
  void Mount() { ASSERT_EQ(FatMountVolume(fsDriver, disk, &volume), STATUS_SUCCESS); }
  // Dismounting deletes the volume device and with it the filter above;
  // the drive is attached again as the main program does after a mount.
  void Remount() {
    ASSERT_EQ(FatDismountVolume(volume), STATUS_SUCCESS);
    volume = nullptr;
    Mount();
    if (reattach) EncryptDrive();
  }

  NTSTATUS FilterControl(ULONG code, const void* in, ULONG inLength) {
    IO_STATUS_BLOCK iosb{};
    return NkSendDeviceControl(control, nullptr, code, in, inLength, nullptr, 0, &iosb);
  }
  // Switches encryption on and sends the drive's attach record with the key.
  void SendKey() {
    ASSERT_EQ(FilterControl(IOCTL_FILTER_ENABLE, nullptr, 0), STATUS_SUCCESS);
    std::vector<uint8_t> rec(271, 0);
    FilterAttachRecord r{};
    r.driveIndex = kDriveIndex;
    r.volumeSerial = 0x1234ABCD;
    r.keyPresent = 1;
    std::memcpy(r.key, kKey, 16);
    std::memcpy(rec.data(), &r, sizeof r);
    ASSERT_EQ(FilterControl(IOCTL_FILTER_ATTACH_DRIVE, rec.data(), 271), STATUS_SUCCESS);
  }
  ULONG IsAttached() {
    ULONG attached = 77;
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(NkSendDeviceControl(control, nullptr, IOCTL_FILTER_IS_ATTACHED, &kDriveIndex, 4, &attached, 4, &iosb),
              STATUS_SUCCESS);
    return attached;
  }
  void EncryptDrive() {
    reattach = true;
    SendKey();
    ASSERT_EQ(IsAttached(), 1u) << "the filter did not attach above the file system";
  }
  // The key goes over before the drive exists, as the main program sends
  // it before the mount tool runs: the filter keys the volume as it mounts.
  void ArmBeforeMount() {
    ASSERT_EQ(FatDismountVolume(volume), STATUS_SUCCESS);
    volume = nullptr;
    NkUnmapDrive(kLetter);
    SendKey();
    ASSERT_EQ(IsAttached(), 0u) << "no drive yet";
    ASSERT_EQ(NkMapDriveToDevice(kLetter, disk), STATUS_SUCCESS);
    Mount();
    ASSERT_EQ(IsAttached(), 1u) << "the mount left the drive unfiltered";
    reattach = true;
  }

  // ---- a user program's view: handles on "X:\..." ------------------------

  struct Handle {
    HANDLE handle = nullptr;
    PFILE_OBJECT file = nullptr;
  };

  NTSTATUS Open(const std::string& path, ULONG disposition, Handle* h, ULONG options = 0,
                ULONG_PTR* information = nullptr) {
    return OpenAs(path, disposition, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, h, options,
                  information);
  }
  NTSTATUS OpenAs(const std::string& path, ULONG disposition, ACCESS_MASK access, ULONG share, Handle* h,
                  ULONG options = 0, ULONG_PTR* information = nullptr) {
    std::u16string name = u"\\DosDevices\\X:", units;
    if (!fat::Utf8ToUtf16(path, &units)) return STATUS_OBJECT_NAME_INVALID;
    name += units;
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, reinterpret_cast<PCWSTR>(name.c_str()));
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s = ZwCreateFile(&h->handle, access, &oa, &iosb, nullptr, 0, share, disposition,
                              options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (information != nullptr) *information = iosb.Information;
    if (!NT_SUCCESS(s)) return s;
    return ObReferenceObjectByHandle(h->handle, 0, *IoFileObjectType, KernelMode,
                                     reinterpret_cast<PVOID*>(&h->file), nullptr);
  }
  void Close(Handle& h) {
    if (h.file != nullptr) ObDereferenceObject(h.file);
    if (h.handle != nullptr) ZwClose(h.handle);
    h = Handle{};
  }

  NTSTATUS Write(Handle& h, const void* data, ULONG length, LONGLONG offset) {
    IO_STATUS_BLOCK iosb{};
    return NkSendReadWrite(IRP_MJ_WRITE, IoGetRelatedDeviceObject(h.file), h.file, const_cast<void*>(data),
                           length, offset, 0, &iosb);
  }
  NTSTATUS Read(Handle& h, void* data, ULONG length, LONGLONG offset, ULONG_PTR* done) {
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s = NkSendReadWrite(IRP_MJ_READ, IoGetRelatedDeviceObject(h.file), h.file, data, length, offset, 0,
                                 &iosb);
    *done = iosb.Information;
    return s;
  }
  // A request whose parameters the caller fills in, with `buffer` as its
  // system buffer.
  NTSTATUS Send(Handle& h, UCHAR major, void* buffer, ULONG length,
                const std::function<void(PIO_STACK_LOCATION, PIRP)>& fill, ULONG_PTR* information = nullptr) {
    PDEVICE_OBJECT top = IoGetRelatedDeviceObject(h.file);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(major, top, nullptr, 0, nullptr, &event, &iosb);
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->UserBuffer = buffer;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->FileObject = h.file;
    sp->Parameters.SetFile.Length = length;
    fill(sp, irp);
    const NTSTATUS s = SendAndWait(irp, top, &event, &iosb);
    if (information != nullptr) *information = iosb.Information;
    return s;
  }
  NTSTATUS SetEndOfFile(Handle& h, LONGLONG size) {
    FILE_END_OF_FILE_INFORMATION info;
    info.EndOfFile.QuadPart = size;
    return Send(h, IRP_MJ_SET_INFORMATION, &info, sizeof info, [](PIO_STACK_LOCATION sp, PIRP) {
      sp->Parameters.SetFile.FileInformationClass = FileEndOfFileInformation;
    });
  }
  NTSTATUS SetDeletePending(Handle& h) {
    FILE_DISPOSITION_INFORMATION info{TRUE};
    return Send(h, IRP_MJ_SET_INFORMATION, &info, sizeof info, [](PIO_STACK_LOCATION sp, PIRP) {
      sp->Parameters.SetFile.FileInformationClass = FileDispositionInformation;
    });
  }
  NTSTATUS RenameTo(Handle& h, const std::string& to) {
    std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFORMATION) + to.size() * 2, 0);
    auto* r = reinterpret_cast<PFILE_RENAME_INFORMATION>(buffer.data());
    r->FileNameLength = static_cast<ULONG>(to.size() * 2);
    for (size_t i = 0; i < to.size(); ++i) r->FileName[i] = static_cast<WCHAR>(to[i]);
    return Send(h, IRP_MJ_SET_INFORMATION, buffer.data(), static_cast<ULONG>(buffer.size()),
                [](PIO_STACK_LOCATION sp, PIRP) {
                  sp->Parameters.SetFile.FileInformationClass = FileRenameInformation;
                });
  }
  LONGLONG EndOfFile(Handle& h) {
    FILE_STANDARD_INFORMATION info{};
    EXPECT_EQ(Send(h, IRP_MJ_QUERY_INFORMATION, &info, sizeof info,
                   [](PIO_STACK_LOCATION sp, PIRP) {
                     sp->Parameters.QueryFile.FileInformationClass = FileStandardInformation;
                   }),
              STATUS_SUCCESS);
    return info.EndOfFile.QuadPart;
  }
  std::vector<std::string> List(const std::string& dir) {
    Handle h;
    std::vector<std::string> names;
    if (Open(dir, FILE_OPEN, &h, FILE_DIRECTORY_FILE) != STATUS_SUCCESS) return names;
    std::vector<uint8_t> buffer(200);  // a few records per request
    for (bool restart = true;; restart = false) {
      ULONG_PTR got = 0;
      NTSTATUS s = Send(h, IRP_MJ_DIRECTORY_CONTROL, buffer.data(), static_cast<ULONG>(buffer.size()),
                        [restart](PIO_STACK_LOCATION sp, PIRP) {
                          sp->MinorFunction = IRP_MN_QUERY_DIRECTORY;
                          sp->Parameters.QueryDirectory.FileInformationClass = FileBothDirectoryInformation;
                          sp->Parameters.QueryDirectory.FileName = nullptr;
                          if (restart) sp->Flags = SL_RESTART_SCAN;
                        },
                        &got);
      if (s != STATUS_SUCCESS) break;
      for (size_t at = 0;;) {
        auto* r = reinterpret_cast<PFILE_BOTH_DIR_INFORMATION>(buffer.data() + at);
        names.push_back(fat::Utf16ToUtf8(
            std::u16string(reinterpret_cast<const char16_t*>(r->FileName), r->FileNameLength / 2)));
        if (r->NextEntryOffset == 0) break;
        at += r->NextEntryOffset;
      }
    }
    Close(h);
    return names;
  }

  std::vector<uint8_t> ReadAll(const std::string& path) {
    Handle h;
    std::vector<uint8_t> data;
    if (Open(path, FILE_OPEN, &h) != STATUS_SUCCESS) return data;
    std::vector<uint8_t> chunk(7000);
    for (LONGLONG at = 0;;) {
      ULONG_PTR done = 0;
      if (Read(h, chunk.data(), static_cast<ULONG>(chunk.size()), at, &done) != STATUS_SUCCESS) break;
      data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<long>(done));
      at += static_cast<LONGLONG>(done);
    }
    Close(h);
    return data;
  }
  void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    Handle h;
    ASSERT_EQ(Open(path, FILE_OVERWRITE_IF, &h), STATUS_SUCCESS);
    ASSERT_EQ(Write(h, data.data(), static_cast<ULONG>(data.size()), 0), STATUS_SUCCESS);
    Close(h);
  }

  test::ScratchDir scratch;
  LONG objectsBefore = 0;
  PDRIVER_OBJECT fdDriver = nullptr, feDriver = nullptr, fsDriver = nullptr;
  PDEVICE_OBJECT disk = nullptr, control = nullptr, volume = nullptr;
  bool imageOpen = false;
  bool reattach = false;
};

// ---------------------------------------------------------------- data at rest

enum class FilterState { kEncrypting, kArmedBeforeMount, kEncryptionOff, kSuspended, kNotAttached };

struct AtRestCase {
  const char* name;
  FilterState state;
  bool enciphered;
};

class FsStackAtRest : public FsStack, public ::testing::WithParamInterface<AtRestCase> {};

TEST_P(FsStackAtRest, HundredByteFileLiesAsTheFilterStatesAndReadsBackPlain) {
  const AtRestCase& c = GetParam();
  if (c.state == FilterState::kArmedBeforeMount) {
    ArmBeforeMount();
  } else if (c.state != FilterState::kNotAttached) {
    EncryptDrive();
  }
  if (HasFatalFailure()) return;
  if (c.state == FilterState::kEncryptionOff) {
    ASSERT_EQ(FilterControl(IOCTL_FILTER_DISABLE, nullptr, 0), STATUS_SUCCESS);
    reattach = false;
  }
  if (c.state == FilterState::kSuspended) {
    ASSERT_EQ(FilterControl(IOCTL_FILTER_SUSPEND_DRIVE, &kDriveIndex, 4), STATUS_SUCCESS);
    reattach = false;
  }
  const std::vector<uint8_t> plain = Pattern(100, 7);
  WriteFile("\\docs.txt", plain);

  // Read back from the disk, not from the cache: a fresh mount.
  Remount();
  EXPECT_EQ(ReadAll("\\DOCS.TXT"), plain) << "read back through the stack";
  ASSERT_EQ(FatDismountVolume(volume), STATUS_SUCCESS);
  volume = nullptr;
  CloseImage();

  std::vector<uint8_t> expected = plain;
  if (c.enciphered) {
    SeedRoundKeys rk;
    SeedKeySchedule(&rk, kKey);
    for (int block = 0; block < 6; ++block) SeedEncryptBlock(expected.data() + block * 16, &rk);
    const uint8_t tail[4] = {4, 3, 2, 1};
    for (int i = 0; i < 4; ++i) expected[96 + i] ^= tail[i];
    SeedWipeRoundKeys(&rk);
  }
  const uint64_t offset = FileDataOffset(Image(), "\\docs.txt");
  ASSERT_NE(offset, 0u);
  EXPECT_EQ(ReadHostBytes(Image(), offset, 100), expected);
  std::string report;
  EXPECT_EQ(test::FsckImage(Image(), &report), 0) << report;
}

INSTANTIATE_TEST_SUITE_P(
    FilterStates, FsStackAtRest,
    ::testing::Values(AtRestCase{"Encrypting", FilterState::kEncrypting, true},
                      AtRestCase{"KeyedBeforeTheMount", FilterState::kArmedBeforeMount, true},
                      AtRestCase{"EncryptionOff", FilterState::kEncryptionOff, false},
                      AtRestCase{"Suspended", FilterState::kSuspended, false},
                      AtRestCase{"NoFilter", FilterState::kNotAttached, false}),
    [](const ::testing::TestParamInfo<AtRestCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- model

// Random writes, size changes, reopenings and remounts through the
// enciphering stack, checked against an in-memory model after every
// remount. Size changes move a file's partial last block between its
// XOR-coded and its enciphered form; a stale page or a page written under
// the wrong size shows here as wrong bytes.
// A full format on the disk device checks the data area by asking the disk
// to verify it, never past the disk's end, and leaves a clean volume.
TEST_F(FsStack, FullFormatOnTheDiskVerifiesItsWholeLengthAndLeavesACleanVolume) {
  ASSERT_EQ(FatDismountVolume(volume), STATUS_SUCCESS);
  volume = nullptr;
  std::unique_ptr<DiskBlockDevice> device = DiskBlockDevice::Open(disk);
  ASSERT_NE(device, nullptr);
  const uint64_t sectors = device->SectorCount();
  EXPECT_TRUE(device->VerifySectors(0, sectors));
  EXPECT_FALSE(device->VerifySectors(1, sectors)) << "a range past the end";
  EXPECT_FALSE(device->VerifySectors(sectors + 1, 0)) << "a start past the end";

  Fat32FormatOptions options;
  options.quick = false;
  options.volumeSerial = 0x0BADF00D;
  std::vector<uint32_t> seen;
  options.progress = [&](uint32_t percent) {
    seen.push_back(percent);
    return true;
  };
  ASSERT_EQ(Fat32Format(*device, options), FormatResult::kOk);
  device.reset();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100u);
  CloseImage();
  std::string report;
  EXPECT_EQ(test::FsckImage(Image(), &report), 0) << report;
}

TEST_F(FsStack, RandomFileOperationsThroughTheFilterMatchTheModel) {
  EncryptDrive();
  std::mt19937 rng(20261212);
  const std::vector<std::string> names = {"\\a.bin", "\\b.bin", "\\c.bin"};
  std::map<std::string, std::vector<uint8_t>> model;
  std::map<std::string, Handle> open;
  auto check = [&] {
    for (auto& [name, data] : model) EXPECT_EQ(ReadAll(name), data) << name;
  };
  for (int step = 0; step < 400 && !HasFailure(); ++step) {
    const std::string& name = names[rng() % names.size()];
    if (open.count(name) == 0) {
      Handle h;
      ASSERT_EQ(Open(name, FILE_OPEN_IF, &h), STATUS_SUCCESS);
      open[name] = h;
      model[name];
    }
    Handle& h = open[name];
    std::vector<uint8_t>& data = model[name];
    switch (rng() % 6) {
      case 0:
      case 1: {
        const size_t at = rng() % (data.size() + 9000);
        const std::vector<uint8_t> bytes = Pattern(1 + rng() % 6000, static_cast<uint32_t>(step));
        ASSERT_EQ(Write(h, bytes.data(), static_cast<ULONG>(bytes.size()), static_cast<LONGLONG>(at)), STATUS_SUCCESS);
        if (data.size() < at + bytes.size()) data.resize(at + bytes.size(), 0);
        std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<long>(at));
        break;
      }
      case 2: {
        const size_t size = rng() % 20000;
        ASSERT_EQ(SetEndOfFile(h, static_cast<LONGLONG>(size)), STATUS_SUCCESS);
        data.resize(size, 0);
        break;
      }
      case 3: {
        const size_t at = data.empty() ? 0 : rng() % data.size();
        std::vector<uint8_t> got(1 + rng() % 5000);
        ULONG_PTR done = 0;
        const NTSTATUS s = Read(h, got.data(), static_cast<ULONG>(got.size()), static_cast<LONGLONG>(at), &done);
        const size_t expected = std::min(got.size(), data.size() - at);
        if (expected == 0) {
          EXPECT_EQ(s, STATUS_END_OF_FILE);
        } else {
          ASSERT_EQ(s, STATUS_SUCCESS);
          ASSERT_EQ(done, expected);
          EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(done),
                                 data.begin() + static_cast<long>(at)))
              << name << " at " << at;
        }
        EXPECT_EQ(EndOfFile(h), static_cast<LONGLONG>(data.size()));
        break;
      }
      case 4:
        Close(h);
        open.erase(name);
        break;
      case 5:
        if (rng() % 8 == 0) {
          for (auto& [n, handle] : open) Close(handle);
          open.clear();
          Remount();
          check();
        }
        break;
    }
  }
  for (auto& [n, handle] : open) Close(handle);
  open.clear();
  Remount();
  check();
  ASSERT_EQ(FatDismountVolume(volume), STATUS_SUCCESS);
  volume = nullptr;
  CloseImage();
  std::string report;
  EXPECT_EQ(test::FsckImage(Image(), &report), 0) << report;
}

// ---------------------------------------------------------------- names and lifetime

TEST_F(FsStack, DirectoriesRenameAndDeleteOnCloseSurviveRemount) {
  EncryptDrive();
  Handle dir;
  ASSERT_EQ(Open("\\Reports", FILE_CREATE, &dir, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
  Close(dir);
  const std::vector<uint8_t> keep = Pattern(70000, 1), gone = Pattern(3000, 2);
  WriteFile("\\Reports\\Quarterly figures.xlsx", keep);
  WriteFile("\\Reports\\draft.txt", gone);

  // Rename through an open handle; the handle keeps working under the new name.
  Handle h;
  ASSERT_EQ(Open("\\reports\\QUARTERLY FIGURES.XLSX", FILE_OPEN, &h), STATUS_SUCCESS);
  ASSERT_EQ(RenameTo(h, "\\Reports\\final.xlsx"), STATUS_SUCCESS);
  ASSERT_EQ(Write(h, "!", 1, 70000), STATUS_SUCCESS);
  Close(h);
  std::vector<uint8_t> kept = keep;
  kept.push_back('!');

  // Delete pending while a second handle is open: the file goes with the last one.
  Handle a, b;
  ASSERT_EQ(Open("\\Reports\\draft.txt", FILE_OPEN, &a), STATUS_SUCCESS);
  ASSERT_EQ(Open("\\Reports\\draft.txt", FILE_OPEN, &b), STATUS_SUCCESS);
  ASSERT_EQ(SetDeletePending(a), STATUS_SUCCESS);
  Close(a);
  EXPECT_EQ(List("\\Reports").size(), 2u) << "deleted before its last handle closed";
  Close(b);
  EXPECT_EQ(FatOpenFileCount(volume), 0u);

  Remount();
  EXPECT_EQ(List("\\Reports"), std::vector<std::string>{"final.xlsx"});
  EXPECT_EQ(ReadAll("\\REPORTS\\Final.xlsx"), kept);
  Handle missing;
  EXPECT_EQ(Open("\\Reports\\draft.txt", FILE_OPEN, &missing), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Open("\\Reports", FILE_OPEN, &missing, FILE_NON_DIRECTORY_FILE), STATUS_FILE_IS_A_DIRECTORY);
  ASSERT_EQ(Open("\\Reports\\final.xlsx", FILE_OVERWRITE_IF, &h), STATUS_SUCCESS);
  EXPECT_EQ(EndOfFile(h), 0) << "overwrite kept the old data";
  Close(h);
}

// A file's other handles follow it when it, or a folder above it, is
// renamed through another handle: they still query it and change its times,
// and the change shows under the new name.
TEST_F(FsStack, OtherHandlesFollowARenameOfTheirFileOrItsFolder) {
  EncryptDrive();
  struct Case {
    const char* folder;   // created, holding f.txt
    const char* renamed;  // renamed through a handle of its own
    const char* to;
    const char* newPath;  // of f.txt afterwards
  };
  const Case cases[] = {
      {"\\A", "\\A\\f.txt", "\\A\\g.txt", "\\A\\g.txt"},
      {"\\B", "\\B", "\\Moved", "\\Moved\\f.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.renamed);
    Handle dir;
    ASSERT_EQ(Open(c.folder, FILE_CREATE, &dir, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
    Close(dir);
    WriteFile(std::string(c.folder) + "\\f.txt", Pattern(100, 3));
    Handle other, renamer;
    ASSERT_EQ(Open(std::string(c.folder) + "\\f.txt", FILE_OPEN, &other), STATUS_SUCCESS);
    const bool folder = std::string(c.renamed) == c.folder;
    ASSERT_EQ(Open(c.renamed, FILE_OPEN, &renamer, folder ? FILE_DIRECTORY_FILE : 0), STATUS_SUCCESS);
    ASSERT_EQ(RenameTo(renamer, c.to), STATUS_SUCCESS);
    Close(renamer);

    EXPECT_EQ(EndOfFile(other), 100);
    FILE_BASIC_INFORMATION times{};
    times.LastWriteTime.QuadPart = 132275348960000000LL;  // 2020-02-29 12:34:56 UTC
    EXPECT_EQ(Send(other, IRP_MJ_SET_INFORMATION, &times, sizeof times,
                   [](PIO_STACK_LOCATION sp, PIRP) {
                     sp->Parameters.SetFile.FileInformationClass = FileBasicInformation;
                   }),
              STATUS_SUCCESS);
    Close(other);

    Handle moved;
    ASSERT_EQ(Open(c.newPath, FILE_OPEN, &moved), STATUS_SUCCESS);
    FILE_BASIC_INFORMATION seen{};
    EXPECT_EQ(Send(moved, IRP_MJ_QUERY_INFORMATION, &seen, sizeof seen,
                   [](PIO_STACK_LOCATION sp, PIRP) {
                     sp->Parameters.QueryFile.FileInformationClass = FileBasicInformation;
                   }),
              STATUS_SUCCESS);
    EXPECT_EQ(seen.LastWriteTime.QuadPart, times.LastWriteTime.QuadPart);
    Close(moved);
  }
  EXPECT_EQ(FatOpenFileCount(volume), 0u);
}

// The image in a folder named beyond ASCII, as a user's work folder may be:
// the open request names it in the ANSI code page (UTF-8 here, as the host
// names files), the disk opens exactly that file, and names of files on the
// volume keep their characters on their way through the stack.
TEST_F(FsStack, AnImageInAFolderNamedBeyondAsciiIsOpenedByItsOwnName) {
  ASSERT_EQ(FatDismountVolume(volume), STATUS_SUCCESS);
  volume = nullptr;
  CloseImage();
  const std::string folder = scratch.File("José/Übung/Φάκελος");
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  ASSERT_EQ(std::rename(Image().c_str(), (folder + "/vx.img").c_str()), 0);

  // Bytes that are no UTF-8 name no file: refused, no media, nothing made.
  EXPECT_EQ(OpenImageNamed("\\??\\C:\\Jos\xE9\\vx.img"), static_cast<NTSTATUS>(0xC0000161L));
  EXPECT_FALSE(imageOpen);
  LONGLONG length = 0;
  IO_STATUS_BLOCK iosb{};
  EXPECT_EQ(NkSendDeviceControl(disk, nullptr, 0x0007405C /* IOCTL_DISK_GET_LENGTH_INFO */, nullptr, 0, &length,
                                sizeof length, &iosb),
            STATUS_NO_MEDIA_IN_DEVICE);

  ASSERT_EQ(OpenImageNamed("\\??\\C:\\José\\Übung\\Φάκελος\\vx.img"), STATUS_SUCCESS);
  Mount();
  EncryptDrive();
  const std::vector<uint8_t> data = Pattern(9000, 4);
  Handle dir;
  ASSERT_EQ(Open("\\Übung", FILE_CREATE, &dir, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
  Close(dir);
  WriteFile("\\Übung\\Résumé 文件.txt", data);
  Remount();
  EXPECT_EQ(List("\\Übung"), std::vector<std::string>{"Résumé 文件.txt"});
  EXPECT_EQ(ReadAll("\\ÜBUNG\\RÉSUMÉ 文件.TXT"), data) << "case-insensitive beyond ASCII";
}

TEST_F(FsStack, DismountIsRefusedWhileAFileIsOpenAndWritesBackAfter) {
  EncryptDrive();
  Handle h;
  ASSERT_EQ(Open("\\open.dat", FILE_CREATE, &h), STATUS_SUCCESS);
  const std::vector<uint8_t> data = Pattern(5000, 3);
  ASSERT_EQ(Write(h, data.data(), 5000, 0), STATUS_SUCCESS);
  EXPECT_EQ(FatDismountVolume(volume), STATUS_ACCESS_DENIED);
  Close(h);
  Remount();
  EXPECT_EQ(ReadAll("\\open.dat"), data);
}

// Long reads of pages the cache does not hold come from the disk straight
// into the reader's buffer; pages the cache holds (here written and not yet
// written back) must still come from the cache, wherever they fall in the
// read.
TEST_F(FsStack, LongReadsTakeCachedPagesOverTheDisk) {
  EncryptDrive();
  std::vector<uint8_t> model = Pattern(600 * 1024 + 100, 11);
  WriteFile("\\long.dat", model);
  Remount();  // nothing of the file cached

  Handle h;
  ASSERT_EQ(Open("\\long.dat", FILE_OPEN, &h), STATUS_SUCCESS);
  struct Change {
    LONGLONG offset;
    size_t length;
  };
  for (const Change& c : {Change{70000, 10}, Change{300000, 5000}, Change{600 * 1024 + 90, 10}}) {
    const std::vector<uint8_t> bytes = Pattern(c.length, static_cast<uint32_t>(c.offset));
    ASSERT_EQ(Write(h, bytes.data(), static_cast<ULONG>(c.length), c.offset), STATUS_SUCCESS);
    std::copy(bytes.begin(), bytes.end(), model.begin() + c.offset);
  }
  struct ReadCase {
    LONGLONG offset;
    ULONG length;
  };
  const ReadCase reads[] = {
      {0, static_cast<ULONG>(model.size())},  // the whole file in one request
      {4096 * 3, 200000},                     // from a page boundary across a changed page
      {100, 300000},                          // from inside a sector
      {65536, 262144},                        // around the change at 300000
      {512 * 1024, 100 * 1024},               // up to the end, past a changed tail
  };
  for (const ReadCase& r : reads) {
    SCOPED_TRACE("read at " + std::to_string(r.offset) + ", " + std::to_string(r.length) + " bytes");
    std::vector<uint8_t> got(r.length);
    ULONG_PTR done = 0;
    ASSERT_EQ(Read(h, got.data(), r.length, r.offset, &done), STATUS_SUCCESS);
    const size_t expected = std::min<size_t>(r.length, model.size() - static_cast<size_t>(r.offset));
    ASSERT_EQ(done, expected);
    got.resize(done);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), model.begin() + r.offset)) << "bytes differ from what was written";
  }
  Close(h);
  Remount();
  EXPECT_EQ(ReadAll("\\long.dat"), model);
}

// Small reads that do not continue the last one come from the disk and
// leave nothing in the cache (random reads would otherwise keep every page
// they touched, without end); a page the cache holds because it was written
// and not yet written back still wins over the disk. Small reads that do
// continue the last one read ahead into the cache, and a file read that
// way from end to end never holds more than the cache's limit of pages.
TEST_F(FsStack, SmallReadsKeepTheCacheWithinItsLimit) {
  EncryptDrive();
  constexpr size_t kPages = kFatCacheMaxPagesPerFile + 256;
  // One random page over and over, each sector stamped with its number, so
  // that a sector from anywhere else shows (and the file is quick to make).
  std::vector<uint8_t> model(kPages * kFatCachePageSize - 1000);
  const std::vector<uint8_t> page = Pattern(kFatCachePageSize, 21);
  for (size_t at = 0; at < model.size(); at += page.size()) {
    std::copy_n(page.begin(), std::min(page.size(), model.size() - at), model.begin() + static_cast<long>(at));
  }
  for (uint32_t sector = 0; sector < model.size() / 512; ++sector) std::memcpy(&model[sector * 512], &sector, 4);
  WriteFile("\\big.dat", model);
  Remount();  // nothing of the file cached
  ASSERT_EQ(FatCachedPageCount(volume), 0u);

  Handle h;
  ASSERT_EQ(Open("\\big.dat", FILE_OPEN, &h), STATUS_SUCCESS);
  const LONGLONG changed = 5000 * 4096 + 100;  // inside page 5000, which stays cached and dirty
  const std::vector<uint8_t> change = Pattern(50, 5);
  ASSERT_EQ(Write(h, change.data(), static_cast<ULONG>(change.size()), changed), STATUS_SUCCESS);
  std::copy(change.begin(), change.end(), model.begin() + changed);
  ASSERT_EQ(FatCachedPageCount(volume), 1u);

  auto check = [&](LONGLONG offset, ULONG length) {
    SCOPED_TRACE("read at " + std::to_string(offset) + ", " + std::to_string(length) + " bytes");
    std::vector<uint8_t> got(length);
    ULONG_PTR done = 0;
    ASSERT_EQ(Read(h, got.data(), length, offset, &done), STATUS_SUCCESS);
    const size_t expected = std::min<size_t>(length, model.size() - static_cast<size_t>(offset));
    ASSERT_EQ(done, expected);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(done), model.begin() + offset))
        << "bytes differ from what was written";
  };
  struct ReadCase {
    LONGLONG offset;
    ULONG length;
  };
  const ReadCase scattered[] = {
      {4096 * 7000, 4096},                       // a whole page
      {4096 * 4999, 8192},                       // a page from the disk, then the changed one from the cache
      {4096 * 4999 + 1024, 8192},                // the same from inside the page before
      {4096 * 5000, 4096},                       // the changed page alone
      {4096 * 1234 + 512, 1536},                 // sectors inside a page
      {4096 * 300 + 77, 3000},                   // inside sectors
      {static_cast<LONGLONG>(model.size()) - 3000, 4096},  // over the end of the file
  };
  for (const ReadCase& r : scattered) check(r.offset, r.length);
  EXPECT_EQ(FatCachedPageCount(volume), 1u) << "random reads kept pages in the cache";

  size_t most = 0;
  for (LONGLONG at = 0; at < static_cast<LONGLONG>(model.size()); at += 32768) {
    check(at, 32768);
    if (HasFatalFailure()) return;
    most = std::max(most, FatCachedPageCount(volume));
  }
  EXPECT_GT(most, 1u) << "sequential reads did not read ahead into the cache";
  EXPECT_LE(most, kFatCacheMaxPagesPerFile) << "the cache outgrew its limit";
  Close(h);
}

// Cached reads move and decipher data without the volume lock, and long
// transfers go down in two halves from two threads. Readers of one file
// run beside a thread that shortens it and writes it out again and beside
// threads that create, write, read back and delete files of their own
// (taking the clusters a shortening or a delete frees; each keeps its last
// file). The shared file always holds a prefix of one pattern, so every
// byte a reader gets must be that pattern's: a read whose clusters were
// freed under it, or that was deciphered under a size changed meanwhile,
// shows here; a write that lands on clusters of another file shows in the
// kept files. After a remount every file reads back whole and the volume
// passes fsck.fat.
TEST_F(FsStack, ReadsBesideResizesWritesAndDeletesGetOnlyTheFilesBytes) {
  EncryptDrive();
  constexpr size_t kShared = 1024 * 1024;
  const std::vector<uint8_t> pattern = Pattern(kShared, 77);
  WriteFile("\\shared.bin", pattern);
  Remount();

  std::atomic<bool> stop{false};
  std::mutex faultsLock;
  std::vector<std::string> faults;
  auto fault = [&](const std::string& what) {
    std::lock_guard<std::mutex> guard(faultsLock);
    if (faults.size() < 5) faults.push_back(what);
  };

  // Long reads from page boundaries go straight to the reader's buffer;
  // short reads at odd offsets fill the cache.
  auto reader = [&](uint32_t seed) {
    Handle h;
    if (OpenAs("\\shared.bin", FILE_OPEN, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &h) != STATUS_SUCCESS) {
      fault("a reader could not open the file");
      return;
    }
    std::mt19937 rng(seed);
    std::vector<uint8_t> got(256 * 1024);
    for (int n = 0; !stop || n < 40; ++n) {
      const bool longRead = n % 2 == 0;
      const size_t offset = longRead ? rng() % 16 * 65536 : rng() % kShared;
      const ULONG length = longRead ? 64 * 1024 * (1 + rng() % 4) : 1 + rng() % 9000;
      ULONG_PTR done = 0;
      const NTSTATUS s = Read(h, got.data(), length, static_cast<LONGLONG>(offset), &done);
      if (s == STATUS_END_OF_FILE) continue;
      if (s != STATUS_SUCCESS || done > length || offset + done > kShared) {
        fault("read at " + std::to_string(offset) + " answered " + std::to_string(s));
        break;
      }
      if (!std::equal(got.begin(), got.begin() + static_cast<long>(done), pattern.begin() + static_cast<long>(offset))) {
        fault("read at " + std::to_string(offset) + " of " + std::to_string(done) + " bytes got bytes never written there");
      }
    }
    Close(h);
  };

  auto resizer = [&] {
    Handle h;
    if (Open("\\shared.bin", FILE_OPEN, &h) != STATUS_SUCCESS) {
      fault("the resizer could not open the file");
      return;
    }
    std::mt19937 rng(5);
    for (int n = 0; n < 30; ++n) {
      const size_t size = rng() % kShared;
      const NTSTATUS shortened = SetEndOfFile(h, static_cast<LONGLONG>(size));
      const NTSTATUS written = Write(h, pattern.data() + size, static_cast<ULONG>(kShared - size), static_cast<LONGLONG>(size));
      if (shortened != STATUS_SUCCESS || written != STATUS_SUCCESS) {
        fault("resize to " + std::to_string(size) + " failed");
        break;
      }
    }
    Close(h);
  };

  constexpr int kChurns = 12;
  auto ownName = [](int id, int n) { return "\\own" + std::to_string(id) + "_" + std::to_string(n) + ".bin"; };
  auto ownData = [](int id, int n) { return Pattern(200 * 1024 + 300 * id, static_cast<uint32_t>(1000 * id + n)); };
  auto churner = [&](int id) {
    for (int n = 0; n < kChurns; ++n) {
      const std::string name = ownName(id, n);
      const std::vector<uint8_t> data = ownData(id, n);
      Handle h;
      if (Open(name, FILE_CREATE, &h) != STATUS_SUCCESS) {
        fault("could not create " + name);
        return;
      }
      bool ok = Write(h, data.data(), static_cast<ULONG>(data.size()), 0) == STATUS_SUCCESS;
      std::vector<uint8_t> back(data.size());
      ULONG_PTR done = 0;
      ok = ok && Read(h, back.data(), static_cast<ULONG>(back.size()), 0, &done) == STATUS_SUCCESS && back == data;
      if (n + 1 < kChurns) ok = ok && SetDeletePending(h) == STATUS_SUCCESS;
      Close(h);
      if (!ok) fault(name + " did not read back what was written");
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back(reader, 1);
  threads.emplace_back(reader, 2);
  threads.emplace_back(resizer);
  threads.emplace_back(churner, 1);
  threads.emplace_back(churner, 2);
  for (size_t k = 2; k < threads.size(); ++k) threads[k].join();
  stop = true;
  threads[0].join();
  threads[1].join();
  for (const std::string& f : faults) ADD_FAILURE() << f;

  EXPECT_EQ(ReadAll("\\shared.bin"), pattern);
  std::vector<std::string> names = List("\\");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"own1_11.bin", "own2_11.bin", "shared.bin"}));
  Remount();
  EXPECT_EQ(ReadAll("\\shared.bin"), pattern);
  for (int id : {1, 2}) EXPECT_EQ(ReadAll(ownName(id, kChurns - 1)), ownData(id, kChurns - 1)) << ownName(id, kChurns - 1);
  ASSERT_EQ(FatDismountVolume(volume), STATUS_SUCCESS);
  volume = nullptr;
  CloseImage();
  std::string report;
  EXPECT_EQ(test::FsckImage(Image(), &report), 0) << report;
}

// Long writes over pages the cache does not hold go to the disk at once;
// pages the cache holds (written and not yet written back, or read) take
// their part of the write, so that writing them back later cannot bring
// older bytes back. Checked through the cache and after a remount.
TEST_F(FsStack, LongWritesUpdateThePagesTheCacheHolds) {
  EncryptDrive();
  std::vector<uint8_t> model = Pattern(600 * 1024 + 100, 21);
  WriteFile("\\written.dat", model);
  Remount();

  Handle h;
  ASSERT_EQ(Open("\\written.dat", FILE_OPEN, &h), STATUS_SUCCESS);
  // Page 17 dirty, page 73 clean in the cache.
  const std::vector<uint8_t> small = Pattern(10, 5);
  ASSERT_EQ(Write(h, small.data(), 10, 70000), STATUS_SUCCESS);
  std::copy(small.begin(), small.end(), model.begin() + 70000);
  std::vector<uint8_t> one(100);
  ULONG_PTR done = 0;
  ASSERT_EQ(Read(h, one.data(), 100, 300000, &done), STATUS_SUCCESS);

  struct WriteCase {
    LONGLONG offset;
    size_t length;
  };
  const WriteCase writes[] = {
      {0, 400 * 1024},                 // over both cached pages
      {4096 * 5 + 100, 200 * 1024},    // from inside a page
      {512 * 1024, 200 * 1024 + 7},    // extending the file, ending inside a block
  };
  for (const WriteCase& w : writes) {
    const std::vector<uint8_t> bytes = Pattern(w.length, static_cast<uint32_t>(w.offset + 1));
    ASSERT_EQ(Write(h, bytes.data(), static_cast<ULONG>(w.length), w.offset), STATUS_SUCCESS);
    if (model.size() < w.offset + w.length) model.resize(static_cast<size_t>(w.offset) + w.length);
    std::copy(bytes.begin(), bytes.end(), model.begin() + w.offset);
  }
  std::vector<uint8_t> got(model.size());
  ASSERT_EQ(Read(h, got.data(), static_cast<ULONG>(got.size()), 0, &done), STATUS_SUCCESS);
  ASSERT_EQ(done, model.size());
  EXPECT_TRUE(got == model) << "read through the cache differs from what was written";
  Close(h);
  Remount();
  EXPECT_TRUE(ReadAll("\\written.dat") == model) << "read from the disk differs from what was written";
  std::string report;
  ASSERT_EQ(FatDismountVolume(volume), STATUS_SUCCESS);
  volume = nullptr;
  CloseImage();
  EXPECT_EQ(test::FsckImage(Image(), &report), 0) << report;
}

TEST_F(FsStack, OpensThatConflictWithAnOpenHandlesSharingAreRefused) {
  constexpr ULONG R = FILE_SHARE_READ, W = FILE_SHARE_WRITE, D = FILE_SHARE_DELETE;
  constexpr ACCESS_MASK kRead = GENERIC_READ, kWrite = GENERIC_WRITE;
  struct Case {
    const char* what;
    ACCESS_MASK firstAccess;
    ULONG firstShare;
    ACCESS_MASK secondAccess;
    ULONG secondShare;
    ULONG secondDisposition;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"two readers sharing reading", kRead, R, kRead, R, FILE_OPEN, STATUS_SUCCESS},
      {"reader and writer sharing both", kRead | kWrite, R | W, kRead, R | W, FILE_OPEN, STATUS_SUCCESS},
      {"reader after an exclusive writer", kWrite, 0, kRead, R | W | D, FILE_OPEN, STATUS_SHARING_VIOLATION},
      {"writer after a reader sharing only reading", kRead, R, kWrite, R | W, FILE_OPEN, STATUS_SHARING_VIOLATION},
      {"reader not sharing the writer's writing", kWrite, R | W, kRead, R, FILE_OPEN_IF, STATUS_SHARING_VIOLATION},
      {"overwrite is a write", kRead, R, kRead, R | W, FILE_OVERWRITE, STATUS_SHARING_VIOLATION},
      {"supersede is a write", kRead, R, kRead, R | W, FILE_SUPERSEDE, STATUS_SHARING_VIOLATION},
      {"delete without delete sharing", kRead, R | W, DELETE, R | W | D, FILE_OPEN, STATUS_SHARING_VIOLATION},
      {"delete shared", kRead, R | D, DELETE, R, FILE_OPEN, STATUS_SUCCESS},
      {"attributes only", kRead | kWrite, 0, FILE_READ_ATTRIBUTES, 0, FILE_OPEN, STATUS_SUCCESS},
  };
  const std::vector<uint8_t> data = Pattern(5000, 11);
  WriteFile("\\shared.bin", data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handle first, second;
    ASSERT_EQ(OpenAs("\\shared.bin", FILE_OPEN, c.firstAccess, c.firstShare, &first), STATUS_SUCCESS);
    EXPECT_EQ(OpenAs("\\shared.bin", c.secondDisposition, c.secondAccess, c.secondShare, &second), c.expected);
    if (c.expected != STATUS_SUCCESS) {
      EXPECT_EQ(FatOpenFileCount(volume), 1u);
      // The refused open became the file's only open once the first closed.
      Close(first);
      EXPECT_EQ(OpenAs("\\shared.bin", FILE_OPEN, c.secondAccess, c.secondShare, &second), STATUS_SUCCESS);
    }
    Close(second);
    Close(first);
    EXPECT_EQ(ReadAll("\\shared.bin"), data) << "a refused overwrite changed the file";
  }
  // A folder's handles share as a file's do, whatever case its name is
  // written in; the root included.
  Handle dir, other;
  ASSERT_EQ(OpenAs("\\Folder", FILE_CREATE, FILE_LIST_DIRECTORY, R, &dir, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
  EXPECT_EQ(OpenAs("\\FOLDER", FILE_OPEN, DELETE, R | D, &other, FILE_DIRECTORY_FILE), STATUS_SHARING_VIOLATION);
  EXPECT_EQ(OpenAs("\\folder", FILE_OPEN, FILE_LIST_DIRECTORY, R, &other, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
  Close(other);
  Close(dir);
  EXPECT_EQ(OpenAs("\\Folder", FILE_OPEN, DELETE, 0, &other, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
  Close(other);
  ASSERT_EQ(OpenAs("\\", FILE_OPEN, FILE_LIST_DIRECTORY, 0, &dir, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
  EXPECT_EQ(OpenAs("\\", FILE_OPEN, FILE_LIST_DIRECTORY, R | W | D, &other, FILE_DIRECTORY_FILE),
            STATUS_SHARING_VIOLATION);
  Close(dir);
  EXPECT_EQ(FatOpenFileCount(volume), 0u);
}

TEST_F(FsStack, AReadOnlyImageIsReadAndEveryChangeIsRefusedWithoutTouchingIt) {
  const std::vector<uint8_t> data = Pattern(9000, 5);
  WriteFile("\\kept.bin", data);
  {
    Handle dir;
    ASSERT_EQ(Open("\\Folder", FILE_CREATE, &dir, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
    Close(dir);
  }
  ASSERT_EQ(FatDismountVolume(volume), STATUS_SUCCESS);
  volume = nullptr;
  CloseImage();
  const std::vector<uint8_t> before = ReadHostBytes(Image(), 0, kImageSize);
  OpenImage(true);
  Mount();

  Handle reader;
  ASSERT_EQ(OpenAs("\\kept.bin", FILE_OPEN, GENERIC_READ, FILE_SHARE_READ, &reader), STATUS_SUCCESS);
  std::vector<uint8_t> back(data.size() + 100);
  ULONG_PTR done = 0;
  ASSERT_EQ(Read(reader, back.data(), static_cast<ULONG>(back.size()), 0, &done), STATUS_SUCCESS);
  back.resize(done);
  EXPECT_EQ(back, data);

  struct Case {
    const char* what;
    std::function<NTSTATUS()> attempt;
  };
  Handle h;
  const Case cases[] = {
      {"open for writing", [&] { return OpenAs("\\kept.bin", FILE_OPEN, GENERIC_WRITE, 0, &h); }},
      {"open for deleting", [&] { return OpenAs("\\kept.bin", FILE_OPEN, DELETE, 0, &h); }},
      {"overwrite", [&] { return OpenAs("\\kept.bin", FILE_OVERWRITE, GENERIC_READ, 0, &h); }},
      {"supersede", [&] { return OpenAs("\\kept.bin", FILE_SUPERSEDE, GENERIC_READ, 0, &h); }},
      {"create a file", [&] { return OpenAs("\\new.bin", FILE_CREATE, GENERIC_READ, 0, &h); }},
      {"open-if a new name", [&] { return OpenAs("\\new.bin", FILE_OPEN_IF, GENERIC_READ, 0, &h); }},
      {"create a folder",
       [&] { return OpenAs("\\Folder2", FILE_CREATE, GENERIC_READ, 0, &h, FILE_DIRECTORY_FILE); }},
      {"delete on close", [&] { return OpenAs("\\kept.bin", FILE_OPEN, GENERIC_READ, 0, &h, FILE_DELETE_ON_CLOSE); }},
      {"write", [&] { return Write(reader, data.data(), 10, 0); }},
      {"set the end of file", [&] { return SetEndOfFile(reader, 1); }},
      {"delete", [&] { return SetDeletePending(reader); }},
      {"rename", [&] { return RenameTo(reader, "\\moved.bin"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.attempt(), STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(h.handle, nullptr) << "a refused open left a handle";
  }
  // The folder still opens for listing.
  Handle dir;
  EXPECT_EQ(OpenAs("\\Folder", FILE_OPEN, FILE_LIST_DIRECTORY, FILE_SHARE_READ, &dir, FILE_DIRECTORY_FILE),
            STATUS_SUCCESS);
  Close(dir);
  Close(reader);
  ASSERT_EQ(FatDismountVolume(volume), STATUS_SUCCESS);
  volume = nullptr;
  EXPECT_TRUE(ReadHostBytes(Image(), 0, kImageSize) == before) << "the read-only image changed";
}

// Non-cached and paging requests reach only the file's own clusters: past
// its allocation, or at a negative offset that would wrap around into it,
// they are refused and the next file's cluster stays as it was.
TEST_F(FsStack, NonCachedTransfersPastTheFilesClustersAreRefused) {
  const std::vector<uint8_t> mine = Pattern(512, 30), next = Pattern(512, 31);
  WriteFile("\\a.bin", mine);
  WriteFile("\\b.bin", next);
  ASSERT_EQ(FirstCluster(Image(), "/b.bin"), FirstCluster(Image(), "/a.bin") + 1)
      << "the fixture needs b right after a";
  struct Case {
    const char* what;
    UCHAR major;
    LONGLONG offset;
    ULONG length;
    ULONG flags;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"read of the own cluster", IRP_MJ_READ, 0, 512, IRP_NOCACHE, STATUS_SUCCESS},
      {"read of the next cluster", IRP_MJ_READ, 512, 512, IRP_NOCACHE, STATUS_END_OF_FILE},
      {"paging read across the end", IRP_MJ_READ, 0, 1024, IRP_NOCACHE | IRP_PAGING_IO, STATUS_END_OF_FILE},
      {"write to the next cluster", IRP_MJ_WRITE, 512, 512, IRP_NOCACHE, STATUS_INVALID_PARAMETER},
      {"read wrapping around into the file", IRP_MJ_READ, -512, 1024, IRP_NOCACHE, STATUS_INVALID_PARAMETER},
      {"write wrapping around into the file", IRP_MJ_WRITE, -512, 1024, IRP_NOCACHE, STATUS_INVALID_PARAMETER},
  };
  Handle h;
  ASSERT_EQ(Open("\\a.bin", FILE_OPEN, &h), STATUS_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> buffer(c.length, 0xEE);
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(NkSendReadWrite(c.major, IoGetRelatedDeviceObject(h.file), h.file, buffer.data(), c.length, c.offset,
                              c.flags, &iosb),
              c.status);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_TRUE(buffer == mine);
    } else {
      EXPECT_TRUE(buffer == std::vector<uint8_t>(c.length, 0xEE)) << "nothing read into the buffer";
    }
  }
  Close(h);
  EXPECT_TRUE(ReadAll("\\b.bin") == next);
  EXPECT_TRUE(ReadHostBytes(Image(), FileDataOffset(Image(), "/b.bin"), 512) == next) << "b's cluster on disk";
}

// ---------------------------------------------------------------- power cut

// What reached the image file, in order: writes with their bytes, and
// syncs (the disk's flush of its image).
struct ImageLog {
  struct Event {
    bool sync = false;
    LONGLONG offset = 0;
    std::vector<uint8_t> data;
  };
  std::mutex lock;
  std::vector<Event> events;

  static void Record(void* context, const char* path, LONGLONG offset, const void* data, ULONG length) {
    const std::string name(path);
    if (name.size() < 7 || name.compare(name.size() - 7, 7, "/vx.img") != 0) return;
    auto* log = static_cast<ImageLog*>(context);
    Event e;
    e.sync = data == nullptr;
    e.offset = offset;
    if (data != nullptr) e.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    std::lock_guard<std::mutex> guard(log->lock);
    log->events.push_back(std::move(e));
  }
  size_t Size() {
    std::lock_guard<std::mutex> guard(lock);
    return events.size();
  }
};

// Files a flush has made durable: content, or nullopt for a name that
// must be gone.
using DurableFiles = std::map<std::string, std::optional<std::vector<uint8_t>>>;

void WriteAt(int fd, LONGLONG offset, const std::vector<uint8_t>& data) {
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
}

// An image as a fresh system finds it, mounted read-only with the file
// system engine.
struct FoundImage {
  std::unique_ptr<FileBlockDevice> device;
  std::unique_ptr<Fat32Volume> fat;

  bool Mount(const std::string& image) {
    device = FileBlockDevice::Open(image);
    return device != nullptr && Fat32Volume::Mount(*device, &fat, true) == FatStatus::kOk;
  }
  // The whole file, or nothing when it cannot be opened (`opened` says why).
  std::optional<std::vector<uint8_t>> Read(const std::string& path, FatStatus* opened) {
    FatNode* node = nullptr;
    *opened = fat->OpenFile(path, &node);
    if (*opened != FatStatus::kOk) return std::nullopt;
    std::vector<uint8_t> data(static_cast<size_t>(node->Header.FileSize));
    uint32_t done = 0;
    const FatStatus read = fat->Read(node, 0, data.data(), static_cast<uint32_t>(data.size()), &done);
    fat->CloseFile(node);
    if (read != FatStatus::kOk || done != data.size()) *opened = read != FatStatus::kOk ? read : FatStatus::kIoError;
    return *opened == FatStatus::kOk ? std::optional(std::move(data)) : std::nullopt;
  }
};

// Every durable file reads back byte for byte; a durable deletion left no
// file.
void ExpectDurableFiles(const std::string& image, const DurableFiles& durable, const std::string& what) {
  FoundImage found;
  ASSERT_TRUE(found.Mount(image)) << what;
  for (const auto& [path, content] : durable) {
    FatStatus opened = FatStatus::kOk;
    const std::optional<std::vector<uint8_t>> back = found.Read(path, &opened);
    if (!content.has_value()) {
      EXPECT_EQ(opened, FatStatus::kNotFound) << what << ": " << path << " was deleted and flushed";
      continue;
    }
    ASSERT_EQ(opened, FatStatus::kOk) << what << ": " << path << " was flushed before the cut";
    EXPECT_EQ(back->size(), content->size()) << what << ": " << path;
    EXPECT_TRUE(*back == *content) << what << ": " << path << " does not read back byte for byte";
  }
}

// Files never flushed, written from the start only: where one is found,
// its bytes are the start of what was written, never what the clusters
// held before.
void ExpectWrittenPrefixIfPresent(const std::string& image, const std::map<std::string, std::vector<uint8_t>>& files,
                                  const std::string& what) {
  FoundImage found;
  ASSERT_TRUE(found.Mount(image)) << what;
  for (const auto& [path, content] : files) {
    FatStatus opened = FatStatus::kOk;
    const std::optional<std::vector<uint8_t>> back = found.Read(path, &opened);
    if (opened == FatStatus::kNotFound) continue;
    ASSERT_EQ(opened, FatStatus::kOk) << what << ": " << path;
    ASSERT_LE(back->size(), content.size()) << what << ": " << path;
    EXPECT_TRUE(std::equal(back->begin(), back->end(), content.begin()))
        << what << ": " << path << " holds bytes it was never given";
  }
}

// fsck.fat on an image cut at a sync: nothing but the version, the mark
// of a volume still in use and the summary.
void ExpectFsckCleanButInUse(const std::string& image, const std::string& what) {
  std::string report;
  test::RunCommand("fsck.fat -n " + test::ShellQuote(image), &report);
  std::istringstream lines(report);
  std::string line;
  int unexpected = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line.find("Dirty bit is set") != std::string::npos ||
        line.find("Automatically removing dirty bit") != std::string::npos ||
        line.find("Leaving filesystem unchanged") != std::string::npos ||
        line.find(" files, ") != std::string::npos || line.find("not properly unmounted") != std::string::npos) {
      continue;
    }
    ++unexpected;
  }
  EXPECT_EQ(unexpected, 0) << what << ":\n" << report;
}

// A workload of creates, writes, flushes, a directory, renames and
// deletes runs through the whole stack (filter attached) while every
// write and sync reaching the image is logged. The image is then rebuilt
// as a power cut at many points would leave it: the writes up to the last
// sync before the cut, and also those plus a random part of the writes
// after it. Every file whose flush returned before the cut must read back
// byte for byte; at a sync the volume must be consistent and a file never
// flushed may be short but holds only what it was given.
TEST_F(FsStack, FilesFlushedBeforeAPowerCutReadBackFromTheImageTheLastSyncLeft) {
  EncryptDrive();
  ASSERT_EQ(FilterControl(IOCTL_FILTER_DISABLE, nullptr, 0), STATUS_SUCCESS) << "plain data, filter still attached";
  reattach = false;
  const std::vector<uint8_t> base = ReadHostBytes(Image(), 0, kImageSize);
  ASSERT_EQ(base.size(), kImageSize);

  ImageLog log;
  NkSetHostFileObserver(ImageLog::Record, &log);
  // What a cut at or after a point of the log must find: set when a flush
  // returns, and when a durable file starts to change (from then on it may
  // be found half changed by writes that landed without a sync).
  DurableFiles durable;
  std::vector<std::pair<size_t, DurableFiles>> expectations;
  std::vector<size_t> flushReturns;
  auto flush = [&](Handle& h) {
    ASSERT_EQ(Send(h, IRP_MJ_FLUSH_BUFFERS, nullptr, 0, [](PIO_STACK_LOCATION, PIRP) {}), STATUS_SUCCESS);
    flushReturns.push_back(log.Size());
    expectations.emplace_back(log.Size(), durable);
  };
  auto unsettle = [&](const std::string& path) {
    durable.erase(path);
    expectations.emplace_back(log.Size(), durable);
  };
  auto writeAll = [&](Handle& h, const std::vector<uint8_t>& data, size_t piece, LONGLONG at = 0) {
    for (size_t done = 0; done < data.size(); done += piece) {
      const ULONG n = static_cast<ULONG>(std::min(piece, data.size() - done));
      ASSERT_EQ(Write(h, data.data() + done, n, at + static_cast<LONGLONG>(done)), STATUS_SUCCESS);
    }
  };
  Handle root, dir, a, b, c, tmp, d, e, f, g;
  ASSERT_EQ(Open("\\", FILE_OPEN, &root, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
  ASSERT_EQ(Open("\\docs", FILE_CREATE, &dir, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
  Close(dir);

  const auto aData = Pattern(100000, 31), bData = Pattern(5000, 32), cData = Pattern(300000, 33),
             tmpData = Pattern(70000, 34), dData = Pattern(65536, 35), eData = Pattern(1200000, 36),
             fData = Pattern(200000, 37), gData = Pattern(150000, 39);
  const std::map<std::string, std::vector<uint8_t>> neverFlushed = {
      {"\\docs\\b.txt", bData}, {"\\f.bin", fData}, {"\\g.bin", gData}};
  ASSERT_EQ(Open("\\a.bin", FILE_CREATE, &a), STATUS_SUCCESS);
  writeAll(a, aData, 40000);
  durable["\\a.bin"] = aData;
  flush(a);
  Close(a);

  ASSERT_EQ(Open("\\docs\\b.txt", FILE_CREATE, &b), STATUS_SUCCESS);
  writeAll(b, bData, 5000);
  Close(b);

  ASSERT_EQ(Open("\\c.bin", FILE_CREATE, &c), STATUS_SUCCESS);
  writeAll(c, cData, 65536);
  durable["\\c.bin"] = cData;
  flush(c);
  unsettle("\\c.bin");
  writeAll(c, Pattern(3000, 38), 3000, static_cast<LONGLONG>(cData.size()));
  Close(c);

  ASSERT_EQ(Open("\\tmp.bin", FILE_CREATE, &tmp), STATUS_SUCCESS);
  writeAll(tmp, tmpData, 70000);
  Close(tmp);
  ASSERT_EQ(Open("\\tmp.bin", FILE_OPEN, &tmp), STATUS_SUCCESS);
  ASSERT_EQ(SetDeletePending(tmp), STATUS_SUCCESS);
  Close(tmp);

  ASSERT_EQ(Open("\\d.bin", FILE_CREATE, &d), STATUS_SUCCESS);
  writeAll(d, dData, 8192);
  durable["\\d.bin"] = dData;
  flush(d);
  unsettle("\\d.bin");  // old or new name until the volume is flushed
  ASSERT_EQ(RenameTo(d, "\\docs\\d.bin"), STATUS_SUCCESS);
  Close(d);
  durable["\\docs\\d.bin"] = dData;
  durable["\\d.bin"] = std::nullopt;
  flush(root);

  // Written, left open and never flushed while e.bin is flushed: the
  // metadata that flush writes covers its data too.
  ASSERT_EQ(Open("\\g.bin", FILE_CREATE, &g), STATUS_SUCCESS);
  writeAll(g, gData, 30000);

  ASSERT_EQ(Open("\\e.bin", FILE_CREATE, &e), STATUS_SUCCESS);
  writeAll(e, eData, 256 * 1024);
  durable["\\e.bin"] = eData;
  flush(e);

  unsettle("\\a.bin");
  ASSERT_EQ(Open("\\a.bin", FILE_OPEN, &a), STATUS_SUCCESS);
  ASSERT_EQ(SetDeletePending(a), STATUS_SUCCESS);
  Close(a);
  durable["\\a.bin"] = std::nullopt;
  flush(root);

  // Written and never flushed, left open when the power goes.
  ASSERT_EQ(Open("\\f.bin", FILE_CREATE, &f), STATUS_SUCCESS);
  writeAll(f, fData, 50000);
  NkSetHostFileObserver(nullptr, nullptr);
  Close(f);
  Close(g);
  Close(e);
  Close(root);
  ASSERT_FALSE(HasFatalFailure());

  const std::vector<ImageLog::Event>& events = log.events;
  std::vector<size_t> syncs;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].sync) syncs.push_back(i);
  }
  // Cuts: the start, right after each sync, right after each flush
  // returned, halfway between syncs, and the end.
  std::set<size_t> cuts = {0, events.size()};
  for (size_t k = 0; k < syncs.size(); ++k) {
    cuts.insert(syncs[k] + 1);
    cuts.insert(((k == 0 ? 0 : syncs[k - 1] + 1) + syncs[k]) / 2);
  }
  cuts.insert(flushReturns.begin(), flushReturns.end());

  const std::string cut = scratch.File("cut.img");
  const int fd = ::open(cut.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  WriteAt(fd, 0, base);
  std::mt19937 rng(20261213);
  for (size_t at : cuts) {
    ptrdiff_t lastSync = -1;
    for (size_t s : syncs) {
      if (s < at) lastSync = static_cast<ptrdiff_t>(s);
    }
    DurableFiles expected;
    for (const auto& [size, files] : expectations) {
      if (size <= at) expected = files;
    }
    for (int variant = 0; variant < 2; ++variant) {
      const std::string what = "cut after " + std::to_string(at) + " of " + std::to_string(events.size()) +
                               " image events" + (variant == 0 ? "" : ", some later writes landed");
      // The base image with what landed on it; put back afterwards.
      std::vector<const ImageLog::Event*> landed;
      for (ptrdiff_t i = 0; i <= lastSync; ++i) landed.push_back(&events[i]);
      if (variant == 1) {
        for (size_t i = static_cast<size_t>(lastSync + 1); i < at; ++i) {
          if (rng() % 2 == 0) landed.push_back(&events[i]);
        }
      }
      for (const ImageLog::Event* e : landed) {
        if (!e->sync) WriteAt(fd, e->offset, e->data);
      }
      ExpectDurableFiles(cut, expected, what);
      if (variant == 0) {
        ExpectFsckCleanButInUse(cut, what);
        ExpectWrittenPrefixIfPresent(cut, neverFlushed, what);
      }
      for (const ImageLog::Event* e : landed) {
        if (e->sync) continue;
        const auto from = base.begin() + e->offset;
        WriteAt(fd, e->offset, std::vector<uint8_t>(from, from + static_cast<ptrdiff_t>(e->data.size())));
      }
    }
  }
  ::close(fd);
  EXPECT_EQ(flushReturns.size(), 6u);
}

// A close flushes without a sync (IRP_MN_FLUSH_NO_SYNC): the data and
// the metadata reach the image, which only an fsync's flush syncs.
TEST_F(FsStack, FlushWithoutSyncWritesDataAndMetadataToTheImageButSyncsNothing) {
  ImageLog log;
  NkSetHostFileObserver(ImageLog::Record, &log);
  const auto data = Pattern(3000, 41);
  Handle h;
  ASSERT_EQ(Open("\\x.bin", FILE_CREATE, &h), STATUS_SUCCESS);
  ASSERT_EQ(Write(h, data.data(), static_cast<ULONG>(data.size()), 0), STATUS_SUCCESS);
  auto flush = [&](UCHAR minor) {
    return Send(h, IRP_MJ_FLUSH_BUFFERS, nullptr, 0, [minor](PIO_STACK_LOCATION sp, PIRP) { sp->MinorFunction = minor; });
  };
  EXPECT_EQ(flush(IRP_MN_FLUSH_NO_SYNC), STATUS_SUCCESS);
  const size_t written = log.Size();
  EXPECT_TRUE(std::none_of(log.events.begin(), log.events.end(), [](const ImageLog::Event& e) { return e.sync; }));
  ExpectDurableFiles(Image(), DurableFiles{{"\\x.bin", data}}, "after a flush without sync");
  EXPECT_EQ(flush(0), STATUS_SUCCESS);
  NkSetHostFileObserver(nullptr, nullptr);
  ASSERT_EQ(log.events.size(), written + 1) << "only the sync was left to do";
  EXPECT_TRUE(log.events.back().sync);
  Close(h);
}

TEST_F(FsStack, FullVolumeAnswersDiskFullAndKeepsWhatWasWritten) {
  const std::vector<uint8_t> first = Pattern(10000, 4);
  WriteFile("\\first.bin", first);
  Handle h;
  ASSERT_EQ(Open("\\huge.bin", FILE_CREATE, &h), STATUS_SUCCESS);
  std::vector<uint8_t> chunk(4 * 1024 * 1024, 0x5A);
  NTSTATUS s = STATUS_SUCCESS;
  LONGLONG at = 0;
  for (int i = 0; i < 20 && s == STATUS_SUCCESS; ++i, at += static_cast<LONGLONG>(chunk.size())) {
    s = Write(h, chunk.data(), static_cast<ULONG>(chunk.size()), at);
  }
  EXPECT_EQ(s, static_cast<NTSTATUS>(0xC000007F)) << "disk full expected";
  const LONGLONG written = EndOfFile(h);
  EXPECT_EQ(written % static_cast<LONGLONG>(chunk.size()), 0) << "a refused write changed the size";
  Close(h);
  Remount();
  EXPECT_EQ(ReadAll("\\first.bin"), first);
  ASSERT_EQ(Open("\\huge.bin", FILE_OPEN, &h), STATUS_SUCCESS);
  EXPECT_EQ(EndOfFile(h), written);
  std::vector<uint8_t> tail(8192);
  ULONG_PTR done = 0;
  ASSERT_EQ(Read(h, tail.data(), 8192, written - 8192, &done), STATUS_SUCCESS);
  EXPECT_EQ(tail, std::vector<uint8_t>(8192, 0x5A));
  Close(h);
}

// A damaged FAT under an open request is answered with an error, never a
// hang or a crash, and the rest of the volume stays usable.
struct DamageCase {
  const char* name;
  int entry;        // which cluster of the 3-cluster file gets a new FAT entry
  uint32_t value;   // relative: 0 = back to the first cluster (a loop)
  bool endOfChain;  // the entry ends the chain early (size past the chain)
};

class FsStackDamage : public FsStack, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(FsStackDamage, DamagedChainIsReportedAndTheVolumeStaysUsable) {
  const DamageCase& c = GetParam();
  EncryptDrive();
  const std::vector<uint8_t> healthy = Pattern(3000, 9);
  WriteFile("\\healthy.bin", healthy);
  WriteFile("\\damaged.bin", Pattern(1500, 10));  // 3 clusters of 512 bytes
  ASSERT_EQ(FatDismountVolume(volume), STATUS_SUCCESS);
  volume = nullptr;
  CloseImage();
  const uint32_t first = FirstCluster(Image(), "\\damaged.bin");
  ASSERT_GE(first, 2u);
  SetFatEntry(Image(), first + static_cast<uint32_t>(c.entry), c.endOfChain ? 0x0FFFFFFFu : first + c.value);
  OpenImage();
  Mount();
  EncryptDrive();

  Handle h;
  EXPECT_EQ(Open("\\damaged.bin", FILE_OPEN, &h), static_cast<NTSTATUS>(0xC0000102)) << "corrupt-file status expected";
  Close(h);
  EXPECT_EQ(ReadAll("\\healthy.bin"), healthy);
  WriteFile("\\new.bin", Pattern(2000, 11));
  EXPECT_EQ(ReadAll("\\new.bin"), Pattern(2000, 11));
}

INSTANTIATE_TEST_SUITE_P(
    Chains, FsStackDamage,
    ::testing::Values(DamageCase{"Loop", 1, 0, false}, DamageCase{"SelfLoop", 2, 2, false},
                      DamageCase{"SizePastChain", 0, 0, true}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cw::hoststack
