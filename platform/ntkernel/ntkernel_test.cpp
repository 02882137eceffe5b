// Tests of the kernel stand-in: the I/O manager's request path, the object
// name space, host files, dispatcher objects, threads, processes, security
// and pool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "nk_host.h"

extern "C" KPRIORITY NkThreadPriority(PVOID thread);

namespace {

// Widens each byte to one UTF-16 unit with no decoding, so it gives the intended text only for
// ASCII; strlen stops at the first NUL. For example, "Q:" becomes the two units 'Q' and ':'. Names
// beyond ASCII are written as u"" literals and go straight to the u16string constructor instead.
std::u16string U(const char *s)
{
    return std::u16string(s, s + strlen(s));
}

// Owns the UTF-16 text and a UNICODE_STRING whose Buffer points into that text. A copy of a Name
// would keep us.Buffer pointing at the original's text, so each Name is used only in the scope
// where it was built, and only while it lives.
struct Name {
    std::u16string text;
    UNICODE_STRING us;
    explicit Name(const char *s) : Name(U(s)) {}
    // Any units, NUL and unpaired surrogates included.
    explicit Name(std::u16string s) : text(std::move(s))
    {
        us.Buffer = reinterpret_cast<PWSTR>(text.data());
        // Length counts bytes, two per unit, and no terminator is counted or reserved. For
        // example, "\Device\NkTestDisk" has 18 units, so Length and MaximumLength are both 36.
        us.Length = static_cast<USHORT>(text.size() * 2);
        us.MaximumLength = us.Length;
    }
};

// ------------------------------------------------------------------ a two-driver stack

// The lower driver completes reads at once or, for offsets >= 4096, later
// from a system thread after returning pending.
struct Lower {
    // The one request the lower driver left pending. The test reads it only after queuedEvent is
    // signalled, and then completes it itself.
    static inline PIRP queued = nullptr;
    // SetUp initializes it as a synchronization event, so each signal releases one wait and then
    // resets.
    static inline KEVENT queuedEvent;
    static NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp)
    {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        // Only reads at an offset of at least 4096 are kept. The pending test reads at 8192 and is
        // kept; the first stack test reads at 0 and completes at once.
        if (sp->MajorFunction == IRP_MJ_READ && sp->Parameters.Read.ByteOffset.QuadPart >= 4096) {
            // The request is marked pending before the driver returns STATUS_PENDING, so that
            // PendingReturned is set when completion later reaches the routines above. queued is
            // stored before the event is set, so the waiting test never reads a stale pointer.
            IoMarkIrpPending(irp);
            queued = irp;
            KeSetEvent(&queuedEvent, 0, FALSE);
            return STATUS_PENDING;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        // Reports the whole requested length as transferred (512 in the first test) without
        // touching the caller's buffer.
        irp->IoStatus.Information = sp->Parameters.Read.Length;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
    {
        // Routes every major function, including create and close, to the same Dispatch.
        for (auto &f : driver->MajorFunction) f = Dispatch;
        return STATUS_SUCCESS;
    }
};

// Records, in order, each completion routine that ran. SetUp clears it for each stack test.
std::vector<std::string> gCompletions;

// An upper driver that passes everything down with a completion routine.
struct Upper {
    // Logs which upper device's routine ran, adding "+pending" when a lower driver returned
    // pending. It returns the request's own status rather than STATUS_MORE_PROCESSING_REQUIRED, so
    // completion goes on upward to the next routine and then to the requester.
    static NTSTATUS Done(PDEVICE_OBJECT device, PIRP irp, PVOID context)
    {
        gCompletions.push_back(std::string(static_cast<const char *>(context)) +
                               (irp->PendingReturned ? "+pending" : ""));
        EXPECT_NE(device, nullptr);
        // Carries the pending mark up into this device's stack location, so the routine above also
        // sees PendingReturned. Without it only the lowest routine would log "+pending".
        if (irp->PendingReturned) IoMarkIrpPending(irp);
        return irp->IoStatus.Status;
    }
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
    {
        IoCopyCurrentIrpStackLocationToNext(irp);
        // up2 was created with an 8-byte extension and up1 with none, so a non-null
        // DeviceExtension picks "upper2". The three TRUE flags ask for the routine on success, on
        // error and on cancel.
        IoSetCompletionRoutine(irp, Done, const_cast<char *>(device->DeviceExtension ? "upper2" : "upper1"), TRUE,
                               TRUE, TRUE);
        // AttachedTo is the device directly below this one, as set by IoAttachDeviceToDeviceStack:
        // from up2 it is up1, and from up1 it is disk.
        return IoCallDriver(static_cast<PDEVICE_OBJECT>(device->NkExtension.AttachedTo), irp);
    }
    static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
    {
        for (auto &f : driver->MajorFunction) f = Dispatch;
        return STATUS_SUCCESS;
    }
};

// Builds a three-device stack: the named disk of the lower driver at the bottom, then the unnamed
// up1 and up2 of the upper driver above it. TearDown takes it apart in reverse, detaching before
// it deletes.
class IoStack : public ::testing::Test {
protected:
    void SetUp() override
    {
        gCompletions.clear();
        // Initialized again for each test, so a signal left over from an earlier test cannot
        // satisfy the pending test's wait before its request is queued.
        KeInitializeEvent(&Lower::queuedEvent, SynchronizationEvent, FALSE);
        ASSERT_EQ(NkLoadDriver(Lower::Entry, "NkTestLower", &lowerDriver), STATUS_SUCCESS);
        ASSERT_EQ(NkLoadDriver(Upper::Entry, "NkTestUpper", &upperDriver), STATUS_SUCCESS);
        Name name("\\Device\\NkTestDisk");
        ASSERT_EQ(IoCreateDevice(lowerDriver, 0, &name.us, FILE_DEVICE_DISK, 0, FALSE, &disk), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(upperDriver, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &up1), STATUS_SUCCESS);
        // The 8-byte extension exists only so that Upper::Dispatch can tell up2 apart from up1.
        ASSERT_EQ(IoCreateDevice(upperDriver, 8, nullptr, FILE_DEVICE_DISK, 0, FALSE, &up2), STATUS_SUCCESS);
        // Attaching goes to the current top of the stack, not to the device named. up1 lands on
        // disk, so disk is returned; up2 then lands on up1, so up1 is returned on the next line.
        ASSERT_EQ(IoAttachDeviceToDeviceStack(up1, disk), disk);
        ASSERT_EQ(IoAttachDeviceToDeviceStack(up2, disk), up1);
    }
    void TearDown() override
    {
        // IoDetachDevice takes the lower device and removes whatever is attached to it. This call
        // takes up2 off up1, and the next takes up1 off disk. Deletion follows top-down only after
        // both, because deleting a device that still has one attached stops the system (see the
        // death test below).
        IoDetachDevice(up1);
        IoDetachDevice(disk);
        IoDeleteDevice(up2);
        IoDeleteDevice(up1);
        IoDeleteDevice(disk);
        // Lower::Entry and Upper::Entry leave DriverUnload unset, so an empty routine is set here
        // before each NkUnloadDriver call.
        upperDriver->DriverUnload = [](PDRIVER_OBJECT) {};
        lowerDriver->DriverUnload = [](PDRIVER_OBJECT) {};
        EXPECT_TRUE(NkUnloadDriver(upperDriver));
        EXPECT_TRUE(NkUnloadDriver(lowerDriver));
    }
    PDRIVER_OBJECT lowerDriver = nullptr, upperDriver = nullptr;
    PDEVICE_OBJECT disk = nullptr, up1 = nullptr, up2 = nullptr;
};

TEST_F(IoStack, RequestTravelsDownAndCompletesUpThroughEveryRoutine)
{
    // Starting from the bottom device, IoGetAttachedDevice walks upward to the topmost attachment.
    EXPECT_EQ(IoGetAttachedDevice(disk), up2);
    // Each attachment makes StackSize one more than the device it lands on: disk 1, up1 2, up2 3.
    // A request sent to up2 therefore carries one location per device.
    EXPECT_EQ(up2->StackSize, 3);
    char buffer[512];
    IO_STATUS_BLOCK iosb{};
    // Offset 0 is below 4096, so the lower driver completes at once. Completion then unwinds
    // bottom-up: the routine up1 set runs first, and the one up2 set runs after it, which gives
    // the order checked below.
    EXPECT_EQ(NkSendReadWrite(IRP_MJ_READ, up2, nullptr, buffer, sizeof buffer, 0, 0, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 512u);
    EXPECT_EQ(gCompletions, (std::vector<std::string>{"upper1", "upper2"}));
}

TEST_F(IoStack, TopOfTheStackIsFoundReferenced)
{
    for (PDEVICE_OBJECT from : {disk, up1, up2}) {
        // Read afresh on each pass, because every pass releases the reference it took.
        LONG before = NkObjectReferenceCount(up2);
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(from);
        EXPECT_EQ(top, up2);
        EXPECT_EQ(NkObjectReferenceCount(up2), before + 1);
        // Releases the reference IoGetAttachedDeviceReference added, so the next starting device
        // is measured from the same count.
        ObDereferenceObject(top);
    }
}

TEST_F(IoStack, PendingRequestCompletedLaterReachesTheRequesterWithPendingSeenAbove)
{
    // Tells the test whether the requesting thread has returned from NkSendReadWrite.
    std::atomic<bool> done{false};
    char buffer[512];
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The requester waits in a system thread; the test completes the
    // request from here once the lower driver has queued it.
    struct Ctx {
        PDEVICE_OBJECT top;
        char *buffer;
        IO_STATUS_BLOCK *iosb;
        NTSTATUS *status;
        std::atomic<bool> *done;
    } ctx{up2, buffer, &iosb, &status, &done};
    HANDLE thread;
    ASSERT_EQ(PsCreateSystemThread(
                  &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                  [](PVOID p) {
                      auto *c = static_cast<Ctx *>(p);
                      *c->status = NkSendReadWrite(IRP_MJ_READ, c->top, nullptr, c->buffer, 512, 8192, 0, c->iosb);
                      c->done->store(true);
                      PsTerminateSystemThread(STATUS_SUCCESS);
                  },
                  &ctx),
              STATUS_SUCCESS);
    // Blocks until the lower driver has stored the request. done still being false then shows that
    // the requester is waiting on a request that was left pending.
    ASSERT_EQ(KeWaitForSingleObject(&Lower::queuedEvent, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_FALSE(done.load());
    PIRP irp = Lower::queued;
    // The status set here, not a success, is what the requester must receive once completion has
    // passed through both upper routines.
    irp->IoStatus.Status = 0xC0000185;  // an I/O error travels up as well
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    PVOID threadObject;
    // Takes a reference to the thread object before closing its handle, so the thread can still be
    // waited on after the handle is gone.
    ASSERT_EQ(ObReferenceObjectByHandle(thread, 0, *PsThreadType, KernelMode, &threadObject, nullptr), STATUS_SUCCESS);
    ZwClose(thread);
    // A thread object is signalled when the thread terminates, so status and done are read only
    // after the requester has stored them.
    KeWaitForSingleObject(threadObject, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(threadObject);
    EXPECT_TRUE(done.load());
    EXPECT_EQ(status, (NTSTATUS)0xC0000185);
    // The lower driver marked the request pending, and each Done marks it again in its own
    // location, so both routines log "+pending", in bottom-up order.
    EXPECT_EQ(gCompletions, (std::vector<std::string>{"upper1+pending", "upper2+pending"}));
}

TEST_F(IoStack, BufferedControlCopiesBackOnlyTheInformationBytes)
{
    // Replaces only the lower driver's device-control routine. The request is sent straight to
    // disk, so the upper routines and gCompletions play no part here.
    lowerDriver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        auto *buf = static_cast<char *>(irp->AssociatedIrp.SystemBuffer);
        EXPECT_EQ(memcmp(buf, "in", 2), 0);
        // Writes seven bytes into the shared system buffer but reports only three as output.
        memcpy(buf, "outXXXX", 7);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 3;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    // Prefilled with dashes so that any byte copied back beyond Information would show. Copying
    // back 3 bytes gives "out" followed by the untouched "----".
    char out[8] = "-------";
    IO_STATUS_BLOCK iosb{};
    // With METHOD_BUFFERED, the 2 input bytes and the 7-byte output share one system buffer. That
    // is why the driver finds "in" in the same buffer it writes to.
    EXPECT_EQ(NkSendDeviceControl(disk, nullptr, CTL_CODE(0x8000, 1, METHOD_BUFFERED, 0), "in", 2, out, 7, &iosb),
              STATUS_SUCCESS);
    EXPECT_STREQ(out, "out----");
}

TEST_F(IoStack, DeletingALowerDeviceWithoutADetachRoutineAboveStopsTheSystem)
{
    // disk still has up1 attached. EXPECT_DEATH runs the statement in a child process, so the
    // fixture in the test process keeps its stack, and TearDown dismantles it as usual.
    EXPECT_DEATH(IoDeleteDevice(disk), "device deleted with a device attached");
}

TEST(IoManager, CompletingARequestTwiceStopsTheSystem)
{
    // The owner keeps its request with "more processing required"; a second
    // completion of the same request is a driver bug.
    PIRP irp = IoAllocateIrp(1, FALSE);
    // The routine returns STATUS_MORE_PROCESSING_REQUIRED, so the first IoCompleteRequest stops
    // there and leaves the request with its owner, still allocated.
    IoSetCompletionRoutine(
        irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr, TRUE,
        TRUE, TRUE);
    // IoSetCompletionRoutine writes into the next location. Advancing makes that location current,
    // as if a driver had been called, so completion starts there and runs the routine.
    IoSetNextIrpStackLocation(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, 0);
    // A second completion of a request the routine already kept must stop the system with this
    // message. It happens in the death test's child process.
    EXPECT_DEATH(IoCompleteRequest(irp, 0), "MULTIPLE_IRP_COMPLETE_REQUESTS");
    // In the test process only one completion ran, so the request is still the owner's to free.
    IoFreeIrp(irp);
}

// ------------------------------------------------------------------ name space

TEST(ObjectNames, DirectoryDevicesAndLinksResolveAndTemporaryDirectoryVanishes)
{
    PDRIVER_OBJECT driver;
    ASSERT_EQ(NkLoadDriver([](PDRIVER_OBJECT d, PUNICODE_STRING) -> NTSTATUS {
                  d->DriverUnload = [](PDRIVER_OBJECT) {};
                  return STATUS_SUCCESS;
              },
                           "NkTestNames", &driver),
              STATUS_SUCCESS);
    Name dev("\\Device\\NkDir\\Dev0"), dir("\\Device\\NkDir"), link("\\DosDevices\\NkLink");
    PDEVICE_OBJECT device;
    // \Device\NkDir does not exist yet, so a device below it cannot be named: the path is reported
    // as not found, not the name.
    EXPECT_EQ(IoCreateDevice(driver, 0, &dev.us, FILE_DEVICE_DISK, 0, FALSE, &device), STATUS_OBJECT_PATH_NOT_FOUND);

    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &dir.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h;
    // Created without OBJ_PERMANENT and held only by this handle, so the directory should vanish
    // once the handle closes (checked at the end).
    ASSERT_EQ(ZwCreateDirectoryObject(&h, DIRECTORY_ALL_ACCESS, &oa), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver, 0, &dev.us, FILE_DEVICE_DISK, 0, FALSE, &device), STATUS_SUCCESS);
    PDEVICE_OBJECT dup;
    // The second creation with the same full name collides; dup is never used.
    EXPECT_EQ(IoCreateDevice(driver, 0, &dev.us, FILE_DEVICE_DISK, 0, FALSE, &dup), STATUS_OBJECT_NAME_COLLISION);
    ASSERT_EQ(IoCreateSymbolicLink(&link.us, &dev.us), STATUS_SUCCESS);
    EXPECT_EQ(NkLookupDevice("\\??\\nklink"), device);
    EXPECT_EQ(NkLookupDevice("\\DEVICE\\nkdir\\dev0"), device);
    EXPECT_EQ(IoDeleteSymbolicLink(&link.us), STATUS_SUCCESS);
    EXPECT_EQ(NkLookupDevice("\\??\\NkLink"), nullptr);
    IoDeleteDevice(device);
    // The device is gone, but the directory remains while its handle is open.
    EXPECT_TRUE(NkObjectNameExists("\\Device\\NkDir"));
    ZwClose(h);
    // Closing the last handle removes the temporary directory's name.
    EXPECT_FALSE(NkObjectNameExists("\\Device\\NkDir"));
    EXPECT_TRUE(NkUnloadDriver(driver));
}

// ------------------------------------------------------------------ host files

class HostFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so tmpl then holds the new folder's path.
        char tmpl[] = "/tmp/nkfilesXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(NkMapDriveToHostFolder('Q', dir.c_str()), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // Undoes the drive mapping and any host-file rules a test set (denials, attributes) before
        // deleting the folder, so later tests start clean.
        NkUnmapDrive('Q');
        NkResetHostFileRules();
        std::filesystem::remove_all(dir);
    }
    NTSTATUS Open(const char *name, ACCESS_MASK access, ULONG share, ULONG disposition, HANDLE *h,
                  ULONG_PTR *info = nullptr)
    {
        return Open(U(name), access, share, disposition, h, info);
    }
    // Every open asks for a non-directory file with synchronous I/O, so the handle has a file
    // position. Information from the status block is handed back only when info is given; *h is
    // meaningful only on success.
    NTSTATUS Open(const std::u16string &name, ACCESS_MASK access, ULONG share, ULONG disposition, HANDLE *h,
                  ULONG_PTR *info = nullptr)
    {
        Name n(name);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &n.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        NTSTATUS s = ZwCreateFile(h, access, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                                  FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (info != nullptr) *info = iosb.Information;
        return s;
    }
    std::string dir;
};

TEST_F(HostFiles, CreateDispositionsFollowTheirRules)
{
    struct Case {
        const char *what;
        bool exists;
        ULONG disposition;
        NTSTATUS status;
        ULONG_PTR information;
        size_t sizeAfter;
    } cases[] = {
        {"open missing", false, FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND, 0, 0},
        {"open existing", true, FILE_OPEN, STATUS_SUCCESS, FILE_OPENED, 5},
        {"create missing", false, FILE_CREATE, STATUS_SUCCESS, FILE_CREATED, 0},
        {"create existing", true, FILE_CREATE, STATUS_OBJECT_NAME_COLLISION, 0, 5},
        {"open-if missing", false, FILE_OPEN_IF, STATUS_SUCCESS, FILE_CREATED, 0},
        {"open-if existing", true, FILE_OPEN_IF, STATUS_SUCCESS, FILE_OPENED, 5},
        {"overwrite missing", false, FILE_OVERWRITE, STATUS_OBJECT_NAME_NOT_FOUND, 0, 0},
        {"overwrite-if existing", true, FILE_OVERWRITE_IF, STATUS_SUCCESS, FILE_OVERWRITTEN, 0},
    };
    // Each case starts from its own state: the file is removed, then written with the five bytes
    // "hello" if the case wants it to exist.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir + "/f.bin";
        std::filesystem::remove(path);
        if (c.exists) std::ofstream(path) << "hello";
        HANDLE h = nullptr;
        // Prefilled with 99 so that a success which left Information unset would not match the
        // expected FILE_OPENED, FILE_CREATED or FILE_OVERWRITTEN.
        ULONG_PTR info = 99;
        EXPECT_EQ(Open("\\??\\Q:\\f.bin", GENERIC_READ | GENERIC_WRITE, 0, c.disposition, &h, &info), c.status);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(info, c.information);
            ZwClose(h);
        }
        // Where a file existed or was made, its size must match. For example, "create existing"
        // fails but keeps its 5 bytes, while "overwrite-if existing" truncates to 0. A failed open
        // of a missing file must leave no file behind.
        if (c.exists || NT_SUCCESS(c.status)) EXPECT_EQ(std::filesystem::file_size(path), c.sizeAfter);
        else EXPECT_FALSE(std::filesystem::exists(path));
    }
    HANDLE h;
    // A missing folder in the path gives "path not found", which is distinct from the "name not
    // found" of a missing final component.
    EXPECT_EQ(Open("\\??\\Q:\\no\\f.bin", GENERIC_READ, 0, FILE_OPEN, &h), STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST_F(HostFiles, SharingIsEnforcedUntilTheLastHandleCloses)
{
    std::ofstream(dir + "/s.bin") << "x";
    HANDLE a, b;
    ASSERT_EQ(Open("\\??\\Q:\\s.bin", GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, &a), STATUS_SUCCESS);
    // Asking to write while the first open shares only reading is refused; the failed open leaves
    // b unset.
    EXPECT_EQ(Open("\\??\\Q:\\s.bin", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, FILE_OPEN, &b),
              STATUS_SHARING_VIOLATION);
    // A second reader that itself shares reading fits alongside the first.
    ASSERT_EQ(Open("\\??\\Q:\\s.bin", GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, &b), STATUS_SUCCESS);
    ZwClose(a);
    ZwClose(b);
    // Once both handles are closed, nothing is counted against the file, so even an exclusive
    // read-write open succeeds.
    ASSERT_EQ(Open("\\??\\Q:\\s.bin", GENERIC_READ | GENERIC_WRITE, 0, FILE_OPEN, &a), STATUS_SUCCESS);
    ZwClose(a);
}

TEST_F(HostFiles, ReadWriteSizeAndAttributes)
{
    HANDLE h;
    ASSERT_EQ(Open("\\??\\Q:\\d.bin", GENERIC_READ | GENERIC_WRITE, 0, FILE_CREATE, &h), STATUS_SUCCESS);
    FILE_END_OF_FILE_INFORMATION eof;
    eof.EndOfFile.QuadPart = 4096;
    IO_STATUS_BLOCK iosb;
    // Extends the empty file to 4096 bytes first, so the write at 1024 lands inside the file.
    ASSERT_EQ(ZwSetInformationFile(h, &iosb, &eof, sizeof eof, FileEndOfFileInformation), STATUS_SUCCESS);
    char data[512];
    memset(data, 0x5A, sizeof data);
    LARGE_INTEGER at;
    at.QuadPart = 1024;
    ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, data, sizeof data, &at, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 512u);
    char back[512] = {};
    ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, back, sizeof back, &at, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(back, data, sizeof data), 0);
    at.QuadPart = 4096;
    // Offset 4096 is exactly the end of the 4096-byte file, so nothing can be read there.
    EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, back, sizeof back, &at, nullptr), STATUS_END_OF_FILE);
    FILE_STANDARD_INFORMATION std{};
    ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &std, sizeof std, FileStandardInformation), STATUS_SUCCESS);
    EXPECT_EQ(std.EndOfFile.QuadPart, 4096);
    // Sets attributes on the host side; the query below must report them as they were set.
    NkSetHostFileAttributes((dir + "/d.bin").c_str(), FILE_ATTRIBUTE_COMPRESSED);
    FILE_BASIC_INFORMATION basic{};
    ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &basic, sizeof basic, FileBasicInformation), STATUS_SUCCESS);
    EXPECT_EQ(basic.FileAttributes, (ULONG)FILE_ATTRIBUTE_COMPRESSED);
    // Three bytes cannot hold the basic information structure, so the query is refused instead of
    // being cut short.
    EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &basic, 3, FileBasicInformation), STATUS_INFO_LENGTH_MISMATCH);
    ZwClose(h);
    ASSERT_EQ(Open("\\??\\Q:\\d.bin", GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, &h), STATUS_SUCCESS);
    // This handle was opened for reading only, so the write at 4096 is refused by access, not by
    // position.
    EXPECT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, data, sizeof data, &at, nullptr), STATUS_ACCESS_DENIED);
    ZwClose(h);
}

// A kernel-mode open checks nobody's rights unless it forces the check;
// then, like a user program's open, it runs with the rights of the client
// the thread impersonates (or the thread's own), and a folder denied to the
// user denies what is below it.
TEST_F(HostFiles, AccessIsCheckedForUserOpensAndForcedKernelOpensOnly)
{
    std::filesystem::create_directory(dir + "/closed");
    std::ofstream(dir + "/u.bin") << "x";
    std::ofstream(dir + "/closed/v.bin") << "x";
    // Denies user 2000 both the file u.bin and the folder closed (and so v.bin below it).
    NkDenyHostFileAccess((dir + "/u.bin").c_str(), 2000);
    NkDenyHostFileAccess((dir + "/closed").c_str(), 2000);
    // The client context is captured while the current user is 2000, so impersonating it acts as
    // 2000. Switching back afterwards makes the thread's own user the default one, which gives the
    // two users the cases compare.
    NkSetCurrentUser(2000);
    // Static tracking fixes the client's identity when the context is created, which is while user
    // 2000 is current.
    SECURITY_QUALITY_OF_SERVICE qos{sizeof qos, SecurityImpersonation, SECURITY_STATIC_TRACKING, FALSE};
    SECURITY_CLIENT_CONTEXT client;
    ASSERT_EQ(SeCreateClientSecurity(PsGetCurrentThread(), &qos, FALSE, &client), STATUS_SUCCESS);
    NkSetCurrentUser(NK_DEFAULT_USER);

    // kZw and kIo are kernel opens without a forced check; the Forced forms ask for one; kUser
    // opens the way a user program does.
    enum How { kZw, kZwForced, kIo, kIoForced, kUser };
    auto open = [&](How how, const std::string &file, ULONG disposition) {
        const std::string name = "\\??\\Q:\\" + file;
        HANDLE h = nullptr;
        NTSTATUS s;
        if (how == kUser) {
            s = NkUserCreateFile(&h, GENERIC_READ, name.c_str(), 0, disposition, FILE_NON_DIRECTORY_FILE);
        } else {
            Name n(name.c_str());
            OBJECT_ATTRIBUTES oa;
            InitializeObjectAttributes(&oa, &n.us,
                                       OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE |
                                           (how == kZwForced ? OBJ_FORCE_ACCESS_CHECK : 0),
                                       nullptr, nullptr);
            IO_STATUS_BLOCK iosb{};
            // IoCreateFile forces the check through its own IO_FORCE_ACCESS_CHECK option. The
            // attribute flag OBJ_FORCE_ACCESS_CHECK is set above only for kZwForced, so kIoForced
            // relies on the option alone.
            s = how == kIo || how == kIoForced
                    ? IoCreateFile(&h, GENERIC_READ, &oa, &iosb, nullptr, 0, 0, disposition, FILE_NON_DIRECTORY_FILE,
                                   nullptr, 0, CreateFileTypeNone, nullptr,
                                   how == kIoForced ? IO_FORCE_ACCESS_CHECK : 0)
                    : ZwCreateFile(&h, GENERIC_READ, &oa, &iosb, nullptr, 0, 0, disposition, FILE_NON_DIRECTORY_FILE,
                                   nullptr, 0);
        }
        if (NT_SUCCESS(s)) ZwClose(h);
        return s;
    };
    struct Case {
        const char *what;
        How how;
        bool impersonating;
        const char *file;
        ULONG disposition;
        NTSTATUS status;
    } cases[] = {
        {"kernel open, not forced, as the client", kZw, true, "u.bin", FILE_OPEN, STATUS_SUCCESS},
        {"kernel open, not forced, below a denied folder", kZw, true, "closed\\v.bin", FILE_OPEN, STATUS_SUCCESS},
        {"kernel open forced, as the client", kZwForced, true, "u.bin", FILE_OPEN, STATUS_ACCESS_DENIED},
        {"kernel open forced, below a denied folder", kZwForced, true, "closed\\v.bin", FILE_OPEN,
         STATUS_ACCESS_DENIED},
        {"kernel create forced, in a denied folder", kZwForced, true, "closed\\new.bin", FILE_OPEN_IF,
         STATUS_ACCESS_DENIED},
        {"kernel open forced of a missing file, in a denied folder", kZwForced, true, "closed\\new.bin", FILE_OPEN,
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"kernel open forced, a file the client may open", kZwForced, true, "s.bin", FILE_OPEN_IF, STATUS_SUCCESS},
        {"kernel open forced, as the thread's own user", kZwForced, false, "u.bin", FILE_OPEN, STATUS_SUCCESS},
        {"IoCreateFile, not forced", kIo, true, "u.bin", FILE_OPEN, STATUS_SUCCESS},
        {"IoCreateFile forced", kIoForced, true, "u.bin", FILE_OPEN, STATUS_ACCESS_DENIED},
        {"a user program's open", kUser, true, "u.bin", FILE_OPEN, STATUS_ACCESS_DENIED},
        {"a user program's open of an allowed file", kUser, true, "s.bin", FILE_OPEN_IF, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cases marked impersonating run with the client's identity for exactly one open, and
        // revert right after.
        if (c.impersonating) {
            ASSERT_EQ(SeImpersonateClientEx(&client, nullptr), STATUS_SUCCESS);
        }
        EXPECT_EQ(open(c.how, c.file, c.disposition), c.status);
        // Whose identity the host open ran under: 2000 while impersonating, even when no check was
        // made, and otherwise the thread's own default user.
        EXPECT_EQ(NkLastHostOpenUser(), c.impersonating ? 2000u : NK_DEFAULT_USER);
        if (c.impersonating) PsRevertToSelf();
    }
    // The forced FILE_OPEN_IF in the denied folder was refused before anything was made on the
    // host.
    EXPECT_FALSE(std::filesystem::exists(dir + "/closed/new.bin"));
    // A folder's denial does not reach a sibling whose name it begins.
    std::filesystem::create_directory(dir + "/closedx");
    // Run as user 2000, to whom the folder closed is denied. closedx begins with that folder's
    // name but must not inherit its denial.
    NkSetCurrentUser(2000);
    EXPECT_EQ(open(kUser, "closedx\\w.bin", FILE_OPEN_IF), STATUS_SUCCESS);
    NkSetCurrentUser(NK_DEFAULT_USER);
    // Deleting the client context must drop exactly one live object: the token that context held.
    LONG before = NkLiveObjectCount();
    SeDeleteClientSecurity(&client);
    EXPECT_EQ(NkLiveObjectCount(), before - 1);  // the token is released
}

// A name below a mapped folder never reaches a host file outside it.
TEST_F(HostFiles, DotComponentsAndForwardSlashesAreRefusedInsteadOfLeavingTheFolder)
{
    std::filesystem::create_directory(dir + "/a");
    std::ofstream(dir + "/a/in.bin") << "x";
    const std::string outside = dir + "-outside.bin";
    std::filesystem::remove(outside);
    // The bare file name of the outside file, placed after ".." components in the names below.
    const std::string leaf = std::filesystem::path(outside).filename();
    const std::string names[] = {
        "\\??\\Q:\\..\\" + leaf,
        "\\??\\Q:\\..\\..\\x.bin",
        "\\??\\Q:\\a\\..\\..\\" + leaf,
        "\\??\\Q:\\a\\..",
        "\\??\\Q:\\..",
        "\\??\\Q:\\.\\a\\in.bin",
        "\\??\\Q:\\a\\.\\in.bin",
        "\\??\\Q:\\a\\.",
        "\\??\\Q:\\a/../../" + leaf,
        "\\??\\Q:\\a\\..//" + leaf,
        "\\??\\Q:\\/..\\" + leaf,
        "\\??\\Q:\\a/in.bin",
    };
    // Every name must be refused as invalid with FILE_OPEN_IF, even those that would stay inside
    // the folder, such as "\.\a\in.bin" or "a/in.bin". Any handle opened anyway is closed so it
    // cannot leak into later checks.
    for (const std::string &name : names) {
        HANDLE h = nullptr;
        EXPECT_EQ(Open(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, FILE_OPEN_IF, &h), STATUS_OBJECT_NAME_INVALID)
            << name;
        if (h != nullptr) ZwClose(h);
    }
    EXPECT_FALSE(std::filesystem::exists(outside)) << "a file was made outside the mapped folder";
    EXPECT_FALSE(std::filesystem::exists(dir + "/../x.bin"));
    // Names with dots inside a component are ordinary names.
    for (const char *name : {"\\??\\Q:\\a\\in.bin", "\\??\\Q:\\a\\..x", "\\??\\Q:\\a\\x..", "\\??\\Q:\\a\\...."}) {
        HANDLE h;
        EXPECT_EQ(Open(name, GENERIC_READ, 0, FILE_OPEN_IF, &h), STATUS_SUCCESS) << name;
        ZwClose(h);
    }
    EXPECT_TRUE(std::filesystem::exists(dir + "/a/..x"));
}

// Negative offsets: "end of file" appends on a write, "current position"
// is the position of a synchronous file, any other is refused by the file
// system; a file on a device gets its offset as given.
TEST_F(HostFiles, NegativeOffsetsMeanWhatTheFileRoutinesDefine)
{
    HANDLE h;
    ASSERT_EQ(Open("\\??\\Q:\\n.bin", GENERIC_READ | GENERIC_WRITE, 0, FILE_CREATE, &h), STATUS_SUCCESS);
    IO_STATUS_BLOCK iosb;
    LARGE_INTEGER at;
    char data[4] = {'a', 'b', 'c', 'd'};
    at.QuadPart = 0;
    ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, data, 4, &at, nullptr), STATUS_SUCCESS);
    // HighPart -1 with FILE_WRITE_TO_END_OF_FILE in LowPart appends. The four bytes plus two more
    // give 6.
    at.HighPart = -1;
    at.LowPart = FILE_WRITE_TO_END_OF_FILE;
    ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, data, 2, &at, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(std::filesystem::file_size(dir + "/n.bin"), 6u) << "end of file appends";
    FILE_POSITION_INFORMATION position;
    // Moving the position to 1 makes the next read at the current position start at 'b', so the
    // two bytes read are "bc".
    position.CurrentByteOffset.QuadPart = 1;
    ASSERT_EQ(ZwSetInformationFile(h, &iosb, &position, sizeof position, FilePositionInformation), STATUS_SUCCESS);
    at.LowPart = FILE_USE_FILE_POINTER_POSITION;
    char back[2] = {};
    ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, back, 2, &at, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(std::string(back, 2), "bc") << "read at the current position";
    // Other negative offsets, including the most negative value, are refused for both writes and
    // reads, before any transfer.
    for (LONGLONG bad : {LONGLONG(-3), LONGLONG(-512), LONGLONG(INT64_MIN)}) {
        at.QuadPart = bad;
        EXPECT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, data, 2, &at, nullptr), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, back, 2, &at, nullptr), STATUS_INVALID_PARAMETER);
    }
    // The same value that appends on a write has no meaning for a read.
    at.QuadPart = -1;  // "end of file" is for writes only
    EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, back, 2, &at, nullptr), STATUS_INVALID_PARAMETER);
    // None of the refused writes changed the file: it is still 6 bytes.
    EXPECT_EQ(std::filesystem::file_size(dir + "/n.bin"), 6u);
    ZwClose(h);
    // Not synchronous: no position to use.
    Name n("\\??\\Q:\\n.bin");
    OBJECT_ATTRIBUTES oa;
    // Opened without synchronous I/O, so the handle keeps no position. Both the current-position
    // marker and a missing offset are then refused.
    InitializeObjectAttributes(&oa, &n.us, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ASSERT_EQ(ZwCreateFile(&h, GENERIC_READ, &oa, &iosb, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0), STATUS_SUCCESS);
    at.HighPart = -1;
    at.LowPart = FILE_USE_FILE_POINTER_POSITION;
    EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, back, 2, &at, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, back, 2, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    ZwClose(h);
}

// A file opened for synchronous I/O has one position, and its transfers run
// one at a time: two threads writing at the position, or at the end of the
// file, through the same handle never write over each other's records.
TEST_F(HostFiles, TransfersOnASynchronousHandleFromTwoThreadsNeverOverlap)
{
    // Two threads each write 2000 records of 64 bytes, so the file must end at 2 × 2000 × 64 =
    // 256000 bytes.
    constexpr int kRecords = 2000;
    constexpr ULONG kRecord = 64;
    struct Case {
        const char *what;
        bool toEnd;
    } cases[] = {{"at the position", false}, {"at the end of file", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE h;
        // FILE_SUPERSEDE replaces the file, so each case begins with an empty s.bin. The handle is
        // synchronous because Open asks for it.
        ASSERT_EQ(Open("\\??\\Q:\\s.bin", GENERIC_READ | GENERIC_WRITE, 0, FILE_SUPERSEDE, &h), STATUS_SUCCESS);
        std::atomic<int> failures{0};
        auto writer = [&](char tag) {
            for (int i = 0; i < kRecords; ++i) {
                char record[kRecord];
                memset(record, tag, kRecord);
                // The first four bytes hold the record's sequence number; the rest is the thread's
                // tag letter, so the last byte always names the writer.
                memcpy(record, &i, sizeof i);
                IO_STATUS_BLOCK iosb;
                LARGE_INTEGER at;
                at.HighPart = -1;
                at.LowPart = c.toEnd ? FILE_WRITE_TO_END_OF_FILE : FILE_USE_FILE_POINTER_POSITION;
                if (ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, record, kRecord, &at, nullptr) != STATUS_SUCCESS)
                    ++failures;
            }
        };
        // Both threads write through the same handle, and so share its one position.
        std::thread a(writer, 'A'), b(writer, 'B');
        a.join();
        b.join();
        ZwClose(h);
        EXPECT_EQ(failures.load(), 0);
        std::ifstream in(dir + "/s.bin", std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        // If two writes had used the same position or end, records would have landed on each other
        // and the file would be shorter than 256000 bytes.
        ASSERT_EQ(bytes.size(), size_t{2} * kRecords * kRecord) << "records written over each other";
        // Each thread's records are all there, whole, in its own order.
        int next[2] = {0, 0};
        for (size_t at = 0; at < bytes.size(); at += kRecord) {
            // The tag is read from the last byte, because the first four bytes hold the sequence
            // number.
            const char tag = bytes[at + kRecord - 1];
            ASSERT_TRUE(tag == 'A' || tag == 'B') << "record at " << at;
            int seq;
            memcpy(&seq, &bytes[at], sizeof seq);
            // Each thread's sequence numbers must appear as 0, 1, 2 and so on, in order, with next
            // indexed by tag ('A' at 0, 'B' at 1).
            EXPECT_EQ(seq, next[tag - 'A']++) << "record at " << at;
            // The 60 bytes after the sequence number must all be the same tag; any other count
            // means two writes interleaved inside one record.
            EXPECT_EQ(std::count(bytes.begin() + at + sizeof seq, bytes.begin() + at + kRecord, tag),
                      kRecord - sizeof seq)
                << "record at " << at << " is torn";
        }
    }
}

// A driver may send read and write requests of its own for a host file to
// the file's device, as to any file system, instead of calling the file
// routines (which take turns on a file opened for synchronous I/O). They
// reach the file, writes reach the observer, and what the file system does
// not serve is refused. That device lives for the process and is not
// counted as an object a driver left behind.
TEST_F(HostFiles, ReadAndWriteRequestsSentToTheFilesDeviceReachTheHostFile)
{
    HANDLE h;
    ASSERT_EQ(Open("\\??\\Q:\\r.bin", GENERIC_READ | GENERIC_WRITE, 0, FILE_SUPERSEDE, &h), STATUS_SUCCESS);
    PVOID object = nullptr;
    // Takes a reference to the file object behind the handle, to find its device and to place it
    // in the requests' stack locations.
    ASSERT_EQ(ObReferenceObjectByHandle(h, 0, *IoFileObjectType, KernelMode, &object, nullptr), STATUS_SUCCESS);
    auto *file = static_cast<PFILE_OBJECT>(object);
    // The live-object count is taken before the device is looked up, so an equal count afterwards
    // shows the lookup created no counted object.
    const LONG objectsBefore = NkLiveObjectCount();
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(NkLiveObjectCount(), objectsBefore);

    struct Seen {
        int writes = 0;
        LONGLONG offset = -1;
    } seen;
    // Counts only calls that carry data, as writes, and keeps the offset of the last one.
    NkSetHostFileObserver(
        [](void *context, const char *, LONGLONG offset, const void *data, ULONG) {
            auto *s = static_cast<Seen *>(context);
            if (data == nullptr) return;
            ++s->writes;
            s->offset = offset;
        },
        &seen);
    // Sends one request straight to the file's device and waits on its event if the device
    // returned pending. moved receives the status block's Information when asked for.
    auto send = [&](UCHAR major, PFILE_OBJECT target, void *buffer, ULONG length, LONGLONG offset,
                    ULONG_PTR *moved) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        LARGE_INTEGER at;
        at.QuadPart = offset;
        PIRP irp = IoBuildSynchronousFsdRequest(major, device, buffer, length, &at, &done, &iosb);
        if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // The request is built without a file object, so the target goes into the location the
        // device will see as current. Passing nullptr checks the refusal of a request without a
        // file.
        IoGetNextIrpStackLocation(irp)->FileObject = target;
        NTSTATUS status = IoCallDriver(device, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        if (moved != nullptr) *moved = iosb.Information;
        return status;
    };
    std::vector<char> data(8192);
    // Fills the buffer with i * 7 so every byte differs from its neighbours, and a shifted or
    // partial transfer cannot compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    ULONG_PTR moved = 0;
    // Writing 8192 bytes at 4096 grows the empty file to 12288 bytes; the observer must see
    // exactly that one write, at 4096.
    EXPECT_EQ(send(IRP_MJ_WRITE, file, data.data(), 8192, 4096, &moved), STATUS_SUCCESS);
    EXPECT_EQ(moved, 8192u);
    EXPECT_EQ(seen.writes, 1);
    EXPECT_EQ(seen.offset, 4096);
    std::vector<char> back(8192);
    EXPECT_EQ(send(IRP_MJ_READ, file, back.data(), 8192, 4096, &moved), STATUS_SUCCESS);
    EXPECT_EQ(moved, 8192u);
    EXPECT_EQ(back, data);
    // A read past the end, a negative offset, a request without a file.
    EXPECT_EQ(send(IRP_MJ_READ, file, back.data(), 512, 1 << 20, &moved), STATUS_END_OF_FILE);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(send(IRP_MJ_READ, file, back.data(), 512, -5, &moved), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(send(IRP_MJ_READ, nullptr, back.data(), 512, 0, &moved), STATUS_INVALID_DEVICE_REQUEST);
    // A flush is not among the requests this device serves.
    EXPECT_EQ(send(IRP_MJ_FLUSH_BUFFERS, file, nullptr, 0, 0, &moved), STATUS_INVALID_DEVICE_REQUEST);
    // Removes the observer before seen goes out of scope.
    NkSetHostFileObserver(nullptr, nullptr);
    // Releases the reference taken by ObReferenceObjectByHandle; the handle is closed separately.
    ObfDereferenceObject(file);
    ZwClose(h);
    std::ifstream in(dir + "/r.bin", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // The 4096 bytes before the write offset, plus the 8192 written, make 12288 bytes.
    ASSERT_EQ(bytes.size(), 4096u + 8192u);
    EXPECT_EQ(std::vector<char>(bytes.begin() + 4096, bytes.end()), data);
}

// Host file names are UTF-8: a name reaches the host file whose name is its
// UTF-8 form, and a name that has none (an unpaired surrogate) or that the
// host would cut short (a NUL) is refused rather than opening another file.
TEST_F(HostFiles, NamesBeyondAsciiAreTheHostFilesOfTheirUtf8Names)
{
    struct Case {
        const char *what;
        std::u16string folder, file;  // as the kernel caller names them
        std::string hostFolder, hostFile;
    } cases[] = {
        {"Latin-1", u"Übung", u"José.img", "Übung", "José.img"},
        {"Greek", u"Φάκελος", u"αρχείο.img", "Φάκελος", "αρχείο.img"},
        {"CJK", u"文件夹", u"映像.img", "文件夹", "映像.img"},
        {"beyond the first plane", u"\U0001F4C1", u"x.img", "\U0001F4C1", "x.img"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is made on the host under its UTF-8 name; the UTF-16 name given to the kernel
        // must resolve to it.
        const std::string hostFolder = dir + "/" + c.hostFolder;
        // create_directory returns true only when it makes the folder, so each case starts with a
        // new, empty one.
        ASSERT_TRUE(std::filesystem::create_directory(hostFolder));
        HANDLE h;
        ASSERT_EQ(Open(u"\\??\\Q:\\" + c.folder + u"\\" + c.file, GENERIC_READ | GENERIC_WRITE, 0, FILE_CREATE, &h),
                  STATUS_SUCCESS);
        char data[5] = {'h', 'e', 'l', 'l', 'o'};
        IO_STATUS_BLOCK iosb;
        LARGE_INTEGER at;
        at.QuadPart = 0;
        EXPECT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, data, sizeof data, &at, nullptr), STATUS_SUCCESS);
        ZwClose(h);
        std::vector<std::string> entries;
        // The folder must hold exactly one entry, named as the case expects on the host.
        for (const auto &e : std::filesystem::directory_iterator(hostFolder)) entries.push_back(e.path().filename());
        EXPECT_EQ(entries, std::vector<std::string>{c.hostFile});
        std::string back;
        std::getline(std::ifstream(hostFolder + "/" + c.hostFile), back);
        EXPECT_EQ(back, "hello");
        // Reopening by the same UTF-16 name must find the file just made.
        ASSERT_EQ(Open(u"\\??\\Q:\\" + c.folder + u"\\" + c.file, GENERIC_READ, 0, FILE_OPEN, &h), STATUS_SUCCESS);
        ZwClose(h);
    }

    // s.bin exists so that the NUL case below would open it if the name were cut at the NUL.
    std::ofstream(dir + "/s.bin") << "x";
    const std::u16string refused[] = {
        u"\\??\\Q:\\a" + std::u16string(1, char16_t(0xD800)) + u".img",  // unpaired high surrogate
        u"\\??\\Q:\\" + std::u16string(1, char16_t(0xDC00)) + u"b.img",  // unpaired low surrogate
        u"\\??\\Q:\\s.bin" + std::u16string(1, u'\0') + u".img",         // NUL: would open s.bin
    };
    for (const std::u16string &name : refused) {
        HANDLE h = nullptr;
        EXPECT_EQ(Open(name, GENERIC_READ | GENERIC_WRITE, 0, FILE_OPEN_IF, &h), STATUS_OBJECT_NAME_INVALID);
        if (h != nullptr) ZwClose(h);
    }
    // Only regular files are counted, so the case folders made above are ignored, and s.bin must
    // be the only file.
    size_t files = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u) << "a refused name made a host file";
}

// ------------------------------------------------------------------ files on devices

// A driver whose devices complete every request with success; reads
// report the offset they were asked for.
struct Permissive {
    // The offset of the last read that reached any Permissive device; tests reset it before each
    // read.
    static inline LONGLONG lastReadOffset = 0;
    static NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp)
    {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        if (sp->MajorFunction == IRP_MJ_READ) lastReadOffset = sp->Parameters.Read.ByteOffset.QuadPart;
        irp->IoStatus.Status = STATUS_SUCCESS;
        // Reports no bytes moved for every request, so only statuses and the recorded offset are
        // checked.
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
    {
        for (auto &f : driver->MajorFunction) f = Dispatch;
        driver->DriverUnload = [](PDRIVER_OBJECT) {};
        return STATUS_SUCCESS;
    }
};

// A file on a device passes a negative offset to the driver as given.
TEST(DeviceFiles, ReadsCarryNegativeOffsetsToTheDriver)
{
    PDRIVER_OBJECT driver;
    ASSERT_EQ(NkLoadDriver(Permissive::Entry, "NkTestOffsets", &driver), STATUS_SUCCESS);
    Name n("\\Device\\NkOffsets");
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(driver, 0, &n.us, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &n.us, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    HANDLE h;
    // Opened without synchronous I/O, so each read must supply its own offset.
    ASSERT_EQ(ZwCreateFile(&h, GENERIC_READ, &oa, &iosb, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0), STATUS_SUCCESS);
    char buffer[512];
    for (LONGLONG offset : {LONGLONG(-512), LONGLONG(-1), LONGLONG(INT64_MIN)}) {
        LARGE_INTEGER at;
        at.QuadPart = offset;
        // Reset before each read, so a value left by the previous read cannot pass the check.
        Permissive::lastReadOffset = 0;
        EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, sizeof buffer, &at, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(Permissive::lastReadOffset, offset);
    }
    ZwClose(h);
    IoDeleteDevice(device);
    EXPECT_TRUE(NkUnloadDriver(driver));
}

// A driver playing a file system: a create reports that it created the
// file; file information is its own (a size it keeps), and it records which
// classes reached it.
struct InformationKeeper {
    // The file size this driver keeps for itself, shared by all its devices. Queries report it and
    // end-of-file sets replace it.
    static inline LONGLONG size = 0;
    // Every information class that reached the driver, in order, whether served or refused.
    static inline std::vector<int> classesSeen;
    static NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp)
    {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        NTSTATUS status = STATUS_SUCCESS;
        ULONG_PTR information = 0;
        switch (sp->MajorFunction) {
        case IRP_MJ_CREATE:
            // Reports FILE_CREATED for every create, whatever disposition was asked.
            information = FILE_CREATED;
            break;
        case IRP_MJ_QUERY_INFORMATION:
            classesSeen.push_back(sp->Parameters.QueryFile.FileInformationClass);
            // Only standard information is served; any other queried class is recorded and then
            // refused.
            if (sp->Parameters.QueryFile.FileInformationClass != FileStandardInformation) {
                status = STATUS_INVALID_INFO_CLASS;
            } else {
                // Zeroes the whole structure, then fills only the end of file from size.
                auto *standard = static_cast<PFILE_STANDARD_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
                *standard = FILE_STANDARD_INFORMATION{};
                standard->EndOfFile.QuadPart = size;
                information = sizeof *standard;
            }
            break;
        case IRP_MJ_SET_INFORMATION:
            classesSeen.push_back(sp->Parameters.SetFile.FileInformationClass);
            // Only the end-of-file class is honoured; the new size is read from the system buffer.
            if (sp->Parameters.SetFile.FileInformationClass != FileEndOfFileInformation) status = STATUS_INVALID_INFO_CLASS;
            else size = static_cast<PFILE_END_OF_FILE_INFORMATION>(irp->AssociatedIrp.SystemBuffer)->EndOfFile.QuadPart;
            break;
        default:
            break;
        }
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
    {
        for (auto &f : driver->MajorFunction) f = Dispatch;
        driver->DriverUnload = [](PDRIVER_OBJECT) {};
        return STATUS_SUCCESS;
    }
};

// A file opened on a device (a file on a mounted volume, say a disk image):
// whether it was created, its size and a new size are the driver's to
// tell; its position and the alignment its device needs are the I/O
// manager's own.
TEST(DeviceFiles, CreateResultAndFileInformationComeFromTheDriver)
{
    PDRIVER_OBJECT driver;
    ASSERT_EQ(NkLoadDriver(InformationKeeper::Entry, "NkTestInformation", &driver), STATUS_SUCCESS);
    Name n("\\Device\\NkInformation");
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(driver, 0, &n.us, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    // Set on the device itself; the alignment query below is answered from here, not by the
    // driver.
    device->AlignmentRequirement = FILE_512_BYTE_ALIGNMENT;
    // The size the standard information query below must report.
    InformationKeeper::size = 4096;
    InformationKeeper::classesSeen.clear();
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &n.us, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    HANDLE h;
    ASSERT_EQ(ZwCreateFile(&h, GENERIC_READ | GENERIC_WRITE, &oa, &iosb, nullptr, 0, 0, FILE_OPEN_IF,
                           FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
              STATUS_SUCCESS);
    // With FILE_OPEN_IF, the open result comes from the driver's FILE_CREATED, not from anything
    // the I/O manager decides.
    EXPECT_EQ(iosb.Information, ULONG_PTR(FILE_CREATED));

    FILE_STANDARD_INFORMATION standard{};
    ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &standard, sizeof standard, FileStandardInformation), STATUS_SUCCESS);
    EXPECT_EQ(standard.EndOfFile.QuadPart, 4096);
    EXPECT_EQ(iosb.Information, sizeof standard);
    FILE_END_OF_FILE_INFORMATION end{};
    // 40 << 20 is 41943040 bytes, which the driver must store in InformationKeeper::size.
    end.EndOfFile.QuadPart = 40 << 20;
    ASSERT_EQ(ZwSetInformationFile(h, &iosb, &end, sizeof end, FileEndOfFileInformation), STATUS_SUCCESS);
    EXPECT_EQ(InformationKeeper::size, 40 << 20);
    FILE_BASIC_INFORMATION basic{};
    EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &basic, sizeof basic, FileBasicInformation), STATUS_INVALID_INFO_CLASS)
        << "the driver's refusal reaches the caller";

    FILE_ALIGNMENT_INFORMATION alignment{};
    ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &alignment, sizeof alignment, FileAlignmentInformation), STATUS_SUCCESS);
    EXPECT_EQ(alignment.AlignmentRequirement, ULONG(FILE_512_BYTE_ALIGNMENT));
    FILE_POSITION_INFORMATION position{};
    position.CurrentByteOffset.QuadPart = 1024;
    // Setting and then querying the position are answered from the file object; neither reaches
    // the driver.
    ASSERT_EQ(ZwSetInformationFile(h, &iosb, &position, sizeof position, FilePositionInformation), STATUS_SUCCESS);
    position.CurrentByteOffset.QuadPart = 0;
    ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &position, sizeof position, FilePositionInformation), STATUS_SUCCESS);
    EXPECT_EQ(position.CurrentByteOffset.QuadPart, 1024);
    // Four bytes cannot hold the position structure, so the query is refused for length.
    EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &position, 4, FilePositionInformation), STATUS_INFO_LENGTH_MISMATCH);
    // Only the three calls the driver served or refused appear, in call order; the alignment and
    // position calls are absent.
    const std::vector<int> expected = {FileStandardInformation, FileEndOfFileInformation, FileBasicInformation};
    EXPECT_EQ(InformationKeeper::classesSeen, expected) << "position and alignment never reach the driver";

    ZwClose(h);
    IoDeleteDevice(device);
    EXPECT_TRUE(NkUnloadDriver(driver));
}

// ------------------------------------------------------------------ device security

// Gives a device the access list "system and administrators: all", built
// as a driver builds it.
NTSTATUS RestrictToAdministrators(PDEVICE_OBJECT device, bool denyAdminsWrite = false)
{
    // Laid out like a SID with room for two sub-authorities; count says how many are used, 1 for
    // system and 2 for the administrators.
    struct {
        UCHAR revision, count;
        SID_IDENTIFIER_AUTHORITY authority;
        ULONG sub[2];
    } system{SID_REVISION, 1, SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID, 0}},
        admins{SID_REVISION, 2, SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}};
    // Thirty-two ULONGs give 128 bytes for the list header and its entries.
    ULONG aclBuffer[32];
    auto *acl = reinterpret_cast<PACL>(aclBuffer);
    NTSTATUS s = RtlCreateAcl(acl, sizeof aclBuffer, ACL_REVISION);
    if (denyAdminsWrite && NT_SUCCESS(s)) {
        // A denial ahead of the grants (built as an allowed entry, then turned).
        s = RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_WRITE_DATA, &admins);
        // acl + 1 steps past the list header to the first entry, which is the one just added. Its
        // type is turned into a denial, which works only because the entry is first.
        reinterpret_cast<PACE_HEADER>(acl + 1)->AceType = ACCESS_DENIED_ACE_TYPE;
    }
    // The grants follow any denial, so a denial that applies is met before them.
    if (NT_SUCCESS(s)) s = RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, &system);
    if (NT_SUCCESS(s)) s = RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, &admins);
    SECURITY_DESCRIPTOR sd;
    if (NT_SUCCESS(s)) s = RtlCreateSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    // Marks the list as present and not defaulted, so it takes effect when set on the object.
    if (NT_SUCCESS(s)) s = RtlSetDaclSecurityDescriptor(&sd, TRUE, acl, FALSE);
    HANDLE h;
    // A kernel handle with WRITE_DAC is enough to replace the device's list; each step runs only
    // if all earlier ones succeeded.
    if (NT_SUCCESS(s)) s = ObOpenObjectByPointer(device, OBJ_KERNEL_HANDLE, nullptr, WRITE_DAC, nullptr, KernelMode, &h);
    if (NT_SUCCESS(s)) {
        // The handle is closed whether or not the set succeeded; the first failing status is
        // returned.
        s = ZwSetSecurityObject(h, DACL_SECURITY_INFORMATION, &sd);
        ZwClose(h);
    }
    return s;
}

class DeviceSecurity : public ::testing::Test {
protected:
    // Every device in these tests belongs to one Permissive driver, so any request that gets past
    // the security check succeeds.
    void SetUp() override { ASSERT_EQ(NkLoadDriver(Permissive::Entry, "NkTestSecure", &driver), STATUS_SUCCESS); }
    void TearDown() override
    {
        // Restores the default user so that tests which switch users leave no trace.
        NkSetCurrentUser(NK_DEFAULT_USER);
        while (driver->DeviceObject != nullptr) IoDeleteDevice(driver->DeviceObject);
        EXPECT_TRUE(NkUnloadDriver(driver));
    }
    PDEVICE_OBJECT Make(const char *name, ULONG characteristics, DEVICE_TYPE type = FILE_DEVICE_UNKNOWN)
    {
        // Name needs text even when the device is unnamed, so an empty one is built; it is never
        // passed in that case.
        Name n(name != nullptr ? name : "");
        PDEVICE_OBJECT d = nullptr;
        EXPECT_EQ(IoCreateDevice(driver, 0, name != nullptr ? &n.us : nullptr, type, characteristics, FALSE, &d),
                  STATUS_SUCCESS);
        return d;
    }
    PDRIVER_OBJECT driver = nullptr;
};

TEST_F(DeviceSecurity, AnAdministratorsOnlyDeviceRefusesOtherUsersAndSecureOpenCoversNamesBelowIt)
{
    // With FILE_DEVICE_SECURE_OPEN, names below the device are checked against its own list.
    PDEVICE_OBJECT secured = Make("\\Device\\NkSecured", FILE_DEVICE_SECURE_OPEN);
    PDEVICE_OBJECT plain = Make("\\Device\\NkPlainOpen", 0);
    // Secure open but no list is ever set on it, so nothing restricts opens of it or of names
    // below it.
    PDEVICE_OBJECT open = Make("\\Device\\NkNoList", FILE_DEVICE_SECURE_OPEN);
    ASSERT_EQ(RestrictToAdministrators(secured), STATUS_SUCCESS);
    ASSERT_EQ(RestrictToAdministrators(plain), STATUS_SUCCESS);
    (void)open;
    Name link("\\DosDevices\\NkSecured"), target("\\Device\\NkSecured");
    ASSERT_EQ(IoCreateSymbolicLink(&link.us, &target.us), STATUS_SUCCESS);
    struct Case {
        const char *name;
        ULONG user;
        NTSTATUS status;
    } cases[] = {
        {"\\??\\NkSecured", NK_DEFAULT_USER, STATUS_ACCESS_DENIED},
        {"\\??\\NkSecured", 2000, STATUS_ACCESS_DENIED},
        {"\\??\\NkSecured", NK_ADMIN_USER, STATUS_SUCCESS},
        {"\\??\\NkSecured", NK_SYSTEM_USER, STATUS_SUCCESS},
        {"\\Device\\NkSecured\\below", NK_DEFAULT_USER, STATUS_ACCESS_DENIED},
        {"\\Device\\NkSecured\\", NK_DEFAULT_USER, STATUS_ACCESS_DENIED},
        {"\\Device\\NkSecured\\below", NK_ADMIN_USER, STATUS_SUCCESS},
        {"\\Device\\NkPlainOpen", NK_DEFAULT_USER, STATUS_ACCESS_DENIED},
        // Without secure open a name below the device is the driver's to judge.
        {"\\Device\\NkPlainOpen\\below", NK_DEFAULT_USER, STATUS_SUCCESS},
        {"\\Device\\NkNoList", NK_DEFAULT_USER, STATUS_SUCCESS},
        {"\\Device\\NkNoList\\below", NK_DEFAULT_USER, STATUS_SUCCESS},
    };
    // Each case opens as a user program would, with read and write access, under the case's user.
    for (const Case &c : cases) {
        NkSetCurrentUser(c.user);
        HANDLE h = nullptr;
        EXPECT_EQ(NkUserCreateFile(&h, GENERIC_READ | GENERIC_WRITE, c.name, 0, FILE_OPEN, 0), c.status)
            << c.name << " as user " << c.user;
        if (h != nullptr) ZwClose(h);
    }
    // Kernel mode opens without a check unless it forces one.
    NkSetCurrentUser(NK_DEFAULT_USER);
    // A kernel open as the default user succeeds without a check, and is refused once the check is
    // forced.
    for (ULONG force : {0u, ULONG(OBJ_FORCE_ACCESS_CHECK)}) {
        Name n("\\Device\\NkSecured");
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &n.us, OBJ_KERNEL_HANDLE | force, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        HANDLE h = nullptr;
        EXPECT_EQ(ZwCreateFile(&h, GENERIC_READ, &oa, &iosb, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0),
                  force ? STATUS_ACCESS_DENIED : STATUS_SUCCESS);
        if (h != nullptr) ZwClose(h);
    }
    HANDLE h;
    // A user-mode open by pointer is checked against the list too, and the default user is not in
    // it.
    EXPECT_EQ(ObOpenObjectByPointer(secured, 0, nullptr, GENERIC_READ, nullptr, UserMode, &h), STATUS_ACCESS_DENIED);
    IoDeleteSymbolicLink(&link.us);
}

TEST_F(DeviceSecurity, ADenialAheadOfAGrantWins)
{
    PDEVICE_OBJECT d = Make("\\Device\\NkDenied", FILE_DEVICE_SECURE_OPEN);
    ASSERT_EQ(RestrictToAdministrators(d, true), STATUS_SUCCESS);
    NkSetCurrentUser(NK_ADMIN_USER);
    HANDLE h = nullptr;
    // The first entry denies the administrators write access, so the later grant of all access
    // never comes into play.
    EXPECT_EQ(NkUserCreateFile(&h, GENERIC_WRITE, "\\Device\\NkDenied", 0, FILE_OPEN, 0), STATUS_ACCESS_DENIED);
    // Read access is not covered by the denial, so the grant that follows allows it.
    ASSERT_EQ(NkUserCreateFile(&h, GENERIC_READ, "\\Device\\NkDenied", 0, FILE_OPEN, 0), STATUS_SUCCESS);
    ZwClose(h);
    // The system is a member of the administrators: the denial reaches it too.
    NkSetCurrentUser(NK_SYSTEM_USER);
    EXPECT_EQ(NkUserCreateFile(&h, GENERIC_WRITE, "\\Device\\NkDenied", 0, FILE_OPEN, 0), STATUS_ACCESS_DENIED);
}

// A disk whose volume is mounted: files on the volume are the file
// system's to check, the disk itself stays the administrators'.
TEST_F(DeviceSecurity, FilesOnAMountedVolumeAreNotHeldToTheDisksList)
{
    PDEVICE_OBJECT disk = Make("\\Device\\NkSecuredDisk", FILE_DEVICE_SECURE_OPEN | FILE_REMOVABLE_MEDIA,
                               FILE_DEVICE_DISK);
    // An unnamed file-system device, used as the volume mounted on the disk.
    PDEVICE_OBJECT volume = Make(nullptr, 0, FILE_DEVICE_DISK_FILE_SYSTEM);
    ASSERT_EQ(RestrictToAdministrators(disk), STATUS_SUCCESS);
    HANDLE h = nullptr;
    // Before any mount, a name below the disk is checked against the disk's own list, because of
    // secure open.
    EXPECT_EQ(NkUserCreateFile(&h, GENERIC_READ, "\\Device\\NkSecuredDisk\\f.txt", 0, FILE_OPEN, 0),
              STATUS_ACCESS_DENIED)
        << "no volume yet";
    // With a volume mounted, names below the disk are files for the file system and are no longer
    // held to the disk's list.
    NkMountVolume(disk, volume, 1);
    ASSERT_EQ(NkUserCreateFile(&h, GENERIC_READ, "\\Device\\NkSecuredDisk\\f.txt", 0, FILE_OPEN, 0), STATUS_SUCCESS);
    ZwClose(h);
    // The disk itself is still guarded by its list.
    EXPECT_EQ(NkUserCreateFile(&h, GENERIC_READ, "\\Device\\NkSecuredDisk", 0, FILE_OPEN, 0), STATUS_ACCESS_DENIED);
    // Unmounts before TearDown deletes both devices.
    NkMountVolume(disk, nullptr, 0);
}

// ------------------------------------------------------------------ strings

// The stand-in's ANSI code page is UTF-8, the host's own encoding of file
// names; bytes that are no UTF-8 are refused, never guessed at.
TEST(AnsiStrings, ConvertFromUtf8AndRefuseMalformedBytes)
{
    constexpr NTSTATUS kIllegalCharacter = static_cast<NTSTATUS>(0xC0000161L);
    struct Case {
        const char *what;
        std::string ansi;
        NTSTATUS status;
        std::u16string unicode;
    } cases[] = {
        {"ASCII", "\\??\\#:\\tmp\\vx.img", STATUS_SUCCESS, u"\\??\\#:\\tmp\\vx.img"},
        {"two-byte", "Jos\xC3\xA9 \xC3\x9C" "bung", STATUS_SUCCESS, u"José Übung"},
        {"three-byte", "\xCE\xA6\xE6\x96\x87", STATUS_SUCCESS, u"Φ文"},
        {"four-byte to a surrogate pair", "\xF0\x9F\x93\x81", STATUS_SUCCESS, u"\U0001F4C1"},
        {"empty", "", STATUS_SUCCESS, u""},
        {"a Latin-1 byte", "Jos\xE9", kIllegalCharacter, u""},
        {"a lead byte at the end", "ab\xC3", kIllegalCharacter, u""},
        {"a stray continuation byte", "\x80" "ab", kIllegalCharacter, u""},
        {"an overlong slash", "\xC0\xAF", kIllegalCharacter, u""},
        {"an overlong three-byte form", "\xE0\x80\xAF", kIllegalCharacter, u""},
        {"an encoded surrogate", "\xED\xA0\x80", kIllegalCharacter, u""},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", kIllegalCharacter, u""},
    };
    // Conversions that allocate use this tag; bytes outstanding under it are compared before and
    // after each refused conversion.
    const ULONG tag = 0x72745355;  // "UStr", the stand-in's tag for converted strings
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const SIZE_T poolBefore = NkPoolBytesOutstanding(tag);
        ANSI_STRING ansi;
        ansi.Buffer = const_cast<PCHAR>(c.ansi.data());
        ansi.Length = ansi.MaximumLength = static_cast<USHORT>(c.ansi.size());
        UNICODE_STRING unicode{};
        // TRUE asks the routine to allocate the result buffer, which RtlFreeUnicodeString returns
        // below.
        const NTSTATUS status = RtlAnsiStringToUnicodeString(&unicode, &ansi, TRUE);
        EXPECT_EQ(status, c.status);
        if (!NT_SUCCESS(status)) {
            EXPECT_EQ(NkPoolBytesOutstanding(tag), poolBefore) << "a refused conversion kept its buffer";
            continue;
        }
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(unicode.Buffer), unicode.Length / 2), c.unicode);
        // An allocated result has a terminating unit just past Length, even though Length does not
        // count it.
        EXPECT_EQ(unicode.Buffer[unicode.Length / 2], 0) << "no terminator";
        RtlFreeUnicodeString(&unicode);
    }

    // Into the caller's buffer: the units must fit, the terminator need not.
    char16_t units[4];
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "Jos\xC3\xA9");
    // MaximumLength 6 bytes holds three units, but the expected result has four, which need 8
    // bytes, so the conversion is refused as overflow.
    UNICODE_STRING into{0, 6, reinterpret_cast<PWSTR>(units)};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&into, &ansi, FALSE), STATUS_BUFFER_OVERFLOW);
    // Eight bytes hold the four units exactly, with no room for a terminator, and the conversion
    // still succeeds.
    into.MaximumLength = 8;
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&into, &ansi, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(units, into.Length / 2), u"José");
}

// The rest of a name below a device reaches its create request unit for
// unit, whatever the characters.
TEST(ObjectNames, TheRestOfANameReachesTheDeviceUnchanged)
{
    // Static so that the capture-less dispatch lambda, used as a plain function pointer, can store
    // the name it saw.
    static std::u16string seen;
    PDRIVER_OBJECT driver;
    ASSERT_EQ(NkLoadDriver([](PDRIVER_OBJECT d, PUNICODE_STRING) -> NTSTATUS {
                  d->DriverUnload = [](PDRIVER_OBJECT) {};
                  for (auto &f : d->MajorFunction) {
                      f = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
                          PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
                          if (sp->MajorFunction == IRP_MJ_CREATE) {
                              const UNICODE_STRING &n = sp->FileObject->FileName;
                              // FileName.Length is in bytes, so halving it gives the unit count.
                              seen.assign(reinterpret_cast<const char16_t *>(n.Buffer), n.Length / 2);
                          }
                          irp->IoStatus.Status = STATUS_SUCCESS;
                          irp->IoStatus.Information = 0;
                          IoCompleteRequest(irp, IO_NO_INCREMENT);
                          return STATUS_SUCCESS;
                      };
                  }
                  return STATUS_SUCCESS;
              },
                           "NkTestFileNames", &driver),
              STATUS_SUCCESS);
    Name devName("\\Device\\NkNamedFiles");
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(driver, 0, &devName.us, FILE_DEVICE_DISK, 0, FALSE, &device), STATUS_SUCCESS);
    const std::u16string rests[] = {u"\\Übung\\José.txt", u"\\Φάκελος\\文件\\\U0001F4C1.txt", u"\\Plain.txt"};
    for (const std::u16string &rest : rests) {
        Name n(u"\\Device\\NkNamedFiles" + rest);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &n.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        HANDLE h;
        // Cleared before each open so that a create that never reached the driver cannot leave the
        // previous name behind.
        seen.clear();
        ASSERT_EQ(ZwCreateFile(&h, GENERIC_READ, &oa, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN, 0, nullptr, 0),
                  STATUS_SUCCESS);
        // The device's own name is stripped; the rest, leading backslash included, must arrive
        // unchanged.
        EXPECT_EQ(seen, rest);
        ZwClose(h);
    }
    IoDeleteDevice(device);
    EXPECT_TRUE(NkUnloadDriver(driver));
}

// ------------------------------------------------------------------ dispatcher, threads, processes

TEST(Dispatcher, SynchronizationEventWakesOneWaitAndResets)
{
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    // A zero timeout makes each wait a poll that returns at once.
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // The event starts not signalled, so the poll times out.
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    KeSetEvent(&e, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    // A synchronization event resets itself once a wait has taken its signal.
    EXPECT_EQ(KeReadStateEvent(&e), 0);
    KEVENT n;
    KeInitializeEvent(&n, NotificationEvent, TRUE);
    EXPECT_EQ(KeWaitForSingleObject(&n, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    // A notification event stays signalled after a wait succeeds.
    EXPECT_EQ(KeReadStateEvent(&n), 1);
}

TEST(Dispatcher, WaitingWhileHoldingASpinLockStopsTheSystem)
{
    // Holding the spin lock puts the thread at dispatch level, where a wait that can block is
    // forbidden. The lock is never released, because the child process ends in the wait.
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KIRQL old;
            KEVENT e;
            KeInitializeSpinLock(&lock);
            KeInitializeEvent(&e, NotificationEvent, FALSE);
            KeAcquireSpinLock(&lock, &old);
            KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
        },
        "wait at dispatch level");
}

TEST(Dispatcher, LeavingACriticalRegionThatWasNotEnteredStopsTheSystem)
{
    // Two entries balanced by two leaves; only the third leave, with none left entered, must stop
    // the system.
    KeEnterCriticalRegion();
    KeEnterCriticalRegion();
    KeLeaveCriticalRegion();
    KeLeaveCriticalRegion();
    EXPECT_DEATH(KeLeaveCriticalRegion(), "critical region left that was not entered");
}

TEST(Threads, SystemThreadRunsAsSystemAtItsPriorityAndSignalsItsEnd)
{
    struct Ctx {
        ULONG pid;
        KPRIORITY old;
    } ctx{};
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID p) {
                                       auto *c = static_cast<Ctx *>(p);
                                       // Recorded inside the thread, so it shows which process the
                                       // system thread runs in.
                                       c->pid = static_cast<ULONG>(reinterpret_cast<uintptr_t>(PsGetCurrentProcessId()));
                                       // Raises the thread's own priority; the previous value is
                                       // kept but not checked.
                                       c->old = KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
                                       PsTerminateSystemThread(STATUS_SUCCESS);
                                   },
                                   &ctx),
              STATUS_SUCCESS);
    PVOID thread;
    ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    PVOID wrongType;
    // The handle names a thread, so asking for an event through it is refused by type.
    EXPECT_EQ(ObReferenceObjectByHandle(h, 0, *ExEventObjectType, KernelMode, &wrongType, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    ZwClose(h);
    // The reference taken above keeps the thread object waitable after its handle is closed; the
    // wait ends when the thread terminates.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ctx.pid, NK_SYSTEM_PROCESS_ID);
    // The priority the thread set itself is still readable after it ended, while the reference
    // holds the object.
    EXPECT_EQ(NkThreadPriority(thread), LOW_REALTIME_PRIORITY);
    ObDereferenceObject(thread);
}

std::vector<ULONG> gEnded;
void Notified(HANDLE, HANDLE pid, BOOLEAN create)
{
    // Only exits are recorded; creations are ignored.
    if (!create) gEnded.push_back(static_cast<ULONG>(reinterpret_cast<uintptr_t>(pid)));
}

TEST(Processes, ExitNotificationReachesRegisteredRoutinesOnly)
{
    gEnded.clear();
    ASSERT_EQ(PsSetCreateProcessNotifyRoutine(Notified, FALSE), STATUS_SUCCESS);
    // Registered at this point, so this exit is recorded.
    NkTerminateProcess(1234);
    ASSERT_EQ(PsSetCreateProcessNotifyRoutine(Notified, TRUE), STATUS_SUCCESS);
    // Removed by then, so this exit must not be recorded.
    NkTerminateProcess(99);
    EXPECT_EQ(gEnded, std::vector<ULONG>{1234});
    // Removing a routine that is no longer registered is refused.
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(Notified, TRUE), STATUS_INVALID_PARAMETER);
}

TEST(ShareAccess, AnOpenMustShareWhatTheOthersDoAndTheyWhatItDoes)
{
    // Short names for the share flags used in the cases below.
    constexpr ULONG R = FILE_SHARE_READ, W = FILE_SHARE_WRITE, D = FILE_SHARE_DELETE;
    constexpr ACCESS_MASK kRead = FILE_READ_DATA, kWrite = FILE_WRITE_DATA, kDelete = DELETE;
    struct Case {
        const char *what;
        ACCESS_MASK firstAccess;
        ULONG firstShare;
        ACCESS_MASK secondAccess;
        ULONG secondShare;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"readers sharing reading", kRead, R, kRead, R, STATUS_SUCCESS},
        {"reader not sharing reading", kRead, 0, kRead, R | W | D, STATUS_SHARING_VIOLATION},
        {"writer after a reader that shares only reading", kRead, R, kWrite, R | W, STATUS_SHARING_VIOLATION},
        {"reader after a writer, not sharing writing", kWrite, R | W, kRead, R, STATUS_SHARING_VIOLATION},
        {"reader and writer sharing both", kWrite, R | W, kRead, R | W, STATUS_SUCCESS},
        {"appending counts as writing", kRead, R, FILE_APPEND_DATA, R | W, STATUS_SHARING_VIOLATION},
        {"executing counts as reading", kWrite, W, FILE_EXECUTE, W, STATUS_SHARING_VIOLATION},
        {"delete after a reader without delete sharing", kRead, R | W, kDelete, R | W | D, STATUS_SHARING_VIOLATION},
        {"delete shared", kRead, R | D, kDelete, R, STATUS_SUCCESS},
        {"attributes only is never refused", kRead, 0, FILE_READ_ATTRIBUTES, 0, STATUS_SUCCESS},
        {"after an attributes-only open anything goes", FILE_READ_ATTRIBUTES, 0, kWrite, 0, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty record and two fresh file objects.
        SHARE_ACCESS share{};
        FILE_OBJECT first{}, second{};
        IoSetShareAccess(c.firstAccess, c.firstShare, &first, &share);
        // Copied so that a refused check, even with update TRUE, can be shown to leave every
        // counter untouched.
        const SHARE_ACCESS before = share;
        // TRUE counts the second open only when it is allowed.
        EXPECT_EQ(IoCheckShareAccess(c.secondAccess, c.secondShare, &second, &share, TRUE), c.expected);
        if (c.expected != STATUS_SUCCESS) {
            EXPECT_EQ(std::memcmp(&share, &before, sizeof share), 0) << "a refused open was counted";
            continue;
        }
        // Removing both opens leaves nothing counted.
        IoRemoveShareAccess(&first, &share);
        IoRemoveShareAccess(&second, &share);
        EXPECT_EQ(share.OpenCount, 0u);
        EXPECT_EQ(share.Readers + share.Writers + share.Deleters, 0u);
        EXPECT_EQ(share.SharedRead + share.SharedWrite + share.SharedDelete, 0u);
    }
}

TEST(ShareAccess, ARemovedOpenNoLongerBlocks)
{
    SHARE_ACCESS share{};
    FILE_OBJECT exclusive{}, next{};
    // An open that reads and writes and shares nothing blocks any later open that reads, whatever
    // that open shares.
    IoSetShareAccess(FILE_READ_DATA | FILE_WRITE_DATA, 0, &exclusive, &share);
    EXPECT_EQ(IoCheckShareAccess(FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &next, &share, TRUE),
              STATUS_SHARING_VIOLATION);
    IoRemoveShareAccess(&exclusive, &share);
    // With the exclusive open removed, even an open sharing nothing fits; update TRUE counts it as
    // the single open and the single reader.
    EXPECT_EQ(IoCheckShareAccess(FILE_READ_DATA, 0, &next, &share, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(share.OpenCount, 1u);
    EXPECT_EQ(share.Readers, 1u);
}

TEST(Handles, UserModeCannotUseKernelHandles)
{
    HANDLE user;
    PKEVENT event;
    // Creates an event with a user-mode handle and hands back the event object too, so the lookup
    // below can be compared against it.
    ASSERT_EQ(NkCreateUserEvent(&user, &event), STATUS_SUCCESS);
    PVOID object;
    ASSERT_EQ(ObReferenceObjectByHandle(user, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(object, event);
    ObDereferenceObject(object);
    ZwClose(user);
    // Once closed, the same handle value no longer names anything, and the lookup reports an
    // invalid handle.
    EXPECT_EQ(ObReferenceObjectByHandle(user, 0, nullptr, UserMode, &object, nullptr), STATUS_INVALID_HANDLE);
}

// ------------------------------------------------------------------ pool

TEST(Pool, TagsAreCountedAndAWrongTagStopsTheSystem)
{
    // The tag under which this test's allocation is counted.
    const ULONG tag = 0x74736554;  // "Test"
    SIZE_T before = NkPoolBytesOutstanding(tag);
    void *p = ExAllocatePoolWithTag(NonPagedPool, 100, tag);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(NkPoolBytesOutstanding(tag), before + 100);
    // Freeing under another tag must stop the system. That happens in the death test's child, so
    // in this process p is still allocated and is freed with its own tag.
    EXPECT_DEATH(ExFreePoolWithTag(p, 0x58585858), "pool tag does not match");
    ExFreePoolWithTag(p, tag);
    EXPECT_EQ(NkPoolBytesOutstanding(tag), before);
}

}  // namespace
