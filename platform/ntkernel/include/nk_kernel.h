/*
 * nk_kernel.h - the kernel stand-in: the NT kernel types, constants and
 * routines that the Cordwain drivers use, declared under their usual names
 * so that the same driver sources build against this library on the host.
 *
 * Written from the public documentation of the kernel interfaces. Only what
 * the drivers (and the host storage stack) call is here. Layouts keep the
 * documented field names; private bookkeeping of the stand-in sits at the
 * end of a structure, behind fields no driver touches.
 *
 * Host build only. WCHAR is 16 bits: driver sources compile with
 * -fshort-wchar so that L"..." literals have the kernel's width.
 */
#ifndef CORDWAIN_NK_KERNEL_H
#define CORDWAIN_NK_KERNEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- basics */

#define NTAPI
#define NTKERNELAPI
#define IN
#define OUT
#define OPTIONAL
/* Casts the argument to void so an unused parameter draws no compiler warning; the expression is
   still evaluated, so pass a plain name rather than a call with effects. */
#define UNREFERENCED_PARAMETER(p) ((void)(p))

typedef void VOID, *PVOID;
typedef const void *PCVOID;
typedef char CHAR, *PCHAR;
typedef const char *PCSTR;
/* BOOLEAN is one unsigned byte: any nonzero value tests true, but a comparison with TRUE (1)
   matches only 1, so test the value itself rather than comparing it with TRUE. */
typedef unsigned char UCHAR, *PUCHAR, BOOLEAN, *PBOOLEAN;
typedef int16_t SHORT, CSHORT;
typedef uint16_t USHORT, *PUSHORT;
typedef unsigned short WCHAR, *PWCHAR, *PWSTR;
typedef const unsigned short *PCWSTR;
/* NTSTATUS is a signed 32-bit integer, so codes with the top bit set (warnings and errors) are
   negative, and NT_SUCCESS depends on that. */
typedef int32_t LONG, *PLONG, NTSTATUS, KPRIORITY;
/* Fixed at 32 bits even on hosts where unsigned long is 64, so ULONG fields keep the kernel's
   width in every structure below. */
typedef uint32_t ULONG, *PULONG, ACCESS_MASK, DEVICE_TYPE;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
/* Pointer-sized integers; a KSPIN_LOCK is one such word and is set up by KeInitializeSpinLock
   before its first acquire. */
typedef uintptr_t ULONG_PTR, *PULONG_PTR, SIZE_T, KSPIN_LOCK, *PKSPIN_LOCK;
typedef intptr_t LONG_PTR;
typedef void *HANDLE, **PHANDLE;
typedef UCHAR KIRQL, *PKIRQL;
typedef char CCHAR;
typedef UCHAR KPROCESSOR_MODE;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

/* LowPart and HighPart, directly or through u, overlay QuadPart; LowPart comes first in memory, so
   it is the low half only on a little-endian host. Example: there, QuadPart 0x100000002 reads as
   LowPart 2 and HighPart 1. */
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

/* Links of a circular doubly linked list whose head is a sentinel of the same type: an empty head
   points to itself both ways, and the last entry's Flink leads back to the head. */
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY *Flink;
    struct _LIST_ENTRY *Blink;
} LIST_ENTRY, *PLIST_ENTRY;

/* Length and MaximumLength count bytes, not characters, and Buffer need not end with a zero; a
   5-character name has Length 10. */
typedef struct _UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING *PCUNICODE_STRING;

/* The 8-bit form, with the same byte counts and no guaranteed terminator. */
typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PANSI_STRING;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID;

/* offsetof as a signed LONG; IoCopyCurrentIrpStackLocationToNext uses it as a byte count for its
   copy. */
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
/* Steps back from a field's address to the structure holding it. Example: a LIST_ENTRY at offset
   16 of a record at 0x1000 sits at 0x1010, and subtracting 16 gives 0x1000 again. */
#define CONTAINING_RECORD(address, type, field) \
    ((type *)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
/* Any non-negative status counts as success: STATUS_PENDING (0x103) and STATUS_OBJECT_NAME_EXISTS
   (0x40000000) pass, while STATUS_BUFFER_OVERFLOW (0x80000005) is negative as a signed 32-bit
   value and fails. */
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
#define RtlZeroMemory(d, n) memset((d), 0, (n))
#define RtlCopyMemory(d, s, n) memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) memmove((d), (s), (n))
/* Takes (destination, length, fill) and reorders them for memset, which expects the fill value
   before the length. */
#define RtlFillMemory(d, n, c) memset((d), (c), (n))
/* Declared with the C library's own prototypes, so the memory macros above work without string.h
   being included. */
void *memset(void *, int, size_t);
void *memcpy(void *, const void *, size_t);
void *memmove(void *, const void *, size_t);

/* ---------------------------------------------------------------- statuses */

#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
/* Equal to STATUS_SUCCESS: a wait satisfied by its object returns the same value as plain success. */
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000L)
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
/* Positive, so NT_SUCCESS accepts it; a caller that sent a request must compare with
   STATUS_PENDING explicitly before treating the status as final, and STATUS_TIMEOUT from a wait
   passes NT_SUCCESS in the same way. */
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
#define STATUS_OBJECT_NAME_EXISTS ((NTSTATUS)0x40000000L)
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_INFO_CLASS ((NTSTATUS)0xC0000003L)
#define STATUS_INFO_LENGTH_MISMATCH ((NTSTATUS)0xC0000004L)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#define STATUS_NO_SUCH_FILE ((NTSTATUS)0xC000000FL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_END_OF_FILE ((NTSTATUS)0xC0000011L)
#define STATUS_NO_MEDIA_IN_DEVICE ((NTSTATUS)0xC0000013L)
/* A completion routine returns this to stop completion at its own level and keep the IRP for
   itself. */
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_NAME_TOO_LONG ((NTSTATUS)0xC0000106L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#define STATUS_SHARING_VIOLATION ((NTSTATUS)0xC0000043L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_MEDIA_WRITE_PROTECTED ((NTSTATUS)0xC00000A2L)
#define STATUS_FILE_IS_A_DIRECTORY ((NTSTATUS)0xC00000BAL)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_NOT_A_DIRECTORY ((NTSTATUS)0xC0000103L)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#define STATUS_ILLEGAL_CHARACTER ((NTSTATUS)0xC0000161L)
#define STATUS_DRIVER_INTERNAL_ERROR ((NTSTATUS)0xC0000183L)

/* ---------------------------------------------------------------- IRQL */

#define PASSIVE_LEVEL 0
/* Levels are ordered: KeRaiseIrql moves to a level at or above the current one and hands back the
   previous level in oldIrql, which is the value KeLowerIrql later takes. */
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 31

KIRQL KeGetCurrentIrql(void);
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
void KeLowerIrql(KIRQL newIrql);

void KeInitializeSpinLock(PKSPIN_LOCK lock);
/* Hands back the IRQL from before the acquire through oldIrql; that same value goes to
   KeReleaseSpinLock on the same lock, so acquires and releases pair lock by lock. */
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);

/* ---------------------------------------------------------------- lists */

static inline void InitializeListHead(PLIST_ENTRY h) { h->Flink = h->Blink = h; }
/* InitializeListHead must run on a head before IsListEmpty or any insert: a zeroed head has NULL
   links, so IsListEmpty would report it non-empty and an insert would write through NULL. */
static inline BOOLEAN IsListEmpty(const LIST_ENTRY *h) { return (BOOLEAN)(h->Flink == h); }
/* Links e between the current last entry (h->Blink) and the head. On an empty list b is h itself,
   so afterwards h->Flink and h->Blink both point at e. The entry's own links are set before its
   neighbours are pointed at it. */
static inline void InsertTailList(PLIST_ENTRY h, PLIST_ENTRY e)
{
    PLIST_ENTRY b = h->Blink;
    e->Flink = h;
    e->Blink = b;
    b->Flink = e;
    h->Blink = e;
}
/* Mirror of InsertTailList on the Flink side: e goes between the head and its old first entry, so
   entries inserted here are the first that RemoveHeadList returns. */
static inline void InsertHeadList(PLIST_ENTRY h, PLIST_ENTRY e)
{
    PLIST_ENTRY f = h->Flink;
    e->Flink = f;
    e->Blink = h;
    f->Blink = e;
    h->Flink = e;
}
/* Joins e's neighbours to each other; e's own Flink and Blink keep their old values, so e still
   points into the list afterwards. Returns TRUE when both neighbours are the same entry, which for
   a head whose only entry was e means the list is now empty. */
static inline BOOLEAN RemoveEntryList(PLIST_ENTRY e)
{
    PLIST_ENTRY f = e->Flink, b = e->Blink;
    b->Flink = f;
    f->Blink = b;
    return (BOOLEAN)(f == b);
}
/* Takes off the first entry with no emptiness check: on an empty list it returns h itself, so
   check IsListEmpty first. */
static inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY h)
{
    PLIST_ENTRY e = h->Flink;
    RemoveEntryList(e);
    return e;
}

/* ---------------------------------------------------------------- pool */

typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 } POOL_TYPE;

/* Allocations are counted under their tag: NkPoolBytesOutstanding (nk_host.h) reports the bytes
   still held under a tag, and a hook set with NkSetPoolFreeHook runs right after each release
   under it. */
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes);
void ExFreePoolWithTag(PVOID p, ULONG tag);
void ExFreePool(PVOID p);

/* ---------------------------------------------------------------- strings */

void RtlInitUnicodeString(PUNICODE_STRING s, PCWSTR source);
/* RtlInitUnicodeString and RtlInitAnsiString point the string at source without copying it, so
   source must outlive the string; with allocate TRUE, RtlAnsiStringToUnicodeString gives dest a
   new buffer that RtlFreeUnicodeString releases. */
void RtlInitAnsiString(PANSI_STRING s, PCSTR source);
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING dest, const ANSI_STRING *source,
                                      BOOLEAN allocate);
void RtlFreeUnicodeString(PUNICODE_STRING s);
/* The append routines add to dest's existing buffer within its MaximumLength; they do not grow the
   buffer. */
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING dest, PCWSTR source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING dest, PCUNICODE_STRING source);
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING s);

/* ---------------------------------------------------------------- objects */

typedef struct _OBJECT_TYPE *POBJECT_TYPE;
/* Each object type is reached through a pointer to a pointer, so calls pass *ExEventObjectType,
   *IoFileObjectType or *PsThreadType. */
extern POBJECT_TYPE *ExEventObjectType;
extern POBJECT_TYPE *IoFileObjectType;
extern POBJECT_TYPE *PsThreadType;

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
/* A kernel handle is usable only from kernel mode; these attribute bits are ORed together into
   OBJECT_ATTRIBUTES.Attributes. */
#define OBJ_KERNEL_HANDLE 0x00000200L
/* A kernel-mode open that checks access as a user-mode one would. */
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L

/* Names what an open or create acts on: ObjectName, relative to RootDirectory when that is set,
   with OBJ_ attribute bits and an optional security descriptor for a new object. */
typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

/* The argument order (struct, name, attributes, root, security) differs from the field order;
   SecurityQualityOfService is always cleared, and p is evaluated several times, so pass an
   expression without side effects. */
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = NULL;     \
    } while (0)

/* Carried as KPROCESSOR_MODE; UserMode marks requests and handles of a user program, as
   NkSendDeviceControl and NkUserCreateFile in nk_host.h produce them. */
enum { KernelMode = 0, UserMode = 1 };

/* Filled by ObReferenceObjectByHandle when an info pointer is passed; GrantedAccess is the access
   the handle was opened with. */
typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

/* On success the caller holds one reference to *object and drops it with ObDereferenceObject. A
   hook set with NkSetReferenceByHandleHook for the object's type runs right after each reference
   taken here. */
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type,
                                   KPROCESSOR_MODE mode, PVOID *object,
                                   POBJECT_HANDLE_INFORMATION info);
LONG_PTR ObfReferenceObject(PVOID object);
LONG_PTR ObfDereferenceObject(PVOID object);
#define ObReferenceObject(o) ObfReferenceObject(o)
#define ObDereferenceObject(o) ObfDereferenceObject(o)
/* Clears an object's permanence, so it goes away once its last handle and reference are gone;
   ZwMakeTemporaryObject does the same through a handle. */
void ObMakeTemporaryObject(PVOID object);
NTSTATUS ZwClose(HANDLE handle);
NTSTATUS ZwMakeTemporaryObject(HANDLE handle);

/* STANDARD_RIGHTS_REQUIRED below is these four bits together: 0x10000 + 0x20000 + 0x40000 +
   0x80000 = 0xF0000. */
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
/* Generic rights sit in the top bits; for a create they are mapped to a file's specific rights
   before a file system sees the access (see IO_SECURITY_CONTEXT). */
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
/* 0xF0000 | 0xF = 0xF000F. */
#define DIRECTORY_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | 0xF)
#define EVENT_MODIFY_STATE 0x0002
/* 0xF0000 | 0x100000 | 0xFFFF = 0x1FFFFF. */
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

NTSTATUS ZwCreateDirectoryObject(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);

/* ---------------------------------------------------------------- dispatcher */

typedef struct _DISPATCHER_HEADER {
    /* Shared head of waitable objects; SignalState is volatile because one thread sets it while
       others read it or wait on it. */
    UCHAR Type;
    UCHAR Reserved[3];
    volatile LONG SignalState;
} DISPATCHER_HEADER;

/* A notification event stays signalled until cleared and releases every waiter; a synchronization
   event releases one waiter and drops back to non-signalled. */
typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6 } KWAIT_REASON;

/* Priority boosts passed to IoCompleteRequest and KeSetEvent; IO_NO_INCREMENT gives none. */
#define IO_NO_INCREMENT 0
#define IO_DISK_INCREMENT 1
#define EVENT_INCREMENT 1

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
/* Returns the event's previous state; wait TRUE promises that a wait call follows at once. */
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
void KeClearEvent(PRKEVENT event);
/* KeResetEvent returns the state from before the reset; KeClearEvent clears the same way without
   reporting it. */
LONG KeResetEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);
/* A NULL timeout waits without limit; a negative one is relative time in 100-nanosecond units, so
   -10000000 is one second, after which STATUS_TIMEOUT is returned. */
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);

/* Critical region: normal kernel APCs of the calling thread are held back
 * while a lock taken at passive level is held. The stand-in delivers no
 * APCs; it checks only that entering and leaving pair up. */
void KeEnterCriticalRegion(void);
void KeLeaveCriticalRegion(void);

/* ---------------------------------------------------------------- threads, processes */

typedef struct _KTHREAD KTHREAD, *PKTHREAD, *PRKTHREAD;
/* Threads and processes are opaque and handled only through pointers. */
typedef struct _ETHREAD *PETHREAD;
typedef struct _EPROCESS *PEPROCESS;
/* Process and thread ids travel in HANDLE-typed fields. */
typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

typedef VOID (*PKSTART_ROUTINE)(PVOID context);
/* create is TRUE when a process starts and FALSE when it ends; NkTerminateProcess (nk_host.h) runs
   these routines for the end of a process. */
typedef VOID (*PCREATE_PROCESS_NOTIFY_ROUTINE)(HANDLE parentId, HANDLE processId, BOOLEAN create);

/* Thread priorities from this value upward are the real-time ones. */
#define LOW_REALTIME_PRIORITY 16

/* Threads started here belong to the system process and run as NK_SYSTEM_USER (nk_host.h). The
   returned handle is the caller's to close with ZwClose; the thread ends by returning from start
   or by calling PsTerminateSystemThread. */
NTSTATUS PsCreateSystemThread(PHANDLE handle, ULONG access, POBJECT_ATTRIBUTES attributes,
                              HANDLE process, PCLIENT_ID clientId, PKSTART_ROUTINE start,
                              PVOID context);
/* Called by a system thread on itself to end it with the given status. */
NTSTATUS PsTerminateSystemThread(NTSTATUS status);
PKTHREAD KeGetCurrentThread(void);
PETHREAD PsGetCurrentThread(void);
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
/* On a thread not started by PsCreateSystemThread this is NK_DEFAULT_PROCESS_ID, unless
   NkSetCurrentProcess gave that thread another id. */
HANDLE PsGetCurrentProcessId(void);
NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE routine, BOOLEAN remove);

/* ---------------------------------------------------------------- interlocked */

static inline PVOID InterlockedCompareExchangePointer(PVOID volatile *destination, PVOID exchange,
                                                      PVOID comparand)
{
    /* On a mismatch the builtin writes destination's current value into comparand; on a match
       comparand already equals it, so returning comparand always yields the value destination held
       before. Example: destination A, comparand A, exchange B stores B and returns A; destination
       C stores nothing and returns C. Success is a result equal to the comparand passed in; the
       strong form (weak 0) never fails spuriously. */
    __atomic_compare_exchange_n(destination, &comparand, exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
static inline PVOID InterlockedExchangePointer(PVOID volatile *destination, PVOID value)
{
    /* Stores value and returns what destination held before, as one atomic step. */
    return __atomic_exchange_n(destination, value, __ATOMIC_SEQ_CST);
}

/* ---------------------------------------------------------------- security */

typedef struct _SID_IDENTIFIER_AUTHORITY {
    UCHAR Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

/* A variable-length identifier: SubAuthorityCount sub-authorities follow although one is declared,
   and RtlLengthSid gives 8 + 4 × count bytes. Example: the administrators alias
   (SECURITY_BUILTIN_DOMAIN_RID then DOMAIN_ALIAS_RID_ADMINS) has two and takes 16 bytes, more than
   sizeof(SID), which is 12. */
typedef struct _SID {
    UCHAR Revision;
    UCHAR SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    ULONG SubAuthority[1];
} SID, *PISID;
typedef PVOID PSID;

#define SID_REVISION 1
#define SECURITY_NT_AUTHORITY {0, 0, 0, 0, 0, 5}
/* Local system is the NT authority with this single sub-authority; NK_SYSTEM_USER in nk_host.h
   carries the same number. */
#define SECURITY_LOCAL_SYSTEM_RID 18
#define SECURITY_BUILTIN_DOMAIN_RID 32
/* The administrators alias is the NT authority with two sub-authorities: the built-in domain, then
   this one. */
#define DOMAIN_ALIAS_RID_ADMINS 544

/* An 8-byte header followed by AceCount entries; AclSize is the total in bytes, header included,
   so RtlCreateAcl must be given room for every entry still to be added. */
typedef struct _ACL {
    UCHAR AclRevision;
    UCHAR Sbz1;
    USHORT AclSize;
    USHORT AceCount;
    USHORT Sbz2;
} ACL, *PACL;
#define ACL_REVISION 2

/* AceSize covers the whole entry, header and trailing SID included. */
typedef struct _ACE_HEADER {
    UCHAR AceType;
    UCHAR AceFlags;
    USHORT AceSize;
} ACE_HEADER, *PACE_HEADER;
#define ACCESS_ALLOWED_ACE_TYPE 0
#define ACCESS_DENIED_ACE_TYPE 1

/* The SID is stored from SidStart onward, so an entry takes sizeof(ACCESS_ALLOWED_ACE) −
   sizeof(ULONG) + RtlLengthSid bytes: with a 16-byte SID, 12 − 4 + 16 = 24, and an ACL holding
   only that entry needs 8 + 24 = 32 bytes. Allowed and denied entries share the layout. */
typedef struct _ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    ULONG SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE, ACCESS_DENIED_ACE, *PACCESS_DENIED_ACE;

typedef USHORT SECURITY_DESCRIPTOR_CONTROL;
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_DACL_PROTECTED 0x1000
#define SE_SELF_RELATIVE 0x8000
#define SECURITY_DESCRIPTOR_REVISION 1

/* Absolute form only. */
typedef struct _SECURITY_DESCRIPTOR {
    /* The absolute form holds pointers rather than offsets, so SE_SELF_RELATIVE data cannot be
       read through it; the owner, group and lists stay in the caller's memory and must live as
       long as the descriptor is in use. */
    UCHAR Revision;
    UCHAR Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;
typedef PVOID PSECURITY_DESCRIPTOR;

typedef ULONG SECURITY_INFORMATION, *PSECURITY_INFORMATION;
#define DACL_SECURITY_INFORMATION 0x00000004L

typedef struct _ACCESS_STATE *PACCESS_STATE;

ULONG RtlLengthSid(PSID sid);
/* A device's access list is set in this order: RtlCreateAcl and RtlAddAccessAllowedAce build the
   list, RtlCreateSecurityDescriptor and RtlSetDaclSecurityDescriptor place it in a descriptor,
   ObOpenObjectByPointer gives a handle to the device, and ZwSetSecurityObject with
   DACL_SECURITY_INFORMATION applies it; the list then shows in DEVICE_OBJECT.NkSecurity. */
NTSTATUS RtlCreateAcl(PACL acl, ULONG length, ULONG revision);
NTSTATUS RtlAddAccessAllowedAce(PACL acl, ULONG revision, ACCESS_MASK mask, PSID sid);
NTSTATUS RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, ULONG revision);
NTSTATUS RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, BOOLEAN present, PACL dacl,
                                      BOOLEAN defaulted);
/* A handle to an object the caller holds a pointer to. Kernel mode: no
 * access check. */
NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG attributes, PACCESS_STATE accessState,
                               ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                               PHANDLE handle);
/* Sets an object's discretionary access list (device objects). */
NTSTATUS ZwSetSecurityObject(HANDLE handle, SECURITY_INFORMATION information,
                             PSECURITY_DESCRIPTOR descriptor);


/* Ordered from least to most power; a server acts as the client only at SecurityImpersonation or
   above. */
typedef enum _SECURITY_IMPERSONATION_LEVEL {
    SecurityAnonymous,
    SecurityIdentification,
    SecurityImpersonation,
    SecurityDelegation
} SECURITY_IMPERSONATION_LEVEL;

#define SECURITY_DYNAMIC_TRACKING TRUE
#define SECURITY_STATIC_TRACKING FALSE

/* Length is set to sizeof(SECURITY_QUALITY_OF_SERVICE); ContextTrackingMode takes
   SECURITY_DYNAMIC_TRACKING or SECURITY_STATIC_TRACKING. */
typedef struct _SECURITY_QUALITY_OF_SERVICE {
    ULONG Length;
    SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
    BOOLEAN ContextTrackingMode;
    BOOLEAN EffectiveOnly;
} SECURITY_QUALITY_OF_SERVICE, *PSECURITY_QUALITY_OF_SERVICE;

typedef PVOID PACCESS_TOKEN;
typedef enum _TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation } TOKEN_TYPE;

/* Filled by SeCreateClientSecurity; ClientToken stays held until SeDeleteClientSecurity releases
   it according to its token type. */
typedef struct _SECURITY_CLIENT_CONTEXT {
    SECURITY_QUALITY_OF_SERVICE SecurityQos;
    PACCESS_TOKEN ClientToken;
    BOOLEAN DirectlyAccessClientToken;
    BOOLEAN DirectAccessEffectiveOnly;
    BOOLEAN ServerIsRemote;
} SECURITY_CLIENT_CONTEXT, *PSECURITY_CLIENT_CONTEXT;

/* Client impersonation goes: SeCreateClientSecurity captures the client thread's identity,
   SeImpersonateClientEx makes the server thread act as it, PsRevertToSelf ends that, and
   SeDeleteClientSecurity releases the capture. A kernel open with a forced access check made while
   impersonating is decided by the client's rights. */
NTSTATUS SeCreateClientSecurity(PETHREAD clientThread, PSECURITY_QUALITY_OF_SERVICE qos,
                                BOOLEAN remoteSession, PSECURITY_CLIENT_CONTEXT context);
NTSTATUS SeImpersonateClientEx(PSECURITY_CLIENT_CONTEXT context, PETHREAD serverThread);
void PsRevertToSelf(void);
TOKEN_TYPE SeTokenType(PACCESS_TOKEN token);
void PsDereferencePrimaryToken(PACCESS_TOKEN token);
void PsDereferenceImpersonationToken(PACCESS_TOKEN token);
/* Releases the token a captured client context holds. */
#define SeDeleteClientSecurity(c)                                   \
    do {                                                            \
        if (SeTokenType((c)->ClientToken) == TokenPrimary)          \
            PsDereferencePrimaryToken((c)->ClientToken);            \
        else                                                        \
            PsDereferenceImpersonationToken((c)->ClientToken);      \
    } while (0)

/* ---------------------------------------------------------------- I/O manager */

#define IRP_MJ_CREATE 0x00
/* These codes index DRIVER_OBJECT.MajorFunction; with IRP_MJ_MAXIMUM_FUNCTION at 0x1b the table
   has 28 entries, including slots for codes not named here. */
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IRP_MN_QUERY_DIRECTORY 0x01
/* minor codes of IRP_MJ_FILE_SYSTEM_CONTROL */
#define IRP_MN_USER_FS_REQUEST 0x00
/* Minor codes are read together with the major code: IRP_MN_MOUNT_VOLUME and
   IRP_MN_QUERY_DIRECTORY are both 0x01. */
#define IRP_MN_MOUNT_VOLUME 0x01
/* Flush minor codes: write cached data and metadata without asking the
 * storage below to sync. */
#define IRP_MN_FLUSH_NO_SYNC 0x02

/* IO_STACK_LOCATION.Flags of a directory query */
#define SL_RESTART_SCAN 0x01
/* These go in IO_STACK_LOCATION.Flags, while the SL_ bits further down go in Control, so
   SL_RESTART_SCAN and SL_PENDING_RETURNED sharing 0x01 do not collide. */
#define SL_RETURN_SINGLE_ENTRY 0x02
#define SL_INDEX_SPECIFIED 0x04

#define FILE_DEVICE_CD_ROM 0x00000002
#define FILE_DEVICE_CD_ROM_FILE_SYSTEM 0x00000003
/* Device types fill the top 16 bits of a CTL_CODE and DEVICE_OBJECT.DeviceType. */
#define FILE_DEVICE_DISK 0x00000007
#define FILE_DEVICE_DISK_FILE_SYSTEM 0x00000008
#define FILE_DEVICE_FILE_SYSTEM 0x00000009
#define FILE_DEVICE_NETWORK_FILE_SYSTEM 0x00000014
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_MASS_STORAGE 0x0000002d
#define FILE_DEVICE_VIRTUAL_DISK 0x00000024

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
/* Packs a control code as device type from bit 16 up, required access in bits 14–15, function in
   bits 2–13 and buffer method in bits 0–1. Example: CTL_CODE(FILE_DEVICE_DISK, 0x800,
   METHOD_BUFFERED, FILE_ANY_ACCESS) = 0x70000 | 0x2000 = 0x72000. */
#define CTL_CODE(t, f, m, a) (((t) << 16) | ((a) << 14) | ((f) << 2) | (m))

#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_READ_ONLY_DEVICE 0x00000002
/* Bits of DEVICE_OBJECT.Characteristics, given when the device is created. */
#define FILE_DEVICE_SECURE_OPEN 0x00000100

#define DO_VERIFY_VOLUME 0x00000002
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_DEVICE_HAS_NAME 0x00000040
/* Bits of DEVICE_OBJECT.Flags; DO_BUFFERED_IO and DO_DIRECT_IO choose how read and write buffers
   reach the driver, and a driver clears DO_DEVICE_INITIALIZING once a device it created outside
   its entry routine is ready. */
#define DO_DEVICE_INITIALIZING 0x00000080

#define IRP_NOCACHE 0x00000001
/* IRP_NOCACHE and IRP_PAGING_IO are the flags NkSendReadWrite (nk_host.h) adds to a request on
   demand. */
#define IRP_PAGING_IO 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
/* Same bit as IRP_INPUT_OPERATION; which meaning holds depends on the request. */
#define IRP_SYNCHRONOUS_PAGING_IO 0x00000040

/* Control bits: IoMarkIrpPending sets SL_PENDING_RETURNED, and IoSetCompletionRoutine sets the
   SL_INVOKE_ bits that choose which outcomes run the routine. */
#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

#define FILE_BYTE_ALIGNMENT 0x00000000
#define FILE_WORD_ALIGNMENT 0x00000001
/* Masks of the low address bits that must be zero: a 512-byte requirement is 0x1ff, met when
   address & 0x1ff is 0, so 0x10200 qualifies and 0x10100 does not. */
#define FILE_512_BYTE_ALIGNMENT 0x000001ff

/* Status and Pointer share storage; Information carries a count such as the bytes transferred, or
   after a create one of FILE_SUPERSEDED to FILE_OVERWRITTEN. */
typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _MDL MDL, *PMDL;

/* A dispatch routine either completes the IRP and returns its status, or marks it pending and
   returns STATUS_PENDING. */
typedef NTSTATUS (*PDRIVER_DISPATCH)(PDEVICE_OBJECT device, PIRP irp);
/* Returning STATUS_MORE_PROCESSING_REQUIRED stops completion at this level and leaves the IRP with
   the driver. */
typedef NTSTATUS (*PIO_COMPLETION_ROUTINE)(PDEVICE_OBJECT device, PIRP irp, PVOID context);
typedef VOID (*PDRIVER_UNLOAD)(PDRIVER_OBJECT driver);
typedef NTSTATUS (*PDRIVER_INITIALIZE)(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
typedef VOID (*PIO_APC_ROUTINE)(PVOID context, PIO_STATUS_BLOCK iosb, ULONG reserved);

/* Binds a disk to the file system volume mounted on it; VPB_MOUNTED in Flags marks a mount,
   VolumeLabelLength counts bytes of VolumeLabel (at most 64), and NkMountVolume and
   NkSendMountRequest in nk_host.h are the host routines that fill it. */
typedef struct _VPB {
    CSHORT Type;
    CSHORT Size;
    USHORT Flags;
    USHORT VolumeLabelLength;
    PDEVICE_OBJECT DeviceObject; /* the file system's volume device */
    PDEVICE_OBJECT RealDevice;   /* the disk the volume lives on */
    ULONG SerialNumber;
    ULONG ReferenceCount;
    WCHAR VolumeLabel[32];
} VPB, *PVPB;

#define VPB_MOUNTED 0x0001

typedef struct _DEVOBJ_EXTENSION {
    CSHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject;
    /* The device directly below in the stack; DEVICE_OBJECT.AttachedDevice points the other way,
       to the device above. */
    PDEVICE_OBJECT AttachedTo;
} DEVOBJ_EXTENSION, *PDEVOBJ_EXTENSION;

/* A device's stack is walked both ways: AttachedDevice leads up and
   DeviceObjectExtension->AttachedTo leads down; NextDevice chains the devices of one driver,
   starting at DRIVER_OBJECT.DeviceObject. */
struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;
    PDEVICE_OBJECT AttachedDevice;
    PIRP CurrentIrp;
    ULONG Flags;
    ULONG Characteristics;
    PVPB Vpb;
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    /* How many stack locations an IRP sent to this device needs: one per device from here down. */
    CCHAR StackSize;
    /* An alignment mask in the form of FILE_512_BYTE_ALIGNMENT and its siblings. */
    ULONG AlignmentRequirement;
    USHORT SectorSize;
    PDEVOBJ_EXTENSION DeviceObjectExtension;
    /* stand-in bookkeeping */
    DEVOBJ_EXTENSION NkExtension;
    BOOLEAN NkDeletePending;
    PVOID NkSecurity; /* the access list set on the device, or NULL */
};

typedef struct _FILE_BASIC_INFORMATION {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    ULONG FileAttributes;
} FILE_BASIC_INFORMATION, *PFILE_BASIC_INFORMATION;

typedef struct _FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;

typedef struct _FILE_ALIGNMENT_INFORMATION {
    ULONG AlignmentRequirement;
} FILE_ALIGNMENT_INFORMATION, *PFILE_ALIGNMENT_INFORMATION;

typedef struct _FILE_END_OF_FILE_INFORMATION {
    LARGE_INTEGER EndOfFile;
} FILE_END_OF_FILE_INFORMATION, *PFILE_END_OF_FILE_INFORMATION;

typedef struct _FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;

typedef struct _FILE_NETWORK_OPEN_INFORMATION {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG FileAttributes;
} FILE_NETWORK_OPEN_INFORMATION, *PFILE_NETWORK_OPEN_INFORMATION;

/* Values follow the kernel's own numbering, hence the gaps; each names the structure an
   information request fills. */
typedef enum _FILE_INFORMATION_CLASS {
    FileDirectoryInformation = 1,
    FileBothDirectoryInformation = 3,
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FileRenameInformation = 10,
    FileDispositionInformation = 13,
    FilePositionInformation = 14,
    FileAlignmentInformation = 17,
    FileAllocationInformation = 19,
    FileEndOfFileInformation = 20,
    FileNetworkOpenInformation = 34
} FILE_INFORMATION_CLASS;

typedef enum _FS_INFORMATION_CLASS {
    FileFsVolumeInformation = 1,
    FileFsLabelInformation = 2,
    FileFsSizeInformation = 3
} FS_INFORMATION_CLASS;

/* FileName holds FileNameLength bytes, not characters, past its single declared element, so the
   buffer needs FIELD_OFFSET(FILE_RENAME_INFORMATION, FileName) + FileNameLength bytes; a NULL
   RootDirectory makes the name a full path. */
typedef struct _FILE_RENAME_INFORMATION {
    BOOLEAN ReplaceIfExists;
    HANDLE RootDirectory;
    ULONG FileNameLength;
    WCHAR FileName[1];
} FILE_RENAME_INFORMATION, *PFILE_RENAME_INFORMATION;

typedef struct _FILE_DISPOSITION_INFORMATION {
    BOOLEAN DeleteFile;
} FILE_DISPOSITION_INFORMATION, *PFILE_DISPOSITION_INFORMATION;

/* Entries are chained: NextEntryOffset is the byte distance to the next entry and 0 in the last
   one, and FileNameLength counts the name's bytes. */
typedef struct _FILE_DIRECTORY_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    WCHAR FileName[1];
} FILE_DIRECTORY_INFORMATION, *PFILE_DIRECTORY_INFORMATION;

/* ShortName holds ShortNameLength bytes, at most 24. */
typedef struct _FILE_BOTH_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    CCHAR ShortNameLength;
    WCHAR ShortName[12];
    WCHAR FileName[1];
} FILE_BOTH_DIR_INFORMATION, *PFILE_BOTH_DIR_INFORMATION;

/* VolumeLabelLength counts bytes of a label that runs past the declared element. */
typedef struct _FILE_FS_VOLUME_INFORMATION {
    LARGE_INTEGER VolumeCreationTime;
    ULONG VolumeSerialNumber;
    ULONG VolumeLabelLength;
    BOOLEAN SupportsObjects;
    WCHAR VolumeLabel[1];
} FILE_FS_VOLUME_INFORMATION, *PFILE_FS_VOLUME_INFORMATION;

typedef struct _FILE_FS_LABEL_INFORMATION {
    ULONG VolumeLabelLength;
    WCHAR VolumeLabel[1];
} FILE_FS_LABEL_INFORMATION, *PFILE_FS_LABEL_INFORMATION;

/* Capacity in bytes is units × SectorsPerAllocationUnit × BytesPerSector: 1000 units of 8 sectors
   of 512 bytes give 4,096,000 bytes. */
typedef struct _FILE_FS_SIZE_INFORMATION {
    LARGE_INTEGER TotalAllocationUnits;
    LARGE_INTEGER AvailableAllocationUnits;
    ULONG SectorsPerAllocationUnit;
    ULONG BytesPerSector;
} FILE_FS_SIZE_INFORMATION, *PFILE_FS_SIZE_INFORMATION;

/* Kept per file, so each file object of the same file points at the same block. */
typedef struct _SECTION_OBJECT_POINTERS {
    PVOID DataSectionObject;
    PVOID SharedCacheMap;
    PVOID ImageSectionObject;
} SECTION_OBJECT_POINTERS, *PSECTION_OBJECT_POINTERS;

/* One per open: FsContext is the file system's per-file block, shared by the opens of the same
   file, and FsContext2 is kept per open. IoCheckShareAccess records the open's access and sharing
   in the ReadAccess to SharedDelete bytes. */
struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVPB Vpb;
    PVOID FsContext;  /* the file system's per-file block */
    PVOID FsContext2;
    PSECTION_OBJECT_POINTERS SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    PFILE_OBJECT RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;
    /* The position used when a read or write on a synchronous file object asks for
       FILE_USE_FILE_POINTER_POSITION. */
    LARGE_INTEGER CurrentByteOffset;
    /* stand-in bookkeeping */
    PVOID NkHostFile;
};

/* Set for opens made with FILE_SYNCHRONOUS_IO_ALERT or FILE_SYNCHRONOUS_IO_NONALERT. */
#define FO_SYNCHRONOUS_IO 0x00000002
/* Same value as the create option FILE_NO_INTERMEDIATE_BUFFERING. */
#define FO_NO_INTERMEDIATE_BUFFERING 0x00000008

/* What the I/O manager passes with a create: the access asked for, with
 * generic rights already mapped to the file's specific rights. */
typedef struct _IO_SECURITY_CONTEXT {
    /* AccessState and SecurityQos are untyped here; FullCreateOptions holds the create options as
       given. */
    PVOID SecurityQos;
    PVOID AccessState;
    ACCESS_MASK DesiredAccess;
    ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

/* One per driver in the request's path; MajorFunction (and for file system control the minor code)
   chooses which Parameters member is valid. Create.Options carries the disposition in its top 8
   bits and the create options below: FILE_OPEN_IF with FILE_NON_DIRECTORY_FILE gives 0x03000040. */
typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            PIO_SECURITY_CONTEXT SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG Length;
            FILE_INFORMATION_CLASS FileInformationClass;
        } QueryFile;
        struct {
            ULONG Length;
            FILE_INFORMATION_CLASS FileInformationClass;
            PFILE_OBJECT FileObject;
            BOOLEAN ReplaceIfExists;
        } SetFile;
        struct {
            ULONG Length;
            PUNICODE_STRING FileName;
            FILE_INFORMATION_CLASS FileInformationClass;
            ULONG FileIndex;
        } QueryDirectory;
        struct {
            ULONG Length;
            FS_INFORMATION_CLASS FsInformationClass;
        } QueryVolume;
        struct {
            ULONG Length;
            FS_INFORMATION_CLASS FsInformationClass;
        } SetVolume;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            /* Under METHOD_NEITHER, Type3InputBuffer is the caller's own input pointer. */
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PVPB Vpb;
            PDEVICE_OBJECT DeviceObject; /* the top of the disk's stack */
        } MountVolume;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    /* These two belong to the driver above: IoSetCompletionRoutine fills them in the next
       location, and IoCopyCurrentIrpStackLocationToNext stops its copy just before them, so
       copying does not pass a routine down. */
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

/* Stack locations lie at descending addresses below the top driver's: CurrentStackLocation points
   at the current driver's, IoGetNextIrpStackLocation is one below it, and CurrentLocation counts
   along with it. */
struct _IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        PIRP MasterIrp;
        LONG IrpCount;
        /* Under buffered I/O, SystemBuffer holds the system copy of the caller's data; the three
           members share storage, so only the one the request uses means anything. */
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    /* UserMode for requests sent by NkSendDeviceControl and NkSendReadWrite, as for a user
       program. */
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CCHAR StackCount;
    CCHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    /* For IRPs built by IoBuild*Request, the final status goes to UserIosb and UserEvent is
       signalled at completion. */
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    PVOID UserBuffer;
    struct {
        struct {
            PVOID DriverContext[4];
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            LIST_ENTRY ListEntry;
            PIO_STACK_LOCATION CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
    /* stand-in bookkeeping */
    ULONG NkFlags;
    PVOID NkUserOutput;
};

/* Yields a pointer to the location, not an index. */
#define IoGetCurrentIrpStackLocation(irp) ((irp)->Tail.Overlay.CurrentStackLocation)
/* One location below the current one; meaningful only while the current location is not the last. */
#define IoGetNextIrpStackLocation(irp) ((irp)->Tail.Overlay.CurrentStackLocation - 1)
/* Moves to the next location so the driver that built the IRP can use it as its own current
   location. */
#define IoSetNextIrpStackLocation(irp)            \
    do {                                          \
        (irp)->CurrentLocation--;                 \
        (irp)->Tail.Overlay.CurrentStackLocation--; \
    } while (0)
/* Moves back up one location so the IoCallDriver that follows, which moves down one, hands the
   lower driver the current location unchanged. Set no completion routine after this: the next
   location is then this driver's own, and the routine would replace the one the driver above
   registered. */
#define IoSkipCurrentIrpStackLocation(irp)        \
    do {                                          \
        (irp)->CurrentLocation++;                 \
        (irp)->Tail.Overlay.CurrentStackLocation++; \
    } while (0)
/* Copies the location up to CompletionRoutine (codes, flags, parameters, device and file) and
   clears Control, so neither the pending bit nor the invoke bits carry down. Set a completion
   routine after the copy, because the copy clears the bits IoSetCompletionRoutine sets. */
#define IoCopyCurrentIrpStackLocationToNext(irp)                              \
    do {                                                                      \
        PIO_STACK_LOCATION nkSp_ = IoGetCurrentIrpStackLocation(irp);         \
        PIO_STACK_LOCATION nkNext_ = IoGetNextIrpStackLocation(irp);          \
        memcpy(nkNext_, nkSp_, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine)); \
        nkNext_->Control = 0;                                                 \
    } while (0)
/* Stores routine and context in the next location, to run when the lower driver completes; each
   flag adds one invoke bit to Control: TRUE, TRUE, TRUE gives 0x40 | 0x80 | 0x20 = 0xE0, and all
   FALSE leaves 0. */
#define IoSetCompletionRoutine(irp, routine, context, success, error, cancel) \
    do {                                                                      \
        PIO_STACK_LOCATION nkNext_ = IoGetNextIrpStackLocation(irp);          \
        nkNext_->CompletionRoutine = (routine);                               \
        nkNext_->Context = (context);                                         \
        nkNext_->Control = 0;                                                 \
        if (success) nkNext_->Control |= SL_INVOKE_ON_SUCCESS;                \
        if (error) nkNext_->Control |= SL_INVOKE_ON_ERROR;                    \
        if (cancel) nkNext_->Control |= SL_INVOKE_ON_CANCEL;                  \
    } while (0)
/* A plain expression setting the pending bit in the current location; a dispatch routine that
   returns STATUS_PENDING marks the IRP this way first. */
#define IoMarkIrpPending(irp) (IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED)

typedef struct _FAST_IO_DISPATCH FAST_IO_DISPATCH, *PFAST_IO_DISPATCH;

/* Per-driver extension; ServiceKeyName names the driver's service. */
typedef struct _DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    PVOID AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

/* MajorFunction is indexed by the IRP_MJ_ codes, and DeviceObject starts the NextDevice chain of
   the driver's devices. NkLoadDriver names the driver "\Driver\<name>", and NkUnloadDriver refuses
   while DriverUnload is NULL. */
struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PFAST_IO_DISPATCH FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PVOID DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
    /* stand-in bookkeeping */
    DRIVER_EXTENSION NkExtension;
};

/* extensionSize bytes are set aside for DeviceExtension; a NULL name gives an unnamed device; on
   success *device receives the new object. */
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name,
                        DEVICE_TYPE type, ULONG characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT *device);
void IoDeleteDevice(PDEVICE_OBJECT device);
/* Links such as "\DosDevices\X:" lead to a device name; NkQuerySymbolicLink in nk_host.h reads a
   link's target. */
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link, PUNICODE_STRING target);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link);
/* Attaches source above the current top of target's stack and returns the device it landed on,
   which is where source sends requests on; NULL means nothing was attached. A hook set with
   NkSetAttachHook runs right after each attach. */
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
/* Takes the lower device; the device attached on it comes off. */
void IoDetachDevice(PDEVICE_OBJECT target);
/* The top of the stack without a reference taken, unlike IoGetAttachedDeviceReference. */
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device);
/* Bytes of the current thread's stack left below the caller's frame. */
ULONG_PTR IoGetRemainingStackSize(void);
/* For a host file this is the host's file system device, the one NkSetHostFileRequestHook watches. */
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT file);
/* The top of device's stack, referenced; the caller dereferences it. */
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device);

/* File systems: a file system registers its control device; drivers that
 * registered a change routine are told of every file system registered or
 * unregistered (FsActive TRUE or FALSE), and on registering of every file
 * system already there. */
typedef VOID (*PDRIVER_FS_NOTIFICATION)(PDEVICE_OBJECT DeviceObject, BOOLEAN FsActive);
/* The routine also hears of file systems registered before it, not only of later ones. */
NTSTATUS IoRegisterFsRegistrationChange(PDRIVER_OBJECT driver, PDRIVER_FS_NOTIFICATION routine);
VOID IoUnregisterFsRegistrationChange(PDRIVER_OBJECT driver, PDRIVER_FS_NOTIFICATION routine);
VOID IoRegisterFileSystem(PDEVICE_OBJECT device);
VOID IoUnregisterFileSystem(PDEVICE_OBJECT device);

/* Share access of a file as a file system keeps it: opens that read,
 * write or delete, and how many of them share each. */
typedef struct _SHARE_ACCESS {
    /* A file system keeps one per file: the first open starts it with IoSetShareAccess, each later
       open goes through IoCheckShareAccess (update TRUE, or FALSE and then IoUpdateShareAccess
       once the open will succeed), and IoRemoveShareAccess takes an open out at its cleanup.
       Example: after one open that reads with FILE_SHARE_READ, OpenCount, Readers and SharedRead
       are 1 and the rest 0. */
    ULONG OpenCount;
    ULONG Readers;
    ULONG Writers;
    ULONG Deleters;
    ULONG SharedRead;
    ULONG SharedWrite;
    ULONG SharedDelete;
} SHARE_ACCESS, *PSHARE_ACCESS;

/* Checks an open asking for desiredAccess with desiredShareAccess against
 * the opens counted in share; records the open's access and sharing in
 * the file object, and counts it when update is TRUE. Opens that neither
 * read, write nor delete are not checked or counted. */
NTSTATUS IoCheckShareAccess(ACCESS_MASK desiredAccess, ULONG desiredShareAccess, PFILE_OBJECT file,
                            PSHARE_ACCESS share, BOOLEAN update);
/* Counts the open of file (checked before) in share. */
VOID IoUpdateShareAccess(PFILE_OBJECT file, PSHARE_ACCESS share);
/* Takes the open of file out of share (at its cleanup). */
VOID IoRemoveShareAccess(PFILE_OBJECT file, PSHARE_ACCESS share);
/* Starts share with the first open of a file. */
VOID IoSetShareAccess(ACCESS_MASK desiredAccess, ULONG desiredShareAccess, PFILE_OBJECT file,
                      PSHARE_ACCESS share);
PDEVICE_OBJECT IoGetBaseFileSystemDeviceObject(PFILE_OBJECT file);
/* Passes irp to device's dispatch routine for its major code, using the next stack location the
   caller has filled; STATUS_PENDING means completion comes later, through the IRP's event or a
   completion routine. */
NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp);
/* Runs the completion routines from the current location upward; one that returns
   STATUS_MORE_PROCESSING_REQUIRED ends the walk and keeps the IRP. */
void IofCompleteRequest(PIRP irp, CCHAR boost);
#define IoCallDriver(d, i) IofCallDriver(d, i)
#define IoCompleteRequest(i, b) IofCompleteRequest(i, b)
/* stackSize comes from the target device's StackSize; the caller frees the IRP with IoFreeIrp. */
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(PIRP irp);
/* internal TRUE builds IRP_MJ_INTERNAL_DEVICE_CONTROL instead of IRP_MJ_DEVICE_CONTROL; event is
   signalled and iosb filled at completion, so a caller that gets STATUS_PENDING from IoCallDriver
   waits on event. */
PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input,
                                   ULONG inputLength, PVOID output, ULONG outputLength,
                                   BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK iosb);
PIRP IoBuildSynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer,
                                  ULONG length, PLARGE_INTEGER offset, PKEVENT event,
                                  PIO_STATUS_BLOCK iosb);
/* Gets no event; the caller learns of completion through a completion routine. */
PIRP IoBuildAsynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer,
                                   ULONG length, PLARGE_INTEGER offset, PIO_STATUS_BLOCK iosb);

/* ---------------------------------------------------------------- MDLs */

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
/* MDL_MAPPED_TO_SYSTEM_VA and MDL_SOURCE_IS_NONPAGED_POOL tell MmGetSystemAddressForMdlSafe that
   MappedSystemVa is ready to use. */
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004

/* Describes a buffer as StartVa plus ByteOffset, ByteCount bytes long: StartVa 0x12000 with
   ByteOffset 0x345 gives the address 0x12345. */
struct _MDL {
    PMDL Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PEPROCESS Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
};

typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;
typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;
typedef enum _MEMORY_CACHING_TYPE { MmNonCached, MmCached } MEMORY_CACHING_TYPE;

/* An MDL's life: IoAllocateMdl, then MmProbeAndLockPages (or MmBuildMdlForNonPagedPool for pool
   memory), a system mapping if needed, and at the end MmUnmapLockedPages, MmUnlockPages and
   IoFreeMdl in that order. */
PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN secondary, BOOLEAN chargeQuota, PIRP irp);
void IoFreeMdl(PMDL mdl);
void MmBuildMdlForNonPagedPool(PMDL mdl);
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation);
void MmUnlockPages(PMDL mdl);
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE cache,
                                   PVOID base, ULONG bugCheck, MM_PAGE_PRIORITY priority);
void MmUnmapLockedPages(PVOID base, PMDL mdl);
BOOLEAN MmIsAddressValid(PVOID va);
#define MmGetMdlVirtualAddress(m) ((PVOID)((PCHAR)(m)->StartVa + (m)->ByteOffset))
#define MmGetMdlByteCount(m) ((m)->ByteCount)
/* Uses MappedSystemVa when a flag shows it is set; otherwise maps the pages with bugCheck FALSE,
   so a failed mapping yields NULL for the caller to check. m is evaluated several times. */
#define MmGetSystemAddressForMdlSafe(m, prio)                                         \
    (((m)->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))       \
         ? (m)->MappedSystemVa                                                        \
         : MmMapLockedPagesSpecifyCache((m), KernelMode, MmCached, NULL, FALSE, (prio)))

/* ---------------------------------------------------------------- files */

#define FILE_READ_DATA 0x0001
/* Shares its bit with FILE_READ_DATA: listing for a directory, reading for a file. */
#define FILE_LIST_DIRECTORY 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
/* 0xF0000 | 0x100000 | 0x1FF = 0x1F01FF. */
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)

/* ORed together; 0 shares nothing with later opens. */
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
/* Meaningful only alone, with no other attribute bit. */
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000

/* Dispositions are plain values, not bits, carried in the top byte of Create.Options;
   FILE_SUPERSEDE is 0. */
#define FILE_SUPERSEDE 0x00000000
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005

/* FILE_SUPERSEDED is 0, the same as an unset Information, so read the status before the
   disposition. */
#define FILE_SUPERSEDED 0x00000000
#define FILE_OPENED 0x00000001
#define FILE_CREATED 0x00000002
#define FILE_OVERWRITTEN 0x00000003

#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_NO_INTERMEDIATE_BUFFERING 0x00000008
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
/* The synchronous options go with SYNCHRONIZE access and give the file object FO_SYNCHRONOUS_IO. */
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040
#define FILE_RANDOM_ACCESS 0x00000800
#define FILE_DELETE_ON_CLOSE 0x00001000

/* On success iosb->Information holds the disposition that took place, such as FILE_CREATED or
   FILE_OPENED. */
NTSTATUS ZwCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK iosb, PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                      ULONG shareAccess, ULONG disposition, ULONG options, PVOID eaBuffer,
                      ULONG eaLength);
/* Opens an existing name only, without the create-time attributes ZwCreateFile takes. */
NTSTATUS ZwOpenFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                    PIO_STATUS_BLOCK iosb, ULONG shareAccess, ULONG options);

typedef enum _CREATE_FILE_TYPE {
    CreateFileTypeNone,
    CreateFileTypeNamedPipe,
    CreateFileTypeMailslot
} CREATE_FILE_TYPE;

/* IoCreateFile options */
#define IO_FORCE_ACCESS_CHECK 0x0001
/* IO_FORCE_ACCESS_CHECK asks through IoCreateFile's own options for the check
   OBJ_FORCE_ACCESS_CHECK asks for through the object attributes. */
#define IO_NO_PARAMETER_CHECKING 0x0100

/* Kernel-mode opens skip access checks unless OBJ_FORCE_ACCESS_CHECK or
 * IO_FORCE_ACCESS_CHECK asks for them; then the caller's (or the client it
 * impersonates) rights decide, as for a user-mode open. */
NTSTATUS IoCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK iosb, PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                      ULONG shareAccess, ULONG disposition, ULONG createOptions, PVOID eaBuffer,
                      ULONG eaLength, CREATE_FILE_TYPE createFileType, PVOID internalParameters,
                      ULONG options);

/* Byte offsets with a meaning of their own (high part -1). */
#define FILE_WRITE_TO_END_OF_FILE 0xffffffff
/* With HighPart -1 both values are negative as QuadPart: FILE_WRITE_TO_END_OF_FILE gives -1 and
   FILE_USE_FILE_POINTER_POSITION gives -2. */
#define FILE_USE_FILE_POINTER_POSITION 0xfffffffe
/* iosb->Information receives the bytes moved; key may be NULL. */
NTSTATUS ZwReadFile(HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext,
                    PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length, PLARGE_INTEGER offset,
                    PULONG key);
NTSTATUS ZwWriteFile(HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext,
                     PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length, PLARGE_INTEGER offset,
                     PULONG key);
/* Makes the file's written data durable: a host file is synced to its
 * medium (fdatasync); a handle without write access is refused. */
NTSTATUS ZwFlushBuffersFile(HANDLE handle, PIO_STATUS_BLOCK iosb);
NTSTATUS ZwQueryInformationFile(HANDLE handle, PIO_STATUS_BLOCK iosb, PVOID information,
                                ULONG length, FILE_INFORMATION_CLASS cls);
NTSTATUS ZwSetInformationFile(HANDLE handle, PIO_STATUS_BLOCK iosb, PVOID information,
                              ULONG length, FILE_INFORMATION_CLASS cls);

/* ---------------------------------------------------------------- file systems */

typedef struct _FSRTL_COMMON_FCB_HEADER {
    /* Opens the per-file block that FsContext points at, so code outside the file system can read
       the sizes; AllocationSize, FileSize and ValidDataLength are byte counts with ValidDataLength
       ≤ FileSize ≤ AllocationSize. */
    CSHORT NodeTypeCode;
    CSHORT NodeByteSize;
    UCHAR Flags;
    UCHAR IsFastIoPossible;
    UCHAR Flags2;
    UCHAR Reserved;
    PVOID Resource;
    PVOID PagingIoResource;
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER FileSize;
    LARGE_INTEGER ValidDataLength;
} FSRTL_COMMON_FCB_HEADER, *PFSRTL_COMMON_FCB_HEADER;

typedef struct _ERESOURCE *PERESOURCE;
typedef struct _COMPRESSED_DATA_INFO COMPRESSED_DATA_INFO, *PCOMPRESSED_DATA_INFO;

/* Fast I/O routines return TRUE when they handled the call and FALSE to send the caller down the
   IRP path. */
typedef BOOLEAN (*PFAST_IO_CHECK_IF_POSSIBLE)(PFILE_OBJECT, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG,
                                              BOOLEAN, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_READ)(PFILE_OBJECT, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, PVOID,
                                 PIO_STATUS_BLOCK, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_WRITE)(PFILE_OBJECT, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, PVOID,
                                  PIO_STATUS_BLOCK, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_QUERY_BASIC_INFO)(PFILE_OBJECT, BOOLEAN, PFILE_BASIC_INFORMATION,
                                             PIO_STATUS_BLOCK, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_QUERY_STANDARD_INFO)(PFILE_OBJECT, BOOLEAN, PFILE_STANDARD_INFORMATION,
                                                PIO_STATUS_BLOCK, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_LOCK)(PFILE_OBJECT, PLARGE_INTEGER, PLARGE_INTEGER, PEPROCESS, ULONG,
                                 BOOLEAN, BOOLEAN, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_UNLOCK_SINGLE)(PFILE_OBJECT, PLARGE_INTEGER, PLARGE_INTEGER, PEPROCESS,
                                          ULONG, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_UNLOCK_ALL)(PFILE_OBJECT, PEPROCESS, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_UNLOCK_ALL_BY_KEY)(PFILE_OBJECT, PVOID, ULONG, PIO_STATUS_BLOCK,
                                              PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_DEVICE_CONTROL)(PFILE_OBJECT, BOOLEAN, PVOID, ULONG, PVOID, ULONG,
                                           ULONG, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
typedef VOID (*PFAST_IO_ACQUIRE_FILE)(PFILE_OBJECT);
typedef VOID (*PFAST_IO_RELEASE_FILE)(PFILE_OBJECT);
typedef VOID (*PFAST_IO_DETACH_DEVICE)(PDEVICE_OBJECT, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_QUERY_NETWORK_OPEN_INFO)(PFILE_OBJECT, BOOLEAN,
                                                    PFILE_NETWORK_OPEN_INFORMATION,
                                                    PIO_STATUS_BLOCK, PDEVICE_OBJECT);
typedef NTSTATUS (*PFAST_IO_ACQUIRE_FOR_MOD_WRITE)(PFILE_OBJECT, PLARGE_INTEGER, PERESOURCE *,
                                                   PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_MDL_READ)(PFILE_OBJECT, PLARGE_INTEGER, ULONG, ULONG, PMDL *,
                                     PIO_STATUS_BLOCK, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_MDL_READ_COMPLETE)(PFILE_OBJECT, PMDL, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_PREPARE_MDL_WRITE)(PFILE_OBJECT, PLARGE_INTEGER, ULONG, ULONG, PMDL *,
                                              PIO_STATUS_BLOCK, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_MDL_WRITE_COMPLETE)(PFILE_OBJECT, PLARGE_INTEGER, PMDL, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_READ_WRITE_COMPRESSED)(PFILE_OBJECT, PLARGE_INTEGER, ULONG, ULONG, PVOID,
                                                  PMDL *, PIO_STATUS_BLOCK, PCOMPRESSED_DATA_INFO,
                                                  ULONG, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_MDL_COMPLETE_COMPRESSED)(PFILE_OBJECT, PMDL, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_MDL_WRITE_COMPLETE_COMPRESSED)(PFILE_OBJECT, PLARGE_INTEGER, PMDL,
                                                          PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_QUERY_OPEN)(PIRP, PFILE_NETWORK_OPEN_INFORMATION, PDEVICE_OBJECT);
typedef NTSTATUS (*PFAST_IO_RELEASE_FOR_MOD_WRITE)(PFILE_OBJECT, PERESOURCE, PDEVICE_OBJECT);
typedef NTSTATUS (*PFAST_IO_ACQUIRE_FOR_CCFLUSH)(PFILE_OBJECT, PDEVICE_OBJECT);
typedef NTSTATUS (*PFAST_IO_RELEASE_FOR_CCFLUSH)(PFILE_OBJECT, PDEVICE_OBJECT);

struct _FAST_IO_DISPATCH {
    /* Set to sizeof(FAST_IO_DISPATCH); a NULL member means that call is not offered. */
    ULONG SizeOfFastIoDispatch;
    PFAST_IO_CHECK_IF_POSSIBLE FastIoCheckIfPossible;
    PFAST_IO_READ FastIoRead;
    PFAST_IO_WRITE FastIoWrite;
    PFAST_IO_QUERY_BASIC_INFO FastIoQueryBasicInfo;
    PFAST_IO_QUERY_STANDARD_INFO FastIoQueryStandardInfo;
    PFAST_IO_LOCK FastIoLock;
    PFAST_IO_UNLOCK_SINGLE FastIoUnlockSingle;
    PFAST_IO_UNLOCK_ALL FastIoUnlockAll;
    PFAST_IO_UNLOCK_ALL_BY_KEY FastIoUnlockAllByKey;
    PFAST_IO_DEVICE_CONTROL FastIoDeviceControl;
    PFAST_IO_ACQUIRE_FILE AcquireFileForNtCreateSection;
    PFAST_IO_RELEASE_FILE ReleaseFileForNtCreateSection;
    /* Called on a device attached above another that is being deleted, so it can detach itself. */
    PFAST_IO_DETACH_DEVICE FastIoDetachDevice;
    PFAST_IO_QUERY_NETWORK_OPEN_INFO FastIoQueryNetworkOpenInfo;
    PFAST_IO_ACQUIRE_FOR_MOD_WRITE AcquireForModWrite;
    PFAST_IO_MDL_READ MdlRead;
    PFAST_IO_MDL_READ_COMPLETE MdlReadComplete;
    PFAST_IO_PREPARE_MDL_WRITE PrepareMdlWrite;
    PFAST_IO_MDL_WRITE_COMPLETE MdlWriteComplete;
    PFAST_IO_READ_WRITE_COMPRESSED FastIoReadCompressed;
    PFAST_IO_READ_WRITE_COMPRESSED FastIoWriteCompressed;
    PFAST_IO_MDL_COMPLETE_COMPRESSED MdlReadCompleteCompressed;
    PFAST_IO_MDL_WRITE_COMPLETE_COMPRESSED MdlWriteCompleteCompressed;
    PFAST_IO_QUERY_OPEN FastIoQueryOpen;
    PFAST_IO_RELEASE_FOR_MOD_WRITE ReleaseForModWrite;
    PFAST_IO_ACQUIRE_FOR_CCFLUSH AcquireForCcFlush;
    PFAST_IO_RELEASE_FOR_CCFLUSH ReleaseForCcFlush;
};

/* ---------------------------------------------------------------- debug */

ULONG DbgPrint(PCSTR format, ...);

#ifdef __cplusplus
}
#endif

#endif /* CORDWAIN_NK_KERNEL_H */
