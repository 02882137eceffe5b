// nk_zw.cpp - the file routines of the kernel stand-in. A name under a drive
// letter mapped to a host folder is a host file (create dispositions,
// sharing, attributes and per-user denials honoured); a name under a device
// opens a file object on that device with a create request down its stack.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "nk_internal.h"

using namespace nk;

namespace {

constexpr ULONG kPoolTagFile = 0x6c69464e;  // "NFil"

struct HostFile {
    int fd = -1;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    bool read = false, write = false, del = false;
    ULONG share = 0;
    bool directory = false;
    bool synchronous = false;
    bool noBuffering = false;
    bool cleanedUp = false;
    // Transfers through a file object opened for synchronous I/O run one at
    // a time, as the I/O manager serialises them: the position, and the end
    // a write at "end of file" finds, belong to one transfer at a time.
    std::mutex transferLock;
};

std::mutex gHostLock;
std::vector<HostFile *> gOpenHostFiles;  // files with open handles, for sharing
std::map<std::string, ULONG> gAttributes;
std::multimap<std::string, ULONG> gDenied;
ULONG gLastOpenUser = 0;

bool WantsRead(ACCESS_MASK a) { return (a & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0; }
bool WantsWrite(ACCESS_MASK a)
{
    return (a & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}

NTSTATUS FromErrno(int e)
{
    switch (e) {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return STATUS_ACCESS_DENIED;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case ENOSPC: return 0xC000007F;  // disk full
    default: return STATUS_UNSUCCESSFUL;
    }
}

// Two opens of one file conflict when either one's access is not allowed
// by the other's sharing.
bool SharingConflict(const HostFile &n)
{
    for (const HostFile *o : gOpenHostFiles) {
        if (o->dev != n.dev || o->ino != n.ino) continue;
        if ((o->read && !(n.share & FILE_SHARE_READ)) || (o->write && !(n.share & FILE_SHARE_WRITE)) ||
            (o->del && !(n.share & FILE_SHARE_DELETE)))
            return true;
        if ((n.read && !(o->share & FILE_SHARE_READ)) || (n.write && !(o->share & FILE_SHARE_WRITE)) ||
            (n.del && !(o->share & FILE_SHARE_DELETE)))
            return true;
    }
    return false;
}

// Sharing holds between processes too, as on the platform: another
// process (a second storage stack) must not write an image this one's
// disk holds without sharing writes, nor hold it so itself. An open that
// does not share writing takes a lock on the file's open description (the
// whole file, exclusive when it writes, shared when it only reads), which
// goes with its descriptor; one that writes and shares writing takes a
// shared lock, so that an exclusive holder keeps it out. Any two locks
// that conflict here belong to opens that conflict in SharingConflict, so
// opens within this process are refused no more than before. Directories
// take none. FALSE when another process holds a conflicting lock.
bool LockAgainstOtherProcesses(const HostFile &f)
{
    if (f.directory) return true;
    const bool deniesWriting = (f.share & FILE_SHARE_WRITE) == 0;
    if (!deniesWriting && !f.write) return true;
    struct flock lock {};
    lock.l_type = f.write && deniesWriting ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(f.fd, F_OFD_SETLK, &lock) == 0) return true;
    return errno != EAGAIN && errno != EACCES;  // locks not supported: no check
}

// TRUE when the user may not reach the host path: it or a folder above it
// is denied to the user.
bool DeniedTo(const std::string &path, ULONG user)
{
    for (const auto &[denied, who] : gDenied) {
        if (who != user) continue;
        if (path == denied || (path.size() > denied.size() && path.compare(0, denied.size(), denied) == 0 &&
                               (denied.back() == '/' || path[denied.size()] == '/')))
            return true;
    }
    return false;
}

// checkAccess: the open checks the user's rights (a user-mode open, or a
// kernel-mode one that forces the check); otherwise kernel mode may open
// anything.
NTSTATUS OpenHostFile(const std::string &path, ACCESS_MASK access, ULONG share, ULONG disposition,
                      ULONG options, bool checkAccess, ULONG *information, HostFile **out)
{
    ULONG user = EffectiveUser();
    std::lock_guard<std::mutex> lock(gHostLock);
    gLastOpenUser = user;
    if (disposition > FILE_OVERWRITE_IF) return STATUS_INVALID_PARAMETER;

    auto *f = new HostFile;
    f->path = path;
    f->read = WantsRead(access);
    f->write = WantsWrite(access);
    f->del = (access & DELETE) != 0;
    f->share = share;
    f->synchronous = (options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0;
    f->noBuffering = (options & FILE_NO_INTERMEDIATE_BUFFERING) != 0;

    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        NTSTATUS s = FromErrno(errno);
        delete f;
        return s;
    }
    if (!exists) {
        // A missing folder on the way is a path failure, a missing last
        // component a name failure.
        size_t slash = path.find_last_of('/');
        struct stat pst;
        if (slash != std::string::npos && stat(path.substr(0, slash == 0 ? 1 : slash).c_str(), &pst) != 0) {
            delete f;
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
    }
    // A denied user may neither open the file nor create it; that a file
    // is missing is told as to anyone (every user may pass through a
    // folder on the way to a name).
    const bool creates = disposition != FILE_OPEN && disposition != FILE_OVERWRITE;
    if (checkAccess && (exists || creates) && DeniedTo(path, user)) {
        delete f;
        return STATUS_ACCESS_DENIED;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        if (options & FILE_NON_DIRECTORY_FILE) {
            delete f;
            return STATUS_FILE_IS_A_DIRECTORY;
        }
        f->directory = true;
    } else if (exists && (options & FILE_DIRECTORY_FILE)) {
        delete f;
        return STATUS_NOT_A_DIRECTORY;
    }
    if (exists && disposition == FILE_CREATE) {
        delete f;
        return STATUS_OBJECT_NAME_COLLISION;
    }
    if (!exists && (disposition == FILE_OPEN || disposition == FILE_OVERWRITE)) {
        delete f;
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    bool create = !exists;
    bool truncate = exists && (disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
                               disposition == FILE_OVERWRITE_IF);
    if (create && (options & FILE_DIRECTORY_FILE)) {
        if (mkdir(path.c_str(), 0777) != 0) {
            NTSTATUS s = FromErrno(errno);
            delete f;
            return s;
        }
        f->directory = true;
    }
    int flags = f->directory ? O_RDONLY | O_DIRECTORY
                             : (f->write ? (f->read ? O_RDWR : O_WRONLY) : O_RDONLY);
    if (!f->directory && create) flags |= O_CREAT | O_EXCL;
    if (!f->directory && (truncate || create) && !f->write) flags = (flags & ~O_ACCMODE) | O_RDWR;
    f->fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (f->fd < 0) {
        NTSTATUS s = FromErrno(errno);
        delete f;
        return s;
    }
    fstat(f->fd, &st);
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    if (SharingConflict(*f) || !LockAgainstOtherProcesses(*f)) {
        close(f->fd);
        if (create) unlink(path.c_str());
        delete f;
        return STATUS_SHARING_VIOLATION;
    }
    if (truncate && ftruncate(f->fd, 0) != 0) {
        NTSTATUS s = FromErrno(errno);
        close(f->fd);
        delete f;
        return s;
    }
    gOpenHostFiles.push_back(f);
    *information = create ? FILE_CREATED : truncate ? (disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN)
                                                    : FILE_OPENED;
    *out = f;
    return STATUS_SUCCESS;
}

// The observer of host file writes and flushes (tests), read under its lock.
std::mutex gObserverLock;
NK_HOST_FILE_OBSERVER gObserver = nullptr;
void *gObserverContext = nullptr;

void Observe(const HostFile &f, LONGLONG offset, const void *data, ULONG length)
{
    std::lock_guard<std::mutex> lock(gObserverLock);
    if (gObserver != nullptr) gObserver(gObserverContext, f.path.c_str(), offset, data, length);
}

HostFile *HostOf(PFILE_OBJECT file)
{
    return static_cast<HostFile *>(file->NkHostFile);
}

NTSTATUS ReferenceFile(HANDLE handle, PFILE_OBJECT *file)
{
    return ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, reinterpret_cast<PVOID *>(file),
                                     nullptr);
}

// Sends a request of `major` for a device file object to the top of its
// volume's stack, after `fill` has set the IRP and its stack location
// (whose file object is already set); the status, and the information the
// driver gave when `information` is not null. The top of the stack is held
// while the request is sent: a filter on it may be detaching and deleting
// itself on another thread.
template <typename Fill>
NTSTATUS SendToFileStack(PFILE_OBJECT file, UCHAR major, const Fill &fill, ULONG_PTR *information)
{
    PDEVICE_OBJECT base = IoGetBaseFileSystemDeviceObject(file);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(base);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    PIRP irp = IoBuildSynchronousFsdRequest(major, top, nullptr, 0, nullptr, &event, &iosb);
    if (irp != nullptr) {
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->FileObject = file;
        fill(irp, sp);
        status = SendSynchronous(irp, top, &event, &iosb);
    }
    ObfDereferenceObject(top);
    if (information != nullptr) *information = NT_SUCCESS(status) ? iosb.Information : 0;
    return status;
}

// Sends a create, cleanup or close request for a device file object; a
// create carries the access asked for, and tells whether the file was
// opened or created through `information`.
NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR major, ULONG options, ULONG share, ACCESS_MASK access = 0,
                         ULONG_PTR *information = nullptr)
{
    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = MapFileAccess(access);
    security.FullCreateOptions = options;
    return SendToFileStack(
        file, major,
        [&](PIRP, PIO_STACK_LOCATION sp) {
            if (major != IRP_MJ_CREATE) return;
            sp->Parameters.Create.SecurityContext = &security;
            sp->Parameters.Create.Options = options;
            sp->Parameters.Create.ShareAccess = static_cast<USHORT>(share);
        },
        information);
}

// Sends a query or set of file information for a device file object down
// the stack of its volume, as the I/O manager does for the classes it does
// not answer itself.
NTSTATUS SendInformationRequest(PFILE_OBJECT file, UCHAR major, PVOID buffer, ULONG length,
                                FILE_INFORMATION_CLASS cls, ULONG_PTR *information)
{
    return SendToFileStack(
        file, major,
        [&](PIRP irp, PIO_STACK_LOCATION sp) {
            // Buffered, as the I/O manager sends these: the file system
            // finds the caller's buffer either way.
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->UserBuffer = buffer;
            sp->Parameters.QueryFile.Length = length;
            sp->Parameters.QueryFile.FileInformationClass = cls;
        },
        information);
}

// The classes the I/O manager answers for a device file object without
// asking the file system: the position and the alignment its device needs.
// Returns false for every other class.
bool AnswerInformationLocally(PFILE_OBJECT file, bool set, PVOID buffer, ULONG length, FILE_INFORMATION_CLASS cls,
                              NTSTATUS *status, ULONG_PTR *information)
{
    *information = 0;
    if (cls == FilePositionInformation) {
        if (length < sizeof(FILE_POSITION_INFORMATION)) {
            *status = STATUS_INFO_LENGTH_MISMATCH;
            return true;
        }
        auto *position = static_cast<PFILE_POSITION_INFORMATION>(buffer);
        if (set) {
            file->CurrentByteOffset = position->CurrentByteOffset;
        } else {
            position->CurrentByteOffset = file->CurrentByteOffset;
            *information = sizeof(FILE_POSITION_INFORMATION);
        }
        *status = STATUS_SUCCESS;
        return true;
    }
    if (cls == FileAlignmentInformation && !set) {
        if (length < sizeof(FILE_ALIGNMENT_INFORMATION)) {
            *status = STATUS_INFO_LENGTH_MISMATCH;
        } else {
            static_cast<PFILE_ALIGNMENT_INFORMATION>(buffer)->AlignmentRequirement =
                IoGetRelatedDeviceObject(file)->AlignmentRequirement;
            *information = sizeof(FILE_ALIGNMENT_INFORMATION);
            *status = STATUS_SUCCESS;
        }
        return true;
    }
    return false;
}

// Host file names are UTF-8, the form the object name space keeps names in.
// A name holding a NUL (the host would end the path there and open another
// file) or an unpaired surrogate (no UTF-8 form) names no host file.
bool NamesAHostFile(const UNICODE_STRING *name)
{
    const size_t units = name->Length / sizeof(WCHAR);
    for (size_t i = 0; i < units; ++i) {
        const WCHAR c = name->Buffer[i];
        if (c == 0) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == units || name->Buffer[i + 1] < 0xDC00 || name->Buffer[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// The host path of the rest of a name below a mapped folder. The rest is
// taken component by component: "." and ".." are no names a file system
// takes (they would lead out of the folder on the host), nor is a name
// with "/" in it (no separator in a file name, one on the host).
NTSTATUS JoinHostPath(const std::string &folder, const std::string &rest, std::string *path)
{
    *path = folder;
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t end = rest.find('\\', pos);
        if (end == std::string::npos) end = rest.size();
        const std::string part = rest.substr(pos, end - pos);
        if (part == "." || part == ".." || part.find('/') != std::string::npos) return STATUS_OBJECT_NAME_INVALID;
        if (!part.empty()) {
            if (path->empty() || path->back() != '/') *path += '/';
            *path += part;
        }
        pos = end + 1;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// ------------------------------------------------------------------ file object life

void nk::DestroyFileObject(void *body)
{
    auto *file = static_cast<PFILE_OBJECT>(body);
    if (file->Flags & kFileOpenedOnDevice) SendFileRequest(file, IRP_MJ_CLOSE, 0, 0);
    if (file->NkHostFile != nullptr) HostFileDestroy(file);
    if (file->FileName.Buffer != nullptr) ExFreePoolWithTag(file->FileName.Buffer, kPoolTagFile);
    if (file->DeviceObject != nullptr) ObfDereferenceObject(file->DeviceObject);
}

void nk::FileObjectHandlesClosed(PFILE_OBJECT file)
{
    if (file->NkHostFile != nullptr) HostFileHandlesClosed(file);
    else if (file->Flags & kFileOpenedOnDevice) SendFileRequest(file, IRP_MJ_CLEANUP, 0, 0);
}

void nk::HostFileHandlesClosed(PFILE_OBJECT file)
{
    HostFile *f = HostOf(file);
    std::lock_guard<std::mutex> lock(gHostLock);
    for (auto it = gOpenHostFiles.begin(); it != gOpenHostFiles.end(); ++it) {
        if (*it == f) {
            gOpenHostFiles.erase(it);
            break;
        }
    }
    if (f->fd >= 0) close(f->fd);
    f->fd = -1;
    f->cleanedUp = true;
}

void nk::HostFileDestroy(PFILE_OBJECT file)
{
    HostFile *f = HostOf(file);
    if (!f->cleanedUp) HostFileHandlesClosed(file);
    delete f;
    file->NkHostFile = nullptr;
}

// ------------------------------------------------------------------ Zw routines

namespace {

// The open behind ZwCreateFile, IoCreateFile and a user program's open.
// checkAccess: the caller's rights are checked (host files, and devices
// whose security covers the name); kernelHandle: the handle is a kernel one.
NTSTATUS CreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK iosb,
                    ULONG shareAccess, ULONG disposition, ULONG options, bool checkAccess, bool kernelHandle)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) BugCheck("IRQL_NOT_LESS_OR_EQUAL", "ZwCreateFile above passive level");
    if (attributes == nullptr || attributes->ObjectName == nullptr || attributes->RootDirectory != nullptr)
        return STATUS_INVALID_PARAMETER;
    *handle = nullptr;
    void *object = nullptr;
    std::string rest;
    NTSTATUS status = Resolve(FromUnicode(attributes->ObjectName), &object, &rest);
    if (!NT_SUCCESS(status)) return status;
    Header *h = HeaderOf(object);
    auto *file = static_cast<PFILE_OBJECT>(CreateObject(&gFileType, sizeof(FILE_OBJECT), DestroyFileObject));
    file->Type = 5;
    file->Size = sizeof(FILE_OBJECT);
    file->ReadAccess = WantsRead(access);
    file->WriteAccess = WantsWrite(access);
    file->SharedRead = (shareAccess & FILE_SHARE_READ) != 0;
    file->SharedWrite = (shareAccess & FILE_SHARE_WRITE) != 0;
    if (options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) file->Flags |= FO_SYNCHRONOUS_IO;
    if (options & FILE_NO_INTERMEDIATE_BUFFERING) file->Flags |= FO_NO_INTERMEDIATE_BUFFERING;
    ULONG information = FILE_OPENED;
    if (h->type == &gHostFolderType && !NamesAHostFile(attributes->ObjectName)) {
        ObfDereferenceObject(object);
        status = STATUS_OBJECT_NAME_INVALID;
    } else if (h->type == &gHostFolderType) {
        HostFile *f = nullptr;
        std::string path;
        status = JoinHostPath(static_cast<const char *>(object), rest, &path);
        if (NT_SUCCESS(status))
            status = OpenHostFile(path, access, shareAccess, disposition, options, checkAccess, &information, &f);
        if (NT_SUCCESS(status)) file->NkHostFile = f;
        ObfDereferenceObject(object);
    } else if (h->type == &gDeviceType) {
        auto *device = static_cast<PDEVICE_OBJECT>(object);  // the reference passes to the file object
        file->DeviceObject = device;
        file->Vpb = device->Vpb != nullptr && device->Vpb->DeviceObject != nullptr ? device->Vpb : nullptr;
        // The device's security covers an open of the device itself, and
        // with secure open every name below it too. A file on a mounted
        // volume is the file system's to check (passing through the device
        // needs only traverse rights, which every user holds).
        if (checkAccess && (rest.empty() || ((device->Characteristics & FILE_DEVICE_SECURE_OPEN) != 0 &&
                                             file->Vpb == nullptr)))
            status = CheckDeviceAccess(device, access);
        // The rest of the name goes to the device in the units the caller
        // gave: the name space holds it as UTF-8, which converts back
        // exactly (an unpaired surrogate included).
        std::u16string units;
        if (!Utf8ToUtf16(rest, false, &units)) status = STATUS_OBJECT_NAME_INVALID;
        if (NT_SUCCESS(status) && !units.empty()) {
            USHORT bytes = static_cast<USHORT>(units.size() * sizeof(WCHAR));
            file->FileName.Buffer =
                static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes + sizeof(WCHAR), kPoolTagFile));
            memcpy(file->FileName.Buffer, units.data(), bytes);
            file->FileName.Buffer[units.size()] = 0;
            file->FileName.Length = bytes;
            file->FileName.MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
        }
        if (NT_SUCCESS(status)) {
            // The file system tells whether it opened, created or replaced
            // the file.
            ULONG_PTR created = FILE_OPENED;
            status = SendFileRequest(file, IRP_MJ_CREATE, (disposition << 24) | (options & 0xFFFFFF), shareAccess,
                                     access, &created);
            information = static_cast<ULONG>(created);
        }
        if (NT_SUCCESS(status)) file->Flags |= kFileOpenedOnDevice;
    } else {
        ObfDereferenceObject(object);
        status = STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (NT_SUCCESS(status)) status = CreateHandle(file, kernelHandle, access, handle);
    ObfDereferenceObject(file);
    if (iosb != nullptr) {
        iosb->Status = status;
        iosb->Information = NT_SUCCESS(status) ? information : 0;
    }
    return status;
}

}  // namespace

// A Zw routine runs in kernel mode: no access check unless forced.
extern "C" NTSTATUS ZwCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                 PIO_STATUS_BLOCK iosb, PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                                 ULONG shareAccess, ULONG disposition, ULONG options, PVOID eaBuffer,
                                 ULONG eaLength)
{
    (void)allocationSize;
    (void)fileAttributes;
    (void)eaBuffer;
    (void)eaLength;
    const ULONG flags = attributes != nullptr ? attributes->Attributes : 0;
    return CreateFile(handle, access, attributes, iosb, shareAccess, disposition, options,
                      (flags & OBJ_FORCE_ACCESS_CHECK) != 0, (flags & OBJ_KERNEL_HANDLE) != 0);
}

extern "C" NTSTATUS IoCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                 PIO_STATUS_BLOCK iosb, PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                                 ULONG shareAccess, ULONG disposition, ULONG createOptions, PVOID eaBuffer,
                                 ULONG eaLength, CREATE_FILE_TYPE createFileType, PVOID internalParameters,
                                 ULONG options)
{
    (void)allocationSize;
    (void)fileAttributes;
    (void)eaBuffer;
    (void)eaLength;
    (void)internalParameters;
    if (createFileType != CreateFileTypeNone) return STATUS_INVALID_PARAMETER;
    const ULONG flags = attributes != nullptr ? attributes->Attributes : 0;
    return CreateFile(handle, access, attributes, iosb, shareAccess, disposition, createOptions,
                      (options & IO_FORCE_ACCESS_CHECK) != 0 || (flags & OBJ_FORCE_ACCESS_CHECK) != 0,
                      (flags & OBJ_KERNEL_HANDLE) != 0);
}

extern "C" NTSTATUS NkUserCreateFile(PHANDLE handle, ACCESS_MASK access, const char *name, ULONG shareAccess,
                                     ULONG disposition, ULONG options)
{
    std::u16string units;
    if (!Utf8ToUtf16(name, true, &units)) return STATUS_OBJECT_NAME_INVALID;
    UNICODE_STRING us{static_cast<USHORT>(units.size() * sizeof(WCHAR)),
                      static_cast<USHORT>(units.size() * sizeof(WCHAR)), reinterpret_cast<PWSTR>(units.data())};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    return CreateFile(handle, access, &oa, &iosb, shareAccess, disposition, options, true, false);
}

extern "C" NTSTATUS ZwOpenFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                               PIO_STATUS_BLOCK iosb, ULONG shareAccess, ULONG options)
{
    return ZwCreateFile(handle, access, attributes, iosb, nullptr, 0, shareAccess, FILE_OPEN, options, nullptr, 0);
}

namespace {

// The transfer itself on a host file at byte `*at` (-1 for a write: at
// the end of the file, as the file system appends; `*at` then tells
// where): the checks, then the host's reads or writes; a write is shown to
// the observer. Callers decide whether transfers take turns.
NTSTATUS HostFileTransfer(PFILE_OBJECT file, bool write, PVOID buffer, ULONG length, LONGLONG *at, ULONG_PTR *done)
{
    HostFile *f = HostOf(file);
    NTSTATUS status = STATUS_SUCCESS;
    struct stat st;
    *done = 0;
    if (write && *at == -1 && f->fd >= 0 && fstat(f->fd, &st) == 0) *at = st.st_size;
    if (f->directory) status = STATUS_INVALID_DEVICE_REQUEST;
    else if (*at < 0) status = STATUS_INVALID_PARAMETER;
    else if (write ? !f->write : !f->read) status = STATUS_ACCESS_DENIED;
    else if (f->noBuffering && ((*at % 512) != 0 || (length % 512) != 0)) status = STATUS_INVALID_PARAMETER;
    else {
        auto *p = static_cast<char *>(buffer);
        while (*done < length) {
            ssize_t n = write ? pwrite(f->fd, p + *done, length - *done, *at + LONGLONG(*done))
                              : pread(f->fd, p + *done, length - *done, *at + LONGLONG(*done));
            if (n < 0) {
                if (errno == EINTR) continue;
                status = FromErrno(errno);
                break;
            }
            if (n == 0) break;
            *done += ULONG_PTR(n);
        }
        if (NT_SUCCESS(status) && !write && *done == 0 && length != 0) status = STATUS_END_OF_FILE;
        if (NT_SUCCESS(status) && write && *done != 0) Observe(*f, *at, buffer, ULONG(*done));
    }
    if (!NT_SUCCESS(status)) *done = 0;
    return status;
}

NTSTATUS HostTransfer(bool write, HANDLE handle, PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length,
                      PLARGE_INTEGER offset)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) BugCheck("IRQL_NOT_LESS_OR_EQUAL", "file transfer above passive level");
    PFILE_OBJECT file;
    NTSTATUS status = ReferenceFile(handle, &file);
    if (!NT_SUCCESS(status)) return status;
    // No offset, or the "current position" offset, means the file's
    // position on a synchronous file and is refused on any other.
    const bool usePosition = offset == nullptr || (offset->HighPart == -1 &&
                                                   offset->LowPart == FILE_USE_FILE_POINTER_POSITION);
    std::unique_lock<std::mutex> serialised;
    if ((file->Flags & FO_SYNCHRONOUS_IO) && file->NkHostFile != nullptr)
        serialised = std::unique_lock<std::mutex>(HostOf(file)->transferLock);
    LONGLONG at = usePosition ? file->CurrentByteOffset.QuadPart : offset->QuadPart;
    ULONG_PTR done = 0;
    if (usePosition && !(file->Flags & FO_SYNCHRONOUS_IO)) {
        status = STATUS_INVALID_PARAMETER;
    } else if (file->NkHostFile == nullptr) {
        // A file on a device: the request goes down the device's stack with
        // its offset as given, negative or not; the driver judges it.
        IO_STATUS_BLOCK io{};
        status = NkSendReadWrite(write ? IRP_MJ_WRITE : IRP_MJ_READ, IoGetRelatedDeviceObject(file), file, buffer,
                                 length, at, 0, &io);
        done = io.Information;
    } else {
        status = HostFileTransfer(file, write, buffer, length, &at, &done);
    }
    if (NT_SUCCESS(status) && (file->Flags & FO_SYNCHRONOUS_IO)) file->CurrentByteOffset.QuadPart = at + LONGLONG(done);
    if (serialised.owns_lock()) serialised.unlock();  // before the file object may go
    ObfDereferenceObject(file);
    if (iosb != nullptr) {
        iosb->Status = status;
        iosb->Information = NT_SUCCESS(status) ? done : 0;
    }
    return status;
}

// A test's hook, called before the host's file system carries out a
// request (NkSetHostFileRequestHook).
struct RequestHook {
    void (*hook)(void *);
    void *context;
};
std::mutex gRequestHookLock;
RequestHook gRequestHook{};  // guarded by gRequestHookLock

// The host's file system as a device: a read or write request sent to it
// (IoGetRelatedDeviceObject of a host file) for a host file object is
// carried out at once on the sender's thread. Such requests do not take
// the turns that the file routines take on a file opened for synchronous
// I/O: reads run side by side; writes to one file still take turns, as the
// observer must see them in the order they reached the file.
NTSTATUS HostFileSystemReadWrite(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = sp->FileObject;
    const bool write = sp->MajorFunction == IRP_MJ_WRITE;
    NTSTATUS status;
    ULONG_PTR done = 0;
    PVOID buffer = irp->MdlAddress != nullptr ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority)
                                              : irp->UserBuffer;
    LONGLONG at = sp->Parameters.Read.ByteOffset.QuadPart;
    if (file == nullptr || file->NkHostFile == nullptr) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (buffer == nullptr && sp->Parameters.Read.Length != 0) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        RequestHook hook;
        {
            std::lock_guard<std::mutex> guard(gRequestHookLock);
            hook = gRequestHook;
        }
        if (hook.hook != nullptr) hook.hook(hook.context);
        std::unique_lock<std::mutex> turn;
        if (write) turn = std::unique_lock<std::mutex>(HostOf(file)->transferLock);
        status = HostFileTransfer(file, write, buffer, sp->Parameters.Read.Length, &at, &done);
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = done;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The host file system's driver entry: reads and writes, on one device
// (every other request is refused, as for any driver that does not serve
// it).
NTSTATUS HostFileSystemEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_READ] = HostFileSystemReadWrite;
    driver->MajorFunction[IRP_MJ_WRITE] = HostFileSystemReadWrite;
    PDEVICE_OBJECT device = nullptr;
    const NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &device);
    if (NT_SUCCESS(status)) device->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

}  // namespace

extern "C" void NkSetHostFileRequestHook(void (*hook)(void *context), void *context)
{
    std::lock_guard<std::mutex> guard(gRequestHookLock);
    gRequestHook = RequestHook{hook, context};
}

PDEVICE_OBJECT nk::HostFileSystemDevice()
{
    // Made at the first use and kept for the process, as the system's own
    // file system is there from the start: not counted among the objects a
    // driver could leave behind.
    static PDEVICE_OBJECT device = [] {
        PDRIVER_OBJECT driver = nullptr;
        if (!NT_SUCCESS(NkLoadDriver(HostFileSystemEntry, "NkHostFs", &driver)))
            BugCheck("INACCESSIBLE_BOOT_DEVICE", "the host file system's device could not be made");
        KeptForTheProcess(driver);
        KeptForTheProcess(driver->DeviceObject);
        return driver->DeviceObject;
    }();
    return device;
}

extern "C" NTSTATUS ZwReadFile(HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext,
                               PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG key)
{
    (void)event;
    (void)apc;
    (void)apcContext;
    (void)key;
    return HostTransfer(false, handle, iosb, buffer, length, offset);
}

extern "C" NTSTATUS ZwWriteFile(HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext,
                                PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG key)
{
    (void)event;
    (void)apc;
    (void)apcContext;
    (void)key;
    return HostTransfer(true, handle, iosb, buffer, length, offset);
}

extern "C" NTSTATUS ZwFlushBuffersFile(HANDLE handle, PIO_STATUS_BLOCK iosb)
{
    PFILE_OBJECT file;
    NTSTATUS status = ReferenceFile(handle, &file);
    if (!NT_SUCCESS(status)) return status;
    HostFile *f = HostOf(file);
    if (f == nullptr && (file->Flags & kFileOpenedOnDevice) != 0) {
        // A file on a mounted volume (an image lying on a USB disk): its
        // file system writes the file back and flushes the device below.
        status = SendToFileStack(file, IRP_MJ_FLUSH_BUFFERS, [](PIRP, PIO_STACK_LOCATION) {}, nullptr);
    } else if (f == nullptr || f->directory) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (!f->write) {
        status = STATUS_ACCESS_DENIED;
    } else {
        while (fdatasync(f->fd) != 0) {
            if (errno != EINTR) {
                status = errno == EIO ? NTSTATUS(0xC0000185L) : FromErrno(errno);  // device I/O error
                break;
            }
        }
        if (NT_SUCCESS(status)) Observe(*f, 0, nullptr, 0);
    }
    ObfDereferenceObject(file);
    if (iosb != nullptr) {
        iosb->Status = status;
        iosb->Information = 0;
    }
    return status;
}

extern "C" void NkSetHostFileObserver(NK_HOST_FILE_OBSERVER observer, void *context)
{
    std::lock_guard<std::mutex> lock(gObserverLock);
    gObserver = observer;
    gObserverContext = context;
}

extern "C" NTSTATUS ZwQueryInformationFile(HANDLE handle, PIO_STATUS_BLOCK iosb, PVOID information, ULONG length,
                                           FILE_INFORMATION_CLASS cls)
{
    PFILE_OBJECT file;
    NTSTATUS status = ReferenceFile(handle, &file);
    if (!NT_SUCCESS(status)) return status;
    ULONG_PTR written = 0;
    HostFile *f = HostOf(file);
    struct stat st;
    if (f == nullptr && (file->Flags & kFileOpenedOnDevice) != 0) {
        // A file on a mounted volume: its file system answers.
        if (!AnswerInformationLocally(file, false, information, length, cls, &status, &written))
            status = SendInformationRequest(file, IRP_MJ_QUERY_INFORMATION, information, length, cls, &written);
    } else if (f == nullptr) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (fstat(f->fd, &st) != 0) {
        status = FromErrno(errno);
    } else {
        ULONG attributes;
        {
            std::lock_guard<std::mutex> lock(gHostLock);
            auto it = gAttributes.find(f->path);
            attributes = it != gAttributes.end() ? it->second : FILE_ATTRIBUTE_ARCHIVE;
        }
        if (f->directory) attributes |= FILE_ATTRIBUTE_DIRECTORY;
        auto times = [&st](LARGE_INTEGER *t) {
            // 100 ns units since 1601.
            t->QuadPart = (LONGLONG(st.st_mtime) + 11644473600LL) * 10000000LL;
        };
        switch (cls) {
        case FileBasicInformation:
            if (length < sizeof(FILE_BASIC_INFORMATION)) { status = STATUS_INFO_LENGTH_MISMATCH; break; }
            {
                auto *b = static_cast<PFILE_BASIC_INFORMATION>(information);
                memset(b, 0, sizeof *b);
                times(&b->CreationTime);
                times(&b->LastAccessTime);
                times(&b->LastWriteTime);
                times(&b->ChangeTime);
                b->FileAttributes = attributes;
                written = sizeof *b;
            }
            break;
        case FileStandardInformation:
            if (length < sizeof(FILE_STANDARD_INFORMATION)) { status = STATUS_INFO_LENGTH_MISMATCH; break; }
            {
                auto *s = static_cast<PFILE_STANDARD_INFORMATION>(information);
                memset(s, 0, sizeof *s);
                s->AllocationSize.QuadPart = LONGLONG(st.st_blocks) * 512;
                s->EndOfFile.QuadPart = f->directory ? 0 : st.st_size;
                s->NumberOfLinks = static_cast<ULONG>(st.st_nlink);
                s->Directory = f->directory;
                written = sizeof *s;
            }
            break;
        case FileAlignmentInformation:
            if (length < sizeof(FILE_ALIGNMENT_INFORMATION)) { status = STATUS_INFO_LENGTH_MISMATCH; break; }
            // Unbuffered transfers go straight to the disk: sector alignment.
            static_cast<PFILE_ALIGNMENT_INFORMATION>(information)->AlignmentRequirement =
                f->noBuffering ? FILE_512_BYTE_ALIGNMENT : FILE_BYTE_ALIGNMENT;
            written = sizeof(FILE_ALIGNMENT_INFORMATION);
            break;
        case FilePositionInformation:
            if (length < sizeof(FILE_POSITION_INFORMATION)) { status = STATUS_INFO_LENGTH_MISMATCH; break; }
            static_cast<PFILE_POSITION_INFORMATION>(information)->CurrentByteOffset = file->CurrentByteOffset;
            written = sizeof(FILE_POSITION_INFORMATION);
            break;
        default:
            status = STATUS_INVALID_INFO_CLASS;
        }
    }
    ObfDereferenceObject(file);
    if (iosb != nullptr) {
        iosb->Status = status;
        iosb->Information = written;
    }
    return status;
}

extern "C" NTSTATUS ZwSetInformationFile(HANDLE handle, PIO_STATUS_BLOCK iosb, PVOID information, ULONG length,
                                         FILE_INFORMATION_CLASS cls)
{
    PFILE_OBJECT file;
    NTSTATUS status = ReferenceFile(handle, &file);
    if (!NT_SUCCESS(status)) return status;
    HostFile *f = HostOf(file);
    ULONG_PTR done = 0;
    if (f == nullptr && (file->Flags & kFileOpenedOnDevice) != 0) {
        if (!AnswerInformationLocally(file, true, information, length, cls, &status, &done))
            status = SendInformationRequest(file, IRP_MJ_SET_INFORMATION, information, length, cls, &done);
    } else if (f == nullptr) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (cls == FileEndOfFileInformation) {
        if (length < sizeof(FILE_END_OF_FILE_INFORMATION)) status = STATUS_INFO_LENGTH_MISMATCH;
        else if (!f->write) status = STATUS_ACCESS_DENIED;
        else {
            LONGLONG size = static_cast<PFILE_END_OF_FILE_INFORMATION>(information)->EndOfFile.QuadPart;
            if (size < 0) status = STATUS_INVALID_PARAMETER;
            else if (ftruncate(f->fd, size) != 0) status = FromErrno(errno);
        }
    } else if (cls == FilePositionInformation) {
        if (length < sizeof(FILE_POSITION_INFORMATION)) status = STATUS_INFO_LENGTH_MISMATCH;
        else file->CurrentByteOffset = static_cast<PFILE_POSITION_INFORMATION>(information)->CurrentByteOffset;
    } else {
        status = STATUS_INVALID_INFO_CLASS;
    }
    ObfDereferenceObject(file);
    if (iosb != nullptr) {
        iosb->Status = status;
        iosb->Information = done;
    }
    return status;
}

// ------------------------------------------------------------------ host side

extern "C" NTSTATUS NkMapDriveToHostFolder(char letter, const char *hostFolder)
{
    char device[48], link[32];
    snprintf(device, sizeof device, "\\Device\\NkHostVolume%c", letter);
    snprintf(link, sizeof link, "\\DosDevices\\%c:", letter);
    size_t n = strlen(hostFolder);
    auto *folder = static_cast<char *>(CreateObject(&gHostFolderType, n + 1, nullptr));
    memcpy(folder, hostFolder, n + 1);
    NTSTATUS status = InsertName(folder, device, true, false, nullptr);
    ObfDereferenceObject(folder);
    if (!NT_SUCCESS(status)) return status;
    auto *target = static_cast<char *>(CreateObject(&gLinkType, strlen(device) + 1, nullptr));
    memcpy(target, device, strlen(device) + 1);
    status = InsertName(target, link, true, false, nullptr);
    ObfDereferenceObject(target);
    return status;
}

extern "C" void NkUnmapDrive(char letter)
{
    char device[48], link[32];
    snprintf(device, sizeof device, "\\Device\\NkHostVolume%c", letter);
    snprintf(link, sizeof link, "\\DosDevices\\%c:", letter);
    for (const char *name : {static_cast<const char *>(link), static_cast<const char *>(device)}) {
        void *body = FindNamed(name);
        if (body == nullptr) continue;
        RemoveName(body);
        ObfDereferenceObject(body);
    }
}

extern "C" void NkSetHostFileAttributes(const char *hostPath, ULONG attributes)
{
    std::lock_guard<std::mutex> lock(gHostLock);
    gAttributes[hostPath] = attributes;
}

extern "C" void NkDenyHostFileAccess(const char *hostPath, ULONG user)
{
    std::lock_guard<std::mutex> lock(gHostLock);
    gDenied.emplace(hostPath, user);
}

extern "C" void NkResetHostFileRules(void)
{
    std::lock_guard<std::mutex> lock(gHostLock);
    gAttributes.clear();
    gDenied.clear();
}

extern "C" ULONG NkLastHostOpenUser(void)
{
    std::lock_guard<std::mutex> lock(gHostLock);
    return gLastOpenUser;
}
