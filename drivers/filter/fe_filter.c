/*++

Module Name:

    fe_filter.c

Abstract:

    FeCordwain: a file-system filter that keeps the contents of the files on
    a chosen drive enciphered with SEED while everything above the file
    system sees plain data. For each attached drive letter a filter device
    sits on top of the file system's volume device and passes every request
    and fast I/O call down unchanged, except that a non-cached or paging
    write goes down with an enciphered copy of its data (the writer's buffer
    is never changed) and a non-cached or paging read is deciphered at
    completion. The cache therefore holds plain data and the disk
    ciphertext.

    The control device "\Device\FeCordwain" ("\\.\FeCordwain" in user mode)
    takes the switch, attach, suspend and detach requests.

    A drive can be keyed before it exists: an attach request for a letter
    whose root cannot be opened yet keeps its record as armed for that
    slot. The driver sits on the control device of every disk file system
    (told of them through the file-system registration change routine) and
    watches their mount requests; when a volume mounts whose serial number
    an armed slot carries, the filter is attached to the new volume device
    and keyed before the mount request completes, so that no other request
    can reach the volume unfiltered.

    Attach, suspend, detach, the mount attach, the file system watch, the
    fast I/O detach and unload are serialised by one control lock, held at
    passive level and never across the open of a drive's root (that open
    may mount the volume); the I/O paths never take it. They keep a filter device in
    memory with an object reference while they use it, and its round keys
    with a hold counted under the completion spin lock, which also covers
    each store into a drive slot so that a slot can be read at dispatch
    level.

    Code, cipher tables, round keys and all driver state are in the image's
    ordinary sections, which the loader keeps in non-paged memory: the I/O
    paths run at dispatch level, where page faults are not allowed.

Environment:

    Kernel mode.

--*/

#include <ntifs.h>

#include "cw_caller_memory.h"
#include "cw_device_security.h"
#include "fe_filter.h"
#include "seed.h"

#if DBG
#define FePrint(args) DbgPrint args
#else
#define FePrint(args) ((void)0)
#endif

/* Completion context that marks an intercepted read; an intercepted write
   carries its FeWriteCopy instead. */
#define FE_INTERCEPTED ((PVOID)(ULONG_PTR)0x01000000)

/* Pool tag of the enciphered copies of writes: "FeCw". */
#define FE_POOL_TAG 0x77436546u

/* Node-type codes of per-file blocks whose data the filter transforms. */
#define FE_NODE_TYPE_FCB 0x0502
#define FE_NODE_TYPE_2 0x0705
#define FE_NODE_TYPE_3 0x0305

/* FilterDeviceExtension.isFilter: what a device of this driver is. */
#define FE_CONTROL_DEVICE 0 /* the control device */
#define FE_VOLUME_FILTER 1  /* a filter on a volume, held in drive slots */
#define FE_FS_FILTER 2      /* on a file system's control device: watches its mounts */

/* How many file system control devices the driver sits on at most. */
#define FE_FS_FILTERS 16

typedef struct FilterDeviceExtension {
    ULONG isFilter;              /* FE_CONTROL_DEVICE, FE_VOLUME_FILTER or FE_FS_FILTER */
    PDEVICE_OBJECT lowerDevice;  /* the device the filter is attached on top of; kept after detaching */
    ULONG driveLetter;           /* 'A' + slot number */
    UCHAR active;                /* 1 while the filter transforms data */
    ULONG volumeSerial;          /* volume serial number */
    ULONG driveType;             /* drive type from the attach record; kept only */
    ULONG keyPresent;            /* nonzero once a key is loaded */
    SeedRoundKeys roundKeys;     /* the volume key's schedule */
    ULONG inFlight;              /* requests holding the round keys (completion lock) */
    UCHAR detached;              /* 1 once detached: no new holds; the last hold wipes the keys */
    PDEVICE_OBJECT volumeDevice; /* the device at the bottom of the stack: the file system's
                                    volume device, or its control device for FE_FS_FILTER */
} FilterDeviceExtension;

/* An attach record kept for a drive that is not there yet; wiped when the
   slot is filled, detached or the driver unloads. */
typedef struct FeArmedSlot {
    ULONG armed;
    FilterAttachRecord record;
} FeArmedSlot;

/*
 * The enciphered copy of an intercepted write's data, in non-paged pool,
 * with what the request carried before: the request goes down with the
 * copy and gets its own buffers back at completion. The data follows the
 * header.
 */
typedef struct FeWriteCopy {
    PMDL originalMdl;
    PVOID originalUserBuffer;
    PVOID originalSystemBuffer;
    PMDL mdl;  /* describes the copy */
} FeWriteCopy;

#define FE_WRITE_COPY_HEADER ((ULONG)((sizeof(FeWriteCopy) + 15) & ~(SIZE_T)15))
/* Writes longer than this get no copy (their length no longer fits the
   cipher's signed length); they fail as if the pool had refused them. */
#define FE_WRITE_COPY_MAX (0x7FFFFFFFu - FE_WRITE_COPY_HEADER)

static BOOLEAN encryptionOn;
static PDEVICE_OBJECT driveSlots[FE_DRIVE_SLOTS];
static FeArmedSlot armedSlots[FE_DRIVE_SLOTS];   /* control lock */
static PDEVICE_OBJECT fsFilters[FE_FS_FILTERS];  /* control lock */
static PDRIVER_OBJECT FeDriverObject;
static ULONG pendingCompletions;
static KSPIN_LOCK completionLock;
static KEVENT controlLock;  /* synchronisation event used as a mutex */
static PDEVICE_OBJECT FeControlDevice;
static FAST_IO_DISPATCH FeFastIoDispatch;

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
static VOID NTAPI FeUnload(PDRIVER_OBJECT DriverObject);
static NTSTATUS NTAPI FeDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
static NTSTATUS NTAPI TkFilterHookDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
static VOID NTAPI FeFsNotification(PDEVICE_OBJECT DeviceObject, BOOLEAN FsActive);

/*++

Routine Description:

    Zeroes memory through a volatile pointer so that the stores stay even
    just before the memory is released.

--*/
static VOID FeWipe(PVOID Buffer, SIZE_T Length)
{
    volatile UCHAR *p = (volatile UCHAR *)Buffer;

    while (Length-- != 0) {
        *p++ = 0;
    }
}

/*++

Routine Description:

    Takes and releases the control lock, which guards the drive slots and
    the life of the filter devices: attach, suspend, detach, the fast I/O
    detach and unload run under it. Passive level only; the calling thread
    stays in a critical region while it holds the lock.

--*/
static VOID FeLockControl(VOID)
{
    KeEnterCriticalRegion();
    KeWaitForSingleObject(&controlLock, Executive, KernelMode, FALSE, NULL);
}

static VOID FeUnlockControl(VOID)
{
    KeSetEvent(&controlLock, IO_NO_INCREMENT, FALSE);
    KeLeaveCriticalRegion();
}

/*++

Routine Description:

    Tells whether a device is a filter held in a slot. Compares pointers
    only, so it may be asked about a device that is already gone. The
    caller holds the control lock.

--*/
static BOOLEAN FeIsHeld(PDEVICE_OBJECT Device)
{
    ULONG i;

    for (i = 0; i < FE_DRIVE_SLOTS; i++) {
        if (driveSlots[i] == Device) {
            return TRUE;
        }
    }
    return FALSE;
}

/*++

Routine Description:

    Stores a device (or NULL) into a drive slot. The caller holds the
    control lock; the store is made under the completion lock for the
    readers that take only that one.

--*/
static VOID FeSetSlot(ULONG Slot, PDEVICE_OBJECT Device)
{
    KIRQL oldIrql;

    KeAcquireSpinLock(&completionLock, &oldIrql);
    driveSlots[Slot] = Device;
    KeReleaseSpinLock(&completionLock, oldIrql);
}

/*++

Routine Description:

    Finds the filter held in a slot for a file system's volume device and
    references it. Runs at dispatch level or below, without the control
    lock: a device is deleted only after it has left every slot.

Return Value:

    The filter, referenced (the caller dereferences it), or NULL.

--*/
static PDEVICE_OBJECT FeReferenceFilterOfVolume(PDEVICE_OBJECT VolumeDevice)
{
    PDEVICE_OBJECT filter = NULL;
    KIRQL oldIrql;
    ULONG i;

    KeAcquireSpinLock(&completionLock, &oldIrql);
    for (i = 0; i < FE_DRIVE_SLOTS && filter == NULL; i++) {
        if (driveSlots[i] != NULL &&
            ((FilterDeviceExtension *)driveSlots[i]->DeviceExtension)->volumeDevice == VolumeDevice) {
            filter = driveSlots[i];
            ObReferenceObject(filter);
        }
    }
    KeReleaseSpinLock(&completionLock, oldIrql);
    return filter;
}

/* ------------------------------------------------------------------ data transform */

/*++

Routine Description:

    Eligibility: a request's file is transformed when its per-file block is
    absent or carries one of the three node types of the file system's file
    blocks.

--*/
static BOOLEAN FeIsEligible(PFILE_OBJECT FileObject)
{
    PFSRTL_COMMON_FCB_HEADER header;

    if (FileObject == NULL) {
        return FALSE;
    }
    header = (PFSRTL_COMMON_FCB_HEADER)FileObject->FsContext;
    if (header == NULL) {
        return TRUE;
    }
    return (BOOLEAN)(header->NodeTypeCode == FE_NODE_TYPE_FCB || header->NodeTypeCode == FE_NODE_TYPE_2 ||
                     header->NodeTypeCode == FE_NODE_TYPE_3);
}

/*++

Routine Description:

    Finds a request's data: its system buffer if it has one at a valid
    address, else the system mapping of its MDL (mapped again if the
    address is not valid), else its user-buffer pointer.

Arguments:

    Irp - the request.

    CallerMemory - receives TRUE when the data is the user-buffer pointer
        of a request from user mode: the program's own memory, which may
        be unmapped or vanish at any moment. May be NULL.

Return Value:

    The data, or NULL when the request carries none that can be found.

--*/
static PUCHAR FeRequestData(PIRP Irp, BOOLEAN *CallerMemory)
{
    PUCHAR data = NULL;
    BOOLEAN caller = FALSE;

    if (Irp->AssociatedIrp.SystemBuffer != NULL && MmIsAddressValid(Irp->AssociatedIrp.SystemBuffer)) {
        data = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    } else if (Irp->MdlAddress != NULL) {
        data = (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
        if (data != NULL && !MmIsAddressValid(data)) {
            data = (PUCHAR)MmMapLockedPagesSpecifyCache(Irp->MdlAddress, KernelMode, MmCached, NULL, FALSE,
                                                       NormalPagePriority);
        }
    }
    if (data == NULL) {
        data = (PUCHAR)Irp->UserBuffer;
        caller = (BOOLEAN)(data != NULL && Irp->RequestorMode != KernelMode);
    }
    if (CallerMemory != NULL) {
        *CallerMemory = caller;
    }
    return data;
}

/*++

Routine Description:

    The number of bytes of a non-cached or paging transfer that belong to
    the file and are transformed: up to the file's end, or over the whole
    length for a transfer starting beyond the end.

    The tail rule of the at-rest form (the last size % 16 bytes XORed, not
    enciphered) follows the size the file has once the write is done, and
    a later read deciphers by that size. A paging write never moves the
    end (the file system clips it), but any other write that reaches past
    the end extends the file to the write's own end before it completes,
    so it is bounded by that end and not by the size read here.

Arguments:

    Irp - the request.

    Stack - the filter's stack location of the request.

    Header - the file's per-file block.

Return Value:

    The count, at most the request's length.

--*/
static ULONG FeTransferCount(PIRP Irp, PIO_STACK_LOCATION Stack, PFSRTL_COMMON_FCB_HEADER Header)
{
    ULONG length = Stack->Parameters.Read.Length;
    ULONGLONG offset = (ULONGLONG)Stack->Parameters.Read.ByteOffset.QuadPart;
    ULONGLONG size = (ULONGLONG)Header->FileSize.QuadPart;

    if (Stack->MajorFunction == IRP_MJ_WRITE && (Irp->Flags & IRP_PAGING_IO) == 0 && offset + length > size) {
        size = offset + length;
    }
    if (offset > size) {
        return length;
    }
    return size - offset < length ? (ULONG)(size - offset) : length;
}

/*++

Routine Description:

    Deciphers the data of a completed non-cached or paging read in place,
    up to the file's end.

    A program's non-cached read comes with its own pointer; a file system
    that transfers it from the disk locks that buffer in an MDL, which it
    leaves in the request, and the data is then found through the MDL's
    system mapping wherever the completion runs. The bare pointer is left
    only for a read the file system served without an MDL, which it can
    only have done in the program's own context, and only a read that
    succeeded is deciphered.

Arguments:

    Extension - the filter device's extension (round keys).

    Irp - the request.

    Stack - the filter's stack location of the request.

--*/
static VOID FeDecipherRead(FilterDeviceExtension *Extension, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    PFSRTL_COMMON_FCB_HEADER header;
    PUCHAR data;

    if ((Irp->Flags & (IRP_NOCACHE | IRP_PAGING_IO)) == 0 || Stack->FileObject == NULL) {
        return;
    }
    /* Without a per-file block there is no file size to bound the data. */
    header = (PFSRTL_COMMON_FCB_HEADER)Stack->FileObject->FsContext;
    data = FeRequestData(Irp, NULL);
    if (header == NULL || data == NULL) {
        return;
    }
    SeedDecryptBuffer(&Extension->roundKeys, data, (int32_t)FeTransferCount(Irp, Stack, header));
}

/*++

Routine Description:

    Enciphers a non-cached or paging write into a copy of the filter's own
    and puts the copy into the request for the device below: its MDL, its
    user-buffer pointer and, when it has one, its system buffer. The
    writer's buffer is only read, so it may be read-only memory, and pages
    mapped from the cache never show ciphertext.

    A write from a user program may carry nothing but the program's own
    pointer, which may be unmapped or freed meanwhile by another of its
    threads: that one is read through the guarded copy, in the program's
    context where this routine runs. Buffers of kernel mode and the system
    mappings of MDLs are copied directly.

Arguments:

    Extension - the filter device's extension (round keys).

    Irp - the write.

    Stack - the filter's stack location of the write.

    Copy - receives the copy, or NULL when the write goes down as it is
        (no per-file block, no data to be found, nothing to encipher).

Return Value:

    STATUS_SUCCESS; STATUS_INSUFFICIENT_RESOURCES when no copy can be
    made: the write must then fail, never go down plain; or the failure of
    reading the program's buffer (STATUS_ACCESS_VIOLATION): the write fails
    with it.

--*/
static NTSTATUS FeEncipherWrite(FilterDeviceExtension *Extension, PIRP Irp, PIO_STACK_LOCATION Stack,
                                FeWriteCopy **Copy)
{
    PFSRTL_COMMON_FCB_HEADER header = (PFSRTL_COMMON_FCB_HEADER)Stack->FileObject->FsContext;
    ULONG length = Stack->Parameters.Write.Length;
    PUCHAR source;
    PUCHAR data;
    BOOLEAN callerMemory;
    FeWriteCopy *copy;
    NTSTATUS status;
    ULONG count;

    *Copy = NULL;
    source = FeRequestData(Irp, &callerMemory);
    if (header == NULL || source == NULL) {
        return STATUS_SUCCESS;
    }
    count = FeTransferCount(Irp, Stack, header);
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    if (length > FE_WRITE_COPY_MAX) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    copy = (FeWriteCopy *)ExAllocatePoolWithTag(NonPagedPool, FE_WRITE_COPY_HEADER + length, FE_POOL_TAG);
    if (copy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    data = (PUCHAR)copy + FE_WRITE_COPY_HEADER;
    copy->mdl = IoAllocateMdl(data, length, FALSE, FALSE, NULL);
    if (copy->mdl == NULL) {
        ExFreePoolWithTag(copy, FE_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmBuildMdlForNonPagedPool(copy->mdl);

    if (callerMemory) {
        status = CwCopyFromCaller(data, source, length);
        if (!NT_SUCCESS(status)) {
            IoFreeMdl(copy->mdl);
            ExFreePoolWithTag(copy, FE_POOL_TAG);
            return status;
        }
    } else {
        RtlCopyMemory(data, source, length);
    }
    SeedEncryptBuffer(&Extension->roundKeys, data, (int32_t)count);

    copy->originalMdl = Irp->MdlAddress;
    copy->originalUserBuffer = Irp->UserBuffer;
    copy->originalSystemBuffer = Irp->AssociatedIrp.SystemBuffer;
    Irp->MdlAddress = copy->mdl;
    Irp->UserBuffer = data;
    if (Irp->AssociatedIrp.SystemBuffer != NULL) {
        Irp->AssociatedIrp.SystemBuffer = data;
    }
    *Copy = copy;
    return STATUS_SUCCESS;
}

/*++

Routine Description:

    Gives a write its own buffers back and releases the filter's copy.

--*/
static VOID FeReleaseWriteCopy(PIRP Irp, FeWriteCopy *Copy)
{
    Irp->MdlAddress = Copy->originalMdl;
    Irp->UserBuffer = Copy->originalUserBuffer;
    Irp->AssociatedIrp.SystemBuffer = Copy->originalSystemBuffer;
    IoFreeMdl(Copy->mdl);
    ExFreePoolWithTag(Copy, FE_POOL_TAG);
}

/*++

Routine Description:

    Counts a request in flight, or takes it out again: while any is in
    flight the driver has no unload routine. The caller holds the
    completion lock.

--*/
static VOID FeCountPendingLocked(VOID)
{
    pendingCompletions++;
    FeDriverObject->DriverUnload = NULL;
}

static VOID FeUncountPendingLocked(VOID)
{
    pendingCompletions--;
    if (pendingCompletions == 0) {
        FeDriverObject->DriverUnload = FeUnload;
    }
}

/*++

Routine Description:

    Takes a hold on a filter's round keys for one request, provided that
    encryption is on and the filter is active, keyed and still attached.
    While any hold is out the driver has no unload routine, and a detached
    filter keeps its keys until the last hold is released.

Return Value:

    TRUE when the hold was taken.

--*/
static BOOLEAN FeHoldKeys(FilterDeviceExtension *Extension)
{
    BOOLEAN held = FALSE;
    KIRQL oldIrql;

    KeAcquireSpinLock(&completionLock, &oldIrql);
    if (encryptionOn && Extension->active && Extension->keyPresent && !Extension->detached) {
        Extension->inFlight++;
        FeCountPendingLocked();
        held = TRUE;
    }
    KeReleaseSpinLock(&completionLock, oldIrql);
    return held;
}

static VOID FeReleaseKeys(FilterDeviceExtension *Extension)
{
    KIRQL oldIrql;

    KeAcquireSpinLock(&completionLock, &oldIrql);
    Extension->inFlight--;
    /* No hold can be taken on a detached filter, nor on one whose key was
       withdrawn: the last hold wipes keys nobody uses any more. The wipe is
       made under the lock, where a new key is stored. */
    if (Extension->inFlight == 0 && (Extension->detached || !Extension->keyPresent)) {
        SeedWipeRoundKeys(&Extension->roundKeys);
    }
    FeUncountPendingLocked();
    KeReleaseSpinLock(&completionLock, oldIrql);
}

/*++

Routine Description:

    Completion of an intercepted request: deciphers the data of a read that
    succeeded, or gives a write its own buffers back and frees the
    enciphered copy; then releases the request's hold on the keys and on
    the device.

    A read is deciphered also when encryption was switched off while it was
    in flight: its data went down enciphered, and the reader then gets the
    plain data the file holds.

Arguments:

    DeviceObject - the filter device.

    Irp - the completed request.

    Context - FE_INTERCEPTED for a read, the FeWriteCopy for a write.

Return Value:

    The request's status, so that completion goes on.

--*/
static NTSTATUS NTAPI TkFilterHookDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    FilterDeviceExtension *ext = (FilterDeviceExtension *)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION sp;

    if (Context != NULL) {
        sp = IoGetCurrentIrpStackLocation(Irp);
        if (sp->MajorFunction == IRP_MJ_WRITE) {
            FeReleaseWriteCopy(Irp, (FeWriteCopy *)Context);
        } else if (NT_SUCCESS(Irp->IoStatus.Status) && KeGetCurrentIrql() <= DISPATCH_LEVEL) {
            /* A failed read brought no data: the reader's buffer is left as
               it was. The file system may have failed it before it locked
               that buffer, which may then be nothing but the reader's own
               pointer, unchecked. */
            FeDecipherRead(ext, Irp, sp);
        }
        FeReleaseKeys(ext);
        /* The reference taken when the request was intercepted kept the
           device alive even if it was deleted meanwhile. */
        ObDereferenceObject(DeviceObject);
    }
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    return Irp->IoStatus.Status;
}

/*++

Routine Description:

    Filter path: decides whether to intercept a request, enciphers a
    write's data into a copy, and passes the request to the device below.
    The device is referenced for as long as this routine (and, for an
    intercepted request, its completion) uses it, so that a detach running
    meanwhile cannot free it underneath.

Return Value:

    The status the device below returns, or for a write that could not be
    enciphered (completed here) STATUS_INSUFFICIENT_RESOURCES, or the
    failure of reading the writing program's buffer.

--*/
static NTSTATUS FeFilterRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FilterDeviceExtension *ext = (FilterDeviceExtension *)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    PVOID context = NULL;
    FeWriteCopy *copy = NULL;
    NTSTATUS status = STATUS_SUCCESS;

    ObReferenceObject(DeviceObject);

    if ((sp->MajorFunction == IRP_MJ_READ || sp->MajorFunction == IRP_MJ_WRITE) &&
        (Irp->Flags & (IRP_NOCACHE | IRP_PAGING_IO)) != 0 && FeIsEligible(sp->FileObject) && FeHoldKeys(ext)) {
        if (sp->MajorFunction == IRP_MJ_READ) {
            context = FE_INTERCEPTED;
        } else {
            status = FeEncipherWrite(ext, Irp, sp, &copy);
            context = copy;
        }
        if (context == NULL) {
            FeReleaseKeys(ext);
        }
    }

    if (!NT_SUCCESS(status)) {
        FePrint(("FeCordwain: write of %lu bytes refused, no enciphered copy: %08x\n",
                 (unsigned long)sp->Parameters.Write.Length, (unsigned)status));
        Irp->IoStatus.Status = status;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    } else {
        IoCopyCurrentIrpStackLocationToNext(Irp);
        if (context != NULL) {
            /* The completion routine releases the hold and the reference. */
            IoSetCompletionRoutine(Irp, TkFilterHookDone, context, TRUE, TRUE, TRUE);
        } else {
            IoSetCompletionRoutine(Irp, TkFilterHookDone, NULL, FALSE, FALSE, FALSE);
        }
        status = IoCallDriver(ext->lowerDevice, Irp);
    }
    if (context == NULL) {
        ObDereferenceObject(DeviceObject);
    }
    return status;
}

/* ------------------------------------------------------------------ attach and detach */

/*++

Routine Description:

    Detaches a filter device from the device below, empties every slot that
    holds it and deletes it. Its round keys are wiped now, or by the last
    request still holding them. The caller holds the control lock.

--*/
static VOID FeDetachFilter(PDEVICE_OBJECT FilterDevice)
{
    FilterDeviceExtension *ext = (FilterDeviceExtension *)FilterDevice->DeviceExtension;
    BOOLEAN wipeKeys;
    KIRQL oldIrql;
    ULONG i;

    KeAcquireSpinLock(&completionLock, &oldIrql);
    for (i = 0; i < FE_DRIVE_SLOTS; i++) {
        if (driveSlots[i] == FilterDevice) {
            driveSlots[i] = NULL;
        }
    }
    ext->active = 0;
    ext->keyPresent = 0;
    ext->detached = 1;
    wipeKeys = (BOOLEAN)(ext->inFlight == 0);
    KeReleaseSpinLock(&completionLock, oldIrql);

    IoDetachDevice(ext->lowerDevice);
    if (wipeKeys) {
        SeedWipeRoundKeys(&ext->roundKeys);
    }
    /* Requests still on their way through the device hold references; its
       memory stays until the last of them lets go. */
    IoDeleteDevice(FilterDevice);
}

/*++

Routine Description:

    Wipes the armed record of a slot (its key with it). The caller holds
    the control lock.

--*/
static VOID FeDisarm(ULONG Slot)
{
    FeWipe(&armedSlots[Slot], sizeof(armedSlots[Slot]));
}

/*++

Routine Description:

    Creates an unnamed device of this driver and attaches it on top of the
    stack of a device. The extension is complete and the device below is
    known before the attach, since requests reach the new device from that
    moment. The caller holds the control lock.

Arguments:

    Kind - FE_VOLUME_FILTER or FE_FS_FILTER.

    Target - the file system's volume device (or control device).

    Slot - the drive index of a volume filter; not used otherwise.

    Serial - the volume serial number of a volume filter.

    Device - receives the new device.

Return Value:

    STATUS_SUCCESS, or the failure of creating or attaching the device.

--*/
static NTSTATUS FeCreateAttached(ULONG Kind, PDEVICE_OBJECT Target, ULONG Slot, ULONG Serial,
                                 PDEVICE_OBJECT *Device)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(Target);
    PDEVICE_OBJECT device = NULL;
    PDEVICE_OBJECT lower;
    FilterDeviceExtension *ext;
    NTSTATUS status;

    status = IoCreateDevice(FeDriverObject, sizeof(FilterDeviceExtension), NULL, top->DeviceType, 0, FALSE, &device);
    if (NT_SUCCESS(status)) {
        ext = (FilterDeviceExtension *)device->DeviceExtension;
        RtlZeroMemory(ext, sizeof(FilterDeviceExtension));
        ext->isFilter = Kind;
        if (Kind == FE_VOLUME_FILTER) {
            ext->driveLetter = 'A' + Slot;
            ext->active = 1;
            ext->volumeSerial = Serial;
        }
        ext->keyPresent = 0;
        ext->volumeDevice = Target;
        device->Flags |= top->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO);
        ext->lowerDevice = top;
        lower = IoAttachDeviceToDeviceStack(device, top);
        if (lower == NULL) {
            IoDeleteDevice(device);
            device = NULL;
            status = STATUS_NO_SUCH_DEVICE;
        } else {
            /* The attach returns the device it really went on. */
            ext->lowerDevice = lower;
            device->Flags &= ~DO_DEVICE_INITIALIZING;
        }
    }
    ObDereferenceObject(top);
    *Device = device;
    return status;
}

/*++

Routine Description:

    Opens the root directory of a slot's drive and references its file
    object. Called without the control lock: the first open of a volume's
    root may mount it, and the mount attach takes that lock.

Arguments:

    Slot - the drive index, below FE_DRIVE_SLOTS.

    Handle - receives the root's handle (closed by the caller).

    RootFile - receives the root's file object, referenced (the caller
        dereferences it).

Return Value:

    STATUS_SUCCESS, or the failure of the open or the reference (nothing
    is left open then).

--*/
static NTSTATUS FeOpenRoot(ULONG Slot, PHANDLE Handle, PFILE_OBJECT *RootFile)
{
    WCHAR rootName[] = L"\\DosDevices\\A:\\";
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    IO_STATUS_BLOCK iosb;
    HANDLE rootHandle = NULL;
    NTSTATUS status;

    *Handle = NULL;
    *RootFile = NULL;
    rootName[12] = (WCHAR)(L'a' + Slot);
    RtlInitUnicodeString(&name, rootName);
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    status = ZwCreateFile(&rootHandle, SYNCHRONIZE, &attributes, &iosb, NULL, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          FILE_OPEN, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    if (!NT_SUCCESS(status)) {
        FePrint(("FeCordwain: root of %c: not opened %08x\n", (char)('A' + Slot), (unsigned)status));
        return status;
    }
    status = ObReferenceObjectByHandle(rootHandle, 0, *IoFileObjectType, KernelMode, (PVOID *)RootFile, NULL);
    if (!NT_SUCCESS(status)) {
        *RootFile = NULL;
        ZwClose(rootHandle);
        return status;
    }
    *Handle = rootHandle;
    return STATUS_SUCCESS;
}

/*++

Routine Description:

    Puts a filter on the drive of a slot: reuses the filter already there,
    or the filter already on the drive's volume under another letter, or
    creates and attaches a new one on top of the drive's file system. A
    letter that leads to a device of this driver (its control device) is
    refused. The caller holds the control lock.

Arguments:

    Slot - the drive index, below FE_DRIVE_SLOTS.

    RootFile - the drive's root, opened by FeOpenRoot, or NULL when it
        could not be opened.

Return Value:

    STATUS_SUCCESS when the slot holds a filter afterwards.

--*/
static NTSTATUS FeAttachSlot(ULONG Slot, PFILE_OBJECT RootFile)
{
    PDEVICE_OBJECT base;
    PDEVICE_OBJECT filter = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG i;

    if (driveSlots[Slot] != NULL) {
        ((FilterDeviceExtension *)driveSlots[Slot]->DeviceExtension)->active = 1;
        return STATUS_SUCCESS;
    }
    if (RootFile == NULL) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }

    base = IoGetBaseFileSystemDeviceObject(RootFile);
    for (i = 0; i < FE_DRIVE_SLOTS && base != NULL && filter == NULL; i++) {
        if (driveSlots[i] != NULL && ((FilterDeviceExtension *)driveSlots[i]->DeviceExtension)->volumeDevice == base) {
            filter = driveSlots[i];
        }
    }
    if (base == NULL) {
        status = STATUS_NO_SUCH_DEVICE;
    } else if (filter != NULL) {
        /* Another letter of the same volume: the filter is shared. */
        FeSetSlot(Slot, filter);
    } else if (base->DriverObject == FeDriverObject) {
        FePrint(("FeCordwain: %c: leads to a device of this driver; not attached\n", (char)('A' + Slot)));
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        status = FeCreateAttached(FE_VOLUME_FILTER, base, Slot, RootFile->Vpb != NULL ? RootFile->Vpb->SerialNumber : 0,
                                  &filter);
        if (NT_SUCCESS(status)) {
            FeSetSlot(Slot, filter);
        }
    }
    return status;
}

/*++

Routine Description:

    Loads a key into a filter, or withdraws it when the record carries
    none: the schedule is complete before keyPresent says so, since
    requests take holds on the keys without the control lock. A withdrawn
    key's schedule is wiped at once, or by the last request still holding
    it; a new schedule is made aside and stored under the completion lock,
    so that such a wipe never meets it half stored.

--*/
static VOID FeLoadKey(FilterDeviceExtension *Extension, const FilterAttachRecord *Record)
{
    SeedRoundKeys roundKeys;
    KIRQL oldIrql;

    if (Record->keyPresent != 0) {
        SeedKeySchedule(&roundKeys, Record->key);
    }
    KeAcquireSpinLock(&completionLock, &oldIrql);
    if (Record->keyPresent != 0) {
        RtlCopyMemory(&Extension->roundKeys, &roundKeys, sizeof(roundKeys));
    } else if (Extension->inFlight == 0) {
        SeedWipeRoundKeys(&Extension->roundKeys);
    }
    Extension->keyPresent = Record->keyPresent;
    KeReleaseSpinLock(&completionLock, oldIrql);
    if (Record->keyPresent != 0) {
        SeedWipeRoundKeys(&roundKeys);
    }
}

/*++

Routine Description:

    IOCTL_FILTER_ATTACH_DRIVE: attaches or refreshes the filter of a drive
    and loads its key.

    A record shorter than 32 bytes carries only some of the fields: the
    drive is attached or re-activated, and the fields the record does not
    carry (serial number, drive type, key) are left as they are; a key is
    loaded only from a complete record.

    The root is opened before the control lock is taken: that open may
    mount the volume, and the mount attach takes the lock.

    When the drive's root cannot be opened yet, a complete record is kept
    as armed for the slot: the volume with its serial number gets the
    filter and the key as it mounts. A slot that gets a filter here is
    disarmed.

    Whatever key bytes the request carries are wiped from its buffer once
    the key is scheduled.

Arguments:

    Record - the request's input.

    Length - its length, at least 4.

--*/
static VOID FeAttachDrive(PUCHAR Record, ULONG Length)
{
    FilterAttachRecord record;
    FilterDeviceExtension *ext;
    HANDLE rootHandle = NULL;
    PFILE_OBJECT rootFile = NULL;
    ULONG slot;

    RtlZeroMemory(&record, sizeof(record));
    RtlCopyMemory(&record, Record, Length < FE_ATTACH_RECORD_SIZE ? Length : FE_ATTACH_RECORD_SIZE);
    slot = record.driveIndex;

    /* Drive indexes beyond Z: have no slot; nothing is touched. */
    if (slot < FE_DRIVE_SLOTS) {
        FeOpenRoot(slot, &rootHandle, &rootFile);
        FeLockControl();
        if (driveSlots[slot] != NULL && Length >= 12 &&
            ((FilterDeviceExtension *)driveSlots[slot]->DeviceExtension)->volumeSerial != record.volumeSerial) {
            FeDetachFilter(driveSlots[slot]);
        }
        if (NT_SUCCESS(FeAttachSlot(slot, rootFile))) {
            FeDisarm(slot);
            ext = (FilterDeviceExtension *)driveSlots[slot]->DeviceExtension;
            if (Length >= FE_ATTACH_RECORD_SIZE) {
                FeLoadKey(ext, &record);
            }
            if (Length >= 12) {
                ext->volumeSerial = record.volumeSerial;
            }
            if (Length >= 8) {
                ext->driveType = record.driveType;
            }
        } else if (rootFile == NULL && Length >= FE_ATTACH_RECORD_SIZE) {
            armedSlots[slot].armed = 1;
            RtlCopyMemory(&armedSlots[slot].record, &record, sizeof(record));
        }
        FeUnlockControl();
        if (rootFile != NULL) {
            ObDereferenceObject(rootFile);
            ZwClose(rootHandle);
        }
    }
    FeWipe(record.key, sizeof(record.key));
    if (Length > 16) {
        FeWipe(Record + 16, (Length < FE_ATTACH_RECORD_SIZE ? Length : FE_ATTACH_RECORD_SIZE) - 16);
    }
}

/* ------------------------------------------------------------------ file systems and mounts */

/*++

Routine Description:

    Tells whether a device is this driver's device on a file system's
    control device. The caller holds the control lock.

Return Value:

    The index in fsFilters, or FE_FS_FILTERS when it is none.

--*/
static ULONG FeFindFsFilter(PDEVICE_OBJECT Device)
{
    ULONG i;

    for (i = 0; i < FE_FS_FILTERS; i++) {
        if (fsFilters[i] != NULL && fsFilters[i] == Device) {
            break;
        }
    }
    return i;
}

/*++

Routine Description:

    Detaches this driver's device from a file system's control device and
    deletes it. The caller holds the control lock.

--*/
static VOID FeDetachFsFilter(ULONG Index)
{
    PDEVICE_OBJECT device = fsFilters[Index];

    fsFilters[Index] = NULL;
    IoDetachDevice(((FilterDeviceExtension *)device->DeviceExtension)->lowerDevice);
    IoDeleteDevice(device);
}

/*++

Routine Description:

    File-system registration change routine: puts a device of this driver
    on the control device of every disk file system that registers, and
    takes it off again when the file system unregisters. Passive level.

Arguments:

    DeviceObject - the file system's control device.

    FsActive - TRUE when it registers, FALSE when it unregisters.

--*/
static VOID NTAPI FeFsNotification(PDEVICE_OBJECT DeviceObject, BOOLEAN FsActive)
{
    PDEVICE_OBJECT device;
    ULONG empty = FE_FS_FILTERS;
    ULONG i;

    if (DeviceObject->DeviceType != FILE_DEVICE_DISK_FILE_SYSTEM || DeviceObject->DriverObject == FeDriverObject) {
        return;
    }
    FeLockControl();
    for (i = 0; i < FE_FS_FILTERS; i++) {
        if (fsFilters[i] == NULL) {
            empty = empty < i ? empty : i;
        } else if (((FilterDeviceExtension *)fsFilters[i]->DeviceExtension)->volumeDevice == DeviceObject) {
            break;
        }
    }
    if (!FsActive) {
        if (i < FE_FS_FILTERS) {
            FeDetachFsFilter(i);
        }
    } else if (i < FE_FS_FILTERS) {
        /* Already on it. */
    } else if (empty == FE_FS_FILTERS) {
        FePrint(("FeCordwain: no room to watch another file system\n"));
    } else if (NT_SUCCESS(FeCreateAttached(FE_FS_FILTER, DeviceObject, 0, 0, &device))) {
        fsFilters[empty] = device;
    }
    FeUnlockControl();
}

/*++

Routine Description:

    A volume has mounted: every empty slot armed with its serial number
    gets a filter on the new volume device, keyed from the armed record,
    and is disarmed. Runs before the mount request completes, at passive
    level, so that the filter is there before any other request can reach
    the volume.

Arguments:

    Vpb - the parameter block of the mounted volume.

--*/
static VOID FeAttachMounted(PVPB Vpb)
{
    PDEVICE_OBJECT volume = Vpb->DeviceObject;
    ULONG serial = Vpb->SerialNumber;
    PDEVICE_OBJECT filter = NULL;
    FilterDeviceExtension *ext;
    ULONG i;

    if (volume == NULL) {
        return;
    }
    FeLockControl();
    for (i = 0; i < FE_DRIVE_SLOTS; i++) {
        if (!armedSlots[i].armed || armedSlots[i].record.volumeSerial != serial || driveSlots[i] != NULL) {
            continue;
        }
        if (filter == NULL && !NT_SUCCESS(FeCreateAttached(FE_VOLUME_FILTER, volume, i, serial, &filter))) {
            /* The slot stays armed; the attach request that follows the
               mount tries again. */
            break;
        }
        ext = (FilterDeviceExtension *)filter->DeviceExtension;
        FeLoadKey(ext, &armedSlots[i].record);
        ext->driveType = armedSlots[i].record.driveType;
        FeSetSlot(i, filter);
        FeDisarm(i);
    }
    FeUnlockControl();
}

/*++

Routine Description:

    Completion of a mount request: wakes the dispatch routine waiting for
    it and keeps the request, which the dispatch routine completes. May
    run at dispatch level.

--*/
static NTSTATUS NTAPI FeMountDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/*++

Routine Description:

    A request arriving at this driver's device on a file system's control
    device. A mount request is passed down and waited for; once the file
    system has mounted the volume, armed slots get their filter (at
    passive level, before the request completes). Everything else passes
    down untouched.

Return Value:

    The status of the request.

--*/
static NTSTATUS FeFileSystemRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FilterDeviceExtension *ext = (FilterDeviceExtension *)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    PDEVICE_OBJECT realDevice;
    KEVENT mounted;
    KIRQL oldIrql;
    NTSTATUS status;

    if (sp->MajorFunction != IRP_MJ_FILE_SYSTEM_CONTROL || sp->MinorFunction != IRP_MN_MOUNT_VOLUME ||
        sp->Parameters.MountVolume.Vpb == NULL) {
        IoSkipCurrentIrpStackLocation(Irp);
        return IoCallDriver(ext->lowerDevice, Irp);
    }

    /* The parameter block may be exchanged during the mount; the disk it
       belongs to stays. */
    realDevice = sp->Parameters.MountVolume.Vpb->RealDevice;
    ObReferenceObject(DeviceObject);
    KeAcquireSpinLock(&completionLock, &oldIrql);
    FeCountPendingLocked();
    KeReleaseSpinLock(&completionLock, oldIrql);

    KeInitializeEvent(&mounted, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, FeMountDone, &mounted, TRUE, TRUE, TRUE);
    status = IoCallDriver(ext->lowerDevice, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&mounted, Executive, KernelMode, FALSE, NULL);
    }
    status = Irp->IoStatus.Status;
    if (NT_SUCCESS(status) && realDevice != NULL && realDevice->Vpb != NULL) {
        FeAttachMounted(realDevice->Vpb);
    }
    IoCompleteRequest(Irp, IO_NO_INCREMENT);

    KeAcquireSpinLock(&completionLock, &oldIrql);
    FeUncountPendingLocked();
    KeReleaseSpinLock(&completionLock, oldIrql);
    ObDereferenceObject(DeviceObject);
    return status;
}

/* ------------------------------------------------------------------ control */

/*++

Routine Description:

    The control handler of the control device.

Arguments:

    Input, InputLength - the request's input.

    Output, OutputLength - the request's output.

    Code - the control code.

    Information - receives the information value.

Return Value:

    The request's status.

--*/
static NTSTATUS FeControl(PVOID Input, ULONG InputLength, PVOID Output, ULONG OutputLength, ULONG Code,
                          PULONG_PTR Information)
{
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    ULONG slot;

    switch (Code) {
    case IOCTL_FILTER_GET_VERSION:
    case IOCTL_FILTER_QUERY_ENABLED:
        if (OutputLength < sizeof(ULONG) || Output == NULL) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        *(PULONG)Output = Code == IOCTL_FILTER_GET_VERSION ? FE_DRIVER_VERSION : (encryptionOn ? 1 : 0);
        information = sizeof(ULONG);
        break;

    case IOCTL_FILTER_ENABLE:
        encryptionOn = 1;
        break;

    case IOCTL_FILTER_DISABLE:
    case IOCTL_FILTER_DISABLE_2:
        encryptionOn = 0;
        break;

    case IOCTL_FILTER_ATTACH_DRIVE:
        if (InputLength < sizeof(ULONG) || Input == NULL) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        FeAttachDrive((PUCHAR)Input, InputLength);
        information = sizeof(ULONG);
        break;

    case IOCTL_FILTER_SUSPEND_DRIVE:
    case IOCTL_FILTER_DETACH_DRIVE:
    case IOCTL_FILTER_IS_ATTACHED:
        if (InputLength < sizeof(ULONG) || Input == NULL ||
            (Code == IOCTL_FILTER_IS_ATTACHED && (OutputLength < sizeof(ULONG) || Output == NULL))) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        slot = *(PULONG)Input;
        /* Drive indexes beyond Z: are answered as empty slots. */
        FeLockControl();
        if (Code == IOCTL_FILTER_IS_ATTACHED) {
            *(PULONG)Output = (slot < FE_DRIVE_SLOTS && driveSlots[slot] != NULL) ? 1 : 0;
        } else if (slot < FE_DRIVE_SLOTS && driveSlots[slot] != NULL && Code == IOCTL_FILTER_SUSPEND_DRIVE) {
            ((FilterDeviceExtension *)driveSlots[slot]->DeviceExtension)->active = 0;
        } else if (slot < FE_DRIVE_SLOTS && Code == IOCTL_FILTER_DETACH_DRIVE) {
            /* Detaching also withdraws a key armed for the drive. */
            if (driveSlots[slot] != NULL) {
                FeDetachFilter(driveSlots[slot]);
            }
            FeDisarm(slot);
        }
        FeUnlockControl();
        information = sizeof(ULONG);
        break;

    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }

    *Information = information;
    return status;
}

/*++

Routine Description:

    The one dispatch routine for all major codes: the filter path on a
    filter device, the mount watch on a file system's control device; on
    the control device, device control goes to the
    control handler and everything else succeeds.

--*/
static NTSTATUS NTAPI FeDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FilterDeviceExtension *ext = (FilterDeviceExtension *)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION sp;
    PVOID output;
    ULONG_PTR information = 0;
    NTSTATUS status = STATUS_SUCCESS;

    if (ext->isFilter == FE_VOLUME_FILTER) {
        return FeFilterRequest(DeviceObject, Irp);
    }
    if (ext->isFilter == FE_FS_FILTER) {
        return FeFileSystemRequest(DeviceObject, Irp);
    }

    sp = IoGetCurrentIrpStackLocation(Irp);
    if (sp->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        output = Irp->AssociatedIrp.SystemBuffer;
        if (Irp->MdlAddress != NULL) {
            output = MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
        }
        status = FeControl(Irp->AssociatedIrp.SystemBuffer, sp->Parameters.DeviceIoControl.InputBufferLength, output,
                           sp->Parameters.DeviceIoControl.OutputBufferLength,
                           sp->Parameters.DeviceIoControl.IoControlCode, &information);
        /* A buffered request's information bytes are copied back into the
           caller's output, so the value never exceeds that buffer. The
           copy is made whenever the caller gave an output pointer, even
           one of length 0 that nobody probed; only a request without one
           keeps the full information value. */
        if ((sp->Parameters.DeviceIoControl.OutputBufferLength != 0 || (Irp->Flags & IRP_INPUT_OPERATION) != 0) &&
            information > sp->Parameters.DeviceIoControl.OutputBufferLength) {
            information = sp->Parameters.DeviceIoControl.OutputBufferLength;
        }
    }
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

/* ------------------------------------------------------------------ fast I/O */

/*++

Routine Description:

    The fast I/O table of the driver below a filter device, when it is long
    enough to hold the routine at Offset.

Arguments:

    DeviceObject - the device the call arrived at.

    Offset - the routine's offset in FAST_IO_DISPATCH.

    Lower - receives the device below.

Return Value:

    The table, or NULL on the control device or when the slot is missing.
    The caller still checks that the slot is filled.

--*/
static PFAST_IO_DISPATCH FeLowerFastIo(PDEVICE_OBJECT DeviceObject, ULONG Offset, PDEVICE_OBJECT *Lower)
{
    FilterDeviceExtension *ext = (FilterDeviceExtension *)DeviceObject->DeviceExtension;
    PFAST_IO_DISPATCH fastIo;

    if (!ext->isFilter || ext->lowerDevice == NULL) {
        return NULL;
    }
    fastIo = ext->lowerDevice->DriverObject->FastIoDispatch;
    if (fastIo == NULL || fastIo->SizeOfFastIoDispatch < Offset + sizeof(PVOID)) {
        return NULL;
    }
    *Lower = ext->lowerDevice;
    return fastIo;
}

#define FE_LOWER(device, routine, lower) \
    FeLowerFastIo((device), (ULONG)FIELD_OFFSET(FAST_IO_DISPATCH, routine), (lower))

static BOOLEAN NTAPI FeFastIoCheckIfPossible(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length,
                                             BOOLEAN Wait, ULONG LockKey, BOOLEAN CheckForReadOperation,
                                             PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, FastIoCheckIfPossible, &lower);
    if (f != NULL && f->FastIoCheckIfPossible != NULL) {
        return f->FastIoCheckIfPossible(FileObject, FileOffset, Length, Wait, LockKey, CheckForReadOperation,
                                        IoStatus, lower);
    }
    return FALSE;
}

static BOOLEAN NTAPI FeFastIoRead(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN Wait,
                                  ULONG LockKey, PVOID Buffer, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, FastIoRead, &lower);
    if (f != NULL && f->FastIoRead != NULL) {
        return f->FastIoRead(FileObject, FileOffset, Length, Wait, LockKey, Buffer, IoStatus, lower);
    }
    return FALSE;
}

static BOOLEAN NTAPI FeFastIoWrite(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, BOOLEAN Wait,
                                   ULONG LockKey, PVOID Buffer, PIO_STATUS_BLOCK IoStatus,
                                   PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, FastIoWrite, &lower);
    if (f != NULL && f->FastIoWrite != NULL) {
        return f->FastIoWrite(FileObject, FileOffset, Length, Wait, LockKey, Buffer, IoStatus, lower);
    }
    return FALSE;
}

static BOOLEAN NTAPI FeFastIoQueryBasicInfo(PFILE_OBJECT FileObject, BOOLEAN Wait, PFILE_BASIC_INFORMATION Buffer,
                                            PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, FastIoQueryBasicInfo, &lower);
    if (f != NULL && f->FastIoQueryBasicInfo != NULL) {
        return f->FastIoQueryBasicInfo(FileObject, Wait, Buffer, IoStatus, lower);
    }
    return FALSE;
}

static BOOLEAN NTAPI FeFastIoQueryStandardInfo(PFILE_OBJECT FileObject, BOOLEAN Wait,
                                               PFILE_STANDARD_INFORMATION Buffer, PIO_STATUS_BLOCK IoStatus,
                                               PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, FastIoQueryStandardInfo, &lower);
    if (f != NULL && f->FastIoQueryStandardInfo != NULL) {
        return f->FastIoQueryStandardInfo(FileObject, Wait, Buffer, IoStatus, lower);
    }
    return FALSE;
}

static BOOLEAN NTAPI FeFastIoLock(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, PLARGE_INTEGER Length,
                                  PEPROCESS ProcessId, ULONG Key, BOOLEAN FailImmediately, BOOLEAN ExclusiveLock,
                                  PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, FastIoLock, &lower);
    if (f != NULL && f->FastIoLock != NULL) {
        return f->FastIoLock(FileObject, FileOffset, Length, ProcessId, Key, FailImmediately, ExclusiveLock, IoStatus,
                             lower);
    }
    return FALSE;
}

static BOOLEAN NTAPI FeFastIoUnlockSingle(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, PLARGE_INTEGER Length,
                                          PEPROCESS ProcessId, ULONG Key, PIO_STATUS_BLOCK IoStatus,
                                          PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, FastIoUnlockSingle, &lower);
    if (f != NULL && f->FastIoUnlockSingle != NULL) {
        return f->FastIoUnlockSingle(FileObject, FileOffset, Length, ProcessId, Key, IoStatus, lower);
    }
    return FALSE;
}

static BOOLEAN NTAPI FeFastIoUnlockAll(PFILE_OBJECT FileObject, PEPROCESS ProcessId, PIO_STATUS_BLOCK IoStatus,
                                       PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, FastIoUnlockAll, &lower);
    if (f != NULL && f->FastIoUnlockAll != NULL) {
        return f->FastIoUnlockAll(FileObject, ProcessId, IoStatus, lower);
    }
    return FALSE;
}

static BOOLEAN NTAPI FeFastIoUnlockAllByKey(PFILE_OBJECT FileObject, PVOID ProcessId, ULONG Key,
                                            PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, FastIoUnlockAllByKey, &lower);
    if (f != NULL && f->FastIoUnlockAllByKey != NULL) {
        return f->FastIoUnlockAllByKey(FileObject, ProcessId, Key, IoStatus, lower);
    }
    return FALSE;
}

/*++

Routine Description:

    Fast device control. On a filter device it is forwarded. On the control
    device it answers FALSE, so that the I/O manager sends the request as a
    buffered request to the dispatch routine: on this path the buffers are
    the caller's own user-mode addresses, which the driver cannot touch
    safely, and the buffered request gives the same answers.

--*/
static BOOLEAN NTAPI FeFastIoDeviceControl(PFILE_OBJECT FileObject, BOOLEAN Wait, PVOID InputBuffer,
                                           ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                           ULONG IoControlCode, PIO_STATUS_BLOCK IoStatus,
                                           PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, FastIoDeviceControl, &lower);
    if (f != NULL && f->FastIoDeviceControl != NULL) {
        return f->FastIoDeviceControl(FileObject, Wait, InputBuffer, InputBufferLength, OutputBuffer,
                                      OutputBufferLength, IoControlCode, IoStatus, lower);
    }
    return FALSE;
}

/*++

Routine Description:

    Finds this driver's filter device on the volume of a file object.

Return Value:

    The filter device, referenced (the caller dereferences it), or NULL.

--*/
static PDEVICE_OBJECT FeReferenceFilterOfFile(PFILE_OBJECT FileObject)
{
    PDEVICE_OBJECT base = IoGetBaseFileSystemDeviceObject(FileObject);

    return base != NULL ? FeReferenceFilterOfVolume(base) : NULL;
}

static VOID NTAPI FeAcquireFileForNtCreateSection(PFILE_OBJECT FileObject)
{
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT filter = FeReferenceFilterOfFile(FileObject);
    PFAST_IO_DISPATCH f = filter != NULL ? FE_LOWER(filter, AcquireFileForNtCreateSection, &lower) : NULL;
    if (f != NULL && f->AcquireFileForNtCreateSection != NULL) {
        f->AcquireFileForNtCreateSection(FileObject);
    }
    if (filter != NULL) {
        ObDereferenceObject(filter);
    }
}

static VOID NTAPI FeReleaseFileForNtCreateSection(PFILE_OBJECT FileObject)
{
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT filter = FeReferenceFilterOfFile(FileObject);
    PFAST_IO_DISPATCH f = filter != NULL ? FE_LOWER(filter, ReleaseFileForNtCreateSection, &lower) : NULL;
    if (f != NULL && f->ReleaseFileForNtCreateSection != NULL) {
        f->ReleaseFileForNtCreateSection(FileObject);
    }
    if (filter != NULL) {
        ObDereferenceObject(filter);
    }
}

/*++

Routine Description:

    The device below a filter is going away: the filter detaches and is
    deleted, and its slots are emptied. A file system's control device
    going away takes this driver's device on it likewise.

    Every filter device attached anywhere is held in a slot while the
    control lock is free. A source that is no longer held was detached by
    a detach request that took the lock first; it is no longer on the
    target and nothing is left to do (its memory is still there: the
    caller holds it for the call).

Arguments:

    SourceDevice - this driver's device attached to the target.

    TargetDevice - the device going away.

--*/
static VOID NTAPI FeFastIoDetachDevice(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    FeLockControl();
    if (FeIsHeld(SourceDevice)) {
        if (((FilterDeviceExtension *)SourceDevice->DeviceExtension)->lowerDevice != TargetDevice) {
            FePrint(("FeCordwain: detach from an unexpected device\n"));
        }
        FeDetachFilter(SourceDevice);
    } else if (FeFindFsFilter(SourceDevice) < FE_FS_FILTERS) {
        FeDetachFsFilter(FeFindFsFilter(SourceDevice));
    }
    FeUnlockControl();
}

static BOOLEAN NTAPI FeFastIoQueryNetworkOpenInfo(PFILE_OBJECT FileObject, BOOLEAN Wait,
                                                  PFILE_NETWORK_OPEN_INFORMATION Buffer, PIO_STATUS_BLOCK IoStatus,
                                                  PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, FastIoQueryNetworkOpenInfo, &lower);
    if (f != NULL && f->FastIoQueryNetworkOpenInfo != NULL) {
        return f->FastIoQueryNetworkOpenInfo(FileObject, Wait, Buffer, IoStatus, lower);
    }
    return FALSE;
}

static NTSTATUS NTAPI FeAcquireForModWrite(PFILE_OBJECT FileObject, PLARGE_INTEGER EndingOffset,
                                           PERESOURCE *ResourceToRelease, PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, AcquireForModWrite, &lower);
    if (f != NULL && f->AcquireForModWrite != NULL) {
        return f->AcquireForModWrite(FileObject, EndingOffset, ResourceToRelease, lower);
    }
    return STATUS_NOT_IMPLEMENTED;
}

static BOOLEAN NTAPI FeMdlRead(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length, ULONG LockKey,
                               PMDL *MdlChain, PIO_STATUS_BLOCK IoStatus, PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, MdlRead, &lower);
    if (f != NULL && f->MdlRead != NULL) {
        return f->MdlRead(FileObject, FileOffset, Length, LockKey, MdlChain, IoStatus, lower);
    }
    return FALSE;
}

static BOOLEAN NTAPI FeMdlReadComplete(PFILE_OBJECT FileObject, PMDL MdlChain, PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, MdlReadComplete, &lower);
    if (f != NULL && f->MdlReadComplete != NULL) {
        return f->MdlReadComplete(FileObject, MdlChain, lower);
    }
    return FALSE;
}

static BOOLEAN NTAPI FePrepareMdlWrite(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length,
                                       ULONG LockKey, PMDL *MdlChain, PIO_STATUS_BLOCK IoStatus,
                                       PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, PrepareMdlWrite, &lower);
    if (f != NULL && f->PrepareMdlWrite != NULL) {
        return f->PrepareMdlWrite(FileObject, FileOffset, Length, LockKey, MdlChain, IoStatus, lower);
    }
    IoStatus->Status = STATUS_NOT_IMPLEMENTED;
    IoStatus->Information = 0;
    return FALSE;
}

static BOOLEAN NTAPI FeMdlWriteComplete(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, PMDL MdlChain,
                                        PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, MdlWriteComplete, &lower);
    if (f != NULL && f->MdlWriteComplete != NULL) {
        return f->MdlWriteComplete(FileObject, FileOffset, MdlChain, lower);
    }
    return FALSE;
}

static BOOLEAN NTAPI FeFastIoReadCompressed(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length,
                                            ULONG LockKey, PVOID Buffer, PMDL *MdlChain, PIO_STATUS_BLOCK IoStatus,
                                            PCOMPRESSED_DATA_INFO CompressedDataInfo, ULONG CompressedDataInfoLength,
                                            PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, FastIoReadCompressed, &lower);
    if (f != NULL && f->FastIoReadCompressed != NULL) {
        return f->FastIoReadCompressed(FileObject, FileOffset, Length, LockKey, Buffer, MdlChain, IoStatus,
                                       CompressedDataInfo, CompressedDataInfoLength, lower);
    }
    return FALSE;
}

static BOOLEAN NTAPI FeFastIoWriteCompressed(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length,
                                             ULONG LockKey, PVOID Buffer, PMDL *MdlChain, PIO_STATUS_BLOCK IoStatus,
                                             PCOMPRESSED_DATA_INFO CompressedDataInfo,
                                             ULONG CompressedDataInfoLength, PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, FastIoWriteCompressed, &lower);
    if (f != NULL && f->FastIoWriteCompressed != NULL) {
        return f->FastIoWriteCompressed(FileObject, FileOffset, Length, LockKey, Buffer, MdlChain, IoStatus,
                                        CompressedDataInfo, CompressedDataInfoLength, lower);
    }
    return FALSE;
}

static BOOLEAN NTAPI FeMdlReadCompleteCompressed(PFILE_OBJECT FileObject, PMDL MdlChain, PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, MdlReadCompleteCompressed, &lower);
    if (f != NULL && f->MdlReadCompleteCompressed != NULL) {
        return f->MdlReadCompleteCompressed(FileObject, MdlChain, lower);
    }
    return FALSE;
}

static BOOLEAN NTAPI FeMdlWriteCompleteCompressed(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, PMDL MdlChain,
                                                  PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, MdlWriteCompleteCompressed, &lower);
    if (f != NULL && f->MdlWriteCompleteCompressed != NULL) {
        return f->MdlWriteCompleteCompressed(FileObject, FileOffset, MdlChain, lower);
    }
    return FALSE;
}

/*++

Routine Description:

    Fast open query: forwarded with the request's current stack location
    copied one location down for the device below, the request moved to
    that location for the call and moved back afterwards.

--*/
static BOOLEAN NTAPI FeFastIoQueryOpen(PIRP Irp, PFILE_NETWORK_OPEN_INFORMATION NetworkInformation,
                                       PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, FastIoQueryOpen, &lower);
    PIO_STACK_LOCATION sp;
    PIO_STACK_LOCATION next;
    BOOLEAN result;

    if (f == NULL || f->FastIoQueryOpen == NULL || Irp->CurrentLocation <= 1) {
        return FALSE;
    }
    sp = IoGetCurrentIrpStackLocation(Irp);
    next = IoGetNextIrpStackLocation(Irp);
    RtlCopyMemory(next, sp, sizeof(IO_STACK_LOCATION));
    next->DeviceObject = lower;
    IoSetNextIrpStackLocation(Irp);
    result = f->FastIoQueryOpen(Irp, NetworkInformation, lower);
    IoSkipCurrentIrpStackLocation(Irp);
    return result;
}

static NTSTATUS NTAPI FeReleaseForModWrite(PFILE_OBJECT FileObject, PERESOURCE ResourceToRelease,
                                           PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, ReleaseForModWrite, &lower);
    if (f != NULL && f->ReleaseForModWrite != NULL) {
        return f->ReleaseForModWrite(FileObject, ResourceToRelease, lower);
    }
    return STATUS_NOT_IMPLEMENTED;
}

static NTSTATUS NTAPI FeAcquireForCcFlush(PFILE_OBJECT FileObject, PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, AcquireForCcFlush, &lower);
    if (f != NULL && f->AcquireForCcFlush != NULL) {
        return f->AcquireForCcFlush(FileObject, lower);
    }
    return STATUS_NOT_IMPLEMENTED;
}

static NTSTATUS NTAPI FeReleaseForCcFlush(PFILE_OBJECT FileObject, PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    PFAST_IO_DISPATCH f = FE_LOWER(DeviceObject, ReleaseForCcFlush, &lower);
    if (f != NULL && f->ReleaseForCcFlush != NULL) {
        return f->ReleaseForCcFlush(FileObject, lower);
    }
    return STATUS_NOT_IMPLEMENTED;
}

/* ------------------------------------------------------------------ load and unload */

/*++

Routine Description:

    Unload: switches encryption off, stops watching file systems, detaches
    and deletes every filter, wipes every armed key and deletes the link
    and the control device. The driver has no unload
    routine while intercepted requests are in flight.

--*/
static VOID NTAPI FeUnload(PDRIVER_OBJECT DriverObject)
{
    UNICODE_STRING linkName;
    ULONG i;

    UNREFERENCED_PARAMETER(DriverObject);
    encryptionOn = 0;
    IoUnregisterFsRegistrationChange(FeDriverObject, FeFsNotification);
    FeLockControl();
    for (i = 0; i < FE_DRIVE_SLOTS; i++) {
        if (driveSlots[i] != NULL) {
            FeDetachFilter(driveSlots[i]);
        }
        FeDisarm(i);
    }
    for (i = 0; i < FE_FS_FILTERS; i++) {
        if (fsFilters[i] != NULL) {
            FeDetachFsFilter(i);
        }
    }
    FeUnlockControl();
    RtlInitUnicodeString(&linkName, L"\\DosDevices\\FeCordwain");
    IoDeleteSymbolicLink(&linkName);
    if (FeControlDevice != NULL) {
        IoDeleteDevice(FeControlDevice);
        FeControlDevice = NULL;
    }
}

/*++

Routine Description:

    Driver entry: creates the control device and its link, points every
    major code at the one dispatch routine, installs the fast I/O table and
    registers for file-system registration changes.

Arguments:

    DriverObject - this driver.

    RegistryPath - the service key; not used.

Return Value:

    STATUS_SUCCESS, or the failure of creating the device or the link, or
    of registering for file-system changes.

--*/
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNICODE_STRING deviceName;
    UNICODE_STRING linkName;
    FilterDeviceExtension *ext;
    NTSTATUS status;
    ULONG i;

    UNREFERENCED_PARAMETER(RegistryPath);

    FeDriverObject = DriverObject;
    encryptionOn = 0;
    pendingCompletions = 0;
    for (i = 0; i < FE_DRIVE_SLOTS; i++) {
        driveSlots[i] = NULL;
    }
    /* armedSlots is zero at load and wiped by every unload. */
    RtlZeroMemory(fsFilters, sizeof(fsFilters));
    KeInitializeSpinLock(&completionLock);
    KeInitializeEvent(&controlLock, SynchronizationEvent, TRUE);

    /* Only the system and the administrators may open the control device
       (or a name below it): its requests switch the encryption off and
       detach drives. The control codes themselves stay any-access. */
    RtlInitUnicodeString(&deviceName, L"\\Device\\FeCordwain");
    status = IoCreateDevice(DriverObject, sizeof(FilterDeviceExtension), &deviceName, FE_DEVICE_TYPE,
                            FILE_DEVICE_SECURE_OPEN, FALSE, &FeControlDevice);
    if (!NT_SUCCESS(status)) {
        FeControlDevice = NULL;
        return status;
    }
    status = CwRestrictDeviceToAdministrators(FeControlDevice);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(FeControlDevice);
        FeControlDevice = NULL;
        return status;
    }
    ext = (FilterDeviceExtension *)FeControlDevice->DeviceExtension;
    RtlZeroMemory(ext, sizeof(FilterDeviceExtension));
    ext->isFilter = 0;

    RtlInitUnicodeString(&linkName, L"\\DosDevices\\FeCordwain");
    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(FeControlDevice);
        FeControlDevice = NULL;
        return status;
    }

    for (i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) {
        DriverObject->MajorFunction[i] = FeDispatch;
    }
    DriverObject->DriverUnload = FeUnload;

    RtlZeroMemory(&FeFastIoDispatch, sizeof(FeFastIoDispatch));
    FeFastIoDispatch.SizeOfFastIoDispatch = sizeof(FAST_IO_DISPATCH);
    FeFastIoDispatch.FastIoCheckIfPossible = FeFastIoCheckIfPossible;
    FeFastIoDispatch.FastIoRead = FeFastIoRead;
    FeFastIoDispatch.FastIoWrite = FeFastIoWrite;
    FeFastIoDispatch.FastIoQueryBasicInfo = FeFastIoQueryBasicInfo;
    FeFastIoDispatch.FastIoQueryStandardInfo = FeFastIoQueryStandardInfo;
    FeFastIoDispatch.FastIoLock = FeFastIoLock;
    FeFastIoDispatch.FastIoUnlockSingle = FeFastIoUnlockSingle;
    FeFastIoDispatch.FastIoUnlockAll = FeFastIoUnlockAll;
    FeFastIoDispatch.FastIoUnlockAllByKey = FeFastIoUnlockAllByKey;
    FeFastIoDispatch.FastIoDeviceControl = FeFastIoDeviceControl;
    FeFastIoDispatch.AcquireFileForNtCreateSection = FeAcquireFileForNtCreateSection;
    FeFastIoDispatch.ReleaseFileForNtCreateSection = FeReleaseFileForNtCreateSection;
    FeFastIoDispatch.FastIoDetachDevice = FeFastIoDetachDevice;
    FeFastIoDispatch.FastIoQueryNetworkOpenInfo = FeFastIoQueryNetworkOpenInfo;
    FeFastIoDispatch.AcquireForModWrite = FeAcquireForModWrite;
    FeFastIoDispatch.MdlRead = FeMdlRead;
    FeFastIoDispatch.MdlReadComplete = FeMdlReadComplete;
    FeFastIoDispatch.PrepareMdlWrite = FePrepareMdlWrite;
    FeFastIoDispatch.MdlWriteComplete = FeMdlWriteComplete;
    FeFastIoDispatch.FastIoReadCompressed = FeFastIoReadCompressed;
    FeFastIoDispatch.FastIoWriteCompressed = FeFastIoWriteCompressed;
    FeFastIoDispatch.MdlReadCompleteCompressed = FeMdlReadCompleteCompressed;
    FeFastIoDispatch.MdlWriteCompleteCompressed = FeMdlWriteCompleteCompressed;
    FeFastIoDispatch.FastIoQueryOpen = FeFastIoQueryOpen;
    FeFastIoDispatch.ReleaseForModWrite = FeReleaseForModWrite;
    FeFastIoDispatch.AcquireForCcFlush = FeAcquireForCcFlush;
    FeFastIoDispatch.ReleaseForCcFlush = FeReleaseForCcFlush;
    DriverObject->FastIoDispatch = &FeFastIoDispatch;

    /* Every disk file system, those already there first, gets a device of
       this driver on its control device, which sees its mounts. */
    status = IoRegisterFsRegistrationChange(DriverObject, FeFsNotification);
    if (!NT_SUCCESS(status)) {
        IoDeleteSymbolicLink(&linkName);
        IoDeleteDevice(FeControlDevice);
        FeControlDevice = NULL;
        return status;
    }

    FeControlDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
