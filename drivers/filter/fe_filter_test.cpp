// Tests of the FeCordwain filter driver, run on the kernel stand-in above a
// small test file system: per-file blocks with a node type and a file size,
// a "cache" that cached requests and fast I/O use, and a "disk" that
// non-cached and paging requests use.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fe_filter.h"
#include "nk_host.h"
#include "seed.h"

// Exercises the FeCordwain driver by loading it above a small in-memory file system and checking
// its control codes, its data transform, fast I/O, mount watch and teardown. TestFs keeps all its
// state in static members: Dispatch serves creates, mounts, reads and writes into a cache or a
// disk byte store, and can fail or park the next read or write. The Filter fixture loads TestFs,
// maps X: and Y: to one disk, mounts a volume, loads the driver, and builds requests on the top of
// the volume's stack. AtRest computes the expected disk bytes independently, and TearDown checks
// that no object outlives the test.
extern "C" NTSTATUS FeCordwainDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

namespace {

// Pool tag of the filter's enciphered copies of writes: "FeCw".
constexpr ULONG kPoolTag = 0x77436546;

// The volume key placed at offset 16 of every attach record the tests send; AtRest and
// HoldsKeySchedule expand the same bytes, so expected cipher text matches the disk only if the
// driver loaded exactly this key.
const uint8_t kKey[16] = {0x47, 0x06, 0x48, 0x08, 0x51, 0xE6, 0x1B, 0xE8,
                          0x5D, 0x74, 0xBF, 0xB3, 0xFD, 0x95, 0x61, 0x85};

// ------------------------------------------------------------------ test file system

struct TestFcb {
    // NodeTypeCode decides in these tests whether the filter transforms a request, and FileSize
    // bounds the range it enciphers; Transfer raises FileSize on every write that is not paging
    // I/O.
    FSRTL_COMMON_FCB_HEADER header;  // first: the filter reads it through FsContext
    // Bytes seen by cached requests and by fast reads and writes; the filter leaves these plain.
    std::vector<uint8_t> cache;
    // Bytes reached by non-cached and paging requests, where the at-rest form is checked; Transfer
    // zero-extends it to cover each request.
    std::vector<uint8_t> disk;
};

// The whole file system lives in static members so the dispatch and fast I/O callbacks, which get
// no context pointer, can reach it. Creates bind file objects to root, while the fixture builds
// its own file object around Filter::file.
struct TestFs {
    // The control block every create on this file system points its file object at.
    static inline TestFcb root;
    // When set, the next read or write that failNext does not fail is parked in pended instead of
    // carried out; the flag clears itself, so exactly one request pends.
    static inline bool pendNext = false;
    // A status the next read or write fails with at once, its data untouched.
    static inline NTSTATUS failNext = STATUS_SUCCESS;
    // The one parked request, held until CompletePended carries it out and completes it.
    static inline PIRP pended = nullptr;
    // Names of the fast I/O entries that reached the file system, in call order; tests compare the
    // whole list to see which calls were forwarded.
    static inline std::vector<std::string> fastCalls;
    // The device in the current stack location when QueryOpen ran, so a test can see whether the
    // filter stepped the request down to the volume.
    static inline PDEVICE_OBJECT queryOpenSawDevice = nullptr;
    // The file system control device, registered with the I/O manager,
    // and what its mount requests do: the serial number the new volume
    // gets, and whether the mount completes later from another thread
    // (at dispatch level, as a disk's completion may).
    static inline PDEVICE_OBJECT fsControl = nullptr;
    // Serial number the next mounted volume gets; MountNew overwrites it before each mount.
    static inline ULONG mountSerial = 0x1234ABCD;
    static inline bool pendMount = false;
    // The first open on the disk mounts its volume, as the I/O manager
    // does when a volume is first used.
    static inline bool mountOnOpen = false;
    // Thread completing a pended mount; MountNew joins it before reading the VPB, so the mount has
    // finished and the thread is not left running.
    static inline std::thread mountCompleter;

    // Creates the volume device, clears DO_DEVICE_INITIALIZING so devices can attach above it, and
    // ties it to the real disk with mountSerial. The status is stored before the choice to pend,
    // so both paths report the same result; with pendMount the completion comes from a separate
    // thread raised to DISPATCH_LEVEL, so whatever the filter does in the mount's completion runs
    // at that level.
    static NTSTATUS Mount(PDEVICE_OBJECT device, PIRP irp)
    {
        // The VPB passed with the mount names the real disk whose volume is being mounted.
        PVPB vpb = IoGetCurrentIrpStackLocation(irp)->Parameters.MountVolume.Vpb;
        PDEVICE_OBJECT volume = nullptr;
        NTSTATUS status = IoCreateDevice(device->DriverObject, 0, nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE,
                                         &volume);
        if (NT_SUCCESS(status)) {
            volume->Flags |= DO_DIRECT_IO;
            volume->Flags &= ~DO_DEVICE_INITIALIZING;
            NkMountVolume(vpb->RealDevice, volume, mountSerial);
        }
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        if (!pendMount) {
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
        // The IRP is marked pending before the thread is started, since that thread may complete
        // it before this function returns STATUS_PENDING.
        IoMarkIrpPending(irp);
        mountCompleter = std::thread([irp] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            KeLowerIrql(old);
        });
        return STATUS_PENDING;
    }

    // Finds the data the way the I/O manager placed it: the MDL for direct I/O, the system buffer
    // for buffered I/O, otherwise the raw user pointer. Returns null when none is set, which
    // RequestWhoseDataCannotBeFoundPassesWithoutTransform relies on.
    static uint8_t *Data(PIRP irp)
    {
        if (irp->MdlAddress != nullptr)
            return static_cast<uint8_t *>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        if (irp->AssociatedIrp.SystemBuffer != nullptr) return static_cast<uint8_t *>(irp->AssociatedIrp.SystemBuffer);
        return static_cast<uint8_t *>(irp->UserBuffer);
    }
    // Carries out a read or write on the cache or, for non-cached and
    // paging requests, on the disk.
    static void Transfer(PIRP irp)
    {
        // Each call re-reads the current stack location, so a parked request is served with the
        // parameters it carried when it was pended.
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        auto *fcb = static_cast<TestFcb *>(sp->FileObject->FsContext);
        // Either flag selects the disk: a paging request with IRP_PAGING_IO alone and a non-cached
        // one with IRP_NOCACHE alone both land there; only a request with neither goes to the
        // cache.
        auto &store = (irp->Flags & (IRP_NOCACHE | IRP_PAGING_IO)) ? fcb->disk : fcb->cache;
        // Read and Write parameters share one layout, so the Read view serves both majors.
        size_t offset = static_cast<size_t>(sp->Parameters.Read.ByteOffset.QuadPart);
        size_t length = sp->Parameters.Read.Length;
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        // With no data pointer the request still succeeds with zero bytes, and the store is not
        // grown.
        if (Data(irp) == nullptr) return;  // nothing to carry
        // The store grows zero-filled to cover the request: a 512-byte transfer at offset 1536 on
        // a 1024-byte store grows it to 2048 bytes.
        if (store.size() < offset + length) store.resize(offset + length, 0);
        if (sp->MajorFunction == IRP_MJ_READ) memcpy(Data(irp), store.data() + offset, length);
        else memcpy(store.data() + offset, Data(irp), length);
        // Information reports the full length; there is no end-of-file shortening, so a read past
        // FileSize still returns zeros from the store.
        irp->IoStatus.Information = length;
        // A write other than paging I/O extends the file to its end.
        if (sp->MajorFunction == IRP_MJ_WRITE && !(irp->Flags & IRP_PAGING_IO) &&
            fcb->header.FileSize.QuadPart < static_cast<LONGLONG>(offset + length))
            fcb->header.FileSize.QuadPart = static_cast<LONGLONG>(offset + length);
    }
    // Mount requests on the control device go to Mount; creates may trigger a first-use mount and
    // bind to root; reads and writes pass failNext, then pendNext, then Transfer; every other
    // request succeeds with no data.
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
    {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        if (device == fsControl && sp->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL &&
            sp->MinorFunction == IRP_MN_MOUNT_VOLUME)
            return Mount(device, irp);
        switch (sp->MajorFunction) {
        case IRP_MJ_CREATE:
            // Only the first create with mountOnOpen set mounts, and only while the disk's VPB has
            // no volume; the flag is cleared before the request, so a later create does not mount
            // again.
            if (mountOnOpen && device->Vpb != nullptr && device->Vpb->DeviceObject == nullptr) {
                mountOnOpen = false;
                NkSendMountRequest(fsControl, device);
            }
            // Every create binds to root; the data tests send their requests with the fixture's
            // own file object instead.
            sp->FileObject->FsContext = &root;
            break;
        case IRP_MJ_READ:
        case IRP_MJ_WRITE:
            // failNext is checked before pendNext, so a failing request is completed at once and
            // never parked.
            if (failNext != STATUS_SUCCESS) {
                irp->IoStatus.Status = failNext;
                irp->IoStatus.Information = 0;
                failNext = STATUS_SUCCESS;
                // The status is copied before completion because the IRP must not be read once
                // IoCompleteRequest has been called on it.
                NTSTATUS failed = irp->IoStatus.Status;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return failed;
            }
            if (pendNext) {
                pendNext = false;
                IoMarkIrpPending(irp);
                pended = irp;
                return STATUS_PENDING;
            }
            Transfer(irp);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        default:
            break;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    // Finishes the parked request: its transfer happens only now, so a write's data is read and a
    // read's buffer is filled after whatever the test did while it was pending. A request must
    // have been parked first.
    static void CompletePended()
    {
        PIRP irp = pended;
        pended = nullptr;
        Transfer(irp);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

    // Records whether the device handed in is of file system type, then copies from the cache; the
    // caller keeps offset plus length within the cache's size.
    static BOOLEAN FastRead(PFILE_OBJECT file, PLARGE_INTEGER offset, ULONG length, BOOLEAN, ULONG, PVOID buffer,
                            PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT device)
    {
        fastCalls.push_back(device->DeviceType == FILE_DEVICE_DISK_FILE_SYSTEM ? "read@fs" : "read@other");
        auto *fcb = static_cast<TestFcb *>(file->FsContext);
        memcpy(buffer, fcb->cache.data() + offset->QuadPart, length);
        iosb->Status = STATUS_SUCCESS;
        iosb->Information = length;
        return TRUE;
    }
    // Grows the cache to the end of the write, zero-filled, and stores the bytes as given, so the
    // test can compare the cache with plain data.
    static BOOLEAN FastWrite(PFILE_OBJECT file, PLARGE_INTEGER offset, ULONG length, BOOLEAN, ULONG, PVOID buffer,
                             PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT)
    {
        fastCalls.push_back("write");
        auto *fcb = static_cast<TestFcb *>(file->FsContext);
        size_t end = static_cast<size_t>(offset->QuadPart) + length;
        if (fcb->cache.size() < end) fcb->cache.resize(end);
        memcpy(fcb->cache.data() + offset->QuadPart, buffer, length);
        iosb->Status = STATUS_SUCCESS;
        iosb->Information = length;
        return TRUE;
    }
    // Succeeds without filling anything; tests only check that the call was reached.
    static BOOLEAN QueryBasic(PFILE_OBJECT, BOOLEAN, PFILE_BASIC_INFORMATION, PIO_STATUS_BLOCK, PDEVICE_OBJECT)
    {
        fastCalls.push_back("basic");
        return TRUE;
    }
    static void AcquireSection(PFILE_OBJECT) { fastCalls.push_back("acquire-section"); }
    // Answers TRUE only when the device argument is the one in the current stack location; the
    // filter must both advance the location and pass its lower device for the two to match.
    static BOOLEAN QueryOpen(PIRP irp, PFILE_NETWORK_OPEN_INFORMATION, PDEVICE_OBJECT device)
    {
        fastCalls.push_back("query-open");
        queryOpenSawDevice = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
        return device == queryOpenSawDevice;
    }
    // The table the driver object points at; a test shrinks its SizeOfFastIoDispatch to check that
    // the filter honours the declared size.
    static inline FAST_IO_DISPATCH fastIo;

    // Routes every major function to Dispatch, installs the fast I/O table, then creates and
    // registers the control device so that drivers watching file system registration see it. The
    // unload routine undoes registration and creation in reverse order.
    static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
    {
        for (auto &f : driver->MajorFunction) f = Dispatch;
        // Zeroing first leaves every slot not set below null, which is how FastIoQueryStandardInfo
        // comes to be declined.
        memset(&fastIo, 0, sizeof fastIo);
        fastIo.SizeOfFastIoDispatch = sizeof fastIo;
        fastIo.FastIoRead = FastRead;
        fastIo.FastIoWrite = FastWrite;
        fastIo.FastIoQueryBasicInfo = QueryBasic;
        fastIo.AcquireFileForNtCreateSection = AcquireSection;
        fastIo.FastIoQueryOpen = QueryOpen;
        driver->FastIoDispatch = &fastIo;
        NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &fsControl);
        if (!NT_SUCCESS(status)) return status;
        // Cleared before registration so a filter can attach its mount watch to the control
        // device.
        fsControl->Flags &= ~DO_DEVICE_INITIALIZING;
        IoRegisterFileSystem(fsControl);
        driver->DriverUnload = [](PDRIVER_OBJECT) {
            IoUnregisterFileSystem(fsControl);
            IoDeleteDevice(fsControl);
            fsControl = nullptr;
        };
        return STATUS_SUCCESS;
    }
};

// Where a request carries its data.
enum class Buffer { Mdl, System, User };

// Fixture giving each test a fresh file system driver, a disk named \Device\NkTestVolume mapped to
// X: and Y:, a mounted volume with serial 0x1234ABCD, the filter driver with its control device,
// and a file object over the fixture's own TestFcb. The filter loads after the file system is
// registered.
class Filter : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Called before objectsBefore is taken, so the count TearDown compares against already
        // includes whatever this first call leaves in place.
        PsGetCurrentThread();
        objectsBefore = NkLiveObjectCount();
        // TestFs members are static and outlive each test, so flags a previous test left set are
        // cleared here.
        TestFs::pendNext = false;
        TestFs::failNext = STATUS_SUCCESS;
        TestFs::fastCalls.clear();
        ASSERT_EQ(NkLoadDriver(TestFs::Entry, "NkTestFs", &fsDriver), STATUS_SUCCESS);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(u"\\Device\\NkTestVolume"));
        ASSERT_EQ(IoCreateDevice(fsDriver, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &diskDevice), STATUS_SUCCESS);
        NewVolume();
        // Both letters name the same disk, so X: and Y: reach one volume and can share one filter.
        ASSERT_EQ(NkMapDriveToDevice('X', diskDevice), STATUS_SUCCESS);
        ASSERT_EQ(NkMapDriveToDevice('Y', diskDevice), STATUS_SUCCESS);

        // Loaded after TestFs has registered its control device, the case
        // FileSystemGoingAwayTakesTheMountWatchWithIt checks as watched.
        ASSERT_EQ(NkLoadDriver(FeCordwainDriverEntry, "FeCordwain", &driver), STATUS_SUCCESS);
        control = NkLookupDevice("\\??\\FeCordwain");
        ASSERT_NE(control, nullptr);

        // Node type 0x0502 is the one the transforming tests start from;
        // DataPassesUntouchedWhenTheFilterMustNotTransform changes it per case.
        file.header.NodeTypeCode = 0x0502;
        file.cache.clear();
        file.disk.clear();
        fileObject = NkCreateFileObject(diskDevice, &file);
    }
    // Undoes SetUp in reverse: the file object, the filter driver unless a test already unloaded
    // it, the volume if one is still mounted, the disk, both letters and the file system. The
    // final count catches any reference or device left behind by the test or the driver.
    void TearDown() override
    {
        ObDereferenceObject(fileObject);
        if (driver != nullptr) {
            EXPECT_TRUE(NkUnloadDriver(driver));
        }
        if (volume != nullptr) IoDeleteDevice(volume);
        IoDeleteDevice(diskDevice);
        NkUnmapDrive('X');
        NkUnmapDrive('Y');
        EXPECT_TRUE(NkUnloadDriver(fsDriver));
        EXPECT_EQ(NkLiveObjectCount(), objectsBefore) << "objects left behind";
    }

    // Mounts a new file system volume on the disk.
    void NewVolume()
    {
        // Each call creates a new volume device with serial 0x1234ABCD, so a filter stacked on an
        // earlier volume is not carried over.
        ASSERT_EQ(IoCreateDevice(fsDriver, 0, nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &volume),
                  STATUS_SUCCESS);
        // Direct I/O on the volume makes requests built against it carry an MDL unless Build
        // overrides the flags on the top device.
        volume->Flags |= DO_DIRECT_IO;
        NkMountVolume(diskDevice, volume, 0x1234ABCD);
    }
    // The volume goes away: the system tells the filter above it.
    void DeleteVolume()
    {
        IoDeleteDevice(volume);
        volume = nullptr;
        // Clearing the VPB's volume pointer marks the disk as unmounted, so a later mount request
        // or a create with mountOnOpen mounts afresh.
        diskDevice->Vpb->DeviceObject = nullptr;
    }

    // Sends a device control to the filter's control device with no file object and returns its
    // status; information is optional since most tests check only the status.
    NTSTATUS Control(ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength,
                     ULONG_PTR *information = nullptr)
    {
        IO_STATUS_BLOCK iosb{};
        NTSTATUS s = NkSendDeviceControl(control, nullptr, code, in, inLength, out, outLength, &iosb);
        if (information != nullptr) *information = iosb.Information;
        return s;
    }
    // Builds the record at the offsets the driver reads, with drive type 3, inside a zeroed
    // 271-byte buffer. length says how much of it is sent: the default sends all 271 bytes, while
    // 20 sends the four fields and only the first 4 key bytes.
    NTSTATUS Attach(ULONG index, ULONG serial = 0x1234ABCD, ULONG keyPresent = 1, ULONG length = 271)
    {
        std::vector<uint8_t> rec(271, 0);
        memcpy(rec.data(), &index, 4);
        ULONG type = 3;
        memcpy(rec.data() + 4, &type, 4);
        memcpy(rec.data() + 8, &serial, 4);
        memcpy(rec.data() + 12, &keyPresent, 4);
        memcpy(rec.data() + 16, kKey, 16);
        return Control(IOCTL_FILTER_ATTACH_DRIVE, rec.data(), length, nullptr, 0);
    }
    ULONG IsAttached(ULONG index)
    {
        // 77 is neither answer the driver gives, so a call that leaves the output unwritten cannot
        // pass for 0 or 1.
        ULONG answer = 77;
        EXPECT_EQ(Control(IOCTL_FILTER_IS_ATTACHED, &index, 4, &answer, 4), STATUS_SUCCESS);
        return answer;
    }
    NTSTATUS Detach(ULONG index) { return Control(IOCTL_FILTER_DETACH_DRIVE, &index, 4, nullptr, 0); }
    void Enable() { ASSERT_EQ(Control(IOCTL_FILTER_ENABLE, nullptr, 0, nullptr, 0), STATUS_SUCCESS); }
    // The highest device on the volume's stack: the filter when attached, otherwise the volume
    // itself. No reference is taken.
    PDEVICE_OBJECT Top() { return IoGetAttachedDevice(volume); }

    // Builds a read or write on the top of the volume's stack with its data
    // in the given place; the caller sends it.
    PIRP Build(Buffer where, UCHAR major, void *buffer, ULONG length, LONGLONG offset, ULONG flags, PKEVENT event,
               PIO_STATUS_BLOCK iosb)
    {
        PDEVICE_OBJECT top = Top();
        ULONG saved = top->Flags;
        // The I/O manager picks MDL, system buffer or raw user pointer from the target's flags, so
        // Build sets them on the top device just for the build and restores them right after.
        top->Flags &= ~(DO_DIRECT_IO | DO_BUFFERED_IO);
        if (where == Buffer::Mdl) top->Flags |= DO_DIRECT_IO;
        if (where == Buffer::System) top->Flags |= DO_BUFFERED_IO;
        LARGE_INTEGER at;
        at.QuadPart = offset;
        // Initialised before the request exists, since completion signals it and Send or the test
        // waits on it.
        KeInitializeEvent(event, NotificationEvent, FALSE);
        PIRP irp = IoBuildSynchronousFsdRequest(major, top, buffer, length, &at, event, iosb);
        top->Flags = saved;
        // Flags such as IRP_PAGING_IO and IRP_NOCACHE are added after the build; they decide
        // whether the filter transforms and which store Transfer uses.
        irp->Flags |= flags;
        // Set in the next location, the one the top device sees as current, so the filter and
        // TestFs find the fixture's FsContext there.
        IoGetNextIrpStackLocation(irp)->FileObject = fileObject;
        return irp;
    }
    // Synchronous round trip: if a driver pends, waits for the event and returns the final status
    // from the status block instead of STATUS_PENDING.
    NTSTATUS Send(Buffer where, UCHAR major, void *buffer, ULONG length, LONGLONG offset, ULONG flags)
    {
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        PIRP irp = Build(where, major, buffer, length, offset, flags, &event, &iosb);
        NTSTATUS s = IoCallDriver(Top(), irp);
        if (s == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            s = iosb.Status;
        }
        return s;
    }

    // Sends a read or write with its data in an MDL to the top of the
    // volume's stack, holding the top device while the request is sent.
    NTSTATUS SendHoldingTop(UCHAR major, void *buffer, ULONG length, LONGLONG offset, ULONG flags)
    {
        // Takes a reference to whatever device tops the stack now, so a concurrent detach cannot
        // delete it while the request is sent; the reference is dropped only after completion.
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(volume);
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        LARGE_INTEGER at;
        at.QuadPart = offset;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoBuildSynchronousFsdRequest(major, top, buffer, length, &at, &event, &iosb);
        irp->Flags |= flags;
        IoGetNextIrpStackLocation(irp)->FileObject = fileObject;
        NTSTATUS s = IoCallDriver(top, irp);
        if (s == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            s = iosb.Status;
        }
        ObDereferenceObject(top);
        return s;
    }
    // Devices of the filter driver stacked on the volume.
    int FiltersOnVolume()
    {
        int n = 0;
        // Walks upward from the volume and counts devices owned by the filter driver; more than
        // one means the volume has two filters.
        for (PDEVICE_OBJECT d = volume->AttachedDevice; d != nullptr; d = d->AttachedDevice)
            n += d->DriverObject == driver;
        return n;
    }

    // The at-rest form: whole 16-byte blocks enciphered on their own, the
    // last size % 16 bytes XORed with the descending count.
    static std::vector<uint8_t> AtRest(std::vector<uint8_t> plain, size_t fileSize)
    {
        // Computes the expected disk image independently of the driver: SEED with kKey on each
        // whole block in place, then the tail XOR. With fileSize 100 there are 6 blocks (bytes 0
        // to 95) and a tail of 4, so bytes 96 to 99 are XORed with 4, 3, 2, 1; bytes at or past
        // fileSize stay as given.
        SeedRoundKeys rk;
        SeedKeySchedule(&rk, kKey);
        size_t blocks = fileSize / 16;
        for (size_t b = 0; b < blocks; ++b) SeedEncryptBlock(plain.data() + 16 * b, &rk);
        size_t tail = fileSize % 16;
        // The XOR value counts down from tail to 1: a tail of 12 uses 12 for its first byte and 1
        // for its last.
        for (size_t i = 0; i < tail; ++i) plain[16 * blocks + i] ^= static_cast<uint8_t>(tail - i);
        return plain;
    }

    LONG objectsBefore = 0;
    PDRIVER_OBJECT fsDriver = nullptr, driver = nullptr;
    PDEVICE_OBJECT diskDevice = nullptr, volume = nullptr, control = nullptr;
    TestFcb file;
    PFILE_OBJECT fileObject = nullptr;
};

// Byte i is seed plus 13 times i, modulo 256, e.g. seed 3 gives 3, 16, 29, 42; since 13 is odd the
// sequence repeats only every 256 bytes, and different seeds give buffers the checks can tell
// apart.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

// ------------------------------------------------------------------ control device

// The numbers the programs already in use send: the header the driver and
// the main program share must keep them.
TEST(FilterInterface, ControlCodesKeepTheirNumbers)
{
// Turns the macro's name into text for the failure message while keeping its value; the expected
// numbers are written out in full, so changing only the header makes this test fail.
#define CW_CODE(name, number) {#name, name, number}
    struct Case {
        const char *name;
        unsigned long code, number;
    } cases[] = {
        CW_CODE(IOCTL_FILTER_GET_VERSION, 0x87080004),   CW_CODE(IOCTL_FILTER_QUERY_ENABLED, 0x87080008),
        CW_CODE(IOCTL_FILTER_ENABLE, 0x8708000C),        CW_CODE(IOCTL_FILTER_DISABLE, 0x87080010),
        CW_CODE(IOCTL_FILTER_ATTACH_DRIVE, 0x870800C4),  CW_CODE(IOCTL_FILTER_SUSPEND_DRIVE, 0x870800C8),
        CW_CODE(IOCTL_FILTER_DETACH_DRIVE, 0x870800CC),  CW_CODE(IOCTL_FILTER_IS_ATTACHED, 0x870800D0),
        CW_CODE(IOCTL_FILTER_DISABLE_2, 0x87080148),     CW_CODE(FE_DEVICE_TYPE, 0x8708),
        CW_CODE(FE_DRIVER_VERSION, 100),                 CW_CODE(FE_DRIVE_SLOTS, 26),
        CW_CODE(FE_ATTACH_RECORD_SIZE, 32),
    };
#undef CW_CODE
    for (const Case &c : cases) {
        EXPECT_EQ(c.code, c.number) << c.name;
    }
}


TEST_F(Filter, ControlCodesAnswerWithTheirStatusesAndInformation)
{
    ULONG out = 0;
    ULONG_PTR info;
    ASSERT_EQ(Control(IOCTL_FILTER_GET_VERSION, nullptr, 0, &out, 4, &info), STATUS_SUCCESS);
    EXPECT_EQ(out, 100u);
    EXPECT_EQ(info, 4u);
    struct Case {
        ULONG code;
        ULONG inLength, outLength;
        NTSTATUS status;
        ULONG_PTR information;
    } cases[] = {
        {IOCTL_FILTER_GET_VERSION, 0, 2, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_FILTER_GET_VERSION, 0, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_FILTER_QUERY_ENABLED, 0, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_FILTER_ATTACH_DRIVE, 3, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_FILTER_SUSPEND_DRIVE, 3, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_FILTER_DETACH_DRIVE, 0, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_FILTER_IS_ATTACHED, 4, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_FILTER_IS_ATTACHED, 3, 4, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_FILTER_SUSPEND_DRIVE, 4, 0, STATUS_SUCCESS, 4},  // empty slot: nothing changes
        {IOCTL_FILTER_DETACH_DRIVE, 4, 0, STATUS_SUCCESS, 4},
        {IOCTL_FILTER_ENABLE, 0, 0, STATUS_SUCCESS, 0},
        {0x87080014, 0, 4, STATUS_INVALID_DEVICE_REQUEST, 0},
        {0x12345678, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
    };
    // The input's first u32 is 7, so the drive codes that accept it address H:, a slot nothing is
    // attached to.
    uint8_t in[8] = {7, 0, 0, 0};
    for (const Case &c : cases) {
        // An output length of 0 stands for no output buffer at all, as the
        // main program sends these requests.
        uint8_t o[8];
        EXPECT_EQ(Control(c.code, in, c.inLength, c.outLength != 0 ? o : nullptr, c.outLength, &info), c.status)
            << std::hex << c.code;
        // Successful drive requests report 4 as information even with no output buffer, as the
        // table's rows expect.
        EXPECT_EQ(info, c.information) << std::hex << c.code;
    }
    // The switch and its query.
    for (ULONG off : {ULONG(IOCTL_FILTER_DISABLE), ULONG(IOCTL_FILTER_DISABLE_2)}) {
        // Enable runs each time, so both disable codes are seen turning a set switch off.
        Enable();
        ASSERT_EQ(Control(IOCTL_FILTER_QUERY_ENABLED, nullptr, 0, &out, 4, &info), STATUS_SUCCESS);
        EXPECT_EQ(out, 1u);
        ASSERT_EQ(Control(off, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
        ASSERT_EQ(Control(IOCTL_FILTER_QUERY_ENABLED, nullptr, 0, &out, 4, &info), STATUS_SUCCESS);
        EXPECT_EQ(out, 0u);
    }
    // Requests other than device control succeed with nothing done.
    IO_STATUS_BLOCK iosb{};
    // A create sent straight to the control device, outside the access check of NkUserCreateFile,
    // completes with no data.
    EXPECT_EQ(NkSendReadWrite(IRP_MJ_CREATE, control, nullptr, nullptr, 0, 0, 0, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 0u);
}

// Only the system and the administrators may open the control device, by
// its user-mode name or by any name below it; what they open serves them.
TEST_F(Filter, OnlyTheSystemAndAdministratorsOpenTheControlDevice)
{
    struct Case {
        const char *name;
        ULONG user;
        NTSTATUS status;
    } cases[] = {
        {"\\??\\FeCordwain", NK_DEFAULT_USER, STATUS_ACCESS_DENIED},
        {"\\??\\FeCordwain", 2000, STATUS_ACCESS_DENIED},
        {"\\Device\\FeCordwain\\x", NK_DEFAULT_USER, STATUS_ACCESS_DENIED},
        {"\\Device\\FeCordwain\\", NK_DEFAULT_USER, STATUS_ACCESS_DENIED},
        {"\\??\\FeCordwain", NK_ADMIN_USER, STATUS_SUCCESS},
        {"\\??\\FeCordwain", NK_SYSTEM_USER, STATUS_SUCCESS},
        {"\\Device\\FeCordwain\\x", NK_ADMIN_USER, STATUS_SUCCESS},
    };
    // Each case switches the current user, opens the name, and if a handle results sends a version
    // query with its file object, so an open that succeeds is also seen to reach the control
    // device.
    for (const Case &c : cases) {
        NkSetCurrentUser(c.user);
        HANDLE h = nullptr;
        EXPECT_EQ(NkUserCreateFile(&h, GENERIC_READ | GENERIC_WRITE, c.name, 0, FILE_OPEN, 0), c.status)
            << c.name << " as user " << c.user;
        if (h == nullptr) continue;
        PVOID file;
        ASSERT_EQ(ObReferenceObjectByHandle(h, 0, *IoFileObjectType, UserMode, &file, nullptr), STATUS_SUCCESS);
        ULONG version = 0;
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(NkSendDeviceControl(control, static_cast<PFILE_OBJECT>(file), IOCTL_FILTER_GET_VERSION, nullptr, 0,
                                      &version, 4, &iosb),
                  STATUS_SUCCESS);
        EXPECT_EQ(version, 100u);
        ObDereferenceObject(file);
        ZwClose(h);
    }
    // The current user is host-wide, so it is put back for the following tests.
    NkSetCurrentUser(NK_DEFAULT_USER);
}

TEST_F(Filter, DriveIndexesBeyondZAreAnsweredAsEmptySlots)
{
    // Each out-of-range index, up to 0xFFFFFFFF, is accepted by attach, suspend and detach and
    // reported as not attached, as an empty slot would be.
    for (ULONG index : {26u, 27u, 1000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(Attach(index), STATUS_SUCCESS);
        EXPECT_EQ(IsAttached(index), 0u);
        ULONG_PTR info;
        EXPECT_EQ(Control(IOCTL_FILTER_SUSPEND_DRIVE, &index, 4, nullptr, 0, &info), STATUS_SUCCESS);
        EXPECT_EQ(Control(IOCTL_FILTER_DETACH_DRIVE, &index, 4, nullptr, 0, &info), STATUS_SUCCESS);
    }
}

TEST_F(Filter, ControlCodesFedGarbageOfAnyLengthAreAnsweredSafely)
{
    // Undefined codes 0x870800D4 and 0xFFFFFFFF sit with the defined ones, so the default answer
    // gets the same garbage.
    const ULONG codes[] = {IOCTL_FILTER_GET_VERSION,  IOCTL_FILTER_QUERY_ENABLED, IOCTL_FILTER_ENABLE,
                           IOCTL_FILTER_DISABLE,      IOCTL_FILTER_DISABLE_2,     IOCTL_FILTER_ATTACH_DRIVE,
                           IOCTL_FILTER_SUSPEND_DRIVE, IOCTL_FILTER_DETACH_DRIVE, IOCTL_FILTER_IS_ATTACHED,
                           0x870800D4,                0xFFFFFFFF};
    const ULONG lengths[] = {0, 3, 4, 31, 32, 1 << 20};
    std::vector<uint8_t> in(1 << 20), out(1 << 20);
    unsigned seed = 99;
    // A linear congruential generator seeded with 99 makes the garbage repeat from run to run; the
    // shift keeps its higher bits.
    for (auto &b : in) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    for (ULONG code : codes) {
        for (ULONG inLength : lengths) {
            for (ULONG outLength : lengths) {
                ULONG_PTR info;
                // Every pairing of input and output lengths from 0 to 1 MiB is sent; the only
                // rules are that information never exceeds the output length and is 0 on failure.
                NTSTATUS s = Control(code, in.data(), inLength, out.data(), outLength, &info);
                // The output pointer is given even with a length of 0, and
                // information bytes are copied back into it.
                EXPECT_LE(info, outLength) << std::hex << code;
                if (!NT_SUCCESS(s)) {
                    EXPECT_EQ(info, 0u);
                }
            }
        }
    }
    // A detach with a two-byte output reports no more than two bytes.
    ULONG index = 23;
    uint8_t small[2];
    ULONG_PTR info;
    // The detach reply caps information at the 2 bytes of output given, instead of the 4 it
    // reports with no output pointer.
    EXPECT_EQ(Control(IOCTL_FILTER_DETACH_DRIVE, &index, 4, small, 2, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 2u);
    // One with an output pointer of length 0 reports none; without an
    // output pointer, as the main program sends it, it reports 4.
    EXPECT_EQ(Control(IOCTL_FILTER_DETACH_DRIVE, &index, 4, small, 0, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 0u);
    EXPECT_EQ(Control(IOCTL_FILTER_DETACH_DRIVE, &index, 4, nullptr, 0, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 4u);
}

// ------------------------------------------------------------------ attach, refresh, share, detach

TEST_F(Filter, AttachRefreshReplaceShareAndDetach)
{
    // Each step builds on the one before: X: attached, X: refreshed with the same serial, Y:
    // added, X: replaced under a new serial, then both cleared through Y:.
    const ULONG x = 'X' - 'A', y = 'Y' - 'A';
    // Letters the filter cannot attach to: the request succeeds, nothing is attached.
    ASSERT_EQ(NkMapDriveToDevice('R', control), STATUS_SUCCESS);
    for (char letter : {'Q' /* no volume */, 'R' /* the filter's own control device */}) {
        SCOPED_TRACE(letter);
        EXPECT_EQ(Attach(letter - 'A'), STATUS_SUCCESS);
        EXPECT_EQ(IsAttached(letter - 'A'), 0u);
    }
    EXPECT_EQ(control->AttachedDevice, nullptr);
    NkUnmapDrive('R');

    ASSERT_EQ(Attach(x), STATUS_SUCCESS);
    EXPECT_EQ(IsAttached(x), 1u);
    PDEVICE_OBJECT first = Top();
    ASSERT_EQ(first->DriverObject, driver);
    EXPECT_EQ(first->DeviceType, (ULONG)FILE_DEVICE_DISK_FILE_SYSTEM);
    EXPECT_FALSE(first->Flags & DO_DEVICE_INITIALIZING);

    ASSERT_EQ(Attach(x), STATUS_SUCCESS);
    // A repeat with the same serial keeps the first device, and the stack still has one device
    // above the volume.
    EXPECT_EQ(Top(), first) << "same serial: the filter is refreshed, not doubled";
    EXPECT_EQ(volume->AttachedDevice, first);

    ASSERT_EQ(Attach(y), STATUS_SUCCESS);
    EXPECT_EQ(IsAttached(y), 1u);
    EXPECT_EQ(Top(), first) << "a second letter of the volume shares its filter";

    // A new serial on X: yields a new filter device, stacked alone above the volume, and clears
    // Y:'s slot that pointed at the old one.
    ASSERT_EQ(Attach(x, 0x55555555), STATUS_SUCCESS);
    PDEVICE_OBJECT second = Top();
    EXPECT_NE(second, volume);
    EXPECT_EQ(volume->AttachedDevice, second);
    EXPECT_EQ(second->AttachedDevice, nullptr) << "a new serial replaces the filter";
    EXPECT_EQ(IsAttached(y), 0u) << "replacing it emptied the shared slot too";

    ASSERT_EQ(Attach(y, 0x55555555), STATUS_SUCCESS);
    EXPECT_EQ(Top(), second);
    ULONG index = y;
    // Detaching through Y: clears X: too, since both slots held the one filter.
    ASSERT_EQ(Control(IOCTL_FILTER_DETACH_DRIVE, &index, 4, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(IsAttached(x), 0u);
    EXPECT_EQ(IsAttached(y), 0u);
    EXPECT_EQ(volume->AttachedDevice, nullptr);
}

// ------------------------------------------------------------------ data

TEST_F(Filter, HundredByteFileIsStoredEncipheredAndReadsBackPlain)
{
    // Repeated for each place a request's data can be; each pass attaches and enables again,
    // relying on a refresh to leave one filter.
    for (Buffer where : {Buffer::Mdl, Buffer::System, Buffer::User}) {
        SCOPED_TRACE(static_cast<int>(where));
        ASSERT_EQ(Attach('X' - 'A'), STATUS_SUCCESS);
        Enable();
        file.disk.assign(512, 0);
        file.cache.clear();
        auto plain = Pattern(100, static_cast<uint8_t>(where));
        // The cached write keeps plain data in the cache.
        ASSERT_EQ(Send(where, IRP_MJ_WRITE, plain.data(), 100, 0, 0), STATUS_SUCCESS);
        EXPECT_EQ(file.cache, plain);
        // Transfer already raised FileSize to 100 on the cached write; it is pinned here so the
        // paging write below is bounded at 100 in every pass.
        file.header.FileSize.QuadPart = 100;

        // The lazy writer's paging write of the sector.
        std::vector<uint8_t> page(512, 0xEE);
        // The bytes past the 100-byte end are 0xEE, so the check can see they are stored as given
        // and not enciphered or XORed.
        memcpy(page.data(), plain.data(), 100);
        const auto written = page;
        ASSERT_EQ(Send(where, IRP_MJ_WRITE, page.data(), 512, 0, IRP_PAGING_IO | IRP_NOCACHE), STATUS_SUCCESS);
        // The writer's buffer is compared with its own earlier copy, so any cipher text left in it
        // after completion shows up here.
        EXPECT_EQ(page, written) << "the writer's buffer holds plain data after completion";
        auto expected = AtRest(written, 100);
        EXPECT_EQ(file.disk, expected) << "six blocks, four bytes XORed 4,3,2,1, the rest as written";
        EXPECT_EQ(file.disk[96], written[96] ^ 4);
        EXPECT_EQ(file.disk[99], written[99] ^ 1);

        std::vector<uint8_t> back(512, 0);
        // Both read paths reach the disk and come back plain: paging I/O alone, then non-cached
        // alone.
        ASSERT_EQ(Send(where, IRP_MJ_READ, back.data(), 512, 0, IRP_PAGING_IO), STATUS_SUCCESS);
        EXPECT_EQ(back, written);
        ASSERT_EQ(Send(where, IRP_MJ_READ, back.data(), 512, 0, IRP_NOCACHE), STATUS_SUCCESS);
        EXPECT_EQ(back, written);
    }
}

TEST_F(Filter, DataPassesUntouchedWhenTheFilterMustNotTransform)
{
    // Each row removes exactly one condition the transform needs; the write and the read must then
    // move the bytes unchanged, whichever store they reach.
    struct Case {
        const char *what;
        bool enable;
        ULONG keyPresent;
        bool suspend;
        CSHORT nodeType;
        ULONG irpFlags;
    } cases[] = {
        {"encryption off", false, 1, false, 0x0502, IRP_PAGING_IO},
        {"no key loaded", true, 0, false, 0x0502, IRP_PAGING_IO},
        {"suspended", true, 1, true, 0x0502, IRP_PAGING_IO},
        {"directory node type", true, 1, false, 0x0503, IRP_PAGING_IO},
        {"other node type", true, 1, false, 0x0701, IRP_NOCACHE},
        {"cached request", true, 1, false, 0x0502, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Control(c.enable ? IOCTL_FILTER_ENABLE : IOCTL_FILTER_DISABLE, nullptr, 0, nullptr, 0),
                  STATUS_SUCCESS);
        ASSERT_EQ(Attach('X' - 'A', 0x1234ABCD, c.keyPresent), STATUS_SUCCESS);
        if (c.suspend) {
            ULONG index = 'X' - 'A';
            ASSERT_EQ(Control(IOCTL_FILTER_SUSPEND_DRIVE, &index, 4, nullptr, 0), STATUS_SUCCESS);
            EXPECT_EQ(IsAttached(index), 1u);
        }
        file.header.NodeTypeCode = c.nodeType;
        file.header.FileSize.QuadPart = 512;
        file.disk.assign(512, 0);
        file.cache.assign(512, 0);
        auto plain = Pattern(512, 3);
        auto data = plain;
        ASSERT_EQ(Send(Buffer::Mdl, IRP_MJ_WRITE, data.data(), 512, 0, c.irpFlags), STATUS_SUCCESS);
        // Rows with a flag land on the disk and the cached row on the cache, following Transfer's
        // choice of store.
        EXPECT_EQ(c.irpFlags ? file.disk : file.cache, plain);
        std::vector<uint8_t> back(512);
        ASSERT_EQ(Send(Buffer::Mdl, IRP_MJ_READ, back.data(), 512, 0, c.irpFlags), STATUS_SUCCESS);
        EXPECT_EQ(back, plain);
        ULONG index = 'X' - 'A';
        // Detached every round, so the next row's attach starts from an empty slot with its own
        // key setting.
        ASSERT_EQ(Control(IOCTL_FILTER_DETACH_DRIVE, &index, 4, nullptr, 0), STATUS_SUCCESS);
    }
    // Re-attaching a suspended drive makes it transform again.
    Enable();
    ASSERT_EQ(Attach('X' - 'A'), STATUS_SUCCESS);
    ULONG index = 'X' - 'A';
    ASSERT_EQ(Control(IOCTL_FILTER_SUSPEND_DRIVE, &index, 4, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(Attach('X' - 'A'), STATUS_SUCCESS);
    // Node type 0x0705 is transformed here, unlike 0x0503 and 0x0701 in the rows above.
    file.header.NodeTypeCode = 0x0705;
    auto data = Pattern(512, 9);
    ASSERT_EQ(Send(Buffer::Mdl, IRP_MJ_WRITE, data.data(), 512, 0, IRP_PAGING_IO), STATUS_SUCCESS);
    EXPECT_EQ(file.disk, AtRest(Pattern(512, 9), 512));
}

TEST_F(Filter, TransfersEndAtTheFileSizeAndBeyondItCoverTheWholeLength)
{
    Enable();
    ASSERT_EQ(Attach('X' - 'A'), STATUS_SUCCESS);
    file.header.NodeTypeCode = 0x0305;
    file.header.FileSize.QuadPart = 1000;
    file.disk.assign(2048, 0);
    auto data = Pattern(1024, 5);
    // With FileSize 1000 this write at 512 is enciphered only over 488 bytes, up to the end: 30
    // whole blocks (480 bytes) and an 8-byte tail XORed 8 down to 1; the other 536 bytes are
    // stored as given.
    ASSERT_EQ(Send(Buffer::Mdl, IRP_MJ_WRITE, data.data(), 1024, 512, IRP_PAGING_IO), STATUS_SUCCESS);
    auto expected = Pattern(1024, 5);
    auto head = AtRest(std::vector<uint8_t>(expected.begin(), expected.begin() + 488), 488);
    std::copy(head.begin(), head.end(), expected.begin());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.disk.begin() + 512)) << "488 bytes up to the end";

    // A transfer starting past the end is processed over its whole length.
    ASSERT_EQ(Send(Buffer::Mdl, IRP_MJ_WRITE, data.data(), 512, 1536, IRP_PAGING_IO), STATUS_SUCCESS);
    // Offset 1536 is past the end at 1000, so the full 512 bytes are enciphered as 32 whole blocks
    // with no tail.
    EXPECT_TRUE(std::equal(file.disk.begin() + 1536, file.disk.end(), AtRest(Pattern(512, 5), 512).begin()));
}

TEST_F(Filter, RequestWhoseDataCannotBeFoundPassesWithoutTransform)
{
    Enable();
    ASSERT_EQ(Attach('X' - 'A'), STATUS_SUCCESS);
    file.header.FileSize.QuadPart = 512;
    for (UCHAR major : {UCHAR(IRP_MJ_WRITE), UCHAR(IRP_MJ_READ)}) {
        // Buffer::User with a null pointer leaves the request with no data at all; it still
        // succeeds, and DriverUnload being set afterwards shows the filter kept no hold for it.
        EXPECT_EQ(Send(Buffer::User, major, nullptr, 512, 0, IRP_PAGING_IO), STATUS_SUCCESS);
    }
    EXPECT_NE(driver->DriverUnload, nullptr);
}

// A read the file system fails (here at once, as a read starting past the
// end of the file is) delivers no data: the reader's buffer is left as it
// was, and the filter touches no memory of the reader's for it.
TEST_F(Filter, FailedReadsLeaveTheReadersBufferAlone)
{
    Enable();
    ASSERT_EQ(Attach('X' - 'A'), STATUS_SUCCESS);
    file.header.FileSize.QuadPart = 512;
    for (Buffer where : {Buffer::Mdl, Buffer::User}) {
        SCOPED_TRACE(where == Buffer::Mdl ? "mdl" : "user buffer");
        auto buffer = Pattern(512, 40);
        // failNext makes TestFs fail the next read at once without any transfer, so the buffer
        // must keep its pattern.
        TestFs::failNext = STATUS_END_OF_FILE;
        EXPECT_EQ(Send(where, IRP_MJ_READ, buffer.data(), 512, 4096, IRP_NOCACHE), STATUS_END_OF_FILE);
        EXPECT_EQ(buffer, Pattern(512, 40));
    }
    // A reader's buffer that is no memory at all: nothing reaches it.
    void *none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(none, MAP_FAILED);
    TestFs::failNext = STATUS_END_OF_FILE;
    EXPECT_EQ(Send(Buffer::User, IRP_MJ_READ, none, 512, 4096, IRP_NOCACHE), STATUS_END_OF_FILE);
    munmap(none, 4096);
    EXPECT_NE(driver->DriverUnload, nullptr) << "the read's hold on the keys was released";
}

TEST_F(Filter, FastIoAndItsForwardingRules)
{
    Enable();
    ASSERT_EQ(Attach('X' - 'A'), STATUS_SUCCESS);
    PDEVICE_OBJECT filter = Top();
    // The table belongs to the filter driver; each call is handed the filter device and, when it
    // forwards, is expected to pass the file system's device below it.
    PFAST_IO_DISPATCH fio = driver->FastIoDispatch;
    ASSERT_EQ(fio->SizeOfFastIoDispatch, sizeof(FAST_IO_DISPATCH));
    file.header.FileSize.QuadPart = 64;
    file.cache = Pattern(64, 1);
    std::vector<uint8_t> buffer(64);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = 0;
    // Fast reads and writes reach the cache unchanged, with the lower device.
    ASSERT_TRUE(fio->FastIoRead(fileObject, &at, 64, TRUE, 0, buffer.data(), &iosb, filter));
    EXPECT_EQ(buffer, Pattern(64, 1));
    auto w = Pattern(64, 2);
    ASSERT_TRUE(fio->FastIoWrite(fileObject, &at, 64, TRUE, 0, w.data(), &iosb, filter));
    EXPECT_EQ(file.cache, Pattern(64, 2));
    // Slots the file system leaves empty answer FALSE.
    EXPECT_FALSE(fio->FastIoQueryStandardInfo(fileObject, TRUE, nullptr, &iosb, filter));
    // A table too short to hold a slot is not read beyond its end.
    TestFs::fastIo.SizeOfFastIoDispatch = FIELD_OFFSET(FAST_IO_DISPATCH, FastIoQueryBasicInfo);
    EXPECT_FALSE(fio->FastIoQueryBasicInfo(fileObject, TRUE, nullptr, &iosb, filter));
    TestFs::fastIo.SizeOfFastIoDispatch = sizeof(FAST_IO_DISPATCH);
    EXPECT_TRUE(fio->FastIoQueryBasicInfo(fileObject, TRUE, nullptr, &iosb, filter));
    // The section pair finds the filter from the file object's volume.
    fio->AcquireFileForNtCreateSection(fileObject);
    // The open query runs one stack location down, with the lower device.
    PIRP irp = IoAllocateIrp(filter->StackSize, FALSE);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = filter;
    PIO_STACK_LOCATION before = IoGetCurrentIrpStackLocation(irp);
    FILE_NETWORK_OPEN_INFORMATION info;
    EXPECT_TRUE(fio->FastIoQueryOpen(irp, &info, filter));
    EXPECT_EQ(TestFs::queryOpenSawDevice, volume);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp), before);
    IoFreeIrp(irp);
    // Each forwarded call reached TestFs once in this order, and read@fs shows the read was handed
    // a file system device.
    EXPECT_EQ(TestFs::fastCalls,
              (std::vector<std::string>{"read@fs", "write", "basic", "acquire-section", "query-open"}));
    EXPECT_TRUE(file.disk.empty()) << "fast I/O never reached the disk";
}

TEST_F(Filter, FastIoOnTheControlDeviceAnswersAsItsTableSays)
{
    PFAST_IO_DISPATCH fio = driver->FastIoDispatch;
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at{};
    PMDL chain = nullptr;
    PERESOURCE resource = nullptr;
    uint8_t b[8];
    // Every entry called on the control device declines: FALSE for those returning BOOLEAN,
    // STATUS_NOT_IMPLEMENTED for those returning a status, so the work takes the IRP path.
    EXPECT_FALSE(fio->FastIoCheckIfPossible(fileObject, &at, 8, TRUE, 0, TRUE, &iosb, control));
    EXPECT_FALSE(fio->FastIoRead(fileObject, &at, 8, TRUE, 0, b, &iosb, control));
    EXPECT_FALSE(fio->FastIoWrite(fileObject, &at, 8, TRUE, 0, b, &iosb, control));
    EXPECT_FALSE(fio->FastIoLock(fileObject, &at, &at, nullptr, 0, TRUE, TRUE, &iosb, control));
    EXPECT_FALSE(fio->FastIoUnlockAll(fileObject, nullptr, &iosb, control));
    EXPECT_FALSE(fio->FastIoDeviceControl(fileObject, TRUE, b, 4, b, 4, IOCTL_FILTER_GET_VERSION, &iosb, control))
        << "control requests take the buffered path";
    EXPECT_FALSE(fio->FastIoQueryNetworkOpenInfo(fileObject, TRUE, nullptr, &iosb, control));
    EXPECT_EQ(fio->AcquireForModWrite(fileObject, &at, &resource, control), STATUS_NOT_IMPLEMENTED);
    EXPECT_FALSE(fio->MdlRead(fileObject, &at, 8, 0, &chain, &iosb, control));
    // The status block is filled beforehand with a nonzero count, so the checks can see
    // PrepareMdlWrite overwrote both fields.
    iosb.Status = STATUS_SUCCESS;
    iosb.Information = 5;
    EXPECT_FALSE(fio->PrepareMdlWrite(fileObject, &at, 8, 0, &chain, &iosb, control));
    EXPECT_EQ(iosb.Status, STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(iosb.Information, 0u);
    EXPECT_FALSE(fio->FastIoReadCompressed(fileObject, &at, 8, 0, b, &chain, &iosb, nullptr, 0, control));
    EXPECT_EQ(fio->ReleaseForModWrite(fileObject, resource, control), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(fio->AcquireForCcFlush(fileObject, control), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(fio->ReleaseForCcFlush(fileObject, control), STATUS_NOT_IMPLEMENTED);
    // No filter on the file's volume: the section pair does nothing.
    fio->AcquireFileForNtCreateSection(fileObject);
    fio->ReleaseFileForNtCreateSection(fileObject);
    // An empty list shows no call, the section pair included, went on to the file system.
    EXPECT_TRUE(TestFs::fastCalls.empty());
}

// ------------------------------------------------------------------ completion, pending, unload

// Whether a device's extension holds the round keys of kKey.
bool HoldsKeySchedule(PDEVICE_OBJECT device)
{
    // Scans the whole device extension for the expanded round keys of kKey instead of reading a
    // known field, so the test needs no knowledge of the extension's layout; the extension's
    // length is the device object's Size minus the DEVICE_OBJECT header.
    SeedRoundKeys rk;
    SeedKeySchedule(&rk, kKey);
    const auto *begin = static_cast<const uint8_t *>(device->DeviceExtension);
    const auto *end = begin + (device->Size - sizeof(DEVICE_OBJECT));
    const auto *key = reinterpret_cast<const uint8_t *>(&rk);
    return std::search(begin, end, key, key + sizeof rk) != end;
}

TEST_F(Filter, UnloadIsWithheldWhileAnInterceptedRequestIsPending)
{
    Enable();
    ASSERT_EQ(Attach('X' - 'A'), STATUS_SUCCESS);
    file.header.FileSize.QuadPart = 512;
    // The disk holds the enciphered pattern, so a read deciphered at completion gives back
    // Pattern(512, 4).
    file.disk = AtRest(Pattern(512, 4), 512);
    std::vector<uint8_t> back(512, 0);
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    PIRP irp = Build(Buffer::Mdl, IRP_MJ_READ, back.data(), 512, 0, IRP_PAGING_IO, &event, &iosb);
    TestFs::pendNext = true;
    ASSERT_EQ(IoCallDriver(Top(), irp), STATUS_PENDING);
    // While the intercepted read is pending the driver clears DriverUnload, and the host's unload
    // call fails.
    EXPECT_EQ(driver->DriverUnload, nullptr);
    EXPECT_FALSE(NkUnloadDriver(driver));
    // Completion arrives from another thread at dispatch level.
    HANDLE thread;
    // Completing from a system thread raised to DISPATCH_LEVEL checks that the filter's completion
    // work runs at that level.
    ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID) {
                                       KIRQL old;
                                       KeRaiseIrql(DISPATCH_LEVEL, &old);
                                       TestFs::CompletePended();
                                       KeLowerIrql(old);
                                   },
                                   nullptr),
              STATUS_SUCCESS);
    PVOID threadObject;
    // The thread object is referenced before its handle is closed so the test can wait for the
    // thread to end before returning.
    ASSERT_EQ(ObReferenceObjectByHandle(thread, 0, *PsThreadType, KernelMode, &threadObject, nullptr), STATUS_SUCCESS);
    ZwClose(thread);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(threadObject, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(threadObject);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(back, Pattern(512, 4));
    // DriverUnload is set again once the read has completed, so the driver can be unloaded in
    // TearDown.
    EXPECT_NE(driver->DriverUnload, nullptr);
}

TEST_F(Filter, PendingRequestsThatAreNotInterceptedStillCompleteAndKeepUnloadOpen)
{
    Enable();
    ASSERT_EQ(Attach('X' - 'A'), STATUS_SUCCESS);
    file.header.FileSize.QuadPart = 512;
    file.cache = Pattern(512, 7);
    std::vector<uint8_t> back(512, 0);
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    // A cached read is not intercepted, so pending it leaves DriverUnload in place.
    PIRP irp = Build(Buffer::Mdl, IRP_MJ_READ, back.data(), 512, 0, 0, &event, &iosb);  // cached read
    TestFs::pendNext = true;
    ASSERT_EQ(IoCallDriver(Top(), irp), STATUS_PENDING);
    EXPECT_NE(driver->DriverUnload, nullptr) << "only intercepted requests hold unloading back";
    TestFs::CompletePended();
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(back, Pattern(512, 7));
}

TEST_F(Filter, WritesLeaveTheWritersBufferUntouchedEvenInReadOnlyMemory)
{
    struct Case {
        const char *what;
        Buffer where;
        bool switchOffInFlight;
    } cases[] = {
        {"data in an MDL", Buffer::Mdl, false},
        {"data in the user buffer", Buffer::User, false},
        {"switch turned off in flight", Buffer::Mdl, true},
    };
    Enable();
    ASSERT_EQ(Attach('X' - 'A'), STATUS_SUCCESS);
    const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const auto plain = Pattern(512, 6);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Enable();
        file.header.FileSize.QuadPart = 512;
        file.disk.clear();
        // The writer's page is read-only, as a mapped view or a program's
        // constant data can be: any store into it stops the test.
        void *mapped = mmap(nullptr, pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        auto *page = static_cast<uint8_t *>(mapped);
        memcpy(page, plain.data(), plain.size());
        // Write access is revoked after the page is filled, so any store into the writer's buffer
        // faults and only a copy can be enciphered.
        ASSERT_EQ(mprotect(page, pageSize, PROT_READ), 0);

        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        PIRP irp = Build(c.where, IRP_MJ_WRITE, page, 512, 0, IRP_PAGING_IO, &event, &iosb);
        // The write is parked in TestFs, so the check below sees the writer's buffer while the
        // filter still has the request in flight.
        TestFs::pendNext = true;
        ASSERT_EQ(IoCallDriver(Top(), irp), STATUS_PENDING);
        EXPECT_EQ(memcmp(page, plain.data(), plain.size()), 0) << "the writer's buffer changed while in flight";
        if (c.switchOffInFlight) {
            // Encryption is switched off after the write went down; the checks below still expect
            // cipher text on the disk and the copy released.
            ASSERT_EQ(Control(IOCTL_FILTER_DISABLE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
        }
        TestFs::CompletePended();
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(memcmp(page, plain.data(), plain.size()), 0) << "the writer's buffer changed";
        EXPECT_EQ(file.disk, AtRest(plain, 512));
        // Counts pool bytes still held under the filter's tag; a copy not freed at completion
        // stays counted.
        EXPECT_EQ(NkPoolBytesOutstanding(kPoolTag), 0u) << "the enciphered copy was not released";
        munmap(page, pageSize);
    }
}

TEST_F(Filter, WriteWithNoRoomForItsEncipheredCopyFailsInsteadOfGoingDownPlain)
{
    Enable();
    ASSERT_EQ(Attach('X' - 'A'), STATUS_SUCCESS);
    file.header.FileSize.QuadPart = 0;
    // No enciphered copy is made of a 2 GiB write; its data is never read.
    uint8_t data[512] = {1, 2, 3};
    // The claimed length of 2 GiB far exceeds the 512-byte array, so the test passes only if the
    // refusal comes before any copy from it.
    EXPECT_EQ(Send(Buffer::Mdl, IRP_MJ_WRITE, data, 0x80000000u, 0, IRP_NOCACHE), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(file.disk.empty()) << "nothing reached the disk";
    EXPECT_EQ(data[0], 1);
    EXPECT_NE(driver->DriverUnload, nullptr) << "the refused write holds nothing back";
    EXPECT_EQ(NkPoolBytesOutstanding(kPoolTag), 0u);
}

// A program's non-cached write reaches the filter with the program's own
// pointer, checked by nobody for being mapped. A buffer that is no memory,
// wholly or past a page boundary, fails the write with an access violation:
// nothing reaches the disk and the filter keeps nothing of it.
TEST_F(Filter, UserWriteFromUnmappedMemoryFailsAndLeavesTheFileAlone)
{
    const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct Case {
        const char *what;
        size_t readableBytes;  // of the buffer, from its start; the rest is unmapped
        ULONG length;
        NTSTATUS status;
    } cases[] = {
        {"readable buffer", 2 * pageSize, 1024, STATUS_SUCCESS},
        {"wholly unmapped", 0, 1024, STATUS_ACCESS_VIOLATION},
        {"unmapped past a page boundary", pageSize, static_cast<ULONG>(pageSize + 512), STATUS_ACCESS_VIOLATION},
    };
    constexpr ULONG kIoPoolTag = 0x206f494e;  // the stand-in I/O manager's requests and MDLs
    Enable();
    ASSERT_EQ(Attach('X' - 'A'), STATUS_SUCCESS);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = AtRest(Pattern(4096, 40), 4096);
        file.header.FileSize.QuadPart = 4096;
        file.disk = before;
        const SIZE_T ioPoolBefore = NkPoolBytesOutstanding(kIoPoolTag);

        // Two pages, the first c.readableBytes of them readable, the rest
        // given back to the system.
        void *mapped = mmap(nullptr, 2 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        auto *buffer = static_cast<uint8_t *>(mapped);
        const auto plain = Pattern(c.length, 90);
        memcpy(buffer, plain.data(), std::min<size_t>(c.readableBytes, plain.size()));
        if (c.readableBytes < 2 * pageSize) {
            ASSERT_EQ(munmap(buffer + c.readableBytes, 2 * pageSize - c.readableBytes), 0);
        }

        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        PIRP irp = Build(Buffer::User, IRP_MJ_WRITE, buffer, c.length, 0, IRP_NOCACHE, &event, &iosb);
        // Marking the request as coming from user mode makes its raw pointer a program's own, the
        // case this test is about.
        irp->RequestorMode = UserMode;
        NTSTATUS s = IoCallDriver(Top(), irp);
        if (s == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            s = iosb.Status;
        }
        EXPECT_EQ(s, c.status);
        EXPECT_EQ(iosb.Status, c.status);
        // On success the first length bytes of the 4096-byte file are replaced and the whole file
        // is expected in at-rest form again.
        if (c.status == STATUS_SUCCESS) {
            auto content = Pattern(4096, 40);
            std::copy(plain.begin(), plain.end(), content.begin());
            EXPECT_EQ(file.disk, AtRest(content, 4096));
        } else {
            EXPECT_EQ(iosb.Information, 0u);
            EXPECT_EQ(file.disk, before) << "the file changed";
            EXPECT_EQ(file.header.FileSize.QuadPart, 4096);
        }
        EXPECT_EQ(NkPoolBytesOutstanding(kPoolTag), 0u) << "the filter's copy was not released";
        EXPECT_EQ(NkPoolBytesOutstanding(kIoPoolTag), ioPoolBefore) << "an MDL or the request was not released";
        EXPECT_NE(driver->DriverUnload, nullptr) << "the write still holds the keys";
        // Only the readable part is still mapped; the rest was given back above.
        if (c.readableBytes != 0) munmap(buffer, c.readableBytes);
    }
}

TEST_F(Filter, NonCachedWritesAreEncipheredUpToTheEndTheyGiveTheFile)
{
    struct Case {
        const char *what;
        LONGLONG sizeBefore, offset;
        ULONG length, flags;
        LONGLONG sizeAfter;
    } cases[] = {
        {"new file", 0, 0, 1024, IRP_NOCACHE, 1024},
        {"append at the end", 512, 512, 512, IRP_NOCACHE, 1024},
        {"write crossing the end", 700, 512, 1024, IRP_NOCACHE, 1536},
        {"write inside the file", 1536, 512, 512, IRP_NOCACHE, 1536},
        // A paging write never moves the end: bytes past it are no data.
        {"paging write crossing the end", 700, 512, 512, IRP_PAGING_IO | IRP_NOCACHE, 700},
    };
    Enable();
    ASSERT_EQ(Attach('X' - 'A'), STATUS_SUCCESS);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The file as it was, stored in its at-rest form.
        auto content = Pattern(static_cast<size_t>(c.sizeBefore), 40);
        file.header.FileSize.QuadPart = c.sizeBefore;
        file.disk = AtRest(content, content.size());
        auto data = Pattern(c.length, 80);
        ASSERT_EQ(Send(Buffer::Mdl, IRP_MJ_WRITE, data.data(), c.length, c.offset, c.flags), STATUS_SUCCESS);
        ASSERT_EQ(file.header.FileSize.QuadPart, c.sizeAfter);

        // content is the file as the filter should see it, padded to cover the write; AtRest
        // enciphers only up to sizeAfter, so for the paging row: 43 blocks and a 12-byte tail
        // XORed 12 down to 1, with bytes 700 to 1023 as written.
        content.resize(std::max<size_t>(content.size(), c.offset + c.length));
        std::copy(data.begin(), data.end(), content.begin() + c.offset);
        EXPECT_EQ(file.disk, AtRest(content, static_cast<size_t>(c.sizeAfter)));

        std::vector<uint8_t> back(content.size());
        // The read covers the whole content, so the deciphered range ends at the same FileSize the
        // write used.
        ASSERT_EQ(Send(Buffer::Mdl, IRP_MJ_READ, back.data(), static_cast<ULONG>(back.size()), 0, IRP_NOCACHE),
                  STATUS_SUCCESS);
        EXPECT_EQ(back, content) << "a read deciphers exactly what the write enciphered";
    }
}

TEST_F(Filter, DetachingWhileARequestIsInFlightKeepsItsKeysUntilCompletion)
{
    Enable();
    ASSERT_EQ(Attach('X' - 'A'), STATUS_SUCCESS);
    file.header.FileSize.QuadPart = 512;
    file.disk = AtRest(Pattern(512, 8), 512);
    std::vector<uint8_t> back(512, 0);
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    PIRP irp = Build(Buffer::Mdl, IRP_MJ_READ, back.data(), 512, 0, IRP_NOCACHE, &event, &iosb);
    TestFs::pendNext = true;
    PDEVICE_OBJECT filter = Top();
    ObReferenceObject(filter);  // the test looks at its memory after it is deleted
    ASSERT_EQ(IoCallDriver(Top(), irp), STATUS_PENDING);
    ULONG index = 'X' - 'A';
    // The detach takes the device off the stack at once while the pending read still holds the key
    // schedule in its extension.
    ASSERT_EQ(Control(IOCTL_FILTER_DETACH_DRIVE, &index, 4, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(volume->AttachedDevice, nullptr);
    EXPECT_TRUE(HoldsKeySchedule(filter)) << "kept for the read in flight";
    TestFs::CompletePended();
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(back, Pattern(512, 8));
    EXPECT_FALSE(HoldsKeySchedule(filter)) << "the last request wipes the keys of a detached filter";
    ObDereferenceObject(filter);
}

// A refresh whose record carries no key leaves the filter in place with no
// key: the old schedule goes at once, or, while a request still holds it,
// once that request is done with it.
TEST_F(Filter, AKeylessRefreshWipesTheKeyScheduleOnceNoRequestHoldsIt)
{
    const ULONG x = 'X' - 'A';
    Enable();
    file.header.FileSize.QuadPart = 512;
    for (bool inFlight : {false, true}) {
        SCOPED_TRACE(inFlight ? "read in flight" : "idle");
        ASSERT_EQ(Attach(x), STATUS_SUCCESS);
        PDEVICE_OBJECT filter = Top();
        file.disk = AtRest(Pattern(512, 8), 512);
        std::vector<uint8_t> back(512, 0);
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        if (inFlight) {
            PIRP irp = Build(Buffer::Mdl, IRP_MJ_READ, back.data(), 512, 0, IRP_NOCACHE, &event, &iosb);
            TestFs::pendNext = true;
            ASSERT_EQ(IoCallDriver(Top(), irp), STATUS_PENDING);
        }
        // keyPresent 0 with the same serial refreshes the filter in place and withdraws its key.
        ASSERT_EQ(Attach(x, 0x1234ABCD, 0), STATUS_SUCCESS);
        EXPECT_EQ(Top(), filter) << "the same filter stays";
        // Idle, the schedule is wiped at once; with the read parked it stays until that read
        // completes.
        EXPECT_EQ(HoldsKeySchedule(filter), inFlight);
        if (inFlight) {
            TestFs::CompletePended();
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            EXPECT_EQ(back, Pattern(512, 8)) << "the read in flight is deciphered with its key";
            EXPECT_FALSE(HoldsKeySchedule(filter)) << "the last request wipes a withdrawn key";
        }
        auto data = Pattern(512, 9);
        ASSERT_EQ(Send(Buffer::Mdl, IRP_MJ_WRITE, data.data(), 512, 0, IRP_PAGING_IO), STATUS_SUCCESS);
        // With no key the paging write reaches the disk as given.
        EXPECT_EQ(file.disk, Pattern(512, 9)) << "no key, no transform";
        // A keyed refresh loads the key again.
        ASSERT_EQ(Attach(x), STATUS_SUCCESS);
        EXPECT_TRUE(HoldsKeySchedule(filter));
        ASSERT_EQ(Send(Buffer::Mdl, IRP_MJ_WRITE, data.data(), 512, 0, IRP_PAGING_IO), STATUS_SUCCESS);
        EXPECT_EQ(file.disk, AtRest(Pattern(512, 9), 512));
        // Detached every pass, so the next pass attaches a fresh filter.
        ASSERT_EQ(Detach(x), STATUS_SUCCESS);
    }
}

TEST_F(Filter, VolumeGoingAwayDeletesItsFilter)
{
    ASSERT_EQ(Attach('X' - 'A'), STATUS_SUCCESS);
    ASSERT_EQ(Attach('Y' - 'A'), STATUS_SUCCESS);
    DeleteVolume();  // the system calls the filter's fast I/O detach
    // Both letters shared one filter, so deleting its volume empties both slots.
    EXPECT_EQ(IsAttached('X' - 'A'), 0u);
    EXPECT_EQ(IsAttached('Y' - 'A'), 0u);
}

TEST_F(Filter, UnloadDetachesEveryFilterAndRemovesTheControlDevice)
{
    ASSERT_EQ(Attach('X' - 'A'), STATUS_SUCCESS);
    // Unload succeeds with a filter attached and nothing pending, takes it off the volume and
    // removes both names of the control device.
    ASSERT_TRUE(NkUnloadDriver(driver));
    // Cleared so TearDown does not unload the driver a second time.
    driver = nullptr;
    EXPECT_EQ(volume->AttachedDevice, nullptr);
    EXPECT_FALSE(NkObjectNameExists("\\DosDevices\\FeCordwain"));
    EXPECT_FALSE(NkObjectNameExists("\\Device\\FeCordwain"));
}

// ------------------------------------------------------------------ key material

TEST_F(Filter, AttachWipesTheKeyBytesOfItsRequest)
{
    Enable();
    // 271 sends the whole buffer, 32 exactly the record, 20 only 4 key bytes; in each case the key
    // bytes that were sent must come back zeroed.
    for (ULONG length : {271u, 32u, 20u}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> rec(271, 0);
        const ULONG fields[4] = {'X' - 'A', 3, 0x1234ABCD, 1};
        memcpy(rec.data(), fields, 16);
        memcpy(rec.data() + 16, kKey, 16);
        // The request is the test's own, so that its buffer outlives it.
        PIRP irp = IoAllocateIrp(control->StackSize, FALSE);
        irp->AssociatedIrp.SystemBuffer = rec.data();
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_FILTER_ATTACH_DRIVE;
        sp->Parameters.DeviceIoControl.InputBufferLength = length;
        IoSetCompletionRoutine(
            irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr, TRUE,
            TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(control, irp), STATUS_SUCCESS);
        IoFreeIrp(irp);
        EXPECT_EQ(memcmp(rec.data(), fields, 16), 0) << "the fields before the key stay";
        // Only bytes 16 up to the length sent, at most 32, must be zero: for length 20 that is 4
        // bytes.
        const size_t keyEnd = std::min<size_t>(length, 32);
        EXPECT_EQ(std::count(rec.begin() + 16, rec.begin() + keyEnd, 0), ptrdiff_t(keyEnd - 16))
            << "key bytes left in the request";
        EXPECT_EQ(IsAttached('X' - 'A'), 1u);
        // A 20-byte record carries no whole key, so the write check runs only for 32 and up.
        if (length >= 32) {
            file.header.FileSize.QuadPart = 512;
            auto data = Pattern(512, 30);
            ASSERT_EQ(Send(Buffer::Mdl, IRP_MJ_WRITE, data.data(), 512, 0, IRP_PAGING_IO), STATUS_SUCCESS);
            EXPECT_EQ(file.disk, AtRest(Pattern(512, 30), 512)) << "the key was loaded before it was wiped";
        }
        ASSERT_EQ(Detach('X' - 'A'), STATUS_SUCCESS);
    }
}

TEST_F(Filter, FilterGoingAwayWipesItsKeySchedule)
{
    const ULONG x = 'X' - 'A';
    struct Case {
        const char *what;
        std::function<void()> goAway;
    } cases[] = {
        {"detach request", [&] { ASSERT_EQ(Detach(x), STATUS_SUCCESS); }},
        {"a new serial replaces the filter",
         [&] { ASSERT_EQ(Attach(x, 0x55555555, 0), STATUS_SUCCESS); }},
        {"the volume goes away", [&] {
             // The new volume gives the next case a fresh stack, and Top then names it instead of
             // the deleted filter.
             DeleteVolume();
             NewVolume();
         }},
        {"unload", [&] {
             ASSERT_TRUE(NkUnloadDriver(driver));
             driver = nullptr;
         }},
    };
    Enable();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Attach(x), STATUS_SUCCESS);
        PDEVICE_OBJECT filter = Top();
        ObReferenceObject(filter);  // the test looks at its memory after it is deleted
        EXPECT_TRUE(HoldsKeySchedule(filter));
        c.goAway();
        EXPECT_NE(Top(), filter);
        EXPECT_FALSE(HoldsKeySchedule(filter)) << "the key schedule outlived the filter";
        ObDereferenceObject(filter);
    }
}

TEST_F(Filter, ShortAttachRecordsAttachWithoutLoadingAKey)
{
    Enable();
    // Each length from 4 to 31 carries the drive index but not the whole key, so the drive is
    // attached with no key and data passes plain.
    for (ULONG length : {4u, 12u, 16u, 31u}) {
        SCOPED_TRACE(length);
        ASSERT_EQ(Attach('X' - 'A', 0x1234ABCD, 1, length), STATUS_SUCCESS);
        EXPECT_EQ(IsAttached('X' - 'A'), 1u);
        file.header.FileSize.QuadPart = 512;
        auto data = Pattern(512, 2);
        ASSERT_EQ(Send(Buffer::Mdl, IRP_MJ_WRITE, data.data(), 512, 0, IRP_PAGING_IO), STATUS_SUCCESS);
        EXPECT_EQ(file.disk, Pattern(512, 2)) << "no key, no transform";
        ULONG index = 'X' - 'A';
        ASSERT_EQ(Control(IOCTL_FILTER_DETACH_DRIVE, &index, 4, nullptr, 0), STATUS_SUCCESS);
    }
    // A short refresh of a keyed filter keeps its key and serial.
    ASSERT_EQ(Attach('X' - 'A'), STATUS_SUCCESS);
    PDEVICE_OBJECT filter = Top();
    // A 4-byte refresh sends only the index; the serial 0 and keyPresent 0 after it never reach
    // the driver, so the keyed filter stays as it was.
    ASSERT_EQ(Attach('X' - 'A', 0, 0, 4), STATUS_SUCCESS);
    EXPECT_EQ(Top(), filter);
    auto data = Pattern(512, 2);
    ASSERT_EQ(Send(Buffer::Mdl, IRP_MJ_WRITE, data.data(), 512, 0, IRP_PAGING_IO), STATUS_SUCCESS);
    EXPECT_EQ(file.disk, AtRest(Pattern(512, 2), 512));
}

// ------------------------------------------------------------------ concurrency

// Runs rounds of two steps on two threads released together: before each
// round `setup` runs here, after it `check`, which ends the race early by
// returning false.
void Race(int rounds, const std::function<void()> &setup, const std::function<void()> &a,
          const std::function<void()> &b, const std::function<bool(int)> &check)
{
    // go publishes the round to run, done counts finished steps over both workers, last is the
    // final round and check can lower it. The main loop waits for 2 times round steps before
    // checking, so rounds never overlap.
    std::atomic<int> go{0}, done{0}, last{rounds};
    auto worker = [&](const std::function<void()> *step) {
        for (int round = 1;; ++round) {
            while (go.load() < round && round <= last.load()) std::this_thread::yield();
            // A worker leaves once its next round is past last, whether set at the start or
            // lowered by check.
            if (round > last.load()) return;
            (*step)();
            done.fetch_add(1);
        }
    };
    std::thread ta(worker, &a), tb(worker, &b);
    for (int round = 1; round <= last.load(); ++round) {
        setup();
        go.store(round);
        while (done.load() < 2 * round) std::this_thread::yield();
        // Lowering last to this round stops both workers before they start another.
        if (!check(round)) last.store(round);
    }
    ta.join();
    tb.join();
}

constexpr int kRaceRounds = 500;

TEST_F(Filter, ConcurrentControlRequestsLeaveAtMostOneFilterOnTheVolume)
{
    const ULONG x = 'X' - 'A', y = 'Y' - 'A';
    const std::function<void()> attachX = [&] { EXPECT_EQ(Attach(x), STATUS_SUCCESS); };
    const std::function<void()> attachY = [&] { EXPECT_EQ(Attach(y), STATUS_SUCCESS); };
    const std::function<void()> replaceX = [&] { EXPECT_EQ(Attach(x, 0x55555555), STATUS_SUCCESS); };
    const std::function<void()> detachX = [&] { EXPECT_EQ(Detach(x), STATUS_SUCCESS); };
    const std::function<void()> detachY = [&] { EXPECT_EQ(Detach(y), STATUS_SUCCESS); };
    const std::function<void()> volumeGoes = [&] { DeleteVolume(); };
    struct Case {
        const char *what;
        bool attachedBefore;  // X: and Y: share a filter before the two steps
        // References to the named step functions above, which outlive the array.
        const std::function<void()> &first, &second;
    } cases[] = {
        {"two detaches of one drive", true, detachX, detachX},
        {"detaches of two letters sharing the filter", true, detachX, detachY},
        {"two attaches of one drive", false, attachX, attachX},
        {"two attaches of two letters of one volume", false, attachX, attachY},
        {"attach against detach", true, attachY, detachX},
        {"attach with a new serial against detach", true, replaceX, detachX},
        {"detach against the volume going away", true, detachX, volumeGoes},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each round starts from a known state: a volume remounted if the last round deleted it,
        // both slots emptied, and when attachedBefore, both letters on one filter.
        auto setup = [&] {
            if (volume == nullptr) NewVolume();
            EXPECT_EQ(Detach(x), STATUS_SUCCESS);
            EXPECT_EQ(Detach(y), STATUS_SUCCESS);
            if (c.attachedBefore) {
                EXPECT_EQ(Attach(x), STATUS_SUCCESS);
                EXPECT_EQ(Attach(y), STATUS_SUCCESS);
                EXPECT_EQ(FiltersOnVolume(), 1);
            }
        };
        // After a round there is at most one filter, and a slot is filled exactly when one is on
        // the volume; a volume that went away leaves no slot filled. A failure stops further
        // rounds.
        auto check = [&](int round) {
            bool anySlot = IsAttached(x) != 0 || IsAttached(y) != 0;
            if (volume == nullptr) {
                EXPECT_FALSE(anySlot) << "round " << round << ": the filter of a volume that went away stays";
            } else {
                int filters = FiltersOnVolume();
                EXPECT_LE(filters, 1) << "round " << round;
                EXPECT_EQ(anySlot, filters == 1) << "round " << round;
            }
            return !HasFailure();
        };
        Race(kRaceRounds, setup, c.first, c.second, check);
        // Left empty and mounted for the next case and for TearDown.
        if (volume == nullptr) NewVolume();
        EXPECT_EQ(Detach(x), STATUS_SUCCESS);
        EXPECT_EQ(Detach(y), STATUS_SUCCESS);
    }
    EXPECT_EQ(volume->AttachedDevice, nullptr);
}

TEST_F(Filter, RequestsRacingAttachAndDetachMeetALiveFilterAndAWholeKey)
{
    Enable();
    const ULONG x = 'X' - 'A';
    file.header.FileSize.QuadPart = 512;
    const auto plain = Pattern(512, 21);
    const auto cipher = AtRest(plain, 512);
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    int failed = 0, mixed = 0, touched = 0;
    // The writer keeps sending paging writes holding the top device while the main thread attaches
    // and detaches X:; each write must succeed, leave its buffer alone and reach the disk wholly
    // plain or wholly enciphered.
    std::thread io([&] {
        PFAST_IO_DISPATCH fio = driver->FastIoDispatch;
        while (!stop.load()) {
            auto data = plain;
            if (SendHoldingTop(IRP_MJ_WRITE, data.data(), 512, 0, IRP_PAGING_IO) != STATUS_SUCCESS) ++failed;
            else if (file.disk != plain && file.disk != cipher) ++mixed;
            if (data != plain) ++touched;
            // Also drives the section acquire path, which finds the filter from the file object's
            // volume, during the race.
            fio->AcquireFileForNtCreateSection(fileObject);
            ++writes;
        }
    });
    // The rounds go on until the writer has met them a good number of
    // times: on a busy machine its thread may not run during the first ones.
    constexpr int kWritesMet = 100;
    // At least kRaceRounds rounds, extended up to 100 times as many until the writer has finished
    // kWritesMet writes.
    for (int round = 0; round < kRaceRounds || (writes.load() < kWritesMet && round < 100 * kRaceRounds); ++round) {
        EXPECT_EQ(Attach(x), STATUS_SUCCESS);
        EXPECT_EQ(Detach(x), STATUS_SUCCESS);
    }
    stop = true;
    io.join();
    EXPECT_GE(writes.load(), kWritesMet);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(mixed, 0) << "a write reached the disk neither plain nor wholly enciphered";
    EXPECT_EQ(touched, 0) << "the writer's buffer changed";
}

// ------------------------------------------------------------------ keys armed before the mount

// The drive letter does not exist yet when the key is sent, as before the
// mount tool runs; the volume then mounts through the file system's
// control device, where the filter watches the mount.
class FilterMount : public Filter {
protected:
    static constexpr ULONG kSerial = 0x5EED0001;
    static constexpr ULONG kX = 'X' - 'A';

    // Starts from a disk with no volume and no X: letter and with encryption on, so an attach for
    // X: can only arm a key.
    void SetUp() override
    {
        Filter::SetUp();
        // A fatal failure in the base SetUp leaves nothing to take down here.
        if (HasFatalFailure()) return;
        TestFs::pendMount = false;
        DeleteVolume();
        NkUnmapDrive('X');
        Enable();
    }
    void TearDown() override
    {
        TestFs::pendMount = false;
        TestFs::mountOnOpen = false;
        Filter::TearDown();
    }
    // Mounts a new volume with the serial number on the disk and gives it
    // its letter, as the mount tool does.
    NTSTATUS MountNew(ULONG serial)
    {
        // Mounts through the file system's control device, where the filter's mount watch sits;
        // the completer is joined so a pended mount has finished before the VPB is read.
        TestFs::mountSerial = serial;
        NTSTATUS s = NkSendMountRequest(TestFs::fsControl, diskDevice);
        if (TestFs::mountCompleter.joinable()) TestFs::mountCompleter.join();
        volume = diskDevice->Vpb->DeviceObject;
        if (NT_SUCCESS(s)) NkMapDriveToDevice('X', diskDevice);
        return s;
    }
    void RemoveVolume()
    {
        DeleteVolume();
        NkUnmapDrive('X');
    }
    // The paging write of a new 100-byte file's only sector, the first
    // request on the volume after its mount. Returns what was written.
    std::vector<uint8_t> WriteFirstSector()
    {
        // The first 100 bytes are the file and the rest 0xEE, so the check shows enciphering stops
        // at FileSize.
        file.disk.assign(512, 0);
        file.header.FileSize.QuadPart = 100;
        std::vector<uint8_t> page(512, 0xEE);
        auto plain = Pattern(100, 3);
        memcpy(page.data(), plain.data(), 100);
        const auto written = page;
        EXPECT_EQ(Send(Buffer::Mdl, IRP_MJ_WRITE, page.data(), 512, 0, IRP_PAGING_IO | IRP_NOCACHE), STATUS_SUCCESS);
        return written;
    }
};

TEST_F(FilterMount, KeyArmedBeforeTheDriveExistsEnciphersTheFirstWriteAfterTheMount)
{
    for (bool pend : {false, true}) {
        SCOPED_TRACE(pend ? "mount completed later at dispatch level" : "mount completed at once");
        TestFs::pendMount = pend;
        ASSERT_EQ(Attach(kX, kSerial), STATUS_SUCCESS);
        // With no drive the attach only arms the key for kSerial, and the slot shows empty.
        EXPECT_EQ(IsAttached(kX), 0u) << "no drive yet";

        // The volume mounts with the armed serial, so the filter attaches during the mount, in
        // both completion modes.
        ASSERT_EQ(MountNew(kSerial), STATUS_SUCCESS);
        EXPECT_EQ(IsAttached(kX), 1u) << "attached while the volume mounted";
        EXPECT_EQ(FiltersOnVolume(), 1);
        const auto written = WriteFirstSector();
        EXPECT_EQ(file.disk, AtRest(written, 100)) << "the first write lies enciphered";
        std::vector<uint8_t> back(512, 0);
        ASSERT_EQ(Send(Buffer::Mdl, IRP_MJ_READ, back.data(), 512, 0, IRP_PAGING_IO), STATUS_SUCCESS);
        EXPECT_EQ(back, written);

        // The attach request sent after the mount finds the slot filled
        // and refreshes it in place.
        ASSERT_EQ(Attach(kX, kSerial), STATUS_SUCCESS);
        EXPECT_EQ(FiltersOnVolume(), 1);
        EXPECT_EQ(IsAttached(kX), 1u);

        // Detached and removed each pass, so the second pass arms and mounts afresh.
        ASSERT_EQ(Detach(kX), STATUS_SUCCESS);
        RemoveVolume();
    }
}

// Attaching opens the drive's root; when that open is the volume's first
// use it mounts the volume, and the mount passes the filter's watch, which
// takes the control lock: the attach must not hold it across the open.
TEST_F(FilterMount, AttachWhoseRootOpenMountsTheVolumeAttachesIt)
{
    TestFs::mountSerial = kSerial;
    TestFs::mountOnOpen = true;
    ASSERT_EQ(NkMapDriveToDevice('X', diskDevice), STATUS_SUCCESS);
    // Run on another thread with a 10-second limit, so an attach that waits on itself ends the
    // process instead of hanging the run.
    auto attach = std::async(std::launch::async, [this] { return Attach(kX, kSerial); });
    if (attach.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the attach request never finished: it waits for itself";
        // _exit skips normal cleanup, so the failure text is flushed first.
        fflush(stdout);
        _exit(1);
    }
    EXPECT_EQ(attach.get(), STATUS_SUCCESS);
    // The open made by the attach mounted the volume, so the test reads it from the VPB instead of
    // calling NewVolume.
    volume = diskDevice->Vpb->DeviceObject;
    ASSERT_NE(volume, nullptr) << "the open mounted no volume";
    EXPECT_EQ(IsAttached(kX), 1u);
    EXPECT_EQ(FiltersOnVolume(), 1);
    const auto written = WriteFirstSector();
    EXPECT_EQ(file.disk, AtRest(written, 100));
}

TEST_F(FilterMount, VolumeIsLeftAloneUnlessAKeyIsStillArmedForItsSerial)
{
    enum class Then { Nothing, Detach, ReloadDriver };
    struct Case {
        const char *name;
        ULONG armedSerial;
        Then then;
    };
    const Case cases[] = {
        {"another volume's serial", kSerial + 1, Then::Nothing},
        {"detach withdraws the armed key", kSerial, Then::Detach},
        {"unload wipes the armed key", kSerial, Then::ReloadDriver},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Attach(kX, c.armedSerial), STATUS_SUCCESS);
        if (c.then == Then::Detach) {
            ASSERT_EQ(Detach(kX), STATUS_SUCCESS);
        }
        // After reload the control device is looked up again and encryption switched on again,
        // since unloading removed both.
        if (c.then == Then::ReloadDriver) {
            ASSERT_TRUE(NkUnloadDriver(driver));
            driver = nullptr;
            ASSERT_EQ(NkLoadDriver(FeCordwainDriverEntry, "FeCordwain", &driver), STATUS_SUCCESS);
            control = NkLookupDevice("\\??\\FeCordwain");
            Enable();
        }

        ASSERT_EQ(MountNew(kSerial), STATUS_SUCCESS);
        EXPECT_EQ(IsAttached(kX), 0u);
        EXPECT_EQ(FiltersOnVolume(), 0);
        const auto written = WriteFirstSector();
        // No armed key matches, so nothing attaches and the sector lies on disk as written.
        EXPECT_EQ(file.disk, written) << "stored as written";
        ASSERT_EQ(Detach(kX), STATUS_SUCCESS);
        RemoveVolume();
    }
}

// A detach request sent while the mount attaches the filter (caught the
// moment the filter device goes on the volume) waits for the attach to
// end and then takes the filter; it never withdraws the armed key under
// the attach, leaving an unkeyed filter in the slot. The hook gives the
// detach a short while to run through, which it does only when unguarded.
TEST_F(FilterMount, DetachDuringTheMountAttachWaitsForItAndTakesTheFilter)
{
    struct Race {
        std::function<void()> detach;
        std::thread detacher;
        std::atomic<bool> detached{false};
    } race{[this] { Detach(kX); }, {}, {}};
    ASSERT_EQ(Attach(kX, kSerial), STATUS_SUCCESS);
    // The hook runs the moment a filter device is attached to the volume; it clears itself, starts
    // the detach on another thread, and waits up to about 50 ms for it to finish before the attach
    // goes on.
    NkSetAttachHook(
        [](void *context) {
            auto *r = static_cast<Race *>(context);
            NkSetAttachHook(nullptr, nullptr);
            r->detacher = std::thread([r] {
                r->detach();
                r->detached = true;
            });
            for (int i = 0; i < 50 && !r->detached; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        &race);
    EXPECT_EQ(MountNew(kSerial), STATUS_SUCCESS);
    NkSetAttachHook(nullptr, nullptr);
    // A joinable thread shows the hook ran, so the mount did attach a filter.
    ASSERT_TRUE(race.detacher.joinable()) << "the mount attached no filter";
    race.detacher.join();
    EXPECT_EQ(IsAttached(kX), 0u);
    EXPECT_EQ(FiltersOnVolume(), 0);
}

TEST_F(FilterMount, MountAttachRacingADetachNeverLeavesAFilterBehind)
{
    for (int round = 0; round < 200; ++round) {
        ASSERT_EQ(Attach(kX, kSerial), STATUS_SUCCESS);
        NTSTATUS mounted = STATUS_UNSUCCESSFUL;
        // The mount runs on its own thread while this one detaches; 200 rounds vary which comes
        // first, and each round arms again and removes the volume.
        std::thread mounter([&] { mounted = MountNew(kSerial); });
        EXPECT_EQ(Detach(kX), STATUS_SUCCESS);
        mounter.join();
        ASSERT_EQ(mounted, STATUS_SUCCESS);
        // Either order ends the same: the detach withdrew the armed key or
        // took the filter the mount had attached.
        ASSERT_EQ(IsAttached(kX), 0u) << "round " << round;
        ASSERT_EQ(FiltersOnVolume(), 0) << "round " << round;
        RemoveVolume();
    }
}

TEST_F(FilterMount, FileSystemGoingAwayTakesTheMountWatchWithIt)
{
    // Counts filter devices stacked on the file system's control device, walking upward through
    // AttachedDevice.
    auto watchers = [&] {
        int n = 0;
        for (PDEVICE_OBJECT d = TestFs::fsControl->AttachedDevice; d != nullptr; d = d->AttachedDevice)
            n += d->DriverObject == driver;
        return n;
    };
    EXPECT_EQ(watchers(), 1) << "a file system registered before the filter loaded is watched";
    IoUnregisterFileSystem(TestFs::fsControl);
    EXPECT_EQ(watchers(), 0);
    IoRegisterFileSystem(TestFs::fsControl);
    EXPECT_EQ(watchers(), 1) << "and one registered while it is loaded";
}

}  // namespace
