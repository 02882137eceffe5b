// Tests of the guarded copy from a calling program's memory, built for
// 32-bit Windows and run under Wine. Faults of 32-bit code are dispatched
// through the thread's exception list (FS:[0]) there as on Windows, so
// this exercises the same registration record and handler that the
// drivers' kernel images carry.
#include <gtest/gtest.h>

#include <windows.h>
#include <winternl.h>

#include <intrin.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cw_caller_memory.h"

namespace {

constexpr NTSTATUS kSuccess = 0;
constexpr NTSTATUS kAccessViolation = static_cast<NTSTATUS>(0xC0000005L);

// The head of the calling thread's exception list.
uintptr_t ExceptionListHead()
{
    return __readfsdword(0);
}

// Three pages of address space: the first committed and filled, the
// second only reserved, the third committed with a guard.
class CallerMemory : public ::testing::Test {
protected:
    // A fault the routine lets through would otherwise reach the system's
    // crash handling, which under Wine waits for a debugger: the test
    // program ends at once instead, failing.
    static LONG WINAPI EndOnUnhandledFault(PEXCEPTION_POINTERS pointers)
    {
        fprintf(stderr, "unhandled exception %08lx at %p\n",
                static_cast<unsigned long>(pointers->ExceptionRecord->ExceptionCode),
                pointers->ExceptionRecord->ExceptionAddress);
        fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
        return EXCEPTION_EXECUTE_HANDLER;
    }
    static void SetUpTestSuite() { SetUnhandledExceptionFilter(EndOnUnhandledFault); }
    void SetUp() override
    {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        page = info.dwPageSize;
        base = static_cast<uint8_t *>(VirtualAlloc(nullptr, 3 * page, MEM_RESERVE, PAGE_NOACCESS));
        ASSERT_NE(base, nullptr) << "VirtualAlloc reserve failed: " << GetLastError();
        ASSERT_NE(VirtualAlloc(base, page, MEM_COMMIT, PAGE_READWRITE), nullptr) << GetLastError();
        ASSERT_NE(VirtualAlloc(base + 2 * page, page, MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD), nullptr)
            << GetLastError();
        for (size_t i = 0; i < page; ++i) base[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    void TearDown() override
    {
        if (base != nullptr) VirtualFree(base, 0, MEM_RELEASE);
    }

    size_t page = 0;
    uint8_t *base = nullptr;
};

TEST_F(CallerMemory, CopiesReadableMemoryAndReportsAFaultInsteadOfCrashing)
{
    struct Case {
        const char *what;
        size_t offset;  // of the source from the start of the three pages
        size_t length;
        NTSTATUS status;
    } cases[] = {
        {"committed memory", 0, page, kSuccess},
        {"reserved, never committed", page, 64, kAccessViolation},
        {"committed into reserved", page - 100, 200, kAccessViolation},
        {"a second copy after a fault", 16, 100, kSuccess},
        {"nothing from reserved memory", page, 0, kSuccess},
        {"guard page", 2 * page, 16, kAccessViolation},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> destination(c.length + 1, 0xEE);
        const uintptr_t headBefore = ExceptionListHead();
        EXPECT_EQ(CwCopyFromCaller(destination.data(), base + c.offset, c.length), c.status);
        EXPECT_EQ(ExceptionListHead(), headBefore) << "the exception list was left changed";
        if (c.status == kSuccess) {
            EXPECT_EQ(memcmp(destination.data(), base + c.offset, c.length), 0);
        }
        EXPECT_EQ(destination[c.length], 0xEE) << "the copy ran past its length";
    }
}

// The routine keeps the registers a caller relies on (EBX, ESI, EDI, EBP,
// ESP) on both ways out, also when it leaves through its fault handler.
struct CallArguments {
    void *destination;
    const void *source;
    size_t length;
};
CallArguments gCall;

TEST_F(CallerMemory, KeepsTheCallersRegistersOnBothWaysOut)
{
    uint8_t destination[200];
    for (const size_t offset : {size_t(0), page - 100}) {
        SCOPED_TRACE(offset == 0 ? "success" : "fault");
        gCall = {destination, base + offset, sizeof destination};
        uint32_t ebx = 0x1B1B1B1B, esi = 0x5151515A, edi = 0xD1D1D1DB;
        uint32_t espBefore = 0, espAfter = 0, ebpBefore = 0, ebpAfter = 0;
        NTSTATUS status;
        uint32_t ecx, edx;
        __asm__ volatile(
            "movl %%esp, %[espBefore]\n\t"
            "movl %%ebp, %[ebpBefore]\n\t"
            "pushl %[length]\n\t"
            "pushl %[source]\n\t"
            "pushl %[destination]\n\t"
            "call _CwCopyFromCaller\n\t"
            "addl $12, %%esp\n\t"
            "movl %%esp, %[espAfter]\n\t"
            "movl %%ebp, %[ebpAfter]"
            : "=a"(status), "+b"(ebx), "+S"(esi), "+D"(edi), "=c"(ecx), "=d"(edx), [espBefore] "=m"(espBefore),
              [espAfter] "=m"(espAfter), [ebpBefore] "=m"(ebpBefore), [ebpAfter] "=m"(ebpAfter)
            : [destination] "m"(gCall.destination), [source] "m"(gCall.source), [length] "m"(gCall.length)
            : "memory", "cc");
        EXPECT_EQ(status, offset == 0 ? kSuccess : kAccessViolation);
        EXPECT_EQ(ebx, 0x1B1B1B1Bu);
        EXPECT_EQ(esi, 0x5151515Au);
        EXPECT_EQ(edi, 0xD1D1D1DBu);
        EXPECT_EQ(espAfter, espBefore);
        EXPECT_EQ(ebpAfter, ebpBefore);
    }
}

}  // namespace
