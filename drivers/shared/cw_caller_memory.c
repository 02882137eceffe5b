/*++

Module Name:

    cw_caller_memory.c

Abstract:

    Guarded reads of a calling program's memory. A request sent by a user
    program may carry the program's own pointer; the I/O manager checks
    only that the range lies in user space, not that it is mapped, and the
    program may free it from another thread while the request is being
    served. A plain copy from it would fault in kernel mode.

    32-bit x86 Windows: the copy is an assembly routine that registers an
    exception registration record on the thread's exception list (FS:[0],
    the first field of the thread information block in user mode and of
    the processor control region in kernel mode), copies, and takes the
    record off again. A fault on the source reaches the record's handler,
    which resumes the routine at its exit with the failure status in EAX;
    nothing is unwound, since the routine calls nothing while its record
    is registered.

    What the exception dispatcher requires before it calls the handler:
    - the record lies on the current thread's stack, within the stack's
      limits, on a 4-byte boundary; records are registered newest first,
      each below the previous one (a record pushed on the stack is);
    - the handler lies in executable memory of a loaded image, not on the
      stack;
    - the image's handlers are accepted: an image without a table of safe
      handlers (no load-configuration directory with one, as these images
      are linked) may register any handler of its own, unless its header
      carries the "no exception handlers" characteristic (0x0400), which
      makes every handler of the image refused. The kernel image check
      verifies that the drivers do not carry it.
    The handler is called as a C routine (ExceptionRecord, EstablisherFrame,
    ContextRecord, DispatcherContext) and returns 0 to resume execution
    with the context it may have changed, 1 to let the dispatcher go on to
    the next record. It is called again with the unwinding flags (2, 4)
    when an outer handler unwinds past the record; it then only passes on.

    Host build (the kernel stand-in on Linux): the copy is a read of the
    own process through process_vm_readv, which fails with EFAULT where the
    source is not mapped or not readable, without a signal and race-free
    against another thread unmapping it.

Environment:

    Kernel mode, below dispatch level (a fault on pageable memory at
    dispatch level or above stops the system whatever handler is
    registered), in the context of the process that owns the memory.

--*/

#if defined(_WIN32) && defined(__i386__)

/*
 * NTSTATUS __cdecl CwCopyFromCaller(PVOID Destination, const VOID *Source,
 *                                   SIZE_T Length)
 *
 * Frame while the record is registered (EBP as set on entry):
 *   [ebp+16] Length  [ebp+12] Source  [ebp+8] Destination
 *   [ebp-4] saved ESI  [ebp-8] saved EDI
 *   [ebp-12] record.Handler  [ebp-16] record.Next   <- ESP, the record
 *
 * CwCallerCopyHandler: the offsets it uses are those of the public x86
 * EXCEPTION_RECORD (ExceptionCode 0, ExceptionFlags 4) and CONTEXT (Eax
 * 0xB0, Eip 0xB8, Esp 0xC4) layouts. The way out needs nothing but ESP
 * (every other register the caller relies on is popped from the frame or
 * was never changed), so the handler sets ESP, EIP and the status in EAX
 * and resumes. It takes access violations,
 * in-page errors and guard-page violations, for which the dispatcher
 * passes a continuable exception; anything else, and every unwinding
 * call, is passed on.
 */
__asm__(
    ".intel_syntax noprefix\n"
    ".text\n"
    ".globl _CwCopyFromCaller\n"
    ".def _CwCopyFromCaller; .scl 2; .type 32; .endef\n"
    "_CwCopyFromCaller:\n"
    "    push ebp\n"
    "    mov ebp, esp\n"
    "    push esi\n"
    "    push edi\n"
    "    push OFFSET _CwCallerCopyHandler\n"
    "    push DWORD PTR fs:0\n"
    "    mov DWORD PTR fs:0, esp\n"
    "    mov edi, DWORD PTR [ebp+8]\n"
    "    mov esi, DWORD PTR [ebp+12]\n"
    "    mov ecx, DWORD PTR [ebp+16]\n"
    "    cld\n"
    "    rep movsb\n"
    "    xor eax, eax\n"
    /* Both ways out meet here with ESP at the record and the status in EAX. */
    "_CwCallerCopyRecover:\n"
    "    mov ecx, DWORD PTR [esp]\n"
    "    mov DWORD PTR fs:0, ecx\n"
    "    add esp, 8\n"
    "    pop edi\n"
    "    pop esi\n"
    "    pop ebp\n"
    "    ret\n"
    "\n"
    ".def _CwCallerCopyHandler; .scl 3; .type 32; .endef\n"
    "_CwCallerCopyHandler:\n"
    "    mov eax, DWORD PTR [esp+4]\n"          /* ExceptionRecord */
    "    test DWORD PTR [eax+4], 7\n"           /* noncontinuable, unwinding, exit unwind */
    "    jnz 2f\n"
    "    mov ecx, DWORD PTR [eax]\n"            /* ExceptionCode */
    "    cmp ecx, 0xC0000005\n"                 /* access violation */
    "    je 1f\n"
    "    cmp ecx, 0xC0000006\n"                 /* in-page error */
    "    je 1f\n"
    "    cmp ecx, 0x80000001\n"                 /* guard page: reported as an access violation */
    "    jne 2f\n"
    "    mov ecx, 0xC0000005\n"
    "1:\n"
    "    mov edx, DWORD PTR [esp+12]\n"         /* ContextRecord */
    "    mov DWORD PTR [edx+0xB0], ecx\n"       /* Eax: the status */
    "    mov eax, DWORD PTR [esp+8]\n"          /* EstablisherFrame: the record */
    "    mov DWORD PTR [edx+0xC4], eax\n"       /* Esp: the record */
    "    mov DWORD PTR [edx+0xB8], OFFSET _CwCallerCopyRecover\n" /* Eip */
    "    xor eax, eax\n"                        /* ExceptionContinueExecution */
    "    ret\n"
    "2:\n"
    "    mov eax, 1\n"                          /* ExceptionContinueSearch */
    "    ret\n"
    ".att_syntax prefix\n");

#elif defined(__linux__)

#define _GNU_SOURCE 1
#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <ntifs.h>

#include "cw_caller_memory.h"

/*++

Routine Description:

    Host build of the guarded copy: reads the source through the process's
    own memory interface. A read that stops short at a page the source
    does not reach fails on the next call.

--*/
NTSTATUS CwCopyFromCaller(PVOID Destination, const VOID *Source, SIZE_T Length)
{
    SIZE_T done = 0;
    pid_t self = getpid();

    while (done < Length) {
        struct iovec local = {(char *)Destination + done, Length - done};
        struct iovec remote = {(char *)(ULONG_PTR)Source + done, Length - done};
        ssize_t n = process_vm_readv(self, &local, 1, &remote, 1, 0);

        if (n <= 0) {
            if (n < 0 && errno == ENOMEM) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            if (n < 0 && errno != EFAULT) {
                return STATUS_NOT_SUPPORTED;
            }
            return STATUS_ACCESS_VIOLATION;
        }
        done += (SIZE_T)n;
    }
    return STATUS_SUCCESS;
}

#else
#error "a guarded copy from caller memory is needed for this platform"
#endif
