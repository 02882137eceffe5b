/*++

Module Name:

    fe_filter.h

Abstract:

    FeCordwain file-data encryption filter: the control codes of its control
    device "\\.\FeCordwain" and the attach record. The one definition the
    driver and every program that talks to it share: plain C, no platform
    header needed. The numbers are fixed by the programs already in use.

Environment:

    Kernel mode and user mode.

--*/
#ifndef CORDWAIN_FE_FILTER_H
#define CORDWAIN_FE_FILTER_H

/* Device type of the control device; all codes are buffered, any access. */
#define FE_DEVICE_TYPE 0x8708

#define IOCTL_FILTER_GET_VERSION 0x87080004u    /* output u32: 100 */
#define IOCTL_FILTER_QUERY_ENABLED 0x87080008u  /* output u32: 1 when encryption is on */
#define IOCTL_FILTER_ENABLE 0x8708000Cu         /* encryption on */
#define IOCTL_FILTER_DISABLE 0x87080010u        /* encryption off */
#define IOCTL_FILTER_ATTACH_DRIVE 0x870800C4u   /* input FilterAttachRecord */
#define IOCTL_FILTER_SUSPEND_DRIVE 0x870800C8u  /* input u32 drive index */
#define IOCTL_FILTER_DETACH_DRIVE 0x870800CCu   /* input u32 drive index */
#define IOCTL_FILTER_IS_ATTACHED 0x870800D0u    /* input u32 drive index, output u32 */
#define IOCTL_FILTER_DISABLE_2 0x87080148u      /* same as IOCTL_FILTER_DISABLE */

#define FE_DRIVER_VERSION 100
#define FE_DRIVE_SLOTS 26

/*
 * FilterAttachRecord, little-endian, 32 bytes read by the driver:
 *
 *   offset 0   driveIndex    u32: 0 = A: ... 25 = Z:
 *   offset 4   driveType     u32: the caller's drive-type number for the root
 *   offset 8   volumeSerial  u32: the volume serial number the caller read
 *   offset 12  keyPresent    u32: nonzero to load the key that follows
 *   offset 16  key           16 bytes: the SEED volume key
 */
typedef struct FilterAttachRecord {
    unsigned int driveIndex;
    unsigned int driveType;
    unsigned int volumeSerial;
    unsigned int keyPresent;
    unsigned char key[16];
} FilterAttachRecord;

#define FE_ATTACH_RECORD_SIZE 32u

#endif /* CORDWAIN_FE_FILTER_H */
