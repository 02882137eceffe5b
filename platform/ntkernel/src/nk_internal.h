// nk_internal.h - shared internals of the kernel stand-in: object headers,
// the object name space, handles, threads and the bug-check routine.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "nk_host.h"

struct _OBJECT_TYPE {
    const char *name;
};

namespace nk {

extern _OBJECT_TYPE gDeviceType, gDriverType, gFileType, gEventType, gThreadType,
    gDirectoryType, gLinkType, gTokenType, gHostFolderType;

// Stops the process the way a kernel stops the machine on a driver bug.
[[noreturn]] void BugCheck(const char *code, const char *detail);

// Every object of the stand-in is preceded by this header.
struct Header {
    uint64_t magic;
    _OBJECT_TYPE *type;
    std::atomic<long> refs;
    long handles;        // guarded by the object lock
    bool permanent;      // keeps its name while no handle is open
    std::string name;    // full object name when it is in the name space
    void (*destroy)(void *body);
};

constexpr size_t kHeaderSize = (sizeof(Header) + 15) & ~size_t(15);
constexpr uint64_t kObjectMagic = 0x4e4b4f424a454354ull;

// Allocates an object body of the given size (zero-filled) with one
// reference held by the caller.
void *CreateObject(_OBJECT_TYPE *type, size_t bodySize, void (*destroy)(void *));
Header *HeaderOf(const void *body);  // bug-checks on a pointer that is no object
inline void *BodyOf(Header *h) { return reinterpret_cast<char *>(h) + kHeaderSize; }

// The object lock guards the name space, handles and header bookkeeping.
std::recursive_mutex &ObjectLock();

// Name space: full names, case-insensitive. Inserting takes a reference for
// the name; removing releases it.
NTSTATUS InsertName(void *body, const std::string &name, bool permanent, bool openIf,
                    void **existing);
void RemoveName(void *body);
std::string Utf16ToUtf8(const WCHAR *s, size_t units);
std::string FromUnicode(const UNICODE_STRING *s);
// UTF-8 to UTF-16; false on bytes that are no UTF-8. Strict refuses encoded
// surrogates; otherwise they are taken back as the single units that
// Utf16ToUtf8 wrote them for (a name's unpaired surrogate).
bool Utf8ToUtf16(const std::string &s, bool strict, std::u16string *out);

// Resolves a name through directories and symbolic links down to an object
// that is neither; the rest of the name is returned in remainder.
// The object of exactly this name (links not followed), referenced, or NULL.
void *FindNamed(const std::string &name);

NTSTATUS Resolve(const std::string &name, void **object, std::string *remainder);

NTSTATUS CreateHandle(void *body, bool kernel, ACCESS_MASK access, PHANDLE handle);

// The thread object of the calling host thread (created on first use).
struct _KTHREAD *CurrentThread();
ULONG EffectiveUser();
ULONG CurrentProcessId();

// Security: the file rights that generic rights stand for; the check of
// the calling thread's identity against a device's access list (success
// when the device has none); release of that list with the device.
ACCESS_MASK MapFileAccess(ACCESS_MASK access);
NTSTATUS CheckDeviceAccess(PDEVICE_OBJECT device, ACCESS_MASK access);
void DestroyDeviceSecurity(PDEVICE_OBJECT device);

// An object that lives for the process, as the system's own do: no longer
// counted among the objects a driver could leave behind.
void KeptForTheProcess(void *body);

// The device of the host's file system, which serves read and write
// requests for host file objects (see nk_zw.cpp).
PDEVICE_OBJECT HostFileSystemDevice();

// I/O manager internals shared with the file routines.
NTSTATUS SendSynchronous(PIRP irp, PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK iosb);
// FILE_OBJECT.Flags bit: a create request was sent for this file object,
// so its cleanup and close requests are sent too.
constexpr ULONG kFileOpenedOnDevice = 0x80000000u;
void FileObjectHandlesClosed(PFILE_OBJECT file);
void DestroyFileObject(void *body);
void HostFileHandlesClosed(PFILE_OBJECT file);
void HostFileDestroy(PFILE_OBJECT file);

}  // namespace nk
