/*++

Module Name:

    fd_disk.c

Abstract:

    FdCordwain: presents an image file as a removable disk. Four disk
    devices "\Device\FdCordwain\FdCordwain0" to "...3" live in the object
    directory "\Device\FdCordwain". A mount tool binds an image file to a
    device with IOCTL_VDISK_OPEN_IMAGE, carried out by the device's worker
    thread with the rights of the user who asked for the mount. Sector
    reads and writes sent at PASSIVE_LEVEL while the worker has nothing to
    do are served on the caller's own thread, so that callers on several
    processors transfer at once and a request costs no thread switch; the
    others are queued to the worker, which serves its queue in arrival
    order, a whole batch per wake-up. A flush, open or close is served by
    the worker once every request queued before it and every transfer
    running on a caller's thread is done: a flush then syncs the file with
    all the writes sent before it. A process may register an event that
    the driver signals when that process ends.

Environment:

    Kernel mode.

--*/

#include <ntifs.h>
#include <ntdddisk.h>
#include <ntddcdrm.h>
#include <ntddstor.h>

#include "fd_disk.h"
#include "cw_device_security.h"

#if DBG
#define FdPrint(args) DbgPrint args
#else
#define FdPrint(args) ((void)0)
#endif

/* Pool tag "Ddk " (bytes in memory order, as pool tags are shown). */
#define FD_POOL_TAG 0x206B6444u

#define FD_DEVICE_COUNT 4
#define FD_DIRECTORY_NAME L"\\Device\\FdCordwain"
#define FD_DEVICE_NAME_PREFIX L"\\Device\\FdCordwain\\FdCordwain"

/* Geometry of the presented disk: 2 tracks of 32 sectors of 512 bytes. */
#define FD_TRACKS_PER_CYLINDER 2
#define FD_SECTORS_PER_TRACK 32
#define FD_BYTES_PER_SECTOR 512
#define FD_BYTES_PER_CYLINDER (FD_TRACKS_PER_CYLINDER * FD_SECTORS_PER_TRACK * FD_BYTES_PER_SECTOR)

/* Stack a caller must have left to carry out a transfer on its own thread:
   the image's own file system and storage stack run below this driver's
   frame. With less, the request goes to the worker's fresh stack. */
#define FD_CALLER_STACK_MIN (8 * 1024)

typedef struct DiskDeviceExtension {
    BOOLEAN mediaInDevice;                   /* an image file is open */
    HANDLE fileHandle;                       /* the open image file */
    PFILE_OBJECT fileObject;                 /* its file object, referenced */
    ANSI_STRING fileName;                    /* the name as the open request carried it */
    LARGE_INTEGER fileSize;                  /* image size in bytes, read at open */
    BOOLEAN readOnly;                        /* image open for reading only */
    PSECURITY_CLIENT_CONTEXT clientSecurity; /* the requesting user's captured security */
    LIST_ENTRY requestQueue;                 /* queued requests (Tail.Overlay.ListEntry) */
    KSPIN_LOCK queueLock;                    /* guards requestQueue, openQueued, workerBusy,
                                                callerTransfers, and the change of
                                                mediaInDevice with fileName */
    KEVENT requestEvent;                     /* request queued, or the worker must end */
    BOOLEAN workerBusy;                      /* the worker holds requests taken from the queue */
    ULONG callerTransfers;                   /* transfers running on their callers' threads */
    KEVENT transfersDone;                    /* notification: set when callerTransfers is 0 */
    PVOID workerThread;                      /* the worker's thread object */
    BOOLEAN terminateWorker;                 /* set at unload */
    BOOLEAN openQueued;                      /* an open waits for the worker (queueLock) */
} DiskDeviceExtension;

typedef struct ProcessWatchEntry {
    ULONG processId; /* the process that registered */
    PKEVENT event;   /* signalled when it ends, or NULL */
} ProcessWatchEntry;

/* Watch entries A (index 0) and B (index 1). */
static ProcessWatchEntry FdWatch[2];
static HANDLE FdDirectoryHandle;

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
static VOID NTAPI FdUnload(PDRIVER_OBJECT DriverObject);
static NTSTATUS NTAPI FdDispatchCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
static NTSTATUS NTAPI FdDispatchReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
static NTSTATUS NTAPI FdDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
static NTSTATUS NTAPI FdDispatchFlush(PDEVICE_OBJECT DeviceObject, PIRP Irp);
static VOID NTAPI FdWorkerThread(PVOID Context);
static VOID NTAPI FdProcessNotify(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create);

/*++

Routine Description:

    Completes a request with a status and an information value; a
    successful request gets the disk priority boost.

--*/
static NTSTATUS FdCompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, (CCHAR)(NT_SUCCESS(Status) ? IO_DISK_INCREMENT : IO_NO_INCREMENT));
    return Status;
}

/*++

Routine Description:

    Hands a request to the device's worker thread: marks it pending, appends
    it to the queue under the queue lock and wakes the worker.

Return Value:

    STATUS_PENDING.

--*/
static NTSTATUS FdQueueRequest(DiskDeviceExtension *Extension, PIRP Irp)
{
    KIRQL oldIrql;

    IoMarkIrpPending(Irp);
    KeAcquireSpinLock(&Extension->queueLock, &oldIrql);
    InsertTailList(&Extension->requestQueue, &Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&Extension->queueLock, oldIrql);
    KeSetEvent(&Extension->requestEvent, (KPRIORITY)0, FALSE);
    return STATUS_PENDING;
}

/*++

Routine Description:

    Moves every request of the device's queue, in arrival order, to the
    worker's own list in one acquisition of the queue lock. The worker
    counts as busy while it holds requests, and as idle once it finds the
    queue empty: callers transfer on their own threads only while it is
    idle.

Arguments:

    Extension - the device's extension.

    Batch - an initialised, empty list that receives the requests.

Return Value:

    TRUE when requests were taken; FALSE when the queue was empty.

--*/
static BOOLEAN FdTakeQueue(DiskDeviceExtension *Extension, PLIST_ENTRY Batch)
{
    KIRQL oldIrql;
    BOOLEAN taken = FALSE;

    KeAcquireSpinLock(&Extension->queueLock, &oldIrql);
    if (!IsListEmpty(&Extension->requestQueue)) {
        /* Splice the whole queue onto the batch's head. */
        Batch->Flink = Extension->requestQueue.Flink;
        Batch->Blink = Extension->requestQueue.Blink;
        Batch->Flink->Blink = Batch;
        Batch->Blink->Flink = Batch;
        InitializeListHead(&Extension->requestQueue);
        taken = TRUE;
    }
    Extension->workerBusy = taken;
    KeReleaseSpinLock(&Extension->queueLock, oldIrql);
    return taken;
}

/*++

Routine Description:

    Claims the right to serve a read or write on the caller's thread: the
    worker is idle, nothing is queued (so no request sent earlier can be
    overtaken, and no flush, open or close is in progress) and the image
    is there. A claim is released with FdEndCallerTransfer.

Return Value:

    TRUE when the caller may transfer itself.

--*/
static BOOLEAN FdBeginCallerTransfer(DiskDeviceExtension *Extension)
{
    KIRQL oldIrql;
    BOOLEAN claimed = FALSE;

    KeAcquireSpinLock(&Extension->queueLock, &oldIrql);
    if (!Extension->workerBusy && !Extension->terminateWorker && Extension->mediaInDevice &&
        IsListEmpty(&Extension->requestQueue)) {
        if (Extension->callerTransfers++ == 0) {
            KeClearEvent(&Extension->transfersDone);
        }
        claimed = TRUE;
    }
    KeReleaseSpinLock(&Extension->queueLock, oldIrql);
    return claimed;
}

/*++

Routine Description:

    Releases a claim of FdBeginCallerTransfer once the caller's transfer is
    done; the last one out lets a waiting worker go on.

--*/
static VOID FdEndCallerTransfer(DiskDeviceExtension *Extension)
{
    KIRQL oldIrql;
    BOOLEAN last;

    KeAcquireSpinLock(&Extension->queueLock, &oldIrql);
    last = (BOOLEAN)(--Extension->callerTransfers == 0);
    if (last) {
        /* Set under the lock, so that a later claim's clear cannot come
           before it. */
        KeSetEvent(&Extension->transfersDone, (KPRIORITY)0, FALSE);
    }
    KeReleaseSpinLock(&Extension->queueLock, oldIrql);
}

/*++

Routine Description:

    Run by the busy worker before a flush, an open, a close or its end:
    waits until every transfer running on a caller's thread is done. None
    can begin meanwhile, as the worker is busy.

--*/
static VOID FdWaitForCallerTransfers(DiskDeviceExtension *Extension)
{
    KeWaitForSingleObject(&Extension->transfersDone, Executive, KernelMode, FALSE, NULL);
}

/*++

Routine Description:

    Claims (Claim TRUE) or releases (Claim FALSE) the device's one place for
    an open request waiting for the worker.

Return Value:

    TRUE when the place was claimed or released; FALSE when a claim finds it
    taken.

--*/
static BOOLEAN FdClaimOpen(DiskDeviceExtension *Extension, BOOLEAN Claim)
{
    KIRQL oldIrql;
    BOOLEAN done = TRUE;

    KeAcquireSpinLock(&Extension->queueLock, &oldIrql);
    if (Claim && Extension->openQueued) {
        done = FALSE;
    } else {
        Extension->openQueued = Claim;
    }
    KeReleaseSpinLock(&Extension->queueLock, oldIrql);
    return done;
}

/*++

Routine Description:

    Close procedure: releases the image name, closes the image file and
    leaves the device without media.

--*/
static VOID FdCloseImage(DiskDeviceExtension *Extension)
{
    KIRQL oldIrql;
    PCHAR name;

    /* The image query reads the name on the caller's thread: the media and
       the name leave the extension together under the lock, and the name
       is freed once no query can reach it. */
    KeAcquireSpinLock(&Extension->queueLock, &oldIrql);
    Extension->mediaInDevice = FALSE;
    name = Extension->fileName.Buffer;
    Extension->fileName.Buffer = NULL;
    Extension->fileName.Length = 0;
    Extension->fileName.MaximumLength = 0;
    KeReleaseSpinLock(&Extension->queueLock, oldIrql);
    if (name != NULL) {
        ExFreePoolWithTag(name, FD_POOL_TAG);
    }
    if (Extension->fileObject != NULL) {
        ObDereferenceObject(Extension->fileObject);
        Extension->fileObject = NULL;
    }
    if (Extension->fileHandle != NULL) {
        ZwClose(Extension->fileHandle);
        Extension->fileHandle = NULL;
    }
}

/*++

Routine Description:

    Open procedure, run by the worker while it impersonates the client:
    opens (or, when missing and a size is given, creates) the image file
    named in the request's ImageOpenRecord, refuses compressed or encrypted
    images, and gives the device its media.

Arguments:

    DeviceObject - the disk device.

    Record - the request's ImageOpenRecord (length checked at dispatch).

Return Value:

    STATUS_SUCCESS, STATUS_NO_SUCH_FILE, STATUS_ACCESS_DENIED or the status
    of a failed file operation.

--*/
static NTSTATUS FdOpenImage(PDEVICE_OBJECT DeviceObject, const ImageOpenRecord *Record)
{
    DiskDeviceExtension *ext = (DiskDeviceExtension *)DeviceObject->DeviceExtension;
    UNICODE_STRING unicodeName;
    OBJECT_ATTRIBUTES attributes;
    IO_STATUS_BLOCK iosb;
    FILE_BASIC_INFORMATION basic;
    FILE_STANDARD_INFORMATION standard;
    FILE_ALIGNMENT_INFORMATION alignment;
    FILE_END_OF_FILE_INFORMATION endOfFile;
    LARGE_INTEGER allocation;
    ACCESS_MASK access;
    ULONG share;
    KIRQL oldIrql;
    const ULONG options = FILE_NON_DIRECTORY_FILE | FILE_RANDOM_ACCESS | FILE_NO_INTERMEDIATE_BUFFERING |
                          FILE_SYNCHRONOUS_IO_NONALERT;
    NTSTATUS status;

    ext->readOnly = Record->readOnly != 0 ? TRUE : FALSE;
    access = ext->readOnly ? GENERIC_READ : (GENERIC_READ | GENERIC_WRITE);
    share = ext->readOnly ? FILE_SHARE_READ : 0;

    /* The name, kept as the request carried it. */
    ext->fileName.Buffer = (PCHAR)ExAllocatePoolWithTag(NonPagedPool,
                                                        Record->fileNameLength != 0 ? Record->fileNameLength : 1,
                                                        FD_POOL_TAG);
    if (ext->fileName.Buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(ext->fileName.Buffer, Record->fileName, Record->fileNameLength);
    ext->fileName.Length = Record->fileNameLength;
    ext->fileName.MaximumLength = Record->fileNameLength;

    status = RtlAnsiStringToUnicodeString(&unicodeName, &ext->fileName, TRUE);
    if (!NT_SUCCESS(status)) {
        FdCloseImage(ext);
        return status;
    }

    /* The worker runs in kernel mode, where an open checks no rights at
       all: the check is forced (IO_FORCE_ACCESS_CHECK), so that the
       impersonated client's rights decide and nobody mounts an image they
       could not open themselves. */
    InitializeObjectAttributes(&attributes, &unicodeName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    status = IoCreateFile(&ext->fileHandle, access, &attributes, &iosb, NULL, FILE_ATTRIBUTE_NORMAL, share,
                          FILE_OPEN, options, NULL, 0, CreateFileTypeNone, NULL, IO_FORCE_ACCESS_CHECK);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_NO_SUCH_FILE) {
        if (ext->readOnly || Record->fileSize == 0) {
            status = STATUS_NO_SUCH_FILE;
        } else if (Record->fileSize < 0) {
            /* A negative size cannot be given to a file. */
            status = STATUS_INVALID_PARAMETER;
        } else {
            allocation.QuadPart = Record->fileSize;
            status = IoCreateFile(&ext->fileHandle, GENERIC_READ | GENERIC_WRITE, &attributes, &iosb, &allocation,
                                  FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN_IF, options, NULL, 0, CreateFileTypeNone, NULL,
                                  IO_FORCE_ACCESS_CHECK);
            if (NT_SUCCESS(status) && iosb.Information == FILE_CREATED) {
                endOfFile.EndOfFile.QuadPart = Record->fileSize;
                status = ZwSetInformationFile(ext->fileHandle, &iosb, &endOfFile, sizeof(endOfFile),
                                              FileEndOfFileInformation);
            }
        }
    }
    RtlFreeUnicodeString(&unicodeName);
    if (!NT_SUCCESS(status)) {
        FdPrint(("FdCordwain: image open failed %08x\n", (unsigned)status));
        FdCloseImage(ext);
        return status;
    }
    /* The image's file object, for the read and write requests that the
       transfers send to the image's file system (FdImageTransfer). */
    status = ObReferenceObjectByHandle(ext->fileHandle, 0, *IoFileObjectType, KernelMode, (PVOID *)&ext->fileObject,
                                       NULL);
    if (!NT_SUCCESS(status)) {
        ext->fileObject = NULL;
        FdCloseImage(ext);
        return status;
    }

    status = ZwQueryInformationFile(ext->fileHandle, &iosb, &basic, sizeof(basic), FileBasicInformation);
    if (NT_SUCCESS(status) &&
        (basic.FileAttributes & (FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED)) != 0) {
        status = STATUS_ACCESS_DENIED;
    }
    if (NT_SUCCESS(status)) {
        status = ZwQueryInformationFile(ext->fileHandle, &iosb, &standard, sizeof(standard), FileStandardInformation);
    }
    if (NT_SUCCESS(status)) {
        status = ZwQueryInformationFile(ext->fileHandle, &iosb, &alignment, sizeof(alignment),
                                        FileAlignmentInformation);
    }
    if (!NT_SUCCESS(status)) {
        FdCloseImage(ext);
        return status;
    }

    ext->fileSize.QuadPart = standard.EndOfFile.QuadPart;
    DeviceObject->AlignmentRequirement = alignment.AlignmentRequirement;
    if (ext->readOnly) {
        DeviceObject->Characteristics |= FILE_READ_ONLY_DEVICE;
    } else {
        DeviceObject->Characteristics &= ~FILE_READ_ONLY_DEVICE;
    }
    KeAcquireSpinLock(&ext->queueLock, &oldIrql);
    ext->mediaInDevice = TRUE;
    KeReleaseSpinLock(&ext->queueLock, oldIrql);
    return STATUS_SUCCESS;
}

/*++

Routine Description:

    Reads or writes the image file with a request of the driver's own to the
    image's file system, on the calling thread. The file routines would
    serve the transfer just as well, but on a file opened for synchronous
    I/O they let one transfer through at a time, and the transfers that
    callers run on their own threads then wait for each other.

Arguments:

    ext - the device's extension (its image open).

    Major - IRP_MJ_READ or IRP_MJ_WRITE.

    Buffer, Length, Offset - the transfer, within the image.

    Moved - receives the number of bytes transferred.

Return Value:

    The file system's status for the transfer.

--*/
static NTSTATUS FdImageTransfer(DiskDeviceExtension *ext, UCHAR Major, PVOID Buffer, ULONG Length,
                                PLARGE_INTEGER Offset, ULONG_PTR *Moved)
{
    PDEVICE_OBJECT fileSystem = IoGetRelatedDeviceObject(ext->fileObject);
    IO_STATUS_BLOCK iosb;
    KEVENT done;
    PIRP irp;
    NTSTATUS status;

    *Moved = 0;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp = IoBuildSynchronousFsdRequest(Major, fileSystem, Buffer, Length, Offset, &done, &iosb);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->FileObject = ext->fileObject;
    status = IoCallDriver(fileSystem, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = iosb.Status;
    }
    if (NT_SUCCESS(status)) {
        *Moved = iosb.Information;
    }
    return status;
}

/*++

Routine Description:

    Carries out a sector read or write on the image, at PASSIVE_LEVEL, on
    the worker's thread or on the caller's.

Arguments:

    ext - the device's extension.

    Irp - the read or write.

    Information - receives the number of bytes transferred.

Return Value:

    The transfer's status; STATUS_INVALID_PARAMETER for a transfer not
    within the image.

--*/
static NTSTATUS FdTransfer(DiskDeviceExtension *ext, PIRP Irp, ULONG_PTR *Information)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    LARGE_INTEGER offset = sp->Parameters.Read.ByteOffset;
    ULONG length = sp->Parameters.Read.Length;
    PVOID buffer;
    NTSTATUS status;

    *Information = 0;
    if (!ext->mediaInDevice) {
        /* A close queued ahead of this request has removed the image. */
        status = STATUS_NO_MEDIA_IN_DEVICE;
    } else if (offset.QuadPart < 0 || offset.QuadPart > ext->fileSize.QuadPart ||
               (LONGLONG)length > ext->fileSize.QuadPart - offset.QuadPart) {
        /* The transfer must lie within the image. Negative offsets have
           meanings of their own in the file routines (write at end of
           file, read at the file's position); the end is compared
           without adding to the offset, which cannot overflow. */
        status = STATUS_INVALID_PARAMETER;
    } else if (Irp->MdlAddress == NULL ||
               (buffer = MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority)) == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        status = FdImageTransfer(ext, sp->MajorFunction, buffer, length, &offset, Information);
    }
    return status;
}

/*++

Routine Description:

    Carries out one queued request on the worker thread and completes it.
    A flush, open or close first waits for the transfers running on
    callers' threads.

--*/
static VOID FdServeRequest(PDEVICE_OBJECT DeviceObject, DiskDeviceExtension *ext, PIRP Irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = STATUS_DRIVER_INTERNAL_ERROR;
    ULONG_PTR information = 0;
    IO_STATUS_BLOCK iosb;

    if (sp->MajorFunction != IRP_MJ_READ && sp->MajorFunction != IRP_MJ_WRITE) {
        FdWaitForCallerTransfers(ext);
    }
    switch (sp->MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        status = FdTransfer(ext, Irp, &information);
        break;

    case IRP_MJ_FLUSH_BUFFERS:
        /* Every write queued ahead of the flush has been carried out on
           this thread, and every one sent on a caller's thread before it
           has finished: syncing the image now makes them all durable. A
           read-only image holds nothing to sync. */
        if (!ext->mediaInDevice) {
            status = STATUS_NO_MEDIA_IN_DEVICE;
        } else if (ext->readOnly) {
            status = STATUS_SUCCESS;
        } else {
            status = ZwFlushBuffersFile(ext->fileHandle, &iosb);
            if (!NT_SUCCESS(status)) {
                FdPrint(("FdCordwain: image flush failed %08x\n", (unsigned)status));
            }
        }
        break;

    case IRP_MJ_DEVICE_CONTROL:
        switch (sp->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_VDISK_OPEN_IMAGE:
            if (ext->mediaInDevice) {
                status = STATUS_INVALID_DEVICE_REQUEST;
            } else {
                status = SeImpersonateClientEx(ext->clientSecurity, NULL);
                /* Never open the image with the system's own rights. */
                if (NT_SUCCESS(status)) {
                    status = FdOpenImage(DeviceObject, (const ImageOpenRecord *)Irp->AssociatedIrp.SystemBuffer);
                    PsRevertToSelf();
                }
            }
            FdClaimOpen(ext, FALSE);
            break;
        case IOCTL_VDISK_CLOSE_IMAGE:
            if (!ext->mediaInDevice) {
                /* A close queued behind another close: nothing left to close. */
                status = STATUS_NO_MEDIA_IN_DEVICE;
                break;
            }
            FdCloseImage(ext);
            status = STATUS_SUCCESS;
            break;
        default:
            status = STATUS_DRIVER_INTERNAL_ERROR;
            break;
        }
        break;

    default:
        status = STATUS_DRIVER_INTERNAL_ERROR;
        break;
    }
    FdCompleteRequest(Irp, status, information);
}

/*++

Routine Description:

    The worker thread of one disk device: serves the device's queue in
    arrival order at the lowest real-time priority until unload, taking
    the whole queue at each turn.

Arguments:

    Context - the disk device.

--*/
static VOID NTAPI FdWorkerThread(PVOID Context)
{
    PDEVICE_OBJECT deviceObject = (PDEVICE_OBJECT)Context;
    DiskDeviceExtension *ext = (DiskDeviceExtension *)deviceObject->DeviceExtension;
    LIST_ENTRY batch;
    KIRQL oldIrql;

    KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
    for (;;) {
        KeWaitForSingleObject(&ext->requestEvent, Executive, KernelMode, FALSE, NULL);
        if (ext->terminateWorker) {
            /* Nothing may be left waiting on a device that goes away, and
               an image still open is closed here, on the thread that owns
               its handle, once no caller transfers on it. */
            KeAcquireSpinLock(&ext->queueLock, &oldIrql);
            ext->workerBusy = TRUE;
            KeReleaseSpinLock(&ext->queueLock, oldIrql);
            FdWaitForCallerTransfers(ext);
            InitializeListHead(&batch);
            while (FdTakeQueue(ext, &batch)) {
                while (!IsListEmpty(&batch)) {
                    FdCompleteRequest(CONTAINING_RECORD(RemoveHeadList(&batch), IRP, Tail.Overlay.ListEntry),
                                      STATUS_NO_MEDIA_IN_DEVICE, 0);
                }
            }
            if (ext->mediaInDevice) {
                FdCloseImage(ext);
            }
            PsTerminateSystemThread(STATUS_SUCCESS);
            return;
        }
        InitializeListHead(&batch);
        while (FdTakeQueue(ext, &batch)) {
            while (!IsListEmpty(&batch)) {
                FdServeRequest(deviceObject, ext,
                               CONTAINING_RECORD(RemoveHeadList(&batch), IRP, Tail.Overlay.ListEntry));
            }
        }
    }
}

/*++

Routine Description:

    Create and close: always succeed, information 1.

--*/
static NTSTATUS NTAPI FdDispatchCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return FdCompleteRequest(Irp, STATUS_SUCCESS, 1);
}

/*++

Routine Description:

    Read and write: refused without media, completed at once when empty.
    At PASSIVE_LEVEL, with enough stack left, the worker idle and nothing
    queued, the transfer is carried out here on the caller's thread (the
    image handle is a kernel handle, valid in any thread); otherwise it is
    queued to the worker.

Return Value:

    The request's status; STATUS_PENDING when queued.

--*/
static NTSTATUS NTAPI FdDispatchReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DiskDeviceExtension *ext = (DiskDeviceExtension *)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;

    if (!ext->mediaInDevice) {
        status = STATUS_NO_MEDIA_IN_DEVICE;
    } else if (sp->Parameters.Read.Length != 0) {
        if (KeGetCurrentIrql() != PASSIVE_LEVEL || IoGetRemainingStackSize() < FD_CALLER_STACK_MIN ||
            !FdBeginCallerTransfer(ext)) {
            return FdQueueRequest(ext, Irp);
        }
        status = FdTransfer(ext, Irp, &information);
        FdEndCallerTransfer(ext);
    }
    return FdCompleteRequest(Irp, status, information);
}

/*++

Routine Description:

    Flush: refused without media, otherwise queued to the worker, which
    owns the image handle and syncs the image file at PASSIVE_LEVEL once
    every request queued before the flush is done.

Return Value:

    STATUS_PENDING when queued, else STATUS_NO_MEDIA_IN_DEVICE.

--*/
static NTSTATUS NTAPI FdDispatchFlush(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DiskDeviceExtension *ext = (DiskDeviceExtension *)DeviceObject->DeviceExtension;

    if (!ext->mediaInDevice) {
        return FdCompleteRequest(Irp, STATUS_NO_MEDIA_IN_DEVICE, 0);
    }
    return FdQueueRequest(ext, Irp);
}

/*++

Routine Description:

    Captures the calling thread's security for the worker, reusing the
    context block of an earlier open.

--*/
static NTSTATUS FdCaptureClientSecurity(DiskDeviceExtension *ext)
{
    SECURITY_QUALITY_OF_SERVICE qos;
    NTSTATUS status;

    if (ext->clientSecurity != NULL) {
        SeDeleteClientSecurity(ext->clientSecurity);
    } else {
        ext->clientSecurity = (PSECURITY_CLIENT_CONTEXT)ExAllocatePoolWithTag(
            NonPagedPool, sizeof(SECURITY_CLIENT_CONTEXT), FD_POOL_TAG);
        if (ext->clientSecurity == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    qos.Length = sizeof(qos);
    qos.ImpersonationLevel = SecurityImpersonation;
    qos.ContextTrackingMode = SECURITY_STATIC_TRACKING;
    qos.EffectiveOnly = FALSE;
    status = SeCreateClientSecurity(PsGetCurrentThread(), &qos, FALSE, ext->clientSecurity);
    if (!NT_SUCCESS(status)) {
        /* The block holds no token now: drop it so that nothing releases
           the earlier token a second time. */
        ExFreePoolWithTag(ext->clientSecurity, FD_POOL_TAG);
        ext->clientSecurity = NULL;
    }
    return status;
}

/*++

Routine Description:

    Writes the ImageInfoRecord of the open image. The worker may close the
    image meanwhile: the name is read under the queue lock, which the close
    holds while it takes the name away.

Arguments:

    ext - the device's extension.

    Record - the output buffer, OutputLength bytes.

    Information - receives the record's length on success.

Return Value:

    STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL, or STATUS_NO_MEDIA_IN_DEVICE
    when the image has been closed.

--*/
static NTSTATUS FdQueryImage(DiskDeviceExtension *ext, ImageInfoRecord *Record, ULONG OutputLength,
                             ULONG_PTR *Information)
{
    KIRQL oldIrql;
    ULONG size;
    NTSTATUS status = STATUS_SUCCESS;

    KeAcquireSpinLock(&ext->queueLock, &oldIrql);
    size = FD_IMAGE_RECORD_SIZE(ext->fileName.Length);
    if (!ext->mediaInDevice) {
        status = STATUS_NO_MEDIA_IN_DEVICE;
    } else if (OutputLength < size) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        /* The whole reported length is written: the bytes after the name
           would otherwise carry whatever the system buffer held. */
        RtlZeroMemory(Record, size);
        Record->fileSize = ext->fileSize.QuadPart;
        Record->readOnly = ext->readOnly;
        Record->fileNameLength = ext->fileName.Length;
        RtlCopyMemory(Record->fileName, ext->fileName.Buffer, ext->fileName.Length);
        *Information = size;
    }
    KeReleaseSpinLock(&ext->queueLock, oldIrql);
    return status;
}

/*++

Routine Description:

    Registers the calling process in watch entry A or B with the event its
    record names.

--*/
static VOID FdWatchProcess(const ProcessWatchRecord *Record)
{
    ProcessWatchEntry *entry = &FdWatch[Record->selector == 0 ? 0 : 1];
    PVOID event;
    NTSTATUS status;

    entry->processId = (ULONG)(ULONG_PTR)PsGetCurrentProcessId();
    if (Record->event != 0 && entry->event == NULL) {
        status = ObReferenceObjectByHandle((HANDLE)(ULONG_PTR)Record->event, EVENT_MODIFY_STATE, *ExEventObjectType,
                                           UserMode, &event, NULL);
        /* Registrations run on their callers' threads: only the first to
           fill the entry keeps its reference, a later one lets go of its
           own. */
        if (NT_SUCCESS(status) && InterlockedCompareExchangePointer((PVOID *)&entry->event, event, NULL) != NULL) {
            ObDereferenceObject(event);
        }
    }
}

/*++

Routine Description:

    Device control: answers the disk, CD-ROM and storage queries from the
    image's size, and queues opening and closing an image to the worker.

Return Value:

    The request's status; STATUS_PENDING when queued.

--*/
static NTSTATUS NTAPI FdDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DiskDeviceExtension *ext = (DiskDeviceExtension *)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    ULONG inLength = sp->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = sp->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    BOOLEAN queue = FALSE;

    if (code == IOCTL_VDISK_OPEN_IMAGE) {
        const ImageOpenRecord *record = (const ImageOpenRecord *)buffer;
        if (ext->mediaInDevice) {
            status = STATUS_INVALID_DEVICE_REQUEST;
        } else if (inLength < sizeof(ImageOpenRecord) || inLength < FD_IMAGE_RECORD_SIZE(record->fileNameLength)) {
            status = STATUS_INVALID_PARAMETER;
        } else if (!FdClaimOpen(ext, TRUE)) {
            /* Another open is queued: its captured security must stay the
               one its own caller gave. */
            status = STATUS_INVALID_DEVICE_REQUEST;
        } else {
            status = FdCaptureClientSecurity(ext);
            queue = (BOOLEAN)NT_SUCCESS(status);
            if (!queue) {
                FdClaimOpen(ext, FALSE);
            }
        }
    } else if (!ext->mediaInDevice) {
        status = STATUS_NO_MEDIA_IN_DEVICE;
    } else switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_CDROM_GET_DRIVE_GEOMETRY: {
        PDISK_GEOMETRY geometry = (PDISK_GEOMETRY)buffer;
        if (outLength < sizeof(DISK_GEOMETRY)) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        RtlZeroMemory(geometry, sizeof(DISK_GEOMETRY));
        geometry->Cylinders.QuadPart = ext->fileSize.QuadPart / FD_BYTES_PER_CYLINDER;
        geometry->MediaType = FixedMedia;
        geometry->TracksPerCylinder = FD_TRACKS_PER_CYLINDER;
        geometry->SectorsPerTrack = FD_SECTORS_PER_TRACK;
        geometry->BytesPerSector = FD_BYTES_PER_SECTOR;
        information = sizeof(DISK_GEOMETRY);
        break;
    }

    case IOCTL_DISK_GET_LENGTH_INFO:
        if (outLength < sizeof(GET_LENGTH_INFORMATION)) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        ((PGET_LENGTH_INFORMATION)buffer)->Length.QuadPart = ext->fileSize.QuadPart;
        information = sizeof(GET_LENGTH_INFORMATION);
        break;

    case IOCTL_DISK_GET_PARTITION_INFO: {
        PPARTITION_INFORMATION partition = (PPARTITION_INFORMATION)buffer;
        if (outLength < sizeof(PARTITION_INFORMATION)) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        RtlZeroMemory(partition, sizeof(PARTITION_INFORMATION));
        partition->StartingOffset.QuadPart = FD_BYTES_PER_SECTOR;
        partition->PartitionLength.QuadPart = ext->fileSize.QuadPart - FD_BYTES_PER_SECTOR;
        partition->HiddenSectors = 1;
        partition->PartitionNumber = 0;
        partition->PartitionType = 0;
        partition->BootIndicator = FALSE;
        partition->RecognizedPartition = FALSE;
        partition->RewritePartition = FALSE;
        information = sizeof(PARTITION_INFORMATION);
        break;
    }

    case IOCTL_DISK_GET_PARTITION_INFO_EX: {
        PPARTITION_INFORMATION_EX partition = (PPARTITION_INFORMATION_EX)buffer;
        if (outLength < sizeof(PARTITION_INFORMATION_EX)) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        RtlZeroMemory(partition, sizeof(PARTITION_INFORMATION_EX));
        partition->PartitionStyle = PARTITION_STYLE_MBR;
        partition->StartingOffset.QuadPart = FD_BYTES_PER_SECTOR;
        partition->PartitionLength.QuadPart = ext->fileSize.QuadPart - FD_BYTES_PER_SECTOR;
        partition->PartitionNumber = 0;
        partition->RewritePartition = FALSE;
        partition->Mbr.PartitionType = 0;
        partition->Mbr.BootIndicator = FALSE;
        partition->Mbr.RecognizedPartition = FALSE;
        partition->Mbr.HiddenSectors = 1;
        information = sizeof(PARTITION_INFORMATION_EX);
        break;
    }

    case IOCTL_DISK_VERIFY:
        if (inLength < sizeof(VERIFY_INFORMATION)) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        /* The information value reports the verified length. For a
           buffered request the I/O manager copies that many bytes back into
           the caller's output buffer, so it never exceeds that buffer. It
           copies whenever the caller gave an output pointer, even one of
           length 0 (which nobody probed): only a request without one
           reports the whole length. */
        information = ((PVERIFY_INFORMATION)buffer)->Length;
        if ((outLength != 0 || (Irp->Flags & IRP_INPUT_OPERATION) != 0) && information > outLength) {
            information = outLength;
        }
        break;

    case IOCTL_DISK_IS_WRITABLE:
        status = ext->readOnly ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS;
        break;

    case IOCTL_DISK_SET_PARTITION_INFO:
        if (ext->readOnly) {
            status = STATUS_MEDIA_WRITE_PROTECTED;
        } else if (inLength < 1) {
            status = STATUS_INVALID_PARAMETER;
        }
        break;

    case IOCTL_CDROM_READ_TOC: {
        PCDROM_TOC toc = (PCDROM_TOC)buffer;
        if (outLength < sizeof(CDROM_TOC)) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        RtlZeroMemory(toc, sizeof(CDROM_TOC));
        toc->FirstTrack = 1;
        toc->LastTrack = 1;
        toc->TrackData[0].Control = 4;
        information = sizeof(CDROM_TOC);
        break;
    }

    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_CDROM_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY2:
    case IOCTL_DISK_MEDIA_REMOVAL:
    case IOCTL_STORAGE_MEDIA_REMOVAL:
        break;

    case IOCTL_VDISK_CLOSE_IMAGE:
        queue = TRUE;
        break;

    case IOCTL_VDISK_QUERY_IMAGE:
        status = FdQueryImage(ext, (ImageInfoRecord *)buffer, outLength, &information);
        break;

    case IOCTL_VDISK_WATCH_PROCESS:
        if (inLength < FD_PROCESS_WATCH_RECORD_SIZE) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        FdWatchProcess((const ProcessWatchRecord *)buffer);
        break;

    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }

    if (queue) {
        return FdQueueRequest(ext, Irp);
    }
    if (!NT_SUCCESS(status)) {
        information = 0;
    }
    return FdCompleteRequest(Irp, status, information);
}

/*++

Routine Description:

    Process creation and exit callback: when a process held by watch entry
    A or B ends, signals that entry's event, releases it and clears the
    entry. Entry A is served first when both hold the process.

--*/
static VOID NTAPI FdProcessNotify(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create)
{
    ULONG processId = (ULONG)(ULONG_PTR)ProcessId;
    ProcessWatchEntry *entry = NULL;
    PKEVENT event;

    UNREFERENCED_PARAMETER(ParentId);
    if (Create || processId == 0) {
        return;
    }
    if (FdWatch[0].processId == processId) {
        entry = &FdWatch[0];
    } else if (FdWatch[1].processId == processId) {
        entry = &FdWatch[1];
    }
    if (entry == NULL) {
        return;
    }
    /* The event is taken out of the entry in one step, so that it is
       signalled and released once whatever a registration does meanwhile. */
    event = (PKEVENT)InterlockedExchangePointer((PVOID *)&entry->event, NULL);
    if (event != NULL) {
        KeSetEvent(event, (KPRIORITY)0, FALSE);
        ObDereferenceObject(event);
    }
    entry->processId = 0;
}

/*++

Routine Description:

    Clears both watch entries, releasing the events they hold.

--*/
static VOID FdClearWatches(VOID)
{
    ULONG i;
    PKEVENT event;

    for (i = 0; i < 2; i++) {
        event = (PKEVENT)InterlockedExchangePointer((PVOID *)&FdWatch[i].event, NULL);
        if (event != NULL) {
            ObDereferenceObject(event);
        }
        FdWatch[i].processId = 0;
    }
}

/*++

Routine Description:

    Stops a device's worker, releases the captured client security and
    deletes the device.

--*/
static VOID FdDeleteDisk(PDEVICE_OBJECT DeviceObject)
{
    DiskDeviceExtension *ext = (DiskDeviceExtension *)DeviceObject->DeviceExtension;

    if (ext->workerThread != NULL) {
        ext->terminateWorker = TRUE;
        KeSetEvent(&ext->requestEvent, (KPRIORITY)0, FALSE);
        KeWaitForSingleObject(ext->workerThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(ext->workerThread);
        ext->workerThread = NULL;
    }
    if (ext->clientSecurity != NULL) {
        SeDeleteClientSecurity(ext->clientSecurity);
        ExFreePoolWithTag(ext->clientSecurity, FD_POOL_TAG);
        ext->clientSecurity = NULL;
    }
    IoDeleteDevice(DeviceObject);
}

/*++

Routine Description:

    Creates disk device number Index with its queue, lock, event and
    worker thread.

Return Value:

    STATUS_SUCCESS, or the failing status with nothing left behind.

--*/
static NTSTATUS FdCreateDisk(PDRIVER_OBJECT DriverObject, ULONG Index)
{
    WCHAR nameBuffer[64];
    WCHAR numberBuffer[12];
    UNICODE_STRING name;
    UNICODE_STRING number;
    PDEVICE_OBJECT deviceObject;
    DiskDeviceExtension *ext;
    OBJECT_ATTRIBUTES attributes;
    HANDLE threadHandle;
    NTSTATUS status;

    name.Buffer = nameBuffer;
    name.Length = 0;
    name.MaximumLength = sizeof(nameBuffer);
    number.Buffer = numberBuffer;
    number.Length = 0;
    number.MaximumLength = sizeof(numberBuffer);
    status = RtlAppendUnicodeToString(&name, FD_DEVICE_NAME_PREFIX);
    if (NT_SUCCESS(status)) {
        status = RtlIntegerToUnicodeString(Index, 10, &number);
    }
    if (NT_SUCCESS(status)) {
        status = RtlAppendUnicodeStringToString(&name, &number);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }

    /* Only the system and the administrators may open the device or a
       name below it: its requests mount and unmount images. Files on the
       mounted volume are the file system's to check. */
    status = IoCreateDevice(DriverObject, sizeof(DiskDeviceExtension), &name, FILE_DEVICE_DISK,
                            FILE_REMOVABLE_MEDIA | FILE_DEVICE_SECURE_OPEN, FALSE, &deviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CwRestrictDeviceToAdministrators(deviceObject);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(deviceObject);
        return status;
    }
    deviceObject->Flags |= DO_DIRECT_IO;
    ext = (DiskDeviceExtension *)deviceObject->DeviceExtension;
    RtlZeroMemory(ext, sizeof(DiskDeviceExtension));
    InitializeListHead(&ext->requestQueue);
    KeInitializeSpinLock(&ext->queueLock);
    KeInitializeEvent(&ext->requestEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&ext->transfersDone, NotificationEvent, TRUE);

    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    status = PsCreateSystemThread(&threadHandle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, FdWorkerThread,
                                  deviceObject);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(deviceObject);
        return status;
    }
    status = ObReferenceObjectByHandle(threadHandle, THREAD_ALL_ACCESS, NULL, KernelMode, &ext->workerThread, NULL);
    ZwClose(threadHandle);
    if (!NT_SUCCESS(status)) {
        /* The thread runs but cannot be waited for: it is told to end and
           the device stays (deleting it under a running thread would be
           worse). It is then not one of the driver's usable devices. */
        ext->workerThread = NULL;
        ext->terminateWorker = TRUE;
        KeSetEvent(&ext->requestEvent, (KPRIORITY)0, FALSE);
        return status;
    }
    deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

/*++

Routine Description:

    Unload: removes the process callback and the watches, stops and deletes
    every disk device and closes the directory.

--*/
static VOID NTAPI FdUnload(PDRIVER_OBJECT DriverObject)
{
    PsSetCreateProcessNotifyRoutine(FdProcessNotify, TRUE);
    FdClearWatches();
    while (DriverObject->DeviceObject != NULL) {
        FdDeleteDisk(DriverObject->DeviceObject);
    }
    if (FdDirectoryHandle != NULL) {
        ZwClose(FdDirectoryHandle);
        FdDirectoryHandle = NULL;
    }
}

/*++

Routine Description:

    Driver entry: creates the directory and the four disk devices, sets the
    dispatch routines and registers the process callback.

Arguments:

    DriverObject - this driver.

    RegistryPath - the service key; not used.

Return Value:

    STATUS_SUCCESS when at least one device exists, else the last failure.

--*/
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNICODE_STRING directoryName;
    OBJECT_ATTRIBUTES attributes;
    NTSTATUS status;
    NTSTATUS lastFailure = STATUS_UNSUCCESSFUL;
    ULONG created = 0;
    ULONG i;

    UNREFERENCED_PARAMETER(RegistryPath);

    RtlInitUnicodeString(&directoryName, FD_DIRECTORY_NAME);
    InitializeObjectAttributes(&attributes, &directoryName, OBJ_OPENIF | OBJ_KERNEL_HANDLE, NULL, NULL);
    status = ZwCreateDirectoryObject(&FdDirectoryHandle, DIRECTORY_ALL_ACCESS, &attributes);
    if (!NT_SUCCESS(status)) {
        FdDirectoryHandle = NULL;
        return status;
    }
    /* Temporary: the directory goes with its last handle. */
    ZwMakeTemporaryObject(FdDirectoryHandle);

    for (i = 0; i < FD_DEVICE_COUNT; i++) {
        status = FdCreateDisk(DriverObject, i);
        if (NT_SUCCESS(status)) {
            created++;
        } else {
            lastFailure = status;
            FdPrint(("FdCordwain: device %u not created %08x\n", (unsigned)i, (unsigned)status));
        }
    }
    if (created == 0) {
        ZwClose(FdDirectoryHandle);
        FdDirectoryHandle = NULL;
        return lastFailure;
    }

    DriverObject->MajorFunction[IRP_MJ_CREATE] = FdDispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = FdDispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_READ] = FdDispatchReadWrite;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = FdDispatchReadWrite;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FdDispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = FdDispatchFlush;
    DriverObject->DriverUnload = FdUnload;

    FdWatch[0].processId = 0;
    FdWatch[0].event = NULL;
    FdWatch[1].processId = 0;
    FdWatch[1].event = NULL;
    status = PsSetCreateProcessNotifyRoutine(FdProcessNotify, FALSE);
    if (!NT_SUCCESS(status)) {
        /* Without the callback no watch could ever fire: undo everything. */
        while (DriverObject->DeviceObject != NULL) {
            FdDeleteDisk(DriverObject->DeviceObject);
        }
        ZwClose(FdDirectoryHandle);
        FdDirectoryHandle = NULL;
        return status;
    }
    return STATUS_SUCCESS;
}
