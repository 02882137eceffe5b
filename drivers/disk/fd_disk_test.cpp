// Tests of the FdCordwain virtual disk driver, run on the kernel stand-in:
// the driver is loaded, its devices receive requests as the mount tool, the
// file system and the main program send them, and the image is a host file.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fd_disk.h"
#include "nk_host.h"
#include <ntddcdrm.h>
#include <ntdddisk.h>
#include <ntddstor.h>

extern "C" NTSTATUS FdCordwainDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

namespace {

constexpr ULONG kPoolTag = 0x206B6444;  // "Ddk "
constexpr LONGLONG kMiB = 1024 * 1024;

std::vector<unsigned char> OpenRecord(const std::string &name, LONGLONG fileSize, bool readOnly)
{
    std::vector<unsigned char> rec(FD_IMAGE_RECORD_SIZE(name.size()), 0);
    memcpy(rec.data(), &fileSize, 8);
    rec[8] = readOnly ? 1 : 0;
    unsigned short n = static_cast<unsigned short>(name.size());
    memcpy(rec.data() + 10, &n, 2);
    memcpy(rec.data() + 12, name.data(), name.size());
    return rec;
}

std::vector<unsigned char> ReadHost(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

class DiskDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/fddiskXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(NkMapDriveToHostFolder('C', dir.c_str()), STATUS_SUCCESS);
        PsGetCurrentThread();  // this thread's own object exists before counting
        objectsBefore = NkLiveObjectCount();
        ASSERT_EQ(NkLoadDriver(FdCordwainDriverEntry, "FdCordwain", &driver), STATUS_SUCCESS);
        disk = NkLookupDevice("\\Device\\FdCordwain\\FdCordwain0");
        ASSERT_NE(disk, nullptr);
    }
    void TearDown() override
    {
        if (driver != nullptr) {
            EXPECT_TRUE(NkUnloadDriver(driver));
            EXPECT_EQ(NkPoolBytesOutstanding(kPoolTag), 0u) << "pool tagged \"Ddk \" left after unload";
            EXPECT_EQ(NkLiveObjectCount(), objectsBefore) << "objects left after unload";
        }
        NkUnmapDrive('C');
        NkResetHostFileRules();
        NkSetCurrentUser(NK_DEFAULT_USER);
        NkSetCurrentProcess(NK_DEFAULT_PROCESS_ID);
        std::filesystem::remove_all(dir);
    }

    NTSTATUS Control(ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength,
                     ULONG_PTR *information = nullptr, PDEVICE_OBJECT device = nullptr)
    {
        IO_STATUS_BLOCK iosb{};
        iosb.Information = 0xDEAD;
        NTSTATUS s = NkSendDeviceControl(device ? device : disk, nullptr, code, in, inLength, out, outLength, &iosb);
        if (information != nullptr) *information = iosb.Information;
        return s;
    }
    NTSTATUS Open(const std::string &file, LONGLONG size, bool readOnly = false)
    {
        auto rec = OpenRecord("\\??\\C:\\" + file, size, readOnly);
        return Control(IOCTL_VDISK_OPEN_IMAGE, rec.data(), static_cast<ULONG>(rec.size()), nullptr, 0);
    }
    NTSTATUS Transfer(UCHAR major, void *buffer, ULONG length, LONGLONG offset, ULONG_PTR *information = nullptr)
    {
        IO_STATUS_BLOCK iosb{};
        iosb.Information = 0xDEAD;
        NTSTATUS s = NkSendReadWrite(major, disk, nullptr, buffer, length, offset, 0, &iosb);
        if (information != nullptr) *information = iosb.Information;
        return s;
    }
    std::string HostPath(const std::string &file) const { return dir + "/" + file; }
    void MakeImage(const std::string &file, LONGLONG size)
    {
        std::ofstream(HostPath(file), std::ios::binary).close();
        std::filesystem::resize_file(HostPath(file), size);
    }
    // TRUE when nobody holds the host file open any more (no sharing).
    bool ImageReleased(const std::string &file)
    {
        std::u16string name;
        for (char c : "\\??\\C:\\" + file) name += static_cast<char16_t>(c);
        UNICODE_STRING us{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                          reinterpret_cast<PWSTR>(name.data())};
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &us, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb;
        HANDLE h;
        NTSTATUS s = ZwCreateFile(&h, GENERIC_READ | GENERIC_WRITE, &oa, &iosb, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0);
        if (NT_SUCCESS(s)) ZwClose(h);
        return s == STATUS_SUCCESS;
    }

    std::string dir;
    LONG objectsBefore = 0;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT disk = nullptr;
};

TEST_F(DiskDriver, LoadCreatesTheDirectoryAndFourRemovableDiskDevices)
{
    for (int i = 0; i < 4; ++i) {
        std::string name = "\\Device\\FdCordwain\\FdCordwain" + std::to_string(i);
        PDEVICE_OBJECT d = NkLookupDevice(name.c_str());
        ASSERT_NE(d, nullptr) << name;
        EXPECT_EQ(d->DeviceType, (ULONG)FILE_DEVICE_DISK);
        EXPECT_TRUE(d->Characteristics & FILE_REMOVABLE_MEDIA);
        EXPECT_TRUE(d->Flags & DO_DIRECT_IO);
        EXPECT_FALSE(d->Flags & DO_DEVICE_INITIALIZING);
    }
    EXPECT_EQ(NkLookupDevice("\\Device\\FdCordwain\\FdCordwain4"), nullptr);
    ASSERT_TRUE(NkUnloadDriver(driver));
    driver = nullptr;
    EXPECT_FALSE(NkObjectNameExists("\\Device\\FdCordwain")) << "the temporary directory outlived the driver";
    EXPECT_EQ(NkPoolBytesOutstanding(kPoolTag), 0u);
    EXPECT_EQ(NkLiveObjectCount(), objectsBefore);
}

TEST_F(DiskDriver, WithoutMediaEverythingButCreateCloseAndOpenAnswersNoMedia)
{
    const ULONG codes[] = {IOCTL_DISK_GET_DRIVE_GEOMETRY, IOCTL_CDROM_GET_DRIVE_GEOMETRY, IOCTL_DISK_GET_LENGTH_INFO,
                           IOCTL_DISK_GET_PARTITION_INFO, IOCTL_DISK_GET_PARTITION_INFO_EX, IOCTL_DISK_VERIFY,
                           IOCTL_DISK_IS_WRITABLE, IOCTL_DISK_SET_PARTITION_INFO, IOCTL_CDROM_READ_TOC,
                           IOCTL_DISK_CHECK_VERIFY, IOCTL_STORAGE_CHECK_VERIFY2, IOCTL_STORAGE_MEDIA_REMOVAL,
                           IOCTL_VDISK_CLOSE_IMAGE, IOCTL_VDISK_QUERY_IMAGE, IOCTL_VDISK_WATCH_PROCESS, 0x12345678};
    std::vector<unsigned char> buf(1024, 0);
    for (ULONG code : codes) {
        ULONG_PTR info;
        EXPECT_EQ(Control(code, buf.data(), 1024, buf.data(), 1024, &info), STATUS_NO_MEDIA_IN_DEVICE)
            << std::hex << code;
        EXPECT_EQ(info, 0u);
    }
    char data[512];
    EXPECT_EQ(Transfer(IRP_MJ_READ, data, 512, 0), STATUS_NO_MEDIA_IN_DEVICE);
    EXPECT_EQ(Transfer(IRP_MJ_WRITE, data, 512, 0), STATUS_NO_MEDIA_IN_DEVICE);
    for (UCHAR major : {UCHAR(IRP_MJ_CREATE), UCHAR(IRP_MJ_CLOSE)}) {
        ULONG_PTR info;
        EXPECT_EQ(Transfer(major, nullptr, 0, 0, &info), STATUS_SUCCESS);
        EXPECT_EQ(info, 1u);
    }
    EXPECT_EQ(Transfer(IRP_MJ_FLUSH_BUFFERS, nullptr, 0, 0), STATUS_NO_MEDIA_IN_DEVICE);
}

TEST_F(DiskDriver, OpeningAMissingImageCreatesItOnlyWhenASizeIsGiven)
{
    EXPECT_EQ(Open("none.img", 0), STATUS_NO_SUCH_FILE);
    EXPECT_FALSE(std::filesystem::exists(HostPath("none.img")));
    EXPECT_EQ(Open("none.img", kMiB, true), STATUS_NO_SUCH_FILE) << "a read-only open never creates";
    EXPECT_FALSE(std::filesystem::exists(HostPath("none.img")));
    EXPECT_EQ(Open("missing\\x.img", kMiB), STATUS_OBJECT_PATH_NOT_FOUND);

    ASSERT_EQ(Open("new.img", 3 * kMiB), STATUS_SUCCESS);
    EXPECT_EQ(std::filesystem::file_size(HostPath("new.img")), uintmax_t(3 * kMiB));
    GET_LENGTH_INFORMATION length{};
    ULONG_PTR info;
    ASSERT_EQ(Control(IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &info), STATUS_SUCCESS);
    EXPECT_EQ(length.Length.QuadPart, 3 * kMiB);
    EXPECT_EQ(info, 8u);
    EXPECT_EQ(Open("new.img", 3 * kMiB), STATUS_INVALID_DEVICE_REQUEST) << "second open with media present";
    EXPECT_FALSE(ImageReleased("new.img")) << "the image is held without sharing";
    ASSERT_EQ(Control(IOCTL_VDISK_CLOSE_IMAGE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    EXPECT_TRUE(ImageReleased("new.img"));
    EXPECT_EQ(Control(IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length), STATUS_NO_MEDIA_IN_DEVICE);
}

TEST_F(DiskDriver, CompressedOrEncryptedImagesAreRefusedAndLeaveNoMedia)
{
    for (ULONG attribute : {ULONG(FILE_ATTRIBUTE_COMPRESSED), ULONG(FILE_ATTRIBUTE_ENCRYPTED)}) {
        SCOPED_TRACE(attribute);
        MakeImage("vx.img", kMiB);
        NkSetHostFileAttributes(HostPath("vx.img").c_str(), attribute | FILE_ATTRIBUTE_ARCHIVE);
        EXPECT_EQ(Open("vx.img", kMiB), STATUS_ACCESS_DENIED);
        EXPECT_EQ(Control(IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0), STATUS_NO_MEDIA_IN_DEVICE);
        EXPECT_TRUE(ImageReleased("vx.img")) << "the refused image is still held open";
        NkResetHostFileRules();
    }
}

TEST_F(DiskDriver, ShortOpenRecordsAreRefused)
{
    auto rec = OpenRecord("\\??\\C:\\vx.img", kMiB, false);  // name of 13 bytes: 28 needed
    for (ULONG length : {0u, 3u, 15u, 27u}) {
        EXPECT_EQ(Control(IOCTL_VDISK_OPEN_IMAGE, rec.data(), length, nullptr, 0), STATUS_INVALID_PARAMETER)
            << length;
    }
    // A name length of 65535 needs a record of 65550 bytes.
    std::vector<unsigned char> big(70000, 'a');
    memset(big.data(), 0, 12);
    big[10] = big[11] = 0xFF;
    EXPECT_EQ(Control(IOCTL_VDISK_OPEN_IMAGE, big.data(), 65549, nullptr, 0), STATUS_INVALID_PARAMETER);
    // A name that long cannot be converted: the open fails with media left out.
    EXPECT_EQ(Control(IOCTL_VDISK_OPEN_IMAGE, big.data(), 65550, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Control(IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0), STATUS_NO_MEDIA_IN_DEVICE);
}

TEST_F(DiskDriver, SixtyFourMegabyteImageReportsItsGeometryAndPartition)
{
    MakeImage("vx.img", 64 * kMiB);
    ASSERT_EQ(Open("vx.img", 0), STATUS_SUCCESS);
    EXPECT_EQ(disk->AlignmentRequirement, (ULONG)FILE_512_BYTE_ALIGNMENT) << "taken from the image file";

    for (ULONG code : {ULONG(IOCTL_DISK_GET_DRIVE_GEOMETRY), ULONG(IOCTL_CDROM_GET_DRIVE_GEOMETRY)}) {
        DISK_GEOMETRY g{};
        ULONG_PTR info;
        ASSERT_EQ(Control(code, nullptr, 0, &g, sizeof g, &info), STATUS_SUCCESS);
        EXPECT_EQ(info, 24u);
        EXPECT_EQ(g.Cylinders.QuadPart, 2048);
        EXPECT_EQ(g.MediaType, FixedMedia);
        EXPECT_EQ(g.TracksPerCylinder, 2u);
        EXPECT_EQ(g.SectorsPerTrack, 32u);
        EXPECT_EQ(g.BytesPerSector, 512u);
    }
    PARTITION_INFORMATION p;
    memset(&p, 0xEE, sizeof p);
    ULONG_PTR info;
    ASSERT_EQ(Control(IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &p, sizeof p, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 32u);
    EXPECT_EQ(p.StartingOffset.QuadPart, 512);
    EXPECT_EQ(p.PartitionLength.QuadPart, 64 * kMiB - 512);
    EXPECT_EQ(p.HiddenSectors, 1u);
    EXPECT_EQ(p.PartitionNumber, 0u);
    EXPECT_EQ(p.PartitionType, 0);
    EXPECT_FALSE(p.BootIndicator || p.RecognizedPartition || p.RewritePartition);

    PARTITION_INFORMATION_EX x;
    memset(&x, 0xEE, sizeof x);
    ASSERT_EQ(sizeof x, 144u);
    ASSERT_EQ(Control(IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &x, sizeof x, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 144u);
    EXPECT_EQ(x.PartitionStyle, PARTITION_STYLE_MBR);
    EXPECT_EQ(x.StartingOffset.QuadPart, 512);
    EXPECT_EQ(x.PartitionLength.QuadPart, 64 * kMiB - 512);
    EXPECT_EQ(x.Mbr.HiddenSectors, 1u);
    EXPECT_EQ(x.Mbr.PartitionType, 0);
    EXPECT_FALSE(x.Mbr.BootIndicator || x.Mbr.RecognizedPartition || x.RewritePartition);

    std::vector<unsigned char> toc(804, 0xEE);
    ASSERT_EQ(Control(IOCTL_CDROM_READ_TOC, nullptr, 0, toc.data(), 804, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 804u);
    std::vector<unsigned char> expected(804, 0);
    expected[2] = 1;  // first track
    expected[3] = 1;  // last track
    expected[5] = 4;  // control field of the first track entry (low nibble)
    EXPECT_EQ(toc, expected);
}

TEST_F(DiskDriver, ShortOutputBuffersAreRefusedWithBufferTooSmall)
{
    MakeImage("vx.img", kMiB);
    ASSERT_EQ(Open("vx.img", 0), STATUS_SUCCESS);
    struct Case {
        ULONG code;
        ULONG needed;
    } cases[] = {{IOCTL_DISK_GET_DRIVE_GEOMETRY, 24}, {IOCTL_CDROM_GET_DRIVE_GEOMETRY, 24},
                 {IOCTL_DISK_GET_LENGTH_INFO, 8},     {IOCTL_DISK_GET_PARTITION_INFO, 32},
                 {IOCTL_DISK_GET_PARTITION_INFO_EX, 144}, {IOCTL_CDROM_READ_TOC, 804},
                 {IOCTL_VDISK_QUERY_IMAGE, 13 + 15}};
    std::vector<unsigned char> out(1024);
    for (const Case &c : cases) {
        ULONG_PTR info;
        EXPECT_EQ(Control(c.code, nullptr, 0, out.data(), c.needed - 1, &info), STATUS_BUFFER_TOO_SMALL)
            << std::hex << c.code;
        EXPECT_EQ(info, 0u);
        EXPECT_EQ(Control(c.code, nullptr, 0, out.data(), c.needed, &info), STATUS_SUCCESS) << std::hex << c.code;
        EXPECT_EQ(info, c.needed);
    }
}

TEST_F(DiskDriver, QueryImageReturnsTheOpenRecordWithNothingElse)
{
    MakeImage("vx.img", kMiB);
    ASSERT_EQ(Open("vx.img", 0, true), STATUS_SUCCESS);
    std::string name = "\\??\\C:\\vx.img";
    std::vector<unsigned char> out(name.size() + 15, 0xEE);
    ULONG_PTR info;
    ASSERT_EQ(Control(IOCTL_VDISK_QUERY_IMAGE, nullptr, 0, out.data(), static_cast<ULONG>(out.size()), &info),
              STATUS_SUCCESS);
    auto expected = OpenRecord(name, kMiB, true);
    EXPECT_EQ(info, expected.size());
    EXPECT_EQ(out, expected) << "size, read-only flag, name, and zeros after the name";
}

TEST_F(DiskDriver, ReadOnlyImageIsWriteProtected)
{
    MakeImage("ro.img", kMiB);
    std::vector<unsigned char> pattern(512, 0x3C);
    {
        std::fstream f(HostPath("ro.img"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1024);
        f.write(reinterpret_cast<const char *>(pattern.data()), 512);
    }
    ASSERT_EQ(Open("ro.img", 0, true), STATUS_SUCCESS);
    EXPECT_TRUE(disk->Characteristics & FILE_READ_ONLY_DEVICE);
    EXPECT_EQ(Control(IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0), STATUS_MEDIA_WRITE_PROTECTED);
    unsigned char one = 1;
    EXPECT_EQ(Control(IOCTL_DISK_SET_PARTITION_INFO, &one, 1, nullptr, 0), STATUS_MEDIA_WRITE_PROTECTED);
    std::vector<unsigned char> data(512, 0);
    ULONG_PTR info;
    ASSERT_EQ(Transfer(IRP_MJ_READ, data.data(), 512, 1024, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 512u);
    EXPECT_EQ(data, pattern);
    auto before = ReadHost(HostPath("ro.img"));
    std::vector<unsigned char> other(512, 0x77);
    EXPECT_NE(Transfer(IRP_MJ_WRITE, other.data(), 512, 0), STATUS_SUCCESS);
    EXPECT_EQ(ReadHost(HostPath("ro.img")), before);

    // Writable again after a read-write open.
    ASSERT_EQ(Control(IOCTL_VDISK_CLOSE_IMAGE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(Open("ro.img", 0, false), STATUS_SUCCESS);
    EXPECT_FALSE(disk->Characteristics & FILE_READ_ONLY_DEVICE);
    EXPECT_EQ(Control(IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(Control(IOCTL_DISK_SET_PARTITION_INFO, &one, 0, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Control(IOCTL_DISK_SET_PARTITION_INFO, &one, 1, nullptr, 0), STATUS_SUCCESS);
}

TEST_F(DiskDriver, SectorsAreStoredInTheImageAndTransfersOutsideItAreRefused)
{
    MakeImage("vx.img", 64 * 1024);
    ASSERT_EQ(Open("vx.img", 0), STATUS_SUCCESS);
    std::vector<unsigned char> data(1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    ULONG_PTR info;
    ASSERT_EQ(Transfer(IRP_MJ_WRITE, data.data(), 1024, 63 * 1024, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 1024u);
    auto image = ReadHost(HostPath("vx.img"));
    ASSERT_EQ(image.size(), 64u * 1024);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + 63 * 1024));

    // Reads and writes alike: past the end, overflowing the end, and
    // negative offsets, which the file routines would take as "end of
    // file" (-1) or "current position" (-2) of the image.
    struct Case {
        LONGLONG offset;
        ULONG length;
    } outside[] = {{63 * 1024 + 512, 1024},
                   {64 * 1024, 512},
                   {LONGLONG(1) << 40, 512},
                   {INT64_MAX - 511, 1024},
                   {INT64_MAX, 512},
                   {INT64_MIN, 512},
                   {-512, 512},
                   {-1, 512},
                   {-2, 512}};
    for (UCHAR major : {UCHAR(IRP_MJ_WRITE), UCHAR(IRP_MJ_READ)}) {
        for (const Case &c : outside) {
            std::vector<unsigned char> buffer(c.length, 0xEE);
            EXPECT_EQ(Transfer(major, buffer.data(), c.length, c.offset, &info), STATUS_INVALID_PARAMETER)
                << (major == IRP_MJ_READ ? "read at " : "write at ") << c.offset;
            EXPECT_EQ(info, 0u);
            EXPECT_EQ(buffer, std::vector<unsigned char>(c.length, 0xEE)) << "read at " << c.offset;
        }
    }
    EXPECT_EQ(ReadHost(HostPath("vx.img")), image);

    std::vector<unsigned char> back(1024);
    ASSERT_EQ(Transfer(IRP_MJ_READ, back.data(), 1024, 63 * 1024, &info), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    for (UCHAR major : {UCHAR(IRP_MJ_READ), UCHAR(IRP_MJ_WRITE)}) {
        EXPECT_EQ(Transfer(major, back.data(), 0, 1LL << 40, &info), STATUS_SUCCESS);
        EXPECT_EQ(info, 0u);
    }
    EXPECT_EQ(ReadHost(HostPath("vx.img")), image);
}

TEST_F(DiskDriver, RequestsAreServedInArrivalOrder)
{
    MakeImage("vx.img", 64 * 1024);
    ASSERT_EQ(Open("vx.img", 0), STATUS_SUCCESS);
    // Sixteen writes of one sector and, after the fifth, a read of it, all
    // sent before any has completed: sent at APC_LEVEL, where no file
    // routine may be called, so that each one is queued to the worker.
    constexpr int kWrites = 16;
    std::vector<std::vector<unsigned char>> buffers(kWrites + 1, std::vector<unsigned char>(512));
    std::vector<KEVENT> events(kWrites + 1);
    std::vector<IO_STATUS_BLOCK> status(kWrites + 1);
    LARGE_INTEGER at;
    at.QuadPart = 4096;
    KIRQL oldIrql;
    KeRaiseIrql(APC_LEVEL, &oldIrql);
    for (int i = 0; i <= kWrites; ++i) {
        bool isRead = i == 5;
        if (!isRead) memset(buffers[i].data(), i, 512);
        KeInitializeEvent(&events[i], NotificationEvent, FALSE);
        PIRP irp = IoBuildSynchronousFsdRequest(isRead ? IRP_MJ_READ : IRP_MJ_WRITE, disk, buffers[i].data(), 512,
                                                &at, &events[i], &status[i]);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(IoCallDriver(disk, irp), STATUS_PENDING);
    }
    KeLowerIrql(oldIrql);
    for (auto &e : events) KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
    for (auto &s : status) EXPECT_EQ(s.Status, STATUS_SUCCESS);
    EXPECT_EQ(buffers[5], std::vector<unsigned char>(512, 4)) << "the read saw the write before it";
    auto image = ReadHost(HostPath("vx.img"));
    EXPECT_EQ(image[4096], kWrites) << "the last write sent is the one on the disk";
}

// What reached the host files, in order: "w<offset>" for a write, "sync"
// for a flush, each with the host path.
struct HostLog {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> events;
    static void Record(void *context, const char *path, LONGLONG offset, const void *data, ULONG length)
    {
        auto *log = static_cast<HostLog *>(context);
        std::lock_guard<std::mutex> guard(log->lock);
        log->events.emplace_back(path, data == nullptr && length == 0 ? "sync" : "w" + std::to_string(offset));
    }
};

TEST_F(DiskDriver, FlushSyncsTheImageAfterEveryWriteQueuedBeforeIt)
{
    MakeImage("vx.img", 64 * 1024);
    MakeImage("ro.img", 64 * 1024);
    HostLog log;
    NkSetHostFileObserver(HostLog::Record, &log);
    ASSERT_EQ(Open("vx.img", 0), STATUS_SUCCESS);
    // Three writes and a flush, all queued (sent at APC_LEVEL) before the
    // worker serves any.
    std::vector<std::vector<unsigned char>> buffers(3, std::vector<unsigned char>(512, 0x5A));
    std::vector<KEVENT> events(4);
    std::vector<IO_STATUS_BLOCK> status(4);
    KIRQL oldIrql;
    KeRaiseIrql(APC_LEVEL, &oldIrql);
    for (int i = 0; i < 4; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, FALSE);
        LARGE_INTEGER at;
        at.QuadPart = 512 * (i + 1);
        PIRP irp = i < 3 ? IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, disk, buffers[i].data(), 512, &at, &events[i],
                                                        &status[i])
                         : IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, disk, nullptr, 0, nullptr, &events[i],
                                                        &status[i]);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(IoCallDriver(disk, irp), STATUS_PENDING) << "request " << i << " was not queued";
    }
    KeLowerIrql(oldIrql);
    for (auto &e : events) KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
    for (auto &s : status) EXPECT_EQ(s.Status, STATUS_SUCCESS);
    ASSERT_EQ(Control(IOCTL_VDISK_CLOSE_IMAGE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);

    // A read-only image has nothing to sync: the flush succeeds untouched.
    ASSERT_EQ(Open("ro.img", 0, true), STATUS_SUCCESS);
    EXPECT_EQ(Transfer(IRP_MJ_FLUSH_BUFFERS, nullptr, 0, 0), STATUS_SUCCESS);
    NkSetHostFileObserver(nullptr, nullptr);

    const std::string image = HostPath("vx.img");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {image, "w512"}, {image, "w1024"}, {image, "w1536"}, {image, "sync"}};
    EXPECT_EQ(log.events, expected);
}

// Reads and writes sent at PASSIVE_LEVEL to an idle device are served on
// the caller's thread. A flush or a close sent while such a write still
// runs must wait for it: a flush must not sync the image before the write
// is in it, a close must not take the image away underneath it.
TEST_F(DiskDriver, FlushAndCloseWaitForAWriteStillRunningOnItsCallersThread)
{
    struct Case {
        const char *name;
        UCHAR major;
        ULONG code;
        std::vector<std::string> expectedLog;
    } cases[] = {{"flush", IRP_MJ_FLUSH_BUFFERS, 0, {"w8192", "sync"}},
                 {"close", IRP_MJ_DEVICE_CONTROL, IOCTL_VDISK_CLOSE_IMAGE, {"w8192"}}};
    MakeImage("vx.img", 64 * 1024);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Open("vx.img", 0), STATUS_SUCCESS);
        HostLog log;
        NkSetHostFileObserver(HostLog::Record, &log);
        // The writer is held where its request has reached the image's file
        // system and has not written yet; whatever takes the image's file
        // object meanwhile (the flush reaching the image) is recorded.
        struct Gate {
            std::mutex lock;
            std::condition_variable changed;
            std::thread::id writer;
            bool writerHeld = false;
            bool writerDone = false;
            bool release = false;
            bool imageTouchedWhileHeld = false;
        };
        std::unique_ptr<Gate> held;
        std::vector<unsigned char> data(512, 0x6B);
        NTSTATUS writeStatus = STATUS_PENDING;
        std::thread writer;
        // A write runs on its caller's thread only once the worker is idle:
        // sent while the worker still finishes the open, it is queued and
        // carried out by the worker, and is then sent again.
        for (int attempt = 0; attempt < 100 && held == nullptr; ++attempt) {
            auto gate = std::make_unique<Gate>();
            {
                std::lock_guard<std::mutex> guard(log.lock);
                log.events.clear();
            }
            NkSetReferenceByHandleHook(*IoFileObjectType, [](void *context) {
                auto *g = static_cast<Gate *>(context);
                std::lock_guard<std::mutex> guard(g->lock);
                if (std::this_thread::get_id() != g->writer && g->writerHeld && !g->release)
                    g->imageTouchedWhileHeld = true;
            }, gate.get());
            NkSetHostFileRequestHook([](void *context) {
                auto *g = static_cast<Gate *>(context);
                std::unique_lock<std::mutex> guard(g->lock);
                if (std::this_thread::get_id() != g->writer) {
                    if (g->writerHeld && !g->release) g->imageTouchedWhileHeld = true;
                    return;
                }
                g->writerHeld = true;
                g->changed.notify_all();
                g->changed.wait(guard, [g] { return g->release; });
            }, gate.get());
            Gate *g = gate.get();
            writer = std::thread([&, g] {
                {
                    std::lock_guard<std::mutex> guard(g->lock);
                    g->writer = std::this_thread::get_id();
                }
                writeStatus = Transfer(IRP_MJ_WRITE, data.data(), 512, 8192);
                std::lock_guard<std::mutex> guard(g->lock);
                g->writerDone = true;
                g->changed.notify_all();
            });
            {
                std::unique_lock<std::mutex> guard(g->lock);
                g->changed.wait(guard, [g] { return g->writerHeld || g->writerDone; });
                if (g->writerHeld) held = std::move(gate);
            }
            if (held == nullptr) {
                writer.join();
                NkSetReferenceByHandleHook(nullptr, nullptr, nullptr);
                NkSetHostFileRequestHook(nullptr, nullptr);
            }
        }
        if (held == nullptr) {
            NkSetHostFileObserver(nullptr, nullptr);
            ADD_FAILURE() << "the write never ran on its own thread, last status " << std::hex << unsigned(writeStatus);
            break;
        }
        Gate &gate = *held;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK barrierStatus{};
        PIRP barrier = c.major == IRP_MJ_FLUSH_BUFFERS
                           ? IoBuildSynchronousFsdRequest(c.major, disk, nullptr, 0, nullptr, &done, &barrierStatus)
                           : IoBuildDeviceIoControlRequest(c.code, disk, nullptr, 0, nullptr, 0, FALSE, &done,
                                                           &barrierStatus);
        ASSERT_NE(barrier, nullptr);
        EXPECT_EQ(IoCallDriver(disk, barrier), STATUS_PENDING);
        // Time for a worker that does not wait to carry the request out.
        LARGE_INTEGER shortWait;
        shortWait.QuadPart = -50 * 10000;  // 50 ms
        EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &shortWait), STATUS_TIMEOUT)
            << "completed while a write sent before it was still running";
        {
            std::lock_guard<std::mutex> guard(gate.lock);
            gate.release = true;
            gate.changed.notify_all();
        }
        writer.join();
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        NkSetReferenceByHandleHook(nullptr, nullptr, nullptr);
        NkSetHostFileRequestHook(nullptr, nullptr);
        NkSetHostFileObserver(nullptr, nullptr);
        EXPECT_EQ(writeStatus, STATUS_SUCCESS);
        EXPECT_EQ(barrierStatus.Status, STATUS_SUCCESS);
        EXPECT_FALSE(gate.imageTouchedWhileHeld);
        std::vector<std::pair<std::string, std::string>> expected;
        for (const std::string &e : c.expectedLog) expected.emplace_back(HostPath("vx.img"), e);
        EXPECT_EQ(log.events, expected);
        if (c.code != IOCTL_VDISK_CLOSE_IMAGE) {
            ASSERT_EQ(Control(IOCTL_VDISK_CLOSE_IMAGE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
        }
        EXPECT_EQ(ReadHost(HostPath("vx.img"))[8192], 0x6B);
    }
}

// A caller with plenty of stack has its transfer served on its own thread
// (the request returns its final status); one with little left has it
// queued to the worker (pending), where the image's file system below has
// a whole stack to run on. Either way the data arrives.
struct StackProbe {
    PDEVICE_OBJECT disk;
    ULONG_PTR limit;  // consume the stack until less than this is left (all ones: none)
    NTSTATUS returned = STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG_PTR leftAtSend = 0;
    std::vector<unsigned char> data = std::vector<unsigned char>(512, 0);
};

__attribute__((noinline)) void SendWithStackLeft(StackProbe *p)
{
    volatile char pad[512];
    pad[0] = 1;
    if (IoGetRemainingStackSize() >= p->limit) {
        SendWithStackLeft(p);
        pad[1] = pad[0];
        return;
    }
    p->leftAtSend = IoGetRemainingStackSize();
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = 1024;
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, p->disk, p->data.data(), 512, &at, &done, &iosb);
    if (irp == nullptr) return;
    p->returned = IoCallDriver(p->disk, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    p->status = iosb.Status;
}

TEST_F(DiskDriver, ACallerShortOfStackHasItsTransferQueuedToTheWorker)
{
    MakeImage("vx.img", 64 * 1024);
    ASSERT_EQ(Open("vx.img", 0), STATUS_SUCCESS);
    std::vector<unsigned char> sector(512, 0x3C);
    ASSERT_EQ(Transfer(IRP_MJ_WRITE, sector.data(), 512, 1024), STATUS_SUCCESS);
    struct Case {
        ULONG_PTR limit;
        NTSTATUS returned;
    } cases[] = {{~ULONG_PTR{0}, STATUS_SUCCESS}, {7 * 1024 + 512, STATUS_PENDING}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        StackProbe probe{disk, c.limit};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 * 1024);
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, &attr, [](void *p) -> void * {
            SendWithStackLeft(static_cast<StackProbe *>(p));
            return nullptr;
        }, &probe), 0);
        pthread_attr_destroy(&attr);
        pthread_join(thread, nullptr);
        EXPECT_EQ(probe.returned, c.returned) << "stack left at the send: " << probe.leftAtSend;
        EXPECT_EQ(probe.status, STATUS_SUCCESS);
        EXPECT_EQ(probe.data, sector);
    }
}

// Several threads write and read back sectors of their own, sent at
// PASSIVE_LEVEL (served on their own threads) and at APC_LEVEL (queued),
// while another flushes and the image is closed and opened again and
// again. Every request ends in success or "no media"; every read that
// succeeds returns what its thread last wrote successfully.
TEST_F(DiskDriver, TransfersRacingFlushesClosesAndOpensKeepEveryByte)
{
    MakeImage("vx.img", 64 * 1024);
    ASSERT_EQ(Open("vx.img", 0), STATUS_SUCCESS);
    constexpr int kThreads = 3;
    constexpr ULONG kLength = 2048;
    std::atomic<bool> stop{false};
    std::vector<std::string> faults;
    std::mutex faultLock;
    auto fault = [&](const std::string &what) {
        std::lock_guard<std::mutex> guard(faultLock);
        if (faults.size() < 8) faults.push_back(what);
    };
    auto allowed = [](NTSTATUS s) { return s == STATUS_SUCCESS || s == STATUS_NO_MEDIA_IN_DEVICE; };
    std::vector<std::thread> threads;
    std::vector<unsigned char> stored(kThreads, 0);  // pattern on the image, per thread
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const LONGLONG at = LONGLONG(t) * kLength;
            std::vector<unsigned char> buffer(kLength);
            for (unsigned round = 1; !stop.load(); ++round) {
                const unsigned char pattern = static_cast<unsigned char>(round % 250 + 1);
                const bool queued = round % 3 == 0;
                KIRQL oldIrql = PASSIVE_LEVEL;
                if (queued) KeRaiseIrql(APC_LEVEL, &oldIrql);
                std::fill(buffer.begin(), buffer.end(), pattern);
                ULONG_PTR info = 0;
                NTSTATUS s = Transfer(IRP_MJ_WRITE, buffer.data(), kLength, at, &info);
                if (s == STATUS_SUCCESS && info == kLength) stored[t] = pattern;
                else if (!allowed(s)) fault("write: status " + std::to_string(unsigned(s)));
                std::fill(buffer.begin(), buffer.end(), 0);
                s = Transfer(IRP_MJ_READ, buffer.data(), kLength, at, &info);
                if (queued) KeLowerIrql(oldIrql);
                if (s == STATUS_SUCCESS) {
                    if (info != kLength || buffer != std::vector<unsigned char>(kLength, stored[t]))
                        fault("thread " + std::to_string(t) + " read back other data than it wrote");
                } else if (!allowed(s)) {
                    fault("read: status " + std::to_string(unsigned(s)));
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop.load()) {
            NTSTATUS s = Transfer(IRP_MJ_FLUSH_BUFFERS, nullptr, 0, 0);
            if (!allowed(s)) fault("flush: status " + std::to_string(unsigned(s)));
        }
    });
    for (int cycle = 0; cycle < 40; ++cycle) {
        EXPECT_EQ(Control(IOCTL_VDISK_CLOSE_IMAGE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
        EXPECT_EQ(Open("vx.img", 0), STATUS_SUCCESS);
        std::this_thread::yield();
    }
    stop = true;
    for (auto &th : threads) th.join();
    EXPECT_EQ(faults, std::vector<std::string>{});
    ASSERT_EQ(Control(IOCTL_VDISK_CLOSE_IMAGE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    auto image = ReadHost(HostPath("vx.img"));
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(std::vector<unsigned char>(image.begin() + t * kLength, image.begin() + (t + 1) * kLength),
                  std::vector<unsigned char>(kLength, stored[t]))
            << "thread " << t << "'s sectors";
    }
}

TEST_F(DiskDriver, TheImageIsOpenedWithTheRequestingUsersRights)
{
    MakeImage("vx.img", kMiB);
    // The system may open the image but the user may not: refused.
    NkDenyHostFileAccess(HostPath("vx.img").c_str(), 2000);
    NkSetCurrentUser(2000);
    EXPECT_EQ(Open("vx.img", 0), STATUS_ACCESS_DENIED);
    EXPECT_EQ(NkLastHostOpenUser(), 2000u);
    // The user may open it but the system may not: served.
    NkResetHostFileRules();
    NkDenyHostFileAccess(HostPath("vx.img").c_str(), NK_SYSTEM_USER);
    EXPECT_EQ(Open("vx.img", 0), STATUS_SUCCESS);
    EXPECT_EQ(NkLastHostOpenUser(), 2000u);
}

// An ordinary user may not open the disk devices, nor any name below them:
// their requests mount and unmount images. The system and the
// administrators may.
TEST_F(DiskDriver, OnlyTheSystemAndAdministratorsOpenTheDiskDevices)
{
    struct Case {
        const char *name;
        ULONG user;
        NTSTATUS status;
    } cases[] = {
        {"\\Device\\FdCordwain\\FdCordwain0", NK_DEFAULT_USER, STATUS_ACCESS_DENIED},
        {"\\Device\\FdCordwain\\FdCordwain3", 2000, STATUS_ACCESS_DENIED},
        {"\\Device\\FdCordwain\\FdCordwain1\\x", NK_DEFAULT_USER, STATUS_ACCESS_DENIED},
        {"\\Device\\FdCordwain\\FdCordwain0", NK_ADMIN_USER, STATUS_SUCCESS},
        {"\\Device\\FdCordwain\\FdCordwain2\\x", NK_ADMIN_USER, STATUS_SUCCESS},
        {"\\Device\\FdCordwain\\FdCordwain3", NK_SYSTEM_USER, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        NkSetCurrentUser(c.user);
        HANDLE h = nullptr;
        EXPECT_EQ(NkUserCreateFile(&h, GENERIC_READ | GENERIC_WRITE, c.name, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   FILE_OPEN, 0),
                  c.status)
            << c.name << " as user " << c.user;
        if (h != nullptr) ZwClose(h);
    }
}

// A user cannot have the driver create an image in a folder closed to them.
TEST_F(DiskDriver, NoImageIsCreatedWhereTheRequestingUserMayNotWrite)
{
    std::filesystem::create_directory(HostPath("closed"));
    NkDenyHostFileAccess(HostPath("closed").c_str(), 2000);
    NkSetCurrentUser(2000);
    EXPECT_EQ(Open("closed\\vx.img", kMiB), STATUS_ACCESS_DENIED);
    EXPECT_FALSE(std::filesystem::exists(HostPath("closed/vx.img")));
    EXPECT_EQ(Control(IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0), STATUS_NO_MEDIA_IN_DEVICE);
    NkSetCurrentUser(NK_DEFAULT_USER);
    EXPECT_EQ(Open("closed\\vx.img", kMiB), STATUS_SUCCESS);
}

TEST_F(DiskDriver, ConcurrentOpensLetOneThroughWithItsOwnCallersRights)
{
    MakeImage("vx.img", kMiB);
    auto rec = OpenRecord("\\??\\C:\\vx.img", 0, false);
    for (int round = 0; round < 20; ++round) {
        constexpr int kCallers = 4;
        NTSTATUS results[kCallers];
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                NkSetCurrentUser(3000 + i);
                IO_STATUS_BLOCK iosb{};
                results[i] = NkSendDeviceControl(disk, nullptr, IOCTL_VDISK_OPEN_IMAGE, rec.data(),
                                                 static_cast<ULONG>(rec.size()), nullptr, 0, &iosb);
            });
        }
        for (auto &t : callers) t.join();
        int winner = -1;
        for (int i = 0; i < kCallers; ++i) {
            if (results[i] == STATUS_SUCCESS) {
                EXPECT_EQ(winner, -1) << "two opens succeeded";
                winner = i;
            } else {
                EXPECT_EQ(results[i], STATUS_INVALID_DEVICE_REQUEST);
            }
        }
        ASSERT_NE(winner, -1);
        EXPECT_EQ(NkLastHostOpenUser(), ULONG(3000 + winner)) << "the image was opened with another caller's rights";
        ASSERT_EQ(Control(IOCTL_VDISK_CLOSE_IMAGE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    }
}

TEST_F(DiskDriver, ProcessWatchSignalsTheEventOnceWhenTheRegisteredProcessEnds)
{
    MakeImage("vx.img", kMiB);
    ASSERT_EQ(Open("vx.img", 0), STATUS_SUCCESS);
    HANDLE handleA, handleB;
    PKEVENT eventA, eventB;
    ASSERT_EQ(NkCreateUserEvent(&handleA, &eventA), STATUS_SUCCESS);
    ASSERT_EQ(NkCreateUserEvent(&handleB, &eventB), STATUS_SUCCESS);
    ProcessWatchRecord rec{0, 3, 0, static_cast<unsigned int>(reinterpret_cast<uintptr_t>(handleA))};
    EXPECT_EQ(Control(IOCTL_VDISK_WATCH_PROCESS, &rec, 7, nullptr, 0), STATUS_INVALID_PARAMETER);
    NkSetCurrentProcess(777);
    ULONG_PTR info;
    ASSERT_EQ(Control(IOCTL_VDISK_WATCH_PROCESS, &rec, 8, nullptr, 0, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 0u);
    rec.selector = 9;  // any nonzero selector is entry B
    rec.event = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(handleB));
    NkSetCurrentProcess(888);
    ASSERT_EQ(Control(IOCTL_VDISK_WATCH_PROCESS, &rec, 8, nullptr, 0), STATUS_SUCCESS);
    // The user closes its handles; the driver's references keep the events.
    ZwClose(handleA);
    ZwClose(handleB);

    NkTerminateProcess(999);
    EXPECT_EQ(KeReadStateEvent(eventA), 0);
    EXPECT_EQ(KeReadStateEvent(eventB), 0);
    ObReferenceObject(eventA);  // keep it readable after the driver lets go
    NkTerminateProcess(777);
    EXPECT_EQ(KeReadStateEvent(eventA), 1);
    EXPECT_EQ(KeReadStateEvent(eventB), 0);
    EXPECT_EQ(NkObjectReferenceCount(eventA), 1) << "the driver's reference was released";
    KeClearEvent(eventA);
    NkTerminateProcess(777);
    EXPECT_EQ(KeReadStateEvent(eventA), 0) << "the entry was cleared after the first end";
    ObDereferenceObject(eventA);
    // Entry B still holds its event; unload releases it (checked in TearDown).
}

TEST_F(DiskDriver, WhenBothWatchEntriesHoldTheEndingProcessOnlyEntryAIsServed)
{
    MakeImage("vx.img", kMiB);
    ASSERT_EQ(Open("vx.img", 0), STATUS_SUCCESS);
    HANDLE handles[2];
    PKEVENT events[2];
    NkSetCurrentProcess(4242);
    for (unsigned char selector : {0, 1}) {
        ASSERT_EQ(NkCreateUserEvent(&handles[selector], &events[selector]), STATUS_SUCCESS);
        ProcessWatchRecord rec{selector, 0, 0, static_cast<unsigned int>(reinterpret_cast<uintptr_t>(handles[selector]))};
        ASSERT_EQ(Control(IOCTL_VDISK_WATCH_PROCESS, &rec, sizeof rec, nullptr, 0), STATUS_SUCCESS);
    }
    NkTerminateProcess(4242);
    EXPECT_EQ(KeReadStateEvent(events[0]), 1);
    EXPECT_EQ(KeReadStateEvent(events[1]), 0);
    NkTerminateProcess(4242);
    EXPECT_EQ(KeReadStateEvent(events[1]), 1) << "entry B is served once entry A is clear";
    ZwClose(handles[0]);
    ZwClose(handles[1]);
}

// Two registrations for one entry: the second runs while the first holds
// its event reference but has not stored it yet. One event is kept and
// signalled; the other reference is released.
TEST_F(DiskDriver, RacingWatchRegistrationsKeepOneEventAndLeakNone)
{
    MakeImage("vx.img", kMiB);
    ASSERT_EQ(Open("vx.img", 0), STATUS_SUCCESS);
    struct Race {
        PDEVICE_OBJECT disk;
        ProcessWatchRecord second;
        bool ran = false;
    };
    HANDLE handles[2];
    PKEVENT events[2];
    for (int i = 0; i < 2; ++i) ASSERT_EQ(NkCreateUserEvent(&handles[i], &events[i]), STATUS_SUCCESS);
    const LONG before[2] = {NkObjectReferenceCount(events[0]), NkObjectReferenceCount(events[1])};
    Race race{disk, {0, 0, 0, static_cast<unsigned int>(reinterpret_cast<uintptr_t>(handles[1]))}};
    NkSetReferenceByHandleHook(*ExEventObjectType, [](void *context) {
        auto *r = static_cast<Race *>(context);
        if (r->ran) return;
        r->ran = true;
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(NkSendDeviceControl(r->disk, nullptr, IOCTL_VDISK_WATCH_PROCESS, &r->second, sizeof r->second,
                                      nullptr, 0, &iosb),
                  STATUS_SUCCESS);
    }, &race);
    NkSetCurrentProcess(4000);
    ProcessWatchRecord first{0, 0, 0, static_cast<unsigned int>(reinterpret_cast<uintptr_t>(handles[0]))};
    EXPECT_EQ(Control(IOCTL_VDISK_WATCH_PROCESS, &first, sizeof first, nullptr, 0), STATUS_SUCCESS);
    NkSetReferenceByHandleHook(nullptr, nullptr, nullptr);
    ASSERT_TRUE(race.ran);

    NkTerminateProcess(4000);
    EXPECT_EQ(KeReadStateEvent(events[0]) + KeReadStateEvent(events[1]), 1) << "one event signalled";
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(NkObjectReferenceCount(events[i]), before[i]) << "a reference to event " << i << " left behind";
    for (HANDLE h : handles) ZwClose(h);
}

// A query that runs while the worker closes the image (here: right after
// the worker has released the name) finds no media instead of the name.
TEST_F(DiskDriver, QueryDuringCloseFindsNoMediaRatherThanAReleasedName)
{
    MakeImage("vx.img", kMiB);
    ASSERT_EQ(Open("vx.img", 0), STATUS_SUCCESS);
    struct Probe {
        PDEVICE_OBJECT disk;
        bool ran = false;
        NTSTATUS status = 0;
        std::vector<unsigned char> out = std::vector<unsigned char>(256, 0);
    } probe{disk};
    NkSetPoolFreeHook(kPoolTag, [](void *context) {
        auto *p = static_cast<Probe *>(context);
        if (p->ran) return;
        p->ran = true;
        IO_STATUS_BLOCK iosb{};
        p->status = NkSendDeviceControl(p->disk, nullptr, IOCTL_VDISK_QUERY_IMAGE, nullptr, 0, p->out.data(),
                                        static_cast<ULONG>(p->out.size()), &iosb);
    }, &probe);
    EXPECT_EQ(Control(IOCTL_VDISK_CLOSE_IMAGE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    NkSetPoolFreeHook(kPoolTag, nullptr, nullptr);
    ASSERT_TRUE(probe.ran);
    EXPECT_EQ(probe.status, STATUS_NO_MEDIA_IN_DEVICE);
}

TEST_F(DiskDriver, UnloadWithAnImageOpenClosesIt)
{
    MakeImage("vx.img", kMiB);
    ASSERT_EQ(Open("vx.img", 0), STATUS_SUCCESS);
    EXPECT_FALSE(ImageReleased("vx.img"));
    ASSERT_TRUE(NkUnloadDriver(driver));
    driver = nullptr;
    EXPECT_TRUE(ImageReleased("vx.img"));
    EXPECT_EQ(NkPoolBytesOutstanding(kPoolTag), 0u);
    EXPECT_EQ(NkLiveObjectCount(), objectsBefore);
}

TEST_F(DiskDriver, ControlCodesFedGarbageOfAnyLengthAreAnsweredSafely)
{
    MakeImage("vx.img", kMiB);
    ASSERT_EQ(Open("vx.img", 0), STATUS_SUCCESS);
    const ULONG codes[] = {IOCTL_DISK_GET_DRIVE_GEOMETRY, IOCTL_CDROM_GET_DRIVE_GEOMETRY, IOCTL_DISK_GET_LENGTH_INFO,
                           IOCTL_DISK_GET_PARTITION_INFO, IOCTL_DISK_GET_PARTITION_INFO_EX, IOCTL_DISK_VERIFY,
                           IOCTL_DISK_IS_WRITABLE, IOCTL_DISK_SET_PARTITION_INFO, IOCTL_CDROM_READ_TOC,
                           IOCTL_DISK_CHECK_VERIFY, IOCTL_CDROM_CHECK_VERIFY, IOCTL_STORAGE_CHECK_VERIFY,
                           IOCTL_STORAGE_CHECK_VERIFY2, IOCTL_DISK_MEDIA_REMOVAL, IOCTL_STORAGE_MEDIA_REMOVAL,
                           IOCTL_VDISK_OPEN_IMAGE, IOCTL_VDISK_QUERY_IMAGE, IOCTL_VDISK_WATCH_PROCESS, 0x8000E008,
                           0xFFFFFFFF};
    const ULONG lengths[] = {0, 3, 4, 31, 32, 1 << 20};
    std::vector<unsigned char> in(1 << 20), out(1 << 20);
    unsigned seed = 12345;
    for (auto &b : in) b = static_cast<unsigned char>((seed = seed * 1103515245 + 12345) >> 16);
    for (ULONG code : codes) {
        for (ULONG inLength : lengths) {
            for (ULONG outLength : lengths) {
                ULONG_PTR info;
                NTSTATUS s = Control(code, in.data(), inLength, out.data(), outLength, &info);
                EXPECT_NE(s, STATUS_PENDING);
                // Information bytes are copied back into the caller's output,
                // which is given here even with a length of 0.
                EXPECT_LE(info, outLength) << std::hex << code;
                if (!NT_SUCCESS(s)) {
                    EXPECT_EQ(info, 0u) << std::hex << code;
                }
            }
        }
    }
    // The device still holds its image and answers.
    EXPECT_EQ(Control(IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(Control(IOCTL_VDISK_OPEN_IMAGE, in.data(), 64, nullptr, 0), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(DiskDriver, VerifyReportsItsLengthButNeverMoreThanTheCallerCanTake)
{
    MakeImage("vx.img", kMiB);
    ASSERT_EQ(Open("vx.img", 0), STATUS_SUCCESS);
    VERIFY_INFORMATION v{};
    v.StartingOffset.QuadPart = 0;
    v.Length = 65536;
    ULONG_PTR info;
    EXPECT_EQ(Control(IOCTL_DISK_VERIFY, &v, 15, nullptr, 0, &info), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(Control(IOCTL_DISK_VERIFY, &v, sizeof v, nullptr, 0, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 65536u);
    unsigned char small[4];
    ASSERT_EQ(Control(IOCTL_DISK_VERIFY, &v, sizeof v, small, sizeof small, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 4u);
    // An output pointer with a length of 0 still receives the information
    // count of bytes: none may be reported.
    ASSERT_EQ(Control(IOCTL_DISK_VERIFY, &v, sizeof v, small, 0, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 0u);
}

}  // namespace
