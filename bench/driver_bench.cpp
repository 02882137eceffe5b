// Benchmarks of the two drivers on the kernel stand-in, each against a peer
// in the same run:
//   - 64 KiB paging writes and reads through the filter driver with
//     encryption on against the same with encryption off;
//   - 64 KiB reads served by the disk driver, on the caller's thread and
//     queued to its worker, against reading the image file directly;
//   - 64 KiB paging writes and reads with encryption on through the filter,
//     a pass-through file system and the disk driver onto an image file,
//     from one thread and from two: the stack below the file system, and
//     how many processors it keeps busy ("cores" = process CPU time / wall
//     time).
// The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fd_disk.h"
#include "fe_filter.h"
#include "nk_host.h"

extern "C" NTSTATUS FeCordwainDriverEntry(PDRIVER_OBJECT, PUNICODE_STRING);
extern "C" NTSTATUS FdCordwainDriverEntry(PDRIVER_OBJECT, PUNICODE_STRING);

namespace {

constexpr ULONG kChunk = 64 * 1024;
constexpr size_t kFileSize = 8 * 1024 * 1024;

// ------------------------------------------------------------------ filter: a memory file system below it

struct MemFcb {
    FSRTL_COMMON_FCB_HEADER header;
    std::vector<uint8_t> disk;
};

MemFcb gFcb;

NTSTATUS MemFsDispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->MajorFunction == IRP_MJ_READ || sp->MajorFunction == IRP_MJ_WRITE) {
        auto *data = static_cast<uint8_t *>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        size_t offset = static_cast<size_t>(sp->Parameters.Read.ByteOffset.QuadPart);
        if (sp->MajorFunction == IRP_MJ_READ) memcpy(data, gFcb.disk.data() + offset, sp->Parameters.Read.Length);
        else memcpy(gFcb.disk.data() + offset, data, sp->Parameters.Read.Length);
        irp->IoStatus.Information = sp->Parameters.Read.Length;
    } else {
        if (sp->MajorFunction == IRP_MJ_CREATE) sp->FileObject->FsContext = &gFcb;
        irp->IoStatus.Information = 0;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// A file system of the bench's own, serving drive `letter` with `dispatch`:
// its driver, the disk device it mounts and its volume device.
struct BenchVolume {
    PDRIVER_OBJECT fs = nullptr;
    PDEVICE_OBJECT disk = nullptr, volume = nullptr;
};

BenchVolume MountBenchVolume(const char *driverName, const char16_t *diskName, PDRIVER_INITIALIZE entry,
                             char letter, ULONG serial)
{
    BenchVolume v;
    NkLoadDriver(entry, driverName, &v.fs);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(diskName));
    IoCreateDevice(v.fs, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &v.disk);
    IoCreateDevice(v.fs, 0, nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &v.volume);
    v.volume->Flags |= DO_DIRECT_IO;
    NkMountVolume(v.disk, v.volume, serial);
    NkMapDriveToDevice(letter, v.disk);
    return v;
}

// Attaches the filter to drive `letter` with a key of its own.
void AttachFilter(PDEVICE_OBJECT control, char letter, ULONG serial, int keyStep)
{
    std::vector<uint8_t> rec(271, 0);
    ULONG index = ULONG(letter - 'A'), keyPresent = 1;
    memcpy(rec.data(), &index, 4);
    memcpy(rec.data() + 8, &serial, 4);
    memcpy(rec.data() + 12, &keyPresent, 4);
    for (int i = 0; i < 16; ++i) rec[16 + i] = static_cast<uint8_t>(i * keyStep);
    IO_STATUS_BLOCK iosb;
    NkSendDeviceControl(control, nullptr, IOCTL_FILTER_ATTACH_DRIVE, rec.data(), 271, nullptr, 0, &iosb);
}

struct FilterStack {
    PDRIVER_OBJECT fs = nullptr, filter = nullptr;
    PDEVICE_OBJECT disk = nullptr, volume = nullptr, control = nullptr;
    PFILE_OBJECT file = nullptr;

    FilterStack()
    {
        BenchVolume v = MountBenchVolume(
            "BenchFs", u"\\Device\\BenchVolume",
            [](PDRIVER_OBJECT d, PUNICODE_STRING) -> NTSTATUS {
                for (auto &f : d->MajorFunction) f = MemFsDispatch;
                return STATUS_SUCCESS;
            },
            'V', 1);
        fs = v.fs;
        disk = v.disk;
        volume = v.volume;
        NkLoadDriver(FeCordwainDriverEntry, "FeCordwain", &filter);
        control = NkLookupDevice("\\??\\FeCordwain");
        AttachFilter(control, 'V', 1, 17);
        gFcb.header.NodeTypeCode = 0x0502;
        gFcb.header.FileSize.QuadPart = kFileSize;
        gFcb.disk.assign(kFileSize, 0);
        file = NkCreateFileObject(disk, &gFcb);
    }
    void Switch(bool on)
    {
        IO_STATUS_BLOCK iosb;
        NkSendDeviceControl(control, nullptr, on ? IOCTL_FILTER_ENABLE : IOCTL_FILTER_DISABLE, nullptr, 0, nullptr, 0,
                            &iosb);
    }
};

FilterStack &Stack()
{
    static FilterStack stack;
    return stack;
}

void BM_FilterPagingWriteRead(benchmark::State &state)
{
    FilterStack &s = Stack();
    s.Switch(state.range(0) != 0);
    std::vector<uint8_t> page(kChunk, 0x5A);
    PDEVICE_OBJECT top = IoGetAttachedDevice(s.volume);
    LONGLONG offset = 0;
    for (auto _ : state) {
        IO_STATUS_BLOCK iosb;
        NkSendReadWrite(IRP_MJ_WRITE, top, s.file, page.data(), kChunk, offset, IRP_PAGING_IO | IRP_NOCACHE, &iosb);
        NkSendReadWrite(IRP_MJ_READ, top, s.file, page.data(), kChunk, offset, IRP_PAGING_IO | IRP_NOCACHE, &iosb);
        offset = (offset + kChunk) % kFileSize;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kChunk);
    state.SetLabel(state.range(0) ? "encryption on" : "encryption off");
}
BENCHMARK(BM_FilterPagingWriteRead)->Arg(0)->Arg(1)->MinTime(0.5);

// ------------------------------------------------------------------ disk driver against the image file

struct DiskSetup {
    std::string dir;
    std::string image;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT disk = nullptr;

    DiskSetup()
    {
        char tmpl[] = "/tmp/fdbenchXXXXXX";
        dir = mkdtemp(tmpl);
        image = dir + "/vx.img";
        std::vector<uint8_t> block(1 << 20, 0x33);
        FILE *f = fopen(image.c_str(), "wb");
        for (size_t i = 0; i < kFileSize / block.size(); ++i) fwrite(block.data(), 1, block.size(), f);
        fclose(f);
        NkMapDriveToHostFolder('B', dir.c_str());
        NkLoadDriver(FdCordwainDriverEntry, "FdCordwain", &driver);
        disk = NkLookupDevice("\\Device\\FdCordwain\\FdCordwain0");
        std::string name = "\\??\\B:\\vx.img";
        std::vector<uint8_t> rec(FD_IMAGE_RECORD_SIZE(name.size()), 0);
        unsigned short n = static_cast<unsigned short>(name.size());
        memcpy(rec.data() + 10, &n, 2);
        memcpy(rec.data() + 12, name.data(), name.size());
        IO_STATUS_BLOCK iosb;
        NkSendDeviceControl(disk, nullptr, IOCTL_VDISK_OPEN_IMAGE, rec.data(), static_cast<ULONG>(rec.size()),
                            nullptr, 0, &iosb);
    }
    ~DiskSetup()
    {
        NkUnloadDriver(driver);  // closes the image and ends the worker threads
        NkUnmapDrive('B');
        std::filesystem::remove_all(dir);
    }
};

DiskSetup &Disk()
{
    static DiskSetup setup;
    return setup;
}

// Argument 0: sent at PASSIVE_LEVEL, served on the caller's thread;
// argument 1: sent at APC_LEVEL, queued to the worker thread and waited for.
void BM_DiskRead(benchmark::State &state)
{
    DiskSetup &d = Disk();
    std::vector<uint8_t> buffer(kChunk);
    LONGLONG offset = 0;
    const bool queued = state.range(0) != 0;
    for (auto _ : state) {
        IO_STATUS_BLOCK iosb;
        KIRQL oldIrql = PASSIVE_LEVEL;
        if (queued) KeRaiseIrql(APC_LEVEL, &oldIrql);
        NkSendReadWrite(IRP_MJ_READ, d.disk, nullptr, buffer.data(), kChunk, offset, 0, &iosb);
        if (queued) KeLowerIrql(oldIrql);
        offset = (offset + kChunk) % kFileSize;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
    state.SetLabel(queued ? "queued to the worker" : "on the caller's thread");
}
BENCHMARK(BM_DiskRead)->Arg(0)->Arg(1)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime();

void BM_ImageFileDirectRead(benchmark::State &state)
{
    DiskSetup &d = Disk();
    int fd = open(d.image.c_str(), O_RDONLY);
    std::vector<uint8_t> buffer(kChunk);
    off_t offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pread(fd, buffer.data(), kChunk, offset));
        offset = (offset + kChunk) % kFileSize;
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}
BENCHMARK(BM_ImageFileDirectRead)->MinTime(0.5)->UseRealTime();

// ------------------------------------------------------------------ filter -> file system -> disk driver, 1 and 2 threads

// A file system that passes every paging transfer of its one file to the
// disk driver, waiting for it as a file system's paging path does.
PDEVICE_OBJECT gDiskBelow;
MemFcb gDiskFcb;

NTSTATUS DiskFsDispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    if (sp->MajorFunction == IRP_MJ_READ || sp->MajorFunction == IRP_MJ_WRITE) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io{};
        PIRP below = IoBuildSynchronousFsdRequest(
            sp->MajorFunction, gDiskBelow, MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority),
            sp->Parameters.Read.Length, &sp->Parameters.Read.ByteOffset, &done, &io);
        status = IoCallDriver(gDiskBelow, below);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = io.Status;
        }
        irp->IoStatus.Information = io.Information;
    } else if (sp->MajorFunction == IRP_MJ_CREATE) {
        sp->FileObject->FsContext = &gDiskFcb;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

struct DiskStack {
    BenchVolume v;
    PFILE_OBJECT file = nullptr;

    DiskStack()
    {
        FilterStack &filter = Stack();  // loads the filter
        gDiskBelow = Disk().disk;
        v = MountBenchVolume(
            "BenchDiskFs", u"\\Device\\BenchDiskVolume",
            [](PDRIVER_OBJECT d, PUNICODE_STRING) -> NTSTATUS {
                for (auto &f : d->MajorFunction) f = DiskFsDispatch;
                return STATUS_SUCCESS;
            },
            'W', 2);
        AttachFilter(filter.control, 'W', 2, 29);
        gDiskFcb.header.NodeTypeCode = 0x0502;
        gDiskFcb.header.FileSize.QuadPart = kFileSize;
        file = NkCreateFileObject(v.disk, &gDiskFcb);
    }
};

DiskStack &BelowFs()
{
    static DiskStack stack;
    return stack;
}

// Each thread writes and reads back 64 KiB pages of its own half of the
// file: paging I/O, enciphered on the way down, deciphered on the way up.
void BM_StackBelowFsPagingWriteRead(benchmark::State &state)
{
    DiskStack &s = BelowFs();
    Stack().Switch(true);
    PDEVICE_OBJECT top = IoGetAttachedDevice(s.v.volume);
    std::vector<uint8_t> page(kChunk, static_cast<uint8_t>(0x30 + state.thread_index()));
    const LONGLONG half = kFileSize / 2;
    const LONGLONG base = state.thread_index() % 2 == 0 ? 0 : half;
    LONGLONG offset = 0;
    for (auto _ : state) {
        IO_STATUS_BLOCK iosb;
        NkSendReadWrite(IRP_MJ_WRITE, top, s.file, page.data(), kChunk, base + offset, IRP_PAGING_IO | IRP_NOCACHE,
                        &iosb);
        NkSendReadWrite(IRP_MJ_READ, top, s.file, page.data(), kChunk, base + offset, IRP_PAGING_IO | IRP_NOCACHE,
                        &iosb);
        offset = (offset + kChunk) % half;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kChunk);
}
BENCHMARK(BM_StackBelowFsPagingWriteRead)->MinTime(0.5)->UseRealTime()->MeasureProcessCPUTime()->Threads(1)->Threads(2);

// Collects the throughput of each run to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
            if (r.benchmark_name().find("process_time") != std::string::npos && r.real_accumulated_time > 0) {
                cores[r.benchmark_name()] = r.cpu_accumulated_time / r.real_accumulated_time;
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        auto ratio = [this](const char *a, const char *b, const char *what, double goal) {
            if (rates.count(a) && rates.count(b) && rates[b] > 0)
                printf("%s: %.2fx (goal at least %.1fx)\n", what, rates[a] / rates[b], goal);
        };
        ratio("BM_FilterPagingWriteRead/1/min_time:0.500", "BM_FilterPagingWriteRead/0/min_time:0.500",
              "filter paging I/O, encryption on / off", 0.7);
        ratio("BM_DiskRead/0/min_time:0.500/process_time/real_time", "BM_ImageFileDirectRead/min_time:0.500/real_time",
              "disk read on the caller's thread / direct image file read", 0.8);
        ratio("BM_DiskRead/1/min_time:0.500/process_time/real_time", "BM_ImageFileDirectRead/min_time:0.500/real_time",
              "disk read queued to the worker / direct image file read", 0.5);
        const char *one = "BM_StackBelowFsPagingWriteRead/min_time:0.500/process_time/real_time/threads:1";
        const char *two = "BM_StackBelowFsPagingWriteRead/min_time:0.500/process_time/real_time/threads:2";
        ratio(two, one, "filter, file system and disk, paging I/O from two threads / one", 1.6);
        for (const auto &[name, busy] : cores) printf("  %s: %.2f cores busy\n", name.c_str(), busy);
    }
    std::map<std::string, double> rates;
    std::map<std::string, double> cores;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
