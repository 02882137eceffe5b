/*++

Module Name:

    cw_device_security.h

Abstract:

    Device security shared by the Cordwain drivers: limiting who may open a
    device.

Environment:

    Kernel mode.

--*/
#ifndef CORDWAIN_CW_DEVICE_SECURITY_H
#define CORDWAIN_CW_DEVICE_SECURITY_H

NTSTATUS CwRestrictDeviceToAdministrators(PDEVICE_OBJECT DeviceObject);

#endif /* CORDWAIN_CW_DEVICE_SECURITY_H */
