/*
 * nk_host.h - the host side of the kernel stand-in: what a test or the host
 * storage stack does that on Windows the system itself would do (load a
 * driver, give a drive letter, end a process, send a request as a user
 * program would).
 */
#ifndef CORDWAIN_NK_HOST_H
#define CORDWAIN_NK_HOST_H

#include "nk_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Identities: threads the stand-in did not create belong to user process
 * NK_DEFAULT_PROCESS_ID and run as user NK_DEFAULT_USER; system threads
 * belong to the system process and run as NK_SYSTEM_USER. */
#define NK_SYSTEM_PROCESS_ID 4u
#define NK_SYSTEM_USER 18u
#define NK_DEFAULT_PROCESS_ID 1000u
#define NK_DEFAULT_USER 1000u
/* A user who is a member of the administrators (as the system is too);
 * every other user is an ordinary one. */
#define NK_ADMIN_USER 500u

/* Creates a driver object named "\Driver\<name>" and runs its entry. On
 * failure of the entry the driver object is removed again. */
NTSTATUS NkLoadDriver(PDRIVER_INITIALIZE entry, const char *name, PDRIVER_OBJECT *driver);
/* Runs the driver's unload routine and removes the driver object. Returns
 * FALSE (and changes nothing) while the driver has no unload routine. */
BOOLEAN NkUnloadDriver(PDRIVER_OBJECT driver);

/* The device an object name leads to (symbolic links followed), or NULL.
 * No reference is taken. */
PDEVICE_OBJECT NkLookupDevice(const char *name);
/* TRUE when the object name exists (directory, device, link...). */
BOOLEAN NkObjectNameExists(const char *name);
/* The target of a symbolic link, written into buffer; FALSE when absent. */
BOOLEAN NkQuerySymbolicLink(const char *name, char *buffer, size_t size);

/* Drive letters: "\DosDevices\X:" leading to a host folder (files under it
 * are host files) or to a named device (a volume). */
NTSTATUS NkMapDriveToHostFolder(char letter, const char *hostFolder);
NTSTATUS NkMapDriveToDevice(char letter, PDEVICE_OBJECT device);
void NkUnmapDrive(char letter);
/* Mounts a file system's volume device on a disk device's parameter block. */
void NkMountVolume(PDEVICE_OBJECT disk, PDEVICE_OBJECT volume, ULONG serialNumber);
/* Asks a registered file system to mount the volume of a disk, as the I/O
 * manager does on the first open of the disk: IRP_MJ_FILE_SYSTEM_CONTROL /
 * IRP_MN_MOUNT_VOLUME sent to the top of the file system control device's
 * attachment chain, with the disk's parameter block. The file system's
 * status is returned; on success the parameter block names the volume. */
NTSTATUS NkSendMountRequest(PDEVICE_OBJECT fileSystem, PDEVICE_OBJECT disk);

/* Host file properties the host file system cannot hold. A denial of a
 * file denies that file, of a folder everything below it; opens that check
 * access (user mode, or kernel mode with a forced check) honour it. */
void NkSetHostFileAttributes(const char *hostPath, ULONG attributes);
void NkDenyHostFileAccess(const char *hostPath, ULONG user);
void NkResetHostFileRules(void);
/* Observer of what reaches host files, for tests that replay it: called
 * after each successful write (data and length given) and after each
 * successful flush (data NULL, length 0), on the thread that did it, in
 * the order they happened. A NULL observer removes it. */
typedef void (*NK_HOST_FILE_OBSERVER)(void *context, const char *hostPath, LONGLONG offset, const void *data,
                                      ULONG length);
void NkSetHostFileObserver(NK_HOST_FILE_OBSERVER observer, void *context);
/* The user on whose behalf the last host file open ran. */
ULONG NkLastHostOpenUser(void);

/* The calling thread's identity (threads the stand-in did not create). */
void NkSetCurrentUser(ULONG user);
void NkSetCurrentProcess(ULONG processId);
/* Runs the process notification routines for the end of a process. */
void NkTerminateProcess(ULONG processId);

/* An event object with a user-mode handle, as a user program creates one.
 * The caller closes the handle with ZwClose. */
NTSTATUS NkCreateUserEvent(PHANDLE handle, PKEVENT *event);

/* Sends a request as the I/O manager does for a user program (requestor
 * mode user) and waits for its completion. The file object may be NULL.
 * irpFlags are added to the request's flags (IRP_NOCACHE, IRP_PAGING_IO). */
NTSTATUS NkSendDeviceControl(PDEVICE_OBJECT device, PFILE_OBJECT file, ULONG code,
                             const void *input, ULONG inputLength, void *output,
                             ULONG outputLength, PIO_STATUS_BLOCK iosb);
NTSTATUS NkSendReadWrite(UCHAR major, PDEVICE_OBJECT device, PFILE_OBJECT file, void *buffer,
                         ULONG length, LONGLONG offset, ULONG irpFlags, PIO_STATUS_BLOCK iosb);

/* Opens a name as a user program's open does (user mode: access is always
 * checked, against the device's security for a device); the handle is a
 * user-mode one, closed with ZwClose. */
NTSTATUS NkUserCreateFile(PHANDLE handle, ACCESS_MASK access, const char *name, ULONG shareAccess,
                          ULONG disposition, ULONG options);

/* A file object on a device for a file system's per-file block, without a
 * create request; the caller dereferences it. */
PFILE_OBJECT NkCreateFileObject(PDEVICE_OBJECT device, PVOID fsContext);

/* Bookkeeping for tests: pool bytes outstanding under a tag, live objects. */
SIZE_T NkPoolBytesOutstanding(ULONG tag);
LONG NkLiveObjectCount(void);
LONG NkObjectReferenceCount(PVOID object);
/* Points where a test may act on the thread that reaches them, as another
 * processor could at that moment; a NULL hook removes one. Right after each
 * release of pool memory under the tag: */
void NkSetPoolFreeHook(ULONG tag, void (*hook)(void *context), void *context);
/* right after each reference taken through a handle to an object of the
 * type: */
void NkSetReferenceByHandleHook(POBJECT_TYPE type, void (*hook)(void *context), void *context);
/* right after each attach of a device to a stack: */
void NkSetAttachHook(void (*hook)(void *context), void *context);
/* right before the host's file system carries out a read or write request
 * sent to its device (IoGetRelatedDeviceObject of a host file): */
void NkSetHostFileRequestHook(void (*hook)(void *context), void *context);

#ifdef __cplusplus
}
#endif

#endif /* CORDWAIN_NK_HOST_H */
