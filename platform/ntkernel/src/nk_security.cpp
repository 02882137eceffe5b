// nk_security.cpp - object security of the kernel stand-in: security
// identifiers, access lists and descriptors as the Rtl routines build them,
// the access list a driver sets on its device, and the access check that
// opens run against it with the identity of the calling (or impersonating)
// thread.
#include <cstdio>
#include <cstring>
#include <vector>

#include "nk_internal.h"

using namespace nk;

namespace {

struct Ace {
    UCHAR type;
    ACCESS_MASK mask;
    std::string sid;
};

// The access list of a device: present (possibly empty, which grants
// nothing) once a driver has set one.
struct DeviceAcl {
    std::vector<Ace> aces;
};

std::mutex gSecurityLock;  // guards the access lists of devices

std::string SidText(const SID *sid)
{
    ULONGLONG authority = 0;
    for (UCHAR b : sid->IdentifierAuthority.Value) authority = (authority << 8) | b;
    // Appended piece by piece: "-" + to_string(...) temporaries make GCC 12
    // at -O3 warn of an overlapping copy that cannot happen.
    std::string text = "S-";
    text += std::to_string(sid->Revision);
    text += '-';
    text += std::to_string(authority);
    for (UCHAR i = 0; i < sid->SubAuthorityCount; ++i) {
        text += '-';
        text += std::to_string(sid->SubAuthority[i]);
    }
    return text;
}

bool ValidSid(const SID *sid)
{
    return sid != nullptr && sid->Revision == SID_REVISION && sid->SubAuthorityCount <= 15;
}

// The identifiers the caller's token holds: its user and its groups.
std::vector<std::string> CallerSids()
{
    const ULONG user = EffectiveUser();
    std::vector<std::string> sids{"S-1-1-0", "S-1-5-11"};  // everyone, authenticated users
    if (user == NK_SYSTEM_USER) {
        sids.push_back("S-1-5-18");
        sids.push_back("S-1-5-32-544");
    } else {
        sids.push_back("S-1-5-21-0-0-0-" + std::to_string(user));
        if (user == NK_ADMIN_USER) sids.push_back("S-1-5-32-544");
    }
    return sids;
}

}  // namespace

// ------------------------------------------------------------------ Rtl routines

extern "C" ULONG RtlLengthSid(PSID sid)
{
    return 8 + 4 * ULONG(static_cast<const SID *>(sid)->SubAuthorityCount);
}

extern "C" NTSTATUS RtlCreateAcl(PACL acl, ULONG length, ULONG revision)
{
    if (length < sizeof(ACL) || length > 0xFFFF || revision != ACL_REVISION) return STATUS_INVALID_PARAMETER;
    memset(acl, 0, sizeof(ACL));
    acl->AclRevision = static_cast<UCHAR>(revision);
    acl->AclSize = static_cast<USHORT>(length & ~3u);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlAddAccessAllowedAce(PACL acl, ULONG revision, ACCESS_MASK mask, PSID sid)
{
    const auto *s = static_cast<const SID *>(sid);
    if (!ValidSid(s) || revision != ACL_REVISION) return STATUS_INVALID_PARAMETER;
    // Walk to the end of the entries already there.
    auto *base = reinterpret_cast<UCHAR *>(acl);
    ULONG used = sizeof(ACL);
    for (USHORT i = 0; i < acl->AceCount; ++i) used += reinterpret_cast<PACE_HEADER>(base + used)->AceSize;
    const ULONG size = ULONG(FIELD_OFFSET(ACCESS_ALLOWED_ACE, SidStart)) + RtlLengthSid(sid);
    if (used + size > acl->AclSize) return 0xC0000099L;  // STATUS_ALLOTTED_SPACE_EXCEEDED
    auto *ace = reinterpret_cast<PACCESS_ALLOWED_ACE>(base + used);
    ace->Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
    ace->Header.AceFlags = 0;
    ace->Header.AceSize = static_cast<USHORT>(size);
    ace->Mask = mask;
    memcpy(&ace->SidStart, sid, RtlLengthSid(sid));
    acl->AceCount++;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, ULONG revision)
{
    if (revision != SECURITY_DESCRIPTOR_REVISION) return 0xC0000059L;  // STATUS_UNKNOWN_REVISION
    memset(descriptor, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<PISECURITY_DESCRIPTOR>(descriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, BOOLEAN present, PACL dacl,
                                                 BOOLEAN defaulted)
{
    auto *sd = static_cast<PISECURITY_DESCRIPTOR>(descriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) return 0xC0000059L;
    if (sd->Control & SE_SELF_RELATIVE) return 0xC0000079L;  // STATUS_INVALID_SECURITY_DESCR
    sd->Control &= ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    sd->Dacl = present ? dacl : nullptr;
    if (present) sd->Control |= SE_DACL_PRESENT;
    if (present && defaulted) sd->Control |= SE_DACL_DEFAULTED;
    return STATUS_SUCCESS;
}

// ------------------------------------------------------------------ object security

extern "C" NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG attributes, PACCESS_STATE accessState,
                                          ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                          PHANDLE handle)
{
    (void)accessState;
    Header *h = HeaderOf(object);
    if (type != nullptr && h->type != type) return STATUS_OBJECT_TYPE_MISMATCH;
    if (mode == UserMode && h->type == &gDeviceType) {
        NTSTATUS status = CheckDeviceAccess(static_cast<PDEVICE_OBJECT>(object), access);
        if (!NT_SUCCESS(status)) return status;
    }
    return CreateHandle(object, mode == KernelMode && (attributes & OBJ_KERNEL_HANDLE) != 0, access, handle);
}

extern "C" NTSTATUS ZwSetSecurityObject(HANDLE handle, SECURITY_INFORMATION information,
                                        PSECURITY_DESCRIPTOR descriptor)
{
    PVOID object;
    OBJECT_HANDLE_INFORMATION info{};
    NTSTATUS status = ObReferenceObjectByHandle(handle, WRITE_DAC, nullptr, KernelMode, &object, &info);
    if (!NT_SUCCESS(status)) return status;
    const auto *sd = static_cast<const SECURITY_DESCRIPTOR *>(descriptor);
    if ((info.GrantedAccess & (WRITE_DAC | GENERIC_ALL)) == 0) {
        status = STATUS_ACCESS_DENIED;
    } else if (HeaderOf(object)->type != &gDeviceType) {
        status = STATUS_OBJECT_TYPE_MISMATCH;  // only device security is modelled
    } else if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION || (sd->Control & SE_SELF_RELATIVE)) {
        status = 0xC0000079L;  // STATUS_INVALID_SECURITY_DESCR
    } else if (information & DACL_SECURITY_INFORMATION) {
        // Parse the list before taking it: an entry the stand-in does not
        // understand fails the call rather than being ignored.
        DeviceAcl *acl = nullptr;
        if ((sd->Control & SE_DACL_PRESENT) && sd->Dacl != nullptr) {
            acl = new DeviceAcl;
            const auto *base = reinterpret_cast<const UCHAR *>(sd->Dacl);
            ULONG at = sizeof(ACL);
            for (USHORT i = 0; i < sd->Dacl->AceCount && NT_SUCCESS(status); ++i) {
                const auto *ace = reinterpret_cast<const ACCESS_ALLOWED_ACE *>(base + at);
                const auto *sid = reinterpret_cast<const SID *>(&ace->SidStart);
                if (at + sizeof(ACE_HEADER) > sd->Dacl->AclSize || at + ace->Header.AceSize > sd->Dacl->AclSize ||
                    (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE && ace->Header.AceType != ACCESS_DENIED_ACE_TYPE) ||
                    !ValidSid(sid) || FIELD_OFFSET(ACCESS_ALLOWED_ACE, SidStart) + RtlLengthSid(const_cast<SID *>(sid)) >
                                          ace->Header.AceSize) {
                    status = 0xC0000077L;  // STATUS_INVALID_ACL
                    break;
                }
                acl->aces.push_back(Ace{ace->Header.AceType, ace->Mask, SidText(sid)});
                at += ace->Header.AceSize;
            }
        }
        // A descriptor without a list (or with a null one) grants everyone
        // everything: the device is left without a list of its own.
        if (NT_SUCCESS(status)) {
            auto *device = static_cast<PDEVICE_OBJECT>(object);
            std::lock_guard<std::mutex> lock(gSecurityLock);
            std::swap(acl, *reinterpret_cast<DeviceAcl **>(&device->NkSecurity));
        }
        delete acl;
    }
    ObfDereferenceObject(object);
    return status;
}

// ------------------------------------------------------------------ access check

ACCESS_MASK nk::MapFileAccess(ACCESS_MASK access)
{
    ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & (GENERIC_READ | GENERIC_ALL)) mapped |= FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    if (access & (GENERIC_WRITE | GENERIC_ALL))
        mapped |= FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
    if (access & (GENERIC_EXECUTE | GENERIC_ALL)) mapped |= FILE_EXECUTE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    if (access & GENERIC_ALL) mapped |= FILE_ALL_ACCESS;
    return mapped;
}

NTSTATUS nk::CheckDeviceAccess(PDEVICE_OBJECT device, ACCESS_MASK access)
{
    const ACCESS_MASK wanted = MapFileAccess(access);
    const std::vector<std::string> sids = CallerSids();
    std::lock_guard<std::mutex> lock(gSecurityLock);
    const auto *acl = static_cast<const DeviceAcl *>(device->NkSecurity);
    if (acl == nullptr || wanted == 0) return STATUS_SUCCESS;
    // Entries in order: a denial of a right not yet granted ends the check.
    ACCESS_MASK granted = 0;
    for (const Ace &ace : acl->aces) {
        bool mine = false;
        for (const std::string &s : sids) mine = mine || s == ace.sid;
        if (!mine) continue;
        const ACCESS_MASK rights = MapFileAccess(ace.mask);
        if (ace.type == ACCESS_DENIED_ACE_TYPE && (rights & wanted & ~granted) != 0) return STATUS_ACCESS_DENIED;
        if (ace.type == ACCESS_ALLOWED_ACE_TYPE) granted |= rights;
        if ((wanted & ~granted) == 0) return STATUS_SUCCESS;
    }
    return STATUS_ACCESS_DENIED;
}

void nk::DestroyDeviceSecurity(PDEVICE_OBJECT device)
{
    delete static_cast<DeviceAcl *>(device->NkSecurity);
    device->NkSecurity = nullptr;
}
