// nk_object.cpp - objects, the object name space, handles, pool and string
// routines of the kernel stand-in.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "nk_internal.h"

// Object types are compared by address, so each exists once; the string is used only in bug check
// text.
_OBJECT_TYPE nk::gDeviceType{"Device"}, nk::gDriverType{"Driver"}, nk::gFileType{"File"},
    nk::gEventType{"Event"}, nk::gThreadType{"Thread"}, nk::gDirectoryType{"Directory"},
    nk::gLinkType{"SymbolicLink"}, nk::gTokenType{"Token"}, nk::gHostFolderType{"HostFolder"};

static POBJECT_TYPE gEventTypePtr = &nk::gEventType;
static POBJECT_TYPE gFileTypePtr = &nk::gFileType;
static POBJECT_TYPE gThreadTypePtr = &nk::gThreadType;
// These pointer-to-pointer variables match the kernel export shape: callers pass *IoFileObjectType
// and similar.
POBJECT_TYPE *ExEventObjectType = &gEventTypePtr;
POBJECT_TYPE *IoFileObjectType = &gFileTypePtr;
POBJECT_TYPE *PsThreadType = &gThreadTypePtr;

namespace nk {
namespace {

// Counts objects that are created and not yet freed, minus those marked with KeptForTheProcess.
std::atomic<long> gLiveObjects{0};

// One entry per open handle. Each handle holds one reference and one count in Header::handles.
struct HandleEntry {
    Header *object;
    bool kernel;
    ACCESS_MASK access;
};

struct NameSpace {
    std::map<std::string, Header *> names;  // lower-case full name -> object
    // Handles are keyed by their value. nextHandle starts at 4 and steps by 4 (4, 8, 12, …) and is
    // never reused, so a closed value never names another object.
    std::map<uintptr_t, HandleEntry> handles;
    uintptr_t nextHandle = 4;
};

NameSpace &Space()
{
    // Built once on first use. The C++ guarantees on static local initialisation make this safe
    // under concurrent first calls, and the pointer is never deleted.
    static NameSpace *space = [] {
        auto *s = new NameSpace;
        // The fixed directories of the name space; they live for the process.
        for (const char *dir : {"\\", "\\Device", "\\DosDevices", "\\Driver", "\\FileSystem"}) {
            void *body = CreateObject(&gDirectoryType, 8, nullptr);
            Header *h = HeaderOf(body);
            // name keeps the case given, while the key is lower case, so lookups ignore case.
            h->name = dir;
            h->permanent = true;
            std::string key = dir;
            for (auto &c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            s->names[key] = h;
            // The fixed directories are left out of the live count.
            KeptForTheProcess(body);
        }
        return s;
    }();
    return *space;
}

std::string Lower(std::string s)
{
    for (auto &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// "\??\x" and "\GLOBAL??\x" are "\DosDevices\x".
std::string Canonical(const std::string &name)
{
    std::string lower = Lower(name);
    if (lower.rfind("\\??\\", 0) == 0) return "\\DosDevices\\" + name.substr(4);
    if (lower == "\\??") return "\\DosDevices";
    if (lower.rfind("\\global??\\", 0) == 0) return "\\DosDevices\\" + name.substr(10);
    return name;
}

// "\Device\Foo" gives "\Device"; "\Foo" and names without a backslash give "\".
std::string Parent(const std::string &name)
{
    size_t p = name.find_last_of('\\');
    if (p == 0 || p == std::string::npos) return "\\";
    return name.substr(0, p);
}

}  // namespace

[[noreturn]] void BugCheck(const char *code, const char *detail)
{
    fprintf(stderr, "*** STOP: %s: %s\n", code, detail);
    fflush(stderr);
    // Prints the code and detail to stderr and aborts, so it never returns.
    abort();
}

// Recursive, so the thread holding it may take it again.
std::recursive_mutex &ObjectLock()
{
    static std::recursive_mutex lock;
    return lock;
}

// Header and body share one 16-aligned block, with the body kHeaderSize bytes after the header.
// The body is zeroed, and the single reference belongs to the caller.
void *CreateObject(_OBJECT_TYPE *type, size_t bodySize, void (*destroy)(void *))
{
    void *raw = ::operator new(kHeaderSize + bodySize, std::align_val_t(16));
    Header *h = new (raw) Header;
    h->magic = kObjectMagic;
    h->type = type;
    h->refs = 1;
    h->handles = 0;
    h->permanent = false;
    h->destroy = destroy;
    void *body = BodyOf(h);
    memset(body, 0, bodySize);
    gLiveObjects++;
    return body;
}

Header *HeaderOf(const void *body)
{
    if (body == nullptr) BugCheck("INVALID_OBJECT", "null object pointer");
    auto *h = reinterpret_cast<Header *>(const_cast<char *>(static_cast<const char *>(body)) -
                                         kHeaderSize);
    // A null pointer, or one whose header lacks the magic, bug checks. ObfDereferenceObject clears
    // the magic before freeing.
    if (h->magic != kObjectMagic) BugCheck("INVALID_OBJECT", "pointer is not an object");
    return h;
}

std::string Utf16ToUtf8(const WCHAR *s, size_t units)
{
    std::string out;
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = s[i];
        // A surrogate pair is joined into one code point, while a lone surrogate is encoded as a
        // 3-byte value. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // 0x1F600 becomes F0 9F 98 80: 0x1F600 >> 18 is 0, then 0x1F, 0x18 and 0 with the 0x80
            // marks added.
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Lead bytes C0, C1 and F5–FF and stray continuation bytes fail at once. Overlong 3- and 4-byte
// forms fail after decoding. With strict set, encoded surrogates fail too. On failure *out may
// hold a partial result.
bool Utf8ToUtf16(const std::string &s, bool strict, std::u16string *out)
{
    out->clear();
    size_t i = 0;
    while (i < s.size()) {
        const auto lead = static_cast<unsigned char>(s[i]);
        size_t more;
        uint32_t c;
        if (lead < 0x80) {
            more = 0;
            c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            c = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            c = lead & 0x07;
        } else {
            return false;  // a continuation byte, an overlong lead or no UTF-8 at all
        }
        // Fails when fewer than more bytes follow. Example: E2 82 at the end of the string gives
        // size − i = 2 ≤ 2.
        if (s.size() - i <= more) return false;
        for (size_t k = 1; k <= more; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            c = (c << 6) | (next & 0x3F);
        }
        if ((more == 2 && c < 0x800) || (more == 3 && (c < 0x10000 || c > 0x10FFFF))) return false;
        if (c >= 0xD800 && c <= 0xDFFF && strict) return false;
        // The inverse of the join in Utf16ToUtf8: 0x1F600 − 0x10000 = 0xF600 splits into D83D and
        // DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(c));
        }
        i += more + 1;
    }
    return true;
}

std::string FromUnicode(const UNICODE_STRING *s)
{
    if (s == nullptr || s->Buffer == nullptr) return std::string();
    // Length is in bytes and is halved to get code units. A null string or null buffer gives an
    // empty result.
    return Utf16ToUtf8(s->Buffer, s->Length / sizeof(WCHAR));
}

// On success the name table takes a reference of its own. An existing name gives COLLISION, unless
// openIf is set and the types match. Then the existing object is returned in *existing with a
// reference for the caller, along with STATUS_OBJECT_NAME_EXISTS.
NTSTATUS InsertName(void *body, const std::string &rawName, bool permanent, bool openIf,
                    void **existing)
{
    std::lock_guard<std::recursive_mutex> lock(ObjectLock());
    NameSpace &space = Space();
    std::string name = Canonical(rawName);
    // A trailing backslash is rejected, so the root "\" can never be inserted again.
    if (name.empty() || name[0] != '\\' || name.back() == '\\') return STATUS_OBJECT_NAME_INVALID;
    std::string key = Lower(name);
    auto it = space.names.find(key);
    if (it != space.names.end()) {
        if (openIf && existing != nullptr && it->second->type == HeaderOf(body)->type) {
            it->second->refs++;
            *existing = BodyOf(it->second);
            return STATUS_OBJECT_NAME_EXISTS;
        }
        return STATUS_OBJECT_NAME_COLLISION;
    }
    // The parent must already exist and be a directory: "\Device\A\B" needs a directory named
    // "\Device\A".
    auto parent = space.names.find(Lower(Parent(name)));
    if (parent == space.names.end() || parent->second->type != &gDirectoryType)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    Header *h = HeaderOf(body);
    h->name = name;
    h->permanent = permanent;
    // RemoveName drops this reference.
    h->refs++;
    space.names[key] = h;
    return STATUS_SUCCESS;
}

void RemoveName(void *body)
{
    Header *h = HeaderOf(body);
    {
        std::lock_guard<std::recursive_mutex> lock(ObjectLock());
        // An unnamed object returns early, so a second call does nothing. The dereference happens
        // outside the lock.
        if (h->name.empty()) return;
        Space().names.erase(Lower(h->name));
        h->name.clear();
    }
    ObfDereferenceObject(body);
}

// Exact lookup without following links; returns the body with a new reference, or nullptr.
void *FindNamed(const std::string &name)
{
    std::lock_guard<std::recursive_mutex> lock(ObjectLock());
    auto it = Space().names.find(Lower(Canonical(name)));
    if (it == Space().names.end()) return nullptr;
    it->second->refs++;
    return BodyOf(it->second);
}

NTSTATUS Resolve(const std::string &rawName, void **object, std::string *remainder)
{
    std::lock_guard<std::recursive_mutex> lock(ObjectLock());
    NameSpace &space = Space();
    std::string name = Canonical(rawName);
    // Links are followed up to 32 times; a longer chain or a cycle ends in
    // STATUS_OBJECT_NAME_INVALID.
    for (int reparse = 0; reparse < 32; ++reparse) {
        if (name.empty() || name[0] != '\\') return STATUS_OBJECT_NAME_INVALID;
        // Walk the components from the root; stop at the first object that
        // is not a directory.
        size_t pos = 0;
        Header *found = nullptr;
        size_t foundEnd = 0;
        while (pos < name.size()) {
            size_t next = name.find('\\', pos + 1);
            size_t end = next == std::string::npos ? name.size() : next;
            auto it = space.names.find(Lower(name.substr(0, end)));
            if (it == space.names.end()) {
                // A missing last component gives NAME_NOT_FOUND, while a missing middle one gives
                // PATH_NOT_FOUND.
                return next == std::string::npos ? STATUS_OBJECT_NAME_NOT_FOUND
                                                 : STATUS_OBJECT_PATH_NOT_FOUND;
            }
            found = it->second;
            foundEnd = end;
            if (found->type != &gDirectoryType) break;
            pos = end;
        }
        if (found == nullptr) return STATUS_OBJECT_NAME_INVALID;
        // rest is empty or starts with a backslash. A name that ends on a directory returns that
        // directory itself with an empty remainder.
        std::string rest = name.substr(foundEnd);
        if (found->type == &gLinkType) {
            const auto *target = static_cast<const char *>(BodyOf(found));
            // A link's body is its target, a NUL-terminated string. Example: "\DosDevices\C:\f"
            // with "\DosDevices\C:" linking to "\Device\Disk" becomes "\Device\Disk\f", and the
            // walk starts over.
            name = Canonical(std::string(target) + rest);
            continue;
        }
        found->refs++;
        *object = BodyOf(found);
        *remainder = rest;
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_INVALID;
}

// Each handle adds one reference and one handle count; ZwClose undoes both.
NTSTATUS CreateHandle(void *body, bool kernel, ACCESS_MASK access, PHANDLE handle)
{
    std::lock_guard<std::recursive_mutex> lock(ObjectLock());
    NameSpace &space = Space();
    Header *h = HeaderOf(body);
    uintptr_t value = space.nextHandle;
    space.nextHandle += 4;
    h->refs++;
    h->handles++;
    space.handles[value] = HandleEntry{h, kernel, access};
    *handle = reinterpret_cast<HANDLE>(value);
    return STATUS_SUCCESS;
}

}  // namespace nk

using namespace nk;

// ------------------------------------------------------------------ objects

namespace {

// A single hook, run after a successful ObReferenceObjectByHandle whose object has the matching
// type.
struct ReferenceHook {
    POBJECT_TYPE type;
    void (*hook)(void *);
    void *context;
};
ReferenceHook gReferenceHook{};  // guarded by the object lock

}  // namespace

extern "C" NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type,
                                              KPROCESSOR_MODE mode, PVOID *object,
                                              POBJECT_HANDLE_INFORMATION info)
{
    (void)access;
    // The hook is copied under the lock and called after it is released, so it runs with the
    // values current at lookup.
    ReferenceHook hook{};
    {
        std::lock_guard<std::recursive_mutex> lock(ObjectLock());
        auto &handles = Space().handles;
        auto it = handles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == handles.end()) return STATUS_INVALID_HANDLE;
        // A user-mode caller cannot name a kernel handle.
        if (mode == UserMode && it->second.kernel) return STATUS_INVALID_HANDLE;
        // A null type accepts an object of any type.
        if (type != nullptr && it->second.object->type != type) return STATUS_OBJECT_TYPE_MISMATCH;
        it->second.object->refs++;
        *object = BodyOf(it->second.object);
        if (info != nullptr) {
            info->HandleAttributes = 0;
            info->GrantedAccess = it->second.access;
        }
        if (gReferenceHook.hook != nullptr && gReferenceHook.type == it->second.object->type) hook = gReferenceHook;
    }
    if (hook.hook != nullptr) hook.hook(hook.context);
    return STATUS_SUCCESS;
}

extern "C" void NkSetReferenceByHandleHook(POBJECT_TYPE type, void (*hook)(void *context), void *context)
{
    std::lock_guard<std::recursive_mutex> lock(ObjectLock());
    // Replaces any earlier hook; a null hook turns hooking off.
    gReferenceHook = ReferenceHook{type, hook, context};
}

extern "C" LONG_PTR ObfReferenceObject(PVOID object)
{
    return ++HeaderOf(object)->refs;
}

// At zero it runs destroy, clears the magic and frees the block; below zero it bug checks with the
// type name. A named object cannot reach zero while named, since the name holds a reference.
extern "C" LONG_PTR ObfDereferenceObject(PVOID object)
{
    Header *h = HeaderOf(object);
    long left = --h->refs;
    if (left < 0) BugCheck("REFERENCE_BY_POINTER", h->type->name);
    if (left == 0) {
        if (h->destroy != nullptr) h->destroy(object);
        h->magic = 0;
        h->~Header();
        ::operator delete(h, std::align_val_t(16));
        gLiveObjects--;
    }
    return left;
}

// If no handle is open the name goes now, taking its reference with it; otherwise ZwClose removes
// it when the last handle closes.
extern "C" void ObMakeTemporaryObject(PVOID object)
{
    Header *h = HeaderOf(object);
    bool remove;
    {
        std::lock_guard<std::recursive_mutex> lock(ObjectLock());
        h->permanent = false;
        remove = h->handles == 0 && !h->name.empty();
    }
    if (remove) RemoveName(object);
}

extern "C" NTSTATUS ZwMakeTemporaryObject(HANDLE handle)
{
    PVOID object;
    // The reference taken here keeps the object alive while its name, and that name's reference,
    // are removed.
    NTSTATUS status = ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    ObMakeTemporaryObject(object);
    ObfDereferenceObject(object);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS ZwClose(HANDLE handle)
{
    Header *h;
    bool lastHandle, removeName;
    {
        std::lock_guard<std::recursive_mutex> lock(ObjectLock());
        auto &handles = Space().handles;
        auto it = handles.find(reinterpret_cast<uintptr_t>(handle));
        // The entry is removed under the lock. The file callback, the name removal and then the
        // handle's own reference follow, so the object stays alive through the first two.
        if (it == handles.end()) return STATUS_INVALID_HANDLE;
        h = it->second.object;
        handles.erase(it);
        lastHandle = --h->handles == 0;
        removeName = lastHandle && !h->permanent && !h->name.empty();
    }
    void *body = BodyOf(h);
    if (lastHandle && h->type == &gFileType) FileObjectHandlesClosed(static_cast<PFILE_OBJECT>(body));
    if (removeName) RemoveName(body);
    ObfDereferenceObject(body);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS ZwCreateDirectoryObject(PHANDLE handle, ACCESS_MASK access,
                                            POBJECT_ATTRIBUTES attributes)
{
    if (attributes == nullptr || attributes->ObjectName == nullptr) return STATUS_INVALID_PARAMETER;
    void *body = CreateObject(&gDirectoryType, 8, nullptr);
    void *existing = nullptr;
    NTSTATUS status = InsertName(body, FromUnicode(attributes->ObjectName),
                                 (attributes->Attributes & OBJ_PERMANENT) != 0,
                                 (attributes->Attributes & OBJ_OPENIF) != 0, &existing);
    // With OBJ_OPENIF an existing directory is opened instead. The new body is discarded and
    // NAME_EXISTS is passed back to the caller.
    if (status == STATUS_OBJECT_NAME_EXISTS) {
        ObfDereferenceObject(body);
        body = existing;
    } else if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(body);
        return status;
    }
    NTSTATUS hs = CreateHandle(body, (attributes->Attributes & OBJ_KERNEL_HANDLE) != 0, access, handle);
    // Drops the creation or lookup reference, so the directory lives on through its name and
    // handle references.
    ObfDereferenceObject(body);
    return NT_SUCCESS(hs) ? status : hs;
}

// ------------------------------------------------------------------ pool

namespace {

// Sits before every block. kPoolHeader reserves 32 bytes for it, more than its size, which keeps
// the body at the alignment malloc gives, up to 32.
struct PoolHeader {
    uint64_t magic;
    ULONG tag;
    SIZE_T size;
};
constexpr size_t kPoolHeader = 32;
constexpr uint64_t kPoolMagic = 0x504f4f4c424c4f4bull;

std::mutex gPoolLock;
// Outstanding bytes per tag, read by NkPoolBytesOutstanding.
std::map<ULONG, SIZE_T> gPoolBytes;
struct PoolFreeHook {
    ULONG tag;
    void (*hook)(void *);
    void *context;
};
PoolFreeHook gPoolFreeHook{};  // guarded by gPoolLock

}  // namespace

extern "C" PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag)
{
    (void)type;
    // Zero bytes, or more than 2^31, give null instead of memory.
    if (bytes == 0 || bytes > (SIZE_T(1) << 31)) return nullptr;
    auto *raw = static_cast<unsigned char *>(malloc(kPoolHeader + bytes));
    if (raw == nullptr) return nullptr;
    auto *ph = reinterpret_cast<PoolHeader *>(raw);
    ph->magic = kPoolMagic;
    ph->tag = tag;
    ph->size = bytes;
    // Pool is not zeroed by the kernel; a recognisable pattern shows any
    // read of memory the driver never wrote.
    memset(raw + kPoolHeader, 0xA5, bytes);
    std::lock_guard<std::mutex> lock(gPoolLock);
    gPoolBytes[tag] += bytes;
    return raw + kPoolHeader;
}

extern "C" PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes)
{
    return ExAllocatePoolWithTag(type, bytes, 0x656e6f4e);  // "None"
}

// Tag 0 skips the tag check (this is how ExFreePool calls it). The byte count is charged to the
// stored tag.
extern "C" void ExFreePoolWithTag(PVOID p, ULONG tag)
{
    if (p == nullptr) BugCheck("BAD_POOL_CALLER", "free of a null pointer");
    auto *raw = static_cast<unsigned char *>(p) - kPoolHeader;
    auto *ph = reinterpret_cast<PoolHeader *>(raw);
    if (ph->magic != kPoolMagic) BugCheck("BAD_POOL_CALLER", "free of memory that is no pool block");
    if (tag != 0 && ph->tag != tag) BugCheck("BAD_POOL_CALLER", "pool tag does not match");
    PoolFreeHook hook{};
    {
        std::lock_guard<std::mutex> lock(gPoolLock);
        gPoolBytes[ph->tag] -= ph->size;
        if (gPoolFreeHook.hook != nullptr && gPoolFreeHook.tag == ph->tag) hook = gPoolFreeHook;
    }
    // The magic is cleared so that a second free of the same block bug checks while the memory
    // still holds the header.
    ph->magic = 0;
    free(raw);
    // The hook runs after the memory is gone and outside gPoolLock.
    if (hook.hook != nullptr) hook.hook(hook.context);
}

extern "C" void NkSetPoolFreeHook(ULONG tag, void (*hook)(void *context), void *context)
{
    std::lock_guard<std::mutex> lock(gPoolLock);
    // A single hook; a later call replaces it.
    gPoolFreeHook = PoolFreeHook{tag, hook, context};
}

extern "C" void ExFreePool(PVOID p)
{
    ExFreePoolWithTag(p, 0);
}

extern "C" SIZE_T NkPoolBytesOutstanding(ULONG tag)
{
    std::lock_guard<std::mutex> lock(gPoolLock);
    auto it = gPoolBytes.find(tag);
    // A tag never used and a tag whose blocks were all freed both give 0.
    return it == gPoolBytes.end() ? 0 : it->second;
}

// Checks that body is an object and drops it from the live count; the object itself stays.
void nk::KeptForTheProcess(void *body)
{
    HeaderOf(body);
    gLiveObjects--;
}

extern "C" LONG NkLiveObjectCount(void)
{
    return gLiveObjects.load();
}

extern "C" LONG NkObjectReferenceCount(PVOID object)
{
    return HeaderOf(object)->refs.load();
}

// ------------------------------------------------------------------ strings

extern "C" void RtlInitUnicodeString(PUNICODE_STRING s, PCWSTR source)
{
    // Length excludes the terminator and MaximumLength includes it: L"ab" gives 4 and 6. A null
    // source gives 0 and 0 with a null buffer.
    size_t n = 0;
    if (source != nullptr)
        while (source[n] != 0) ++n;
    s->Buffer = const_cast<PWSTR>(source);
    s->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    s->MaximumLength = source != nullptr ? static_cast<USHORT>((n + 1) * sizeof(WCHAR)) : 0;
}

extern "C" void RtlInitAnsiString(PANSI_STRING s, PCSTR source)
{
    // Same as the wide version, but in bytes: "ab" gives Length 2 and MaximumLength 3.
    size_t n = source != nullptr ? strlen(source) : 0;
    s->Buffer = const_cast<PCHAR>(source);
    s->Length = static_cast<USHORT>(n);
    s->MaximumLength = source != nullptr ? static_cast<USHORT>(n + 1) : 0;
}

// The ANSI code page of the stand-in is UTF-8 (code page 65001), the host's
// own encoding of file names. The disk driver's image name arrives in this
// code page and ends as a host path: with UTF-8 every host path the storage
// stack is given survives the round trip, whatever its language, where a
// single-byte code page would either lose the name or turn each byte of a
// multi-byte character into a character of its own and so name another
// file. Bytes that are no well-formed UTF-8 fail with
// STATUS_ILLEGAL_CHARACTER instead of being replaced, so that a name is
// never guessed at.
extern "C" NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING dest, const ANSI_STRING *source,
                                                 BOOLEAN allocate)
{
    std::u16string units;
    if (!Utf8ToUtf16(std::string(source->Buffer, source->Length), true, &units)) return STATUS_ILLEGAL_CHARACTER;
    size_t bytes = units.size() * sizeof(WCHAR);
    // The result plus terminator must fit a USHORT length. 32766 units need 65534 bytes and pass;
    // 32767 units need 65536 and fail.
    if (bytes + sizeof(WCHAR) > 0xFFFE) return STATUS_INVALID_PARAMETER;
    if (allocate) {
        dest->Buffer = static_cast<PWSTR>(
            ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), 0x72745355));  // "UStr"
        if (dest->Buffer == nullptr) return STATUS_NO_MEMORY;
        dest->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    } else if (dest->MaximumLength < bytes) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (!units.empty()) memcpy(dest->Buffer, units.data(), bytes);
    dest->Length = static_cast<USHORT>(bytes);
    // The terminator is written only when there is room for it.
    if (dest->MaximumLength >= bytes + sizeof(WCHAR)) dest->Buffer[units.size()] = 0;
    return STATUS_SUCCESS;
}

extern "C" void RtlFreeUnicodeString(PUNICODE_STRING s)
{
    // Only for buffers allocated above: the tag check bug checks on any other pool block.
    if (s->Buffer != nullptr) ExFreePoolWithTag(s->Buffer, 0x72745355);
    s->Buffer = nullptr;
    s->Length = s->MaximumLength = 0;
}

extern "C" NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING dest, PCUNICODE_STRING source)
{
    if (source->Length == 0) return STATUS_SUCCESS;
    if (size_t(dest->Length) + source->Length > dest->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    // memmove allows overlap. Example: Length 4, MaximumLength 10, appending Length 4 gives 8, and
    // the terminator fits since 8 + 2 ≤ 10.
    memmove(reinterpret_cast<char *>(dest->Buffer) + dest->Length, source->Buffer, source->Length);
    dest->Length = static_cast<USHORT>(dest->Length + source->Length);
    if (dest->Length + sizeof(WCHAR) <= dest->MaximumLength)
        dest->Buffer[dest->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING dest, PCWSTR source)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, source);
    return RtlAppendUnicodeStringToString(dest, &s);
}

extern "C" NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING s)
{
    // Base 0 means 10. Only bases 2, 8, 10 and 16 are accepted.
    if (base == 0) base = 10;
    if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
    char digits[33];
    int n = 0;
    do {
        ULONG d = value % base;
        // Digits come out least significant first and are reversed on copy: 255 in base 16 is
        // "FF". 33 slots hold the 32 binary digits of any ULONG.
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        value /= base;
    } while (value != 0);
    if (size_t(n) * sizeof(WCHAR) > s->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (int i = 0; i < n; ++i) s->Buffer[i] = static_cast<WCHAR>(digits[n - 1 - i]);
    s->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    if (s->Length + sizeof(WCHAR) <= s->MaximumLength) s->Buffer[n] = 0;
    return STATUS_SUCCESS;
}

extern "C" ULONG DbgPrint(PCSTR format, ...)
{
    // Read once per process: output is on if NK_DEBUG_PRINT is set at all. The call always returns
    // 0.
    static const bool enabled = getenv("NK_DEBUG_PRINT") != nullptr;
    if (enabled) {
        va_list ap;
        va_start(ap, format);
        vfprintf(stderr, format, ap);
        va_end(ap);
    }
    return 0;
}

// ------------------------------------------------------------------ host side

extern "C" BOOLEAN NkObjectNameExists(const char *name)
{
    std::lock_guard<std::recursive_mutex> lock(ObjectLock());
    // Checks the exact name without following links.
    return Space().names.count(Lower(Canonical(name))) != 0;
}

extern "C" BOOLEAN NkQuerySymbolicLink(const char *name, char *buffer, size_t size)
{
    std::lock_guard<std::recursive_mutex> lock(ObjectLock());
    auto it = Space().names.find(Lower(Canonical(name)));
    if (it == Space().names.end() || it->second->type != &gLinkType || size == 0) return FALSE;
    // Copies the target, cut to size − 1 characters and terminated. Returns FALSE for a missing
    // name, a name that is not a link, or a size of 0.
    snprintf(buffer, size, "%s", static_cast<const char *>(BodyOf(it->second)));
    return TRUE;
}
