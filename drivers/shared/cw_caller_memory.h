/*++

Module Name:

    cw_caller_memory.h

Abstract:

    Reading memory that belongs to the program that sent a request, shared
    by the Cordwain drivers. The caller includes the kernel headers (or any
    header that defines NTSTATUS, PVOID and SIZE_T) first.

Environment:

    Kernel mode, below dispatch level, in the context of the process that
    owns the memory.

--*/
#ifndef CORDWAIN_CW_CALLER_MEMORY_H
#define CORDWAIN_CW_CALLER_MEMORY_H

#ifdef __cplusplus
extern "C" {
#endif

/*++

Routine Description:

    Copies Length bytes from memory of the calling program, whose mapping
    the I/O manager has not checked and which another thread of the program
    may free at any moment, into memory of the caller's own. A fault on the
    source ends the copy and is reported instead of stopping the system.

Arguments:

    Destination - resident memory of the caller, Length bytes.

    Source - the program's memory.

    Length - bytes to copy; 0 copies nothing.

Return Value:

    STATUS_SUCCESS, or STATUS_ACCESS_VIOLATION when some of the source is
    not readable memory (STATUS_IN_PAGE_ERROR when its contents could not
    be brought in). On failure the destination holds an unspecified part
    of the source.

--*/
NTSTATUS CwCopyFromCaller(PVOID Destination, const VOID *Source, SIZE_T Length);

#ifdef __cplusplus
}
#endif

#endif /* CORDWAIN_CW_CALLER_MEMORY_H */
