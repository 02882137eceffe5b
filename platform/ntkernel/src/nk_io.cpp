// nk_io.cpp - the I/O manager of the kernel stand-in: driver and device
// objects, attachment, requests and their stack locations, completion, MDLs,
// symbolic links and the host-side request helpers.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "nk_internal.h"

using namespace nk;

namespace {

// FinishIrp bug-checks on a request without this bit. Of the builders here,
// IoBuildAsynchronousFsdRequest is the one that leaves it clear.
constexpr ULONG kIrpIoManager = 0x1;  // built by the I/O manager: it finishes and frees it
constexpr ULONG kPoolTagIo = 0x206f494e;  // "NIo "

// One lock for attachment links, the drivers' device lists, the delete-pending mark and the attach
// hook. It is recursive because IoAttachDeviceToDeviceStack and IoGetAttachedDeviceReference call
// IoGetAttachedDevice while holding it.
std::recursive_mutex &DeviceLock()
{
    static std::recursive_mutex lock;
    return lock;
}

// Destroy routine of device objects, run when the last reference goes; it releases what the device
// owns besides its body.
void DestroyDevice(void *body)
{
    auto *device = static_cast<PDEVICE_OBJECT>(body);
    // A file system's volume device points at the disk's parameter block;
    // only the disk owns it.
    if (device->Vpb != nullptr && device->Vpb->RealDevice == device) ExFreePoolWithTag(device->Vpb, kPoolTagIo);
    DestroyDeviceSecurity(device);
}

// Releases the name buffer that CopyToWide allocated in NkLoadDriver.
void DestroyDriver(void *body)
{
    auto *driver = static_cast<PDRIVER_OBJECT>(body);
    if (driver->DriverName.Buffer != nullptr) ExFreePoolWithTag(driver->DriverName.Buffer, kPoolTagIo);
}

// Device types that IoCreateDevice gives a parameter block, so that a file system can later be
// mounted on them.
bool HasVpb(DEVICE_TYPE type)
{
    return type == FILE_DEVICE_DISK || type == FILE_DEVICE_CD_ROM || type == FILE_DEVICE_VIRTUAL_DISK ||
           type == 0x1f /* tape */;
}

// Widens each byte of s to one UTF-16 unit in a pool buffer with a terminating zero, and reports
// the length in bytes without the terminator: a 9-character name takes 20 bytes and reports 18.
PWSTR CopyToWide(const std::string &s, USHORT *bytes)
{
    auto *w = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, (s.size() + 1) * sizeof(WCHAR), kPoolTagIo));
    for (size_t i = 0; i < s.size(); ++i) w[i] = static_cast<unsigned char>(s[i]);
    w[s.size()] = 0;
    *bytes = static_cast<USHORT>(s.size() * sizeof(WCHAR));
    return w;
}

// The device attached directly above device, referenced, or NULL.
PDEVICE_OBJECT ReferenceAttachedDevice(PDEVICE_OBJECT device)
{
    // The read and the reference both happen under DeviceLock, so IoDetachDevice cannot clear the
    // link between the two steps.
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    PDEVICE_OBJECT above = device->AttachedDevice;
    if (above != nullptr) ObfReferenceObject(above);
    return above;
}

}  // namespace

// ------------------------------------------------------------------ devices

extern "C" NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name,
                                   DEVICE_TYPE type, ULONG characteristics, BOOLEAN exclusive,
                                   PDEVICE_OBJECT *deviceOut)
{
    HeaderOf(driver);
    // The extension follows the device object, whose size is rounded up to a multiple of 16 so the
    // extension keeps the body's 16-byte alignment; for example, a size of 340 gives 352.
    size_t objectSize = (sizeof(DEVICE_OBJECT) + 15) & ~size_t(15);
    auto *device = static_cast<PDEVICE_OBJECT>(
        CreateObject(&gDeviceType, objectSize + extensionSize, DestroyDevice));
    device->Type = 3;
    // Size records the unrounded sum; the padding is not counted.
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + extensionSize);
    device->ReferenceCount = 0;
    device->DriverObject = driver;
    device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = characteristics;
    // An extension size of 0 gives a null DeviceExtension rather than a pointer past the object.
    device->DeviceExtension = extensionSize != 0 ? reinterpret_cast<char *>(device) + objectSize : nullptr;
    device->DeviceType = type;
    // A device with nothing below it needs one stack location; IoAttachDeviceToDeviceStack raises
    // this for devices stacked on top.
    device->StackSize = 1;
    device->AlignmentRequirement = FILE_BYTE_ALIGNMENT;
    device->SectorSize = 512;
    device->NkExtension.DeviceObject = device;
    device->DeviceObjectExtension = &device->NkExtension;
    // The device owns this block as its RealDevice, and DestroyDevice frees it only for that
    // owner.
    if (HasVpb(type)) {
        auto *vpb = static_cast<PVPB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VPB), kPoolTagIo));
        memset(vpb, 0, sizeof(VPB));
        vpb->Type = 10;
        vpb->Size = sizeof(VPB);
        vpb->RealDevice = device;
        device->Vpb = vpb;
    }
    if (name != nullptr && name->Length != 0) {
        // A permanent name keeps the device in the name space with no handle open, until
        // IoDeleteDevice removes it.
        NTSTATUS status = InsertName(device, FromUnicode(name), true, false, nullptr);
        if (!NT_SUCCESS(status)) {
            // The reference from CreateObject is the only one, so this destroys the device and its
            // parameter block before the driver ever sees it.
            ObfDereferenceObject(device);
            return status;
        }
        device->Flags |= DO_DEVICE_HAS_NAME;
    }
    {
        // New devices go to the head of the driver's list, so the list runs newest first.
        std::lock_guard<std::recursive_mutex> lock(DeviceLock());
        device->NextDevice = driver->DeviceObject;
        driver->DeviceObject = device;
    }
    *deviceOut = device;
    return STATUS_SUCCESS;
}

extern "C" void IoDeleteDevice(PDEVICE_OBJECT device)
{
    HeaderOf(device);
    // A device that goes away tells the device attached above it, through
    // that driver's fast I/O detach routine, which must detach.
    // The device above is held for the call: its driver may be detaching
    // and deleting it on another thread at the same time.
    PDEVICE_OBJECT above;
    // Each pass must remove the attachment. A second pass that still finds a device above means
    // the detach routine left it attached, and guard makes that bug-check.
    for (int guard = 0; (above = ReferenceAttachedDevice(device)) != nullptr; ++guard) {
        PFAST_IO_DISPATCH fio = above->DriverObject->FastIoDispatch;
        // The detach routine must exist and must lie within the size the driver declared for its
        // fast I/O table.
        if (guard > 0 || fio == nullptr ||
            fio->SizeOfFastIoDispatch <= size_t(FIELD_OFFSET(FAST_IO_DISPATCH, FastIoDetachDevice)) ||
            fio->FastIoDetachDevice == nullptr)
            BugCheck("DRIVER_UNLOADED_WITHOUT_CANCELLING", "device deleted with a device attached above it");
        fio->FastIoDetachDevice(above, device);
        ObfDereferenceObject(above);
    }
    // The device must itself be detached from anything below it first, through IoDetachDevice on
    // its lower device.
    if (device->NkExtension.AttachedTo != nullptr)
        BugCheck("DEVICE_REFERENCE_COUNT_NOT_ZERO", "device deleted while still attached to another");
    {
        std::lock_guard<std::recursive_mutex> lock(DeviceLock());
        // Walks pointer-to-pointer from the head to unlink the device; reaching the end means it
        // was already unlinked.
        PDEVICE_OBJECT *link = &device->DriverObject->DeviceObject;
        while (*link != nullptr && *link != device) link = &(*link)->NextDevice;
        if (*link == nullptr) BugCheck("INVALID_OBJECT", "device deleted twice");
        *link = device->NextDevice;
        // From here on, IoAttachDeviceToDeviceStack refuses this device as a target.
        device->NkDeletePending = TRUE;
    }
    // RemoveName releases the name's reference, and the dereference after it drops the creation
    // reference from IoCreateDevice.
    RemoveName(device);
    ObfDereferenceObject(device);
}

namespace {

struct AttachHook {
    void (*hook)(void *);
    void *context;
};
AttachHook gAttachHook{};  // guarded by DeviceLock()

}  // namespace

extern "C" void NkSetAttachHook(void (*hook)(void *context), void *context)
{
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    // A null hook turns the callback off. The pair is replaced as one under the lock, so an attach
    // never sees one hook with another's context.
    gAttachHook = AttachHook{hook, context};
}

extern "C" PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target)
{
    PDEVICE_OBJECT top;
    AttachHook hook;
    {
        std::lock_guard<std::recursive_mutex> lock(DeviceLock());
        // A target that IoDeleteDevice has already unlinked is refused, and the caller sees NULL.
        if (target->NkDeletePending) return nullptr;
        // Attaches to the top of the target's stack, not to the target itself. The device returned
        // is the one that source now sits directly on.
        top = IoGetAttachedDevice(target);
        top->AttachedDevice = source;
        source->NkExtension.AttachedTo = top;
        // One location more than the device below, so a request built for source has a location
        // for every device down the stack. For example, a filter on a disk with StackSize 1 gets
        // 2.
        source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
        source->AlignmentRequirement = top->AlignmentRequirement;
        source->SectorSize = top->SectorSize;
        // The hook is copied under the lock and called after the lock is released, so it runs
        // without DeviceLock held.
        hook = gAttachHook;
    }
    if (hook.hook != nullptr) hook.hook(hook.context);
    return top;
}

extern "C" void IoDetachDevice(PDEVICE_OBJECT target)
{
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    PDEVICE_OBJECT above = target->AttachedDevice;
    // Only the device directly above target is detached, so the caller passes the device it
    // attached to.
    if (above == nullptr) BugCheck("INVALID_PARAMETER", "IoDetachDevice on a device with nothing attached");
    // Both links are cleared, so that IoDeleteDevice on the detached device passes its AttachedTo
    // check.
    above->NkExtension.AttachedTo = nullptr;
    target->AttachedDevice = nullptr;
}

extern "C" PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
    return device;
}

namespace {
// The lowest address of the current thread's stack, looked up once per thread.
thread_local uintptr_t tStackLow = 0;
}  // namespace

extern "C" ULONG_PTR IoGetRemainingStackSize(void)
{
    // pthread_getattr_np reports the calling thread's stack range. It is asked only on the first
    // call in each thread.
    if (tStackLow == 0) {
        pthread_attr_t attr;
        void *low = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) BugCheck("INVALID_PARAMETER", "no stack bounds");
        pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
        tStackLow = reinterpret_cast<uintptr_t>(low);
    }
    // The frame, not a local: a sanitizer may keep locals off the stack.
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // The stack grows down, so the distance from the current frame to the lowest address is what
    // remains; a frame at or below that address yields 0 instead of wrapping.
    return here > tStackLow ? here - tStackLow : 0;
}

extern "C" PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device)
{
    // The lock is held across finding the top and referencing it, so an attach or detach in
    // between cannot change which device gets the reference. The caller dereferences it.
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    PDEVICE_OBJECT top = IoGetAttachedDevice(device);
    ObfReferenceObject(top);
    return top;
}

// ------------------------------------------------------------------ file systems

namespace {

// One registration: the pair of driver and routine identifies it.
struct FsChangeRoutine {
    PDRIVER_OBJECT driver;
    PDRIVER_FS_NOTIFICATION routine;
};

// Registered file system control devices (each referenced while it is
// registered) and the change routines, in the order of registering. The
// routines are called with this lock held, as the system holds its own:
// a change routine must not register or unregister.
struct FileSystems {
    std::recursive_mutex lock;
    std::vector<PDEVICE_OBJECT> devices;
    std::vector<FsChangeRoutine> routines;
};

FileSystems &Fs()
{
    static FileSystems fs;
    return fs;
}

}  // namespace

extern "C" NTSTATUS IoRegisterFsRegistrationChange(PDRIVER_OBJECT driver, PDRIVER_FS_NOTIFICATION routine)
{
    HeaderOf(driver);
    FileSystems &fs = Fs();
    std::lock_guard<std::recursive_mutex> lock(fs.lock);
    for (const FsChangeRoutine &r : fs.routines)
        if (r.driver == driver && r.routine == routine) return STATUS_INVALID_DEVICE_REQUEST;
    fs.routines.push_back({driver, routine});
    // A new routine is told at once about each file system already registered, in order, so it
    // sees the same set as routines registered earlier.
    for (PDEVICE_OBJECT device : fs.devices) routine(device, TRUE);
    return STATUS_SUCCESS;
}

extern "C" VOID IoUnregisterFsRegistrationChange(PDRIVER_OBJECT driver, PDRIVER_FS_NOTIFICATION routine)
{
    FileSystems &fs = Fs();
    std::lock_guard<std::recursive_mutex> lock(fs.lock);
    // A pair that is not registered is ignored. At most one entry can match, because registering
    // refuses duplicates.
    for (auto it = fs.routines.begin(); it != fs.routines.end(); ++it) {
        if (it->driver == driver && it->routine == routine) {
            fs.routines.erase(it);
            return;
        }
    }
}

extern "C" VOID IoRegisterFileSystem(PDEVICE_OBJECT device)
{
    HeaderOf(device);
    FileSystems &fs = Fs();
    std::lock_guard<std::recursive_mutex> lock(fs.lock);
    // This reference lasts while the device is registered; IoUnregisterFileSystem drops it.
    ObfReferenceObject(device);
    fs.devices.push_back(device);
    for (const FsChangeRoutine &r : fs.routines) r.routine(device, TRUE);
}

extern "C" VOID IoUnregisterFileSystem(PDEVICE_OBJECT device)
{
    FileSystems &fs = Fs();
    std::lock_guard<std::recursive_mutex> lock(fs.lock);
    auto it = std::find(fs.devices.begin(), fs.devices.end(), device);
    // Unregistering a device twice, or one that was never registered, bug-checks.
    if (it == fs.devices.end()) BugCheck("INVALID_PARAMETER", "unregistering a file system that is not registered");
    fs.devices.erase(it);
    // Routines are told before the registration's reference is dropped, so the device is still
    // valid during each call.
    for (const FsChangeRoutine &r : fs.routines) r.routine(device, FALSE);
    ObfDereferenceObject(device);
}

extern "C" PDEVICE_OBJECT IoGetBaseFileSystemDeviceObject(PFILE_OBJECT file)
{
    // A file on a mounted volume finds the volume through its own parameter block. Failing that,
    // the device's block is tried, and a device with no mounted volume is its own base.
    if (file->Vpb != nullptr && file->Vpb->DeviceObject != nullptr) return file->Vpb->DeviceObject;
    PDEVICE_OBJECT device = file->DeviceObject;
    if (device != nullptr && device->Vpb != nullptr && device->Vpb->DeviceObject != nullptr)
        return device->Vpb->DeviceObject;
    return device;
}

// ------------------------------------------------------------------ share access

namespace {

// An open with no read, write or delete access, for example one for attributes only, is not
// counted and never conflicts.
bool CountsForSharing(PFILE_OBJECT file) { return file->ReadAccess || file->WriteAccess || file->DeleteAccess; }

// Turns the requested rights and sharing into the file object's flags; execute counts as read and
// append as write.
void RecordAccess(ACCESS_MASK desiredAccess, ULONG desiredShareAccess, PFILE_OBJECT file)
{
    file->ReadAccess = (desiredAccess & (FILE_EXECUTE | FILE_READ_DATA)) != 0;
    file->WriteAccess = (desiredAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    file->DeleteAccess = (desiredAccess & DELETE) != 0;
    file->SharedRead = (desiredShareAccess & FILE_SHARE_READ) != 0;
    file->SharedWrite = (desiredShareAccess & FILE_SHARE_WRITE) != 0;
    file->SharedDelete = (desiredShareAccess & FILE_SHARE_DELETE) != 0;
}

}  // namespace

extern "C" NTSTATUS IoCheckShareAccess(ACCESS_MASK desiredAccess, ULONG desiredShareAccess, PFILE_OBJECT file,
                                       PSHARE_ACCESS share, BOOLEAN update)
{
    // The flags are recorded on the file object even when the check then fails.
    RecordAccess(desiredAccess, desiredShareAccess, file);
    if (!CountsForSharing(file)) return STATUS_SUCCESS;
    // The new open must share what every counted open does, and every
    // counted open must share what the new one does.
    if ((file->ReadAccess && share->SharedRead < share->OpenCount) ||
        (file->WriteAccess && share->SharedWrite < share->OpenCount) ||
        (file->DeleteAccess && share->SharedDelete < share->OpenCount) ||
        (share->Readers != 0 && !file->SharedRead) || (share->Writers != 0 && !file->SharedWrite) ||
        (share->Deleters != 0 && !file->SharedDelete)) {
        // Example: one open with read access that shares only read gives OpenCount 1, Readers 1,
        // SharedRead 1 and SharedWrite 0. A new write open fails on SharedWrite 0 < 1. A new read
        // open that shares read passes in both directions.
        return STATUS_SHARING_VIOLATION;
    }
    // Without update, the caller records the open later through IoUpdateShareAccess.
    if (update) IoUpdateShareAccess(file, share);
    return STATUS_SUCCESS;
}

extern "C" VOID IoUpdateShareAccess(PFILE_OBJECT file, PSHARE_ACCESS share)
{
    // Only counted opens change the totals, as in IoCheckShareAccess, so IoRemoveShareAccess with
    // the same file flags takes back exactly what was added.
    if (!CountsForSharing(file)) return;
    share->OpenCount++;
    share->Readers += file->ReadAccess;
    share->Writers += file->WriteAccess;
    share->Deleters += file->DeleteAccess;
    share->SharedRead += file->SharedRead;
    share->SharedWrite += file->SharedWrite;
    share->SharedDelete += file->SharedDelete;
}

extern "C" VOID IoRemoveShareAccess(PFILE_OBJECT file, PSHARE_ACCESS share)
{
    if (!CountsForSharing(file)) return;
    share->OpenCount--;
    share->Readers -= file->ReadAccess;
    share->Writers -= file->WriteAccess;
    share->Deleters -= file->DeleteAccess;
    share->SharedRead -= file->SharedRead;
    share->SharedWrite -= file->SharedWrite;
    share->SharedDelete -= file->SharedDelete;
}

extern "C" VOID IoSetShareAccess(ACCESS_MASK desiredAccess, ULONG desiredShareAccess, PFILE_OBJECT file,
                                 PSHARE_ACCESS share)
{
    // The totals start over with this open as the only one, without any check against earlier
    // opens.
    RecordAccess(desiredAccess, desiredShareAccess, file);
    *share = SHARE_ACCESS{};
    IoUpdateShareAccess(file, share);
}

extern "C" PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT file)
{
    // Files opened on the host go to the host file system device. Other files go to the top of the
    // stack above their base file system device, which is where a request enters; a file with no
    // device yields NULL.
    if (file->NkHostFile != nullptr) return HostFileSystemDevice();
    PDEVICE_OBJECT base = IoGetBaseFileSystemDeviceObject(file);
    return base != nullptr ? IoGetAttachedDevice(base) : nullptr;
}

// ------------------------------------------------------------------ symbolic links

extern "C" NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link, PUNICODE_STRING target)
{
    // The link's body is the target name as a NUL-terminated UTF-8 string.
    std::string to = FromUnicode(target);
    auto *body = static_cast<char *>(CreateObject(&gLinkType, to.size() + 1, nullptr));
    memcpy(body, to.c_str(), to.size() + 1);
    // The name takes its own reference. Dropping the creation reference then leaves the name as
    // owner, or destroys the object when insertion failed.
    NTSTATUS status = InsertName(body, FromUnicode(link), true, false, nullptr);
    ObfDereferenceObject(body);
    return status;
}

extern "C" NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link)
{
    // FindNamed does not follow links, so this finds the link object itself rather than its
    // target, and returns it referenced.
    void *body = FindNamed(FromUnicode(link));
    if (body == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // A name held by another kind of object is left in place.
    if (HeaderOf(body)->type != &gLinkType) {
        ObfDereferenceObject(body);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    RemoveName(body);
    ObfDereferenceObject(body);
    return STATUS_SUCCESS;
}

// ------------------------------------------------------------------ requests

extern "C" PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota)
{
    (void)chargeQuota;
    // A request needs at least one location, for the device it is sent to.
    if (stackSize < 1) BugCheck("INVALID_PARAMETER", "IoAllocateIrp with no stack location");
    // The stack locations follow the IRP in one block; stackSize 3 allocates the IRP plus three
    // locations.
    size_t size = sizeof(IRP) + size_t(stackSize) * sizeof(IO_STACK_LOCATION);
    auto *irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, kPoolTagIo));
    if (irp == nullptr) return nullptr;
    memset(irp, 0, size);
    irp->Type = 6;
    irp->Size = static_cast<USHORT>(size);
    irp->StackCount = stackSize;
    // A fresh request stands one past its last location: CurrentLocation is stackSize + 1 and the
    // pointer is one past the array end. The next location is therefore the last slot, and each
    // IofCallDriver steps one lower.
    irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
    InitializeListHead(&irp->ThreadListEntry);
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    return irp;
}

extern "C" void IoFreeIrp(PIRP irp)
{
    // Type is cleared before release, so this block no longer passes the request checks here and
    // in IofCompleteRequest.
    if (irp->Type != 6) BugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS", "free of a request that is no request");
    irp->Type = 0;
    ExFreePoolWithTag(irp, kPoolTagIo);
}

extern "C" NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp)
{
    HeaderOf(device);
    // Steps to the location the caller filled through IoGetNextIrpStackLocation. A fresh request
    // with StackCount 2 goes from 3 to 2, then to 1; a third call reaches 0 and bug-checks.
    irp->CurrentLocation--;
    if (irp->CurrentLocation <= 0) BugCheck("NO_MORE_IRP_STACK_LOCATIONS", "request passed below its last location");
    PIO_STACK_LOCATION sp = --irp->Tail.Overlay.CurrentStackLocation;
    // Records which device holds this location, so completion can pass it to the routine the
    // device above set.
    sp->DeviceObject = device;
    // Dispatch goes by the major function of the new current location. NkLoadDriver fills every
    // slot, so a driver that set none still answers.
    PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[sp->MajorFunction];
    return dispatch(device, irp);
}

namespace {

// What the I/O manager does after the last completion routine: copy the
// results to the requester, release what it allocated, signal and free.
void FinishIrp(PIRP irp)
{
    // A driver's own request, without kIrpIoManager, must be stopped before this point by its
    // completion routine returning STATUS_MORE_PROCESSING_REQUIRED.
    if ((irp->NkFlags & kIrpIoManager) == 0)
        BugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS",
                 "a driver's own request completed back to the I/O manager; its owner must keep it");
    NTSTATUS status = irp->IoStatus.Status;
    // Buffered input results are copied back on success, and also on STATUS_BUFFER_OVERFLOW, where
    // part of the data is valid.
    if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) &&
        (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) && irp->UserBuffer != nullptr) {
        // The builders store the caller's output length in NkUserOutput as a pointer-sized number.
        ULONG_PTR limit = reinterpret_cast<ULONG_PTR>(irp->NkUserOutput);
        if (irp->IoStatus.Information > limit)
            BugCheck("DRIVER_OVERRAN_STACK_BUFFER", "information larger than the caller's output buffer");
        // Exactly Information bytes are copied: a 64-byte output buffer with Information 20
        // receives 20 bytes.
        memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, irp->IoStatus.Information);
    }
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer != nullptr)
        ExFreePool(irp->AssociatedIrp.SystemBuffer);
    // Each MDL on the chain is unlocked if locked, then freed. The head is advanced before
    // freeing, so the walk never reads freed memory.
    while (irp->MdlAddress != nullptr) {
        PMDL mdl = irp->MdlAddress;
        irp->MdlAddress = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    // The status block is written before the request is freed and the event is set, so a waiter
    // woken by the event reads the final status.
    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
    // Drops the file reference that SendAsUser took for the request.
    if (irp->Tail.Overlay.OriginalFileObject != nullptr) ObfDereferenceObject(irp->Tail.Overlay.OriginalFileObject);
    // The event pointer is saved first, because the request is freed before the event is
    // signalled.
    PKEVENT event = irp->UserEvent;
    IoFreeIrp(irp);
    if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

extern "C" void IofCompleteRequest(PIRP irp, CCHAR boost)
{
    (void)boost;
    if (irp->Type != 6) BugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS", "completion of a request that is no request");
    // Location StackCount + 1 belongs to the requester; calls and completions in order cannot
    // produce a larger value.
    if (irp->CurrentLocation > irp->StackCount + 1)
        BugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS", "request completed twice");
    // A completing driver must set a final status; STATUS_PENDING is only a return value.
    if (irp->IoStatus.Status == STATUS_PENDING)
        BugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS", "request completed with status pending");
    // Walk back up through every location that was used, calling each
    // completion routine whose conditions match.
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION sp = irp->Tail.Overlay.CurrentStackLocation;
        // PendingReturned shows whether the driver at this location marked the request pending.
        irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) != 0;
        UCHAR control = sp->Control;
        PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
        PVOID context = sp->Context;
        // The location is cleared before the routine runs, so reusing the request finds its next
        // location empty.
        sp->Control = 0;
        sp->CompletionRoutine = nullptr;
        sp->Context = nullptr;
        // Moves up before the routine runs: the routine stored at a location belongs to the device
        // above it, which is now current.
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        NTSTATUS status = irp->IoStatus.Status;
        // On success, the routine is called only when the request is not cancelled. On error it is
        // called with SL_INVOKE_ON_ERROR, and on cancellation with SL_INVOKE_ON_CANCEL whatever
        // the status.
        bool call = routine != nullptr &&
                    ((NT_SUCCESS(status) && !irp->Cancel && (control & SL_INVOKE_ON_SUCCESS)) ||
                     (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                     (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (call) {
            // At StackCount + 1 the routine belongs to the request's builder, which has no device,
            // so it gets NULL. With StackCount 2, completing at location 1 passes the device at
            // location 2; the next step passes NULL.
            PDEVICE_OBJECT device = irp->CurrentLocation == irp->StackCount + 1
                                        ? nullptr
                                        : irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
            // The walk stops here and FinishIrp does not run; the request stays with the routine's
            // owner.
            if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            // When no routine was called, a pending mark from below is carried up one location, so
            // the device above also sees PendingReturned.
            IoMarkIrpPending(irp);
        }
    }
    FinishIrp(irp);
}

extern "C" PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input,
                                              ULONG inputLength, PVOID output, ULONG outputLength,
                                              BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK iosb)
{
    // Sized for the target device's stack, which counts every device below it.
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr) return nullptr;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    sp->Parameters.DeviceIoControl.IoControlCode = code;
    sp->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    sp->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    // The transfer method is the low two bits of the control code.
    ULONG method = code & 3;
    if (method == METHOD_BUFFERED) {
        // One system buffer serves both directions and is as large as the larger length: 16 bytes
        // in and 64 out allocate 64 bytes, with the 16 input bytes copied to the start.
        ULONG size = inputLength > outputLength ? inputLength : outputLength;
        if (size != 0) {
            PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, size, kPoolTagIo);
            if (buffer == nullptr) {
                IoFreeIrp(irp);
                return nullptr;
            }
            if (input != nullptr && inputLength != 0) memcpy(buffer, input, inputLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            // The results are copied back whenever the caller gave an
            // output pointer, even with a length of 0: the I/O manager
            // probes 0 bytes of it then, and copies the information count.
            if (output != nullptr) irp->Flags |= IRP_INPUT_OPERATION;
        }
        // With both lengths 0, no buffer is allocated and nothing is copied back.
        irp->UserBuffer = output;
    } else if (method == METHOD_NEITHER) {
        // The neither method passes the caller's pointers through unchanged.
        sp->Parameters.DeviceIoControl.Type3InputBuffer = input;
        irp->UserBuffer = output;
    } else {
        // Direct methods buffer only the input. The output is described by an MDL that
        // IoAllocateMdl hangs on the request, so FinishIrp unlocks and frees it.
        if (inputLength != 0) {
            PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, inputLength, kPoolTagIo);
            memcpy(buffer, input, inputLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (outputLength != 0) {
            PMDL mdl = IoAllocateMdl(output, outputLength, FALSE, FALSE, irp);
            MmProbeAndLockPages(mdl, KernelMode, method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
        }
        irp->UserBuffer = output;
    }
    irp->NkUserOutput = reinterpret_cast<PVOID>(ULONG_PTR(outputLength));
    irp->RequestorMode = KernelMode;
    irp->UserIosb = iosb;
    irp->UserEvent = event;
    // Marks the request as the I/O manager's, so that completion finishes and frees it.
    irp->NkFlags = kIrpIoManager;
    return irp;
}

namespace {

// Shared by both FSD builders. Only reads and writes get a length, an offset (0 when none is
// given) and a buffer; other major functions carry only the major and the status block.
PIRP BuildFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                     PLARGE_INTEGER offset, PIO_STATUS_BLOCK iosb)
{
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr) return nullptr;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = static_cast<UCHAR>(major);
    irp->UserIosb = iosb;
    if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
        sp->Parameters.Read.Length = length;
        sp->Parameters.Read.ByteOffset.QuadPart = offset != nullptr ? offset->QuadPart : 0;
        irp->UserBuffer = buffer;
        // A buffered device gets a pool copy: a write's data is copied in now, and a read's data
        // is copied back by FinishIrp through IRP_INPUT_OPERATION.
        if (device->Flags & DO_BUFFERED_IO) {
            if (length != 0) {
                PVOID sys = ExAllocatePoolWithTag(NonPagedPool, length, kPoolTagIo);
                if (major == IRP_MJ_WRITE) memcpy(sys, buffer, length);
                irp->AssociatedIrp.SystemBuffer = sys;
                irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER |
                             (major == IRP_MJ_READ ? IRP_INPUT_OPERATION : 0);
            }
            irp->NkUserOutput = reinterpret_cast<PVOID>(ULONG_PTR(length));
        } else if ((device->Flags & DO_DIRECT_IO) && length != 0) {
            PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
            // A read lets the device write into the caller's buffer, hence IoWriteAccess; a write
            // only reads from it.
            MmProbeAndLockPages(mdl, KernelMode, major == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
        }
    }
    // A device with neither flag gets the caller's buffer in UserBuffer alone.
    return irp;
}

}  // namespace

extern "C" PIRP IoBuildSynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer,
                                             ULONG length, PLARGE_INTEGER offset, PKEVENT event,
                                             PIO_STATUS_BLOCK iosb)
{
    PIRP irp = BuildFsdRequest(major, device, buffer, length, offset, iosb);
    if (irp == nullptr) return nullptr;
    irp->UserEvent = event;
    // Of the two FSD builders, only this one sets kIrpIoManager, so its request is freed by
    // completion and signals event.
    irp->NkFlags = kIrpIoManager;
    return irp;
}

extern "C" PIRP IoBuildAsynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer,
                                              ULONG length, PLARGE_INTEGER offset, PIO_STATUS_BLOCK iosb)
{
    // Without kIrpIoManager or an event, the request belongs to the caller. It must not complete
    // through to FinishIrp, which bug-checks.
    return BuildFsdRequest(major, device, buffer, length, offset, iosb);
}

NTSTATUS nk::SendSynchronous(PIRP irp, PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK iosb)
{
    // event and iosb must be the request's UserEvent and UserIosb, because FinishIrp writes and
    // signals exactly those.
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        status = iosb->Status;
    } else {
        // A driver that returns a final status has completed the request.
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        // A final status is also waited for, because the event is set only after FinishIrp has
        // copied the status; the returned status and the completed status must agree.
        if (iosb->Status != status)
            BugCheck("DRIVER_RETURNED_STATUS_MISMATCH", "returned status differs from the completed status");
    }
    return status;
}

// ------------------------------------------------------------------ MDLs

extern "C" PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN secondary, BOOLEAN chargeQuota, PIRP irp)
{
    (void)chargeQuota;
    // An empty range gets no MDL; the builders here skip zero lengths before asking.
    if (length == 0) return nullptr;
    auto *mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), kPoolTagIo));
    memset(mdl, 0, sizeof(MDL));
    uintptr_t address = reinterpret_cast<uintptr_t>(va);
    // Pages are 4096 bytes: StartVa is the page that holds va, and ByteOffset is its place in that
    // page. Example: 0x12345 gives StartVa 0x12000 and ByteOffset 0x345.
    mdl->StartVa = reinterpret_cast<PVOID>(address & ~uintptr_t(4095));
    mdl->ByteOffset = static_cast<ULONG>(address & 4095);
    mdl->ByteCount = length;
    mdl->Size = sizeof(MDL);
    if (irp != nullptr) {
        // A primary MDL becomes the request's chain head; a secondary one is appended at the end.
        if (!secondary) {
            irp->MdlAddress = mdl;
        } else {
            PMDL last = irp->MdlAddress;
            while (last != nullptr && last->Next != nullptr) last = last->Next;
            if (last != nullptr) last->Next = mdl;
            else irp->MdlAddress = mdl;
        }
    }
    return mdl;
}

extern "C" void IoFreeMdl(PMDL mdl)
{
    ExFreePoolWithTag(mdl, kPoolTagIo);
}

extern "C" void MmBuildMdlForNonPagedPool(PMDL mdl)
{
    // Pool memory needs no locking. The flag lets MmMapLockedPagesSpecifyCache map it, and the
    // system address is StartVa plus ByteOffset.
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
}

extern "C" void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation)
{
    (void)mode;
    (void)operation;
    // Locking here only sets the flag that MmUnlockPages and the mapping routine check.
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

extern "C" void MmUnlockPages(PMDL mdl)
{
    // Unlocking twice bug-checks, and unlocking also ends any mapping.
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) BugCheck("PFN_LIST_CORRUPT", "unlock of pages that are not locked");
    mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
    mdl->MappedSystemVa = nullptr;
}

// The stand-in has one address space: the system mapping of locked pages is
// their own address.
extern "C" PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE cache,
                                              PVOID base, ULONG bugCheck, MM_PAGE_PRIORITY priority)
{
    (void)mode;
    (void)cache;
    (void)base;
    (void)bugCheck;
    (void)priority;
    // Locked pages and nonpaged pool may be mapped; anything else bug-checks.
    if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)))
        BugCheck("PFN_LIST_CORRUPT", "mapping of pages that are not locked");
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

extern "C" void MmUnmapLockedPages(PVOID base, PMDL mdl)
{
    (void)base;
    mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
    mdl->MappedSystemVa = nullptr;
}

extern "C" BOOLEAN MmIsAddressValid(PVOID va)
{
    // Only the null address is refused.
    return va != nullptr;
}

// ------------------------------------------------------------------ host side

extern "C" NTSTATUS NkLoadDriver(PDRIVER_INITIALIZE entry, const char *name, PDRIVER_OBJECT *driverOut)
{
    // The driver object starts with the one reference from CreateObject. A failed load drops it; a
    // successful load keeps it until NkUnloadDriver.
    auto *driver = static_cast<PDRIVER_OBJECT>(CreateObject(&gDriverType, sizeof(DRIVER_OBJECT), DestroyDriver));
    driver->Type = 4;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &driver->NkExtension;
    driver->NkExtension.DriverObject = driver;
    driver->DriverInit = entry;
    // The full name serves both as DriverName and as the driver's entry in the name space.
    std::string full = std::string("\\Driver\\") + name;
    driver->DriverName.Buffer = CopyToWide(full, &driver->DriverName.Length);
    driver->DriverName.MaximumLength = driver->DriverName.Length;
    // Every major function starts as a routine that completes the request with
    // STATUS_INVALID_DEVICE_REQUEST and returns that status, so unhandled requests fail through
    // the normal completion path.
    for (auto &f : driver->MajorFunction)
        f = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
            irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_INVALID_DEVICE_REQUEST;
        };
    NTSTATUS status = InsertName(driver, full, true, false, nullptr);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING registry;
        // The entry routine gets an empty registry path.
        RtlInitUnicodeString(&registry, nullptr);
        status = entry(driver, &registry);
        // A failed entry routine has its name taken back out, before the common failure path drops
        // the object.
        if (!NT_SUCCESS(status)) RemoveName(driver);
    }
    if (!NT_SUCCESS(status)) {
        // A driver whose entry routine fails must first delete every device it created.
        if (driver->DeviceObject != nullptr) BugCheck("DRIVER_UNLOADED_WITHOUT_CANCELLING", "failed load left devices");
        ObfDereferenceObject(driver);
        return status;
    }
    *driverOut = driver;
    return STATUS_SUCCESS;
}

extern "C" BOOLEAN NkUnloadDriver(PDRIVER_OBJECT driver)
{
    // A driver without an unload routine stays loaded, and the caller sees FALSE.
    if (driver->DriverUnload == nullptr) return FALSE;
    driver->DriverUnload(driver);
    // The unload routine must have deleted all of the driver's devices.
    if (driver->DeviceObject != nullptr)
        BugCheck("DRIVER_UNLOADED_WITHOUT_CANCELLING", "driver unloaded with devices left");
    RemoveName(driver);
    ObfDereferenceObject(driver);
    return TRUE;
}

extern "C" PDEVICE_OBJECT NkLookupDevice(const char *name)
{
    void *object = nullptr;
    std::string rest;
    // Resolve follows directories and links. The name counts as a device only when nothing of it
    // is left over.
    if (!NT_SUCCESS(Resolve(name, &object, &rest))) return nullptr;
    PDEVICE_OBJECT device = HeaderOf(object)->type == &gDeviceType && rest.empty()
                                ? static_cast<PDEVICE_OBJECT>(object)
                                : nullptr;
    // The reference from Resolve is dropped, so the returned pointer carries no reference for the
    // caller.
    ObfDereferenceObject(object);
    return device;
}

extern "C" NTSTATUS NkMapDriveToDevice(char letter, PDEVICE_OBJECT device)
{
    Header *h = HeaderOf(device);
    // Only a named device can be the target of a drive-letter link.
    if (h->name.empty()) return STATUS_INVALID_PARAMETER;
    char link[32];
    // Letter C gives \DosDevices\C:, which fits the 32-byte buffer.
    snprintf(link, sizeof link, "\\DosDevices\\%c:", letter);
    // Same layout as IoCreateSymbolicLink: the body holds the device's full name with its NUL, and
    // the name's reference keeps the link alive.
    auto *body = static_cast<char *>(CreateObject(&gLinkType, h->name.size() + 1, nullptr));
    memcpy(body, h->name.c_str(), h->name.size() + 1);
    NTSTATUS status = InsertName(body, link, true, false, nullptr);
    ObfDereferenceObject(body);
    return status;
}

extern "C" void NkMountVolume(PDEVICE_OBJECT disk, PDEVICE_OBJECT volume, ULONG serialNumber)
{
    if (disk->Vpb == nullptr) BugCheck("INVALID_PARAMETER", "mount on a device without a parameter block");
    // The volume shares the disk's parameter block rather than owning one, which is why
    // DestroyDevice frees the block only for its RealDevice.
    disk->Vpb->DeviceObject = volume;
    disk->Vpb->SerialNumber = serialNumber;
    disk->Vpb->Flags |= VPB_MOUNTED;
    // A null volume marks the disk as mounted without a volume device.
    if (volume != nullptr) volume->Vpb = disk->Vpb;
}

extern "C" NTSTATUS NkSendMountRequest(PDEVICE_OBJECT fileSystem, PDEVICE_OBJECT disk)
{
    if (disk->Vpb == nullptr) BugCheck("INVALID_PARAMETER", "mount on a device without a parameter block");
    // The request enters at the top of the file system's stack and names the top of the disk's
    // stack as the device to mount; both stay referenced until the request is done.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(fileSystem);
    PDEVICE_OBJECT target = IoGetAttachedDeviceReference(disk);
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp != nullptr) {
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
        sp->MinorFunction = IRP_MN_MOUNT_VOLUME;
        sp->Parameters.MountVolume.Vpb = disk->Vpb;
        sp->Parameters.MountVolume.DeviceObject = target;
        irp->RequestorMode = KernelMode;
        irp->UserIosb = &iosb;
        irp->UserEvent = &event;
        // Built as the I/O manager's request, so completion frees it, fills iosb and sets the
        // event on this stack that SendSynchronous waits on.
        irp->NkFlags = kIrpIoManager;
        status = SendSynchronous(irp, top, &event, &iosb);
    }
    ObfDereferenceObject(target);
    ObfDereferenceObject(top);
    return status;
}

// Sends a request built for `event` and `iosb` as a user program's, on
// `file` when there is one (the request holds a reference to it), and waits.
static NTSTATUS SendAsUser(PIRP irp, PDEVICE_OBJECT device, PFILE_OBJECT file, PKEVENT event,
                           PIO_STATUS_BLOCK iosb)
{
    // Requests sent this way are marked as a user program's, whatever the builder set.
    irp->RequestorMode = UserMode;
    if (file != nullptr) {
        // FinishIrp releases this reference through OriginalFileObject.
        ObfReferenceObject(file);
        irp->Tail.Overlay.OriginalFileObject = file;
        // The file goes on the location that the device gets when IofCallDriver steps down.
        IoGetNextIrpStackLocation(irp)->FileObject = file;
    }
    return SendSynchronous(irp, device, event, iosb);
}

extern "C" NTSTATUS NkSendDeviceControl(PDEVICE_OBJECT device, PFILE_OBJECT file, ULONG code,
                                        const void *input, ULONG inputLength, void *output,
                                        ULONG outputLength, PIO_STATUS_BLOCK iosb)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The event lives on this stack for the whole wait, because SendAsUser does not return before
    // completion.
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, const_cast<void *>(input), inputLength, output,
                                             outputLength, FALSE, &event, iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    return SendAsUser(irp, device, file, &event, iosb);
}

extern "C" NTSTATUS NkSendReadWrite(UCHAR major, PDEVICE_OBJECT device, PFILE_OBJECT file, void *buffer,
                                    ULONG length, LONGLONG offset, ULONG irpFlags, PIO_STATUS_BLOCK iosb)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER at;
    at.QuadPart = offset;
    PIRP irp = IoBuildSynchronousFsdRequest(major, device, buffer, length, &at, &event, iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Extra request flags are added on top of those the builder set for buffering.
    irp->Flags |= irpFlags;
    return SendAsUser(irp, device, file, &event, iosb);
}

extern "C" PFILE_OBJECT NkCreateFileObject(PDEVICE_OBJECT device, PVOID fsContext)
{
    auto *file = static_cast<PFILE_OBJECT>(CreateObject(&gFileType, sizeof(FILE_OBJECT), DestroyFileObject));
    file->Type = 5;
    file->Size = sizeof(FILE_OBJECT);
    // The file object holds a reference to its device.
    ObfReferenceObject(device);
    file->DeviceObject = device;
    // Copying the device's parameter block lets IoGetBaseFileSystemDeviceObject find a mounted
    // volume through the file.
    file->Vpb = device->Vpb;
    file->FsContext = fsContext;
    return file;
}
