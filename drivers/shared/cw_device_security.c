/*++

Module Name:

    cw_device_security.c

Abstract:

    Device security shared by the Cordwain drivers. A device created with
    the system's default security may be opened by any local user; the
    drivers' devices carry requests that mount, unmount and switch off the
    encryption of the vault, so they are given an access list that admits
    only the system and the administrators ("D:P(A;;GA;;;SY)(A;;GA;;;BA)").
    The list is built with the runtime routines and set on the device
    object through a kernel handle, which needs nothing beyond the kernel's
    own exports.

Environment:

    Kernel mode, passive level.

--*/

#include <ntifs.h>

#include "cw_device_security.h"

/* A security identifier with room for two sub-authorities. */
typedef struct CwSid2 {
    UCHAR Revision;
    UCHAR SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    ULONG SubAuthority[2];
} CwSid2;

/* The access list: its header and two entries, each an entry header and
   mask followed by a SID of at most two sub-authorities. */
#define CW_ACL_BYTES (sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(ULONG) + sizeof(CwSid2)))

/*++

Routine Description:

    Sets the access list "system: all access; administrators: all access"
    on a device, protected from inheritance. Opens by anyone else, of the
    device and (with FILE_DEVICE_SECURE_OPEN) of names below it, are then
    refused by the I/O manager.

Arguments:

    DeviceObject - the device; the caller created it and it is not yet
        open to anyone.

Return Value:

    STATUS_SUCCESS, or the failure of building or setting the list; the
    device is then to be deleted by the caller.

--*/
NTSTATUS CwRestrictDeviceToAdministrators(PDEVICE_OBJECT DeviceObject)
{
    CwSid2 system = {SID_REVISION, 1, {SECURITY_NT_AUTHORITY}, {SECURITY_LOCAL_SYSTEM_RID, 0}};
    CwSid2 administrators = {SID_REVISION, 2, {SECURITY_NT_AUTHORITY},
                             {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}};
    ULONG aclBuffer[(CW_ACL_BYTES + sizeof(ULONG) - 1) / sizeof(ULONG)];
    PACL acl = (PACL)aclBuffer;
    SECURITY_DESCRIPTOR descriptor;
    HANDLE handle;
    NTSTATUS status;

    status = RtlCreateAcl(acl, sizeof(aclBuffer), ACL_REVISION);
    if (NT_SUCCESS(status)) {
        status = RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, (PSID)&system);
    }
    if (NT_SUCCESS(status)) {
        status = RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, (PSID)&administrators);
    }
    if (NT_SUCCESS(status)) {
        status = RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    }
    if (NT_SUCCESS(status)) {
        status = RtlSetDaclSecurityDescriptor(&descriptor, TRUE, acl, FALSE);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    descriptor.Control |= SE_DACL_PROTECTED;

    status = ObOpenObjectByPointer(DeviceObject, OBJ_KERNEL_HANDLE, NULL, WRITE_DAC, NULL, KernelMode, &handle);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, &descriptor);
    ZwClose(handle);
    return status;
}
