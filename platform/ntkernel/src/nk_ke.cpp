// nk_ke.cpp - processor level, spin locks, events and waits, system threads,
// processes and their notification, tokens and impersonation.
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <unordered_map>
#include <condition_variable>
#include <vector>

#include "nk_internal.h"

// Dispatcher object types kept in DISPATCHER_HEADER.Type.
enum : UCHAR { kNotificationEvent = 0, kSynchronizationEvent = 1, kThreadObject = 6 };

// Thread object shared by threads started through PsCreateSystemThread and by host threads adopted
// on first use. Header is the first member, so KeWaitForSingleObject can read the body as a
// DISPATCHER_HEADER.
struct _KTHREAD {
    DISPATCHER_HEADER Header;  // signalled when the thread has ended
    // Only stored and returned: it is set to 8 at creation, swapped by KeSetPriorityThread and
    // read by NkThreadPriority, and nothing in this file schedules by it.
    KPRIORITY Priority;
    // ProcessId and User are the identity read by CurrentProcessId and EffectiveUser. System
    // threads get the system values, adopted threads the defaults, and NkSetCurrentProcess and
    // NkSetCurrentUser change them for the calling thread.
    ULONG ProcessId;
    ULONG User;
    // Holds one reference of its own, dropped when the token is replaced, on PsRevertToSelf, or
    // when the thread ends.
    PVOID ImpersonationToken;  // token object or NULL
    // Stays false (CreateObject zeroes the body) except for threads made by PsCreateSystemThread;
    // PsTerminateSystemThread refuses any thread where it is false.
    bool System;
};
// The KTHREAD is the only member, so the two pointer types are converted to each other with
// reinterpret_cast, and objects are sized with sizeof(_ETHREAD).
struct _ETHREAD {
    struct _KTHREAD Tcb;
};

namespace nk {
namespace {

// One lock for all dispatcher objects, so that events living in driver
// memory need no setup or teardown of their own; each waiting thread sleeps
// on its own condition, found by the object it waits for, so that a signal
// wakes only the threads waiting for that object. Never destroyed: system
// threads may still wait while the process exits.
std::mutex &gDispatcherLock = *new std::mutex;
// One per blocked wait. It lives on the waiting thread's stack and is in gWaiters only while that
// thread waits.
struct Waiter {
    std::condition_variable wake;
};
// Keyed by the address of the awaited object; a multimap because several threads may wait for one
// object. It is leaked on purpose, for the same reason as the lock.
std::unordered_multimap<const void *, Waiter *> &gWaiters = *new std::unordered_multimap<const void *, Waiter *>;

// Wakes the threads waiting for an object; the dispatcher lock is held.
void WakeWaiters(const void *object)
{
    auto range = gWaiters.equal_range(object);
    // Each registered waiter is notified once. Every waiter rechecks SignalState under the lock,
    // so for a synchronization event the first to get the lock clears it and the others sleep
    // again.
    for (auto it = range.first; it != range.second; ++it) it->second->wake.notify_one();
}

// Each host thread keeps its own level, starting at PASSIVE_LEVEL, as if it ran on a processor of
// its own.
thread_local KIRQL tIrql = PASSIVE_LEVEL;

// Body of a token object. user is the identity EffectiveUser reports while a thread impersonates
// with this token.
struct Token {
    TOKEN_TYPE type;
    ULONG user;
};

// The thread object of a host thread the stand-in did not create; released
// when the host thread ends.
struct ForeignThread {
    _KTHREAD *thread = nullptr;
    // Runs when the host thread exits and releases the impersonation token before the object's
    // only reference. Threads from PsCreateSystemThread never set tForeign, so there it does
    // nothing.
    ~ForeignThread()
    {
        if (thread != nullptr) {
            if (thread->ImpersonationToken != nullptr) ObfDereferenceObject(thread->ImpersonationToken);
            ObfDereferenceObject(thread);
        }
    }
};
thread_local ForeignThread tForeign;
// Set by ThreadMain for system threads and lazily by CurrentThread for all other host threads.
thread_local _KTHREAD *tCurrent = nullptr;

// Nothing to free: the impersonation token has already been released by ThreadEnded or by
// ForeignThread before the last reference goes.
void DestroyThread(void *) {}

// The notify routine list has a lock of its own, apart from the dispatcher and object locks.
std::mutex gNotifyLock;
std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE> gNotifyRoutines;

}  // namespace

// On the first call from a host thread that ThreadMain did not start, this creates the thread
// object with default identity and priority 8. The single creation reference is then owned by
// tForeign.
_KTHREAD *CurrentThread()
{
    if (tCurrent == nullptr) {
        auto *t = static_cast<_KTHREAD *>(CreateObject(&gThreadType, sizeof(_ETHREAD), DestroyThread));
        t->Header.Type = kThreadObject;
        t->Priority = 8;
        t->ProcessId = NK_DEFAULT_PROCESS_ID;
        t->User = NK_DEFAULT_USER;
        tForeign.thread = t;
        tCurrent = t;
    }
    return tCurrent;
}

// An impersonation token, when present, overrides the thread's own user.
ULONG EffectiveUser()
{
    _KTHREAD *t = CurrentThread();
    if (t->ImpersonationToken != nullptr)
        return static_cast<Token *>(t->ImpersonationToken)->user;
    return t->User;
}

ULONG CurrentProcessId()
{
    return CurrentThread()->ProcessId;
}

}  // namespace nk

using namespace nk;

// ------------------------------------------------------------------ IRQL and spin locks

extern "C" KIRQL KeGetCurrentIrql(void)
{
    return tIrql;
}

// Raising to the current level is allowed. The previous level goes to *oldIrql so the caller can
// hand it back to KeLowerIrql.
extern "C" void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql)
{
    if (newIrql < tIrql) BugCheck("IRQL_NOT_GREATER_OR_EQUAL", "KeRaiseIrql to a lower level");
    *oldIrql = tIrql;
    tIrql = newIrql;
}

extern "C" void KeLowerIrql(KIRQL newIrql)
{
    // Lowering is bounded the same way from the other side: equal levels pass, and only a higher
    // target bug checks.
    if (newIrql > tIrql) BugCheck("IRQL_NOT_LESS_OR_EQUAL", "KeLowerIrql to a higher level");
    tIrql = newIrql;
}

// 0 means free and 1 means held; KeAcquireSpinLock and KeReleaseSpinLock exchange between the two.
extern "C" void KeInitializeSpinLock(PKSPIN_LOCK lock)
{
    *lock = 0;
}

extern "C" void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql)
{
    if (tIrql > DISPATCH_LEVEL) BugCheck("IRQL_NOT_LESS_OR_EQUAL", "spin lock above dispatch level");
    KIRQL old = tIrql;
    // The level is raised before spinning, as on a processor. The loop yields because the holder
    // is another host thread that may need this CPU to finish. *oldIrql is written only once the
    // lock is held.
    tIrql = DISPATCH_LEVEL;
    while (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) != 0) sched_yield();
    *oldIrql = old;
}

extern "C" void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql)
{
    // The exchange releases the lock and checks it in one step: any old value other than 1 means
    // it was not held.
    if (__atomic_exchange_n(lock, 0, __ATOMIC_RELEASE) != 1)
        BugCheck("SPIN_LOCK_NOT_OWNED", "release of a spin lock that is not held");
    // The caller must still be at DISPATCH_LEVEL. newIrql is normally the value KeAcquireSpinLock
    // returned.
    if (tIrql != DISPATCH_LEVEL) BugCheck("IRQL_NOT_LESS_OR_EQUAL", "spin lock released off dispatch level");
    tIrql = newIrql;
}

// ------------------------------------------------------------------ events and waits

extern "C" void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state)
{
    std::lock_guard<std::mutex> lock(gDispatcherLock);
    // Any type other than SynchronizationEvent is stored as a notification event.
    event->Header.Type = type == SynchronizationEvent ? kSynchronizationEvent : kNotificationEvent;
    event->Header.SignalState = state ? 1 : 0;
}

extern "C" LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait)
{
    (void)increment;
    (void)wait;
    // Returns the previous state, 0 or 1. Both the priority increment and the wait flag are
    // ignored, and the call is allowed up to DISPATCH_LEVEL.
    if (tIrql > DISPATCH_LEVEL) BugCheck("IRQL_NOT_LESS_OR_EQUAL", "KeSetEvent above dispatch level");
    std::lock_guard<std::mutex> lock(gDispatcherLock);
    LONG old = event->Header.SignalState;
    event->Header.SignalState = 1;
    // Waiters are woken while the lock is held, so none of them can test the state before this
    // call returns and releases it.
    WakeWaiters(event);
    return old;
}

extern "C" void KeClearEvent(PRKEVENT event)
{
    std::lock_guard<std::mutex> lock(gDispatcherLock);
    // Nothing is woken on clearing: no waiter is ever waiting for an unsignalled state.
    event->Header.SignalState = 0;
}

extern "C" LONG KeResetEvent(PRKEVENT event)
{
    // Same as KeClearEvent, but also returns the state it replaced.
    std::lock_guard<std::mutex> lock(gDispatcherLock);
    LONG old = event->Header.SignalState;
    event->Header.SignalState = 0;
    return old;
}

extern "C" LONG KeReadStateEvent(PRKEVENT event)
{
    std::lock_guard<std::mutex> lock(gDispatcherLock);
    return event->Header.SignalState;
}

extern "C" NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                                          BOOLEAN alertable, PLARGE_INTEGER timeout)
{
    (void)reason;
    (void)mode;
    (void)alertable;
    // A zero timeout is a poll and is allowed at any level; every other wait needs APC_LEVEL or
    // below.
    bool zeroTimeout = timeout != nullptr && timeout->QuadPart == 0;
    if (tIrql > APC_LEVEL && !zeroTimeout)
        BugCheck("IRQL_NOT_LESS_OR_EQUAL", "wait at dispatch level");
    // The object must begin with a DISPATCHER_HEADER. That holds for events and for thread objects
    // here, whose Header is their first member.
    auto *header = static_cast<DISPATCHER_HEADER *>(object);
    // First up to 50 us of yielding: a request handed to another thread is
    // often answered sooner than a sleeping thread would be woken, and
    // yielding lets that thread (or anything else) have this processor.
    if (!zeroTimeout && __atomic_load_n(&header->SignalState, __ATOMIC_ACQUIRE) <= 0) {
        // These lock-free loads are only a hint; the state is decided again under the dispatcher
        // lock at the ready() check.
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        do {
            sched_yield();
        } while (__atomic_load_n(&header->SignalState, __ATOMIC_ACQUIRE) <= 0 &&
                 std::chrono::steady_clock::now() < until);
    }
    std::unique_lock<std::mutex> lock(gDispatcherLock);
    auto ready = [header] { return header->SignalState > 0; };
    if (!ready()) {
        if (zeroTimeout) return STATUS_TIMEOUT;
        Waiter self;
        // Registering under the lock means a KeSetEvent issued after the check cannot be missed:
        // the setter needs the lock, and wait releases it atomically.
        auto entry = gWaiters.emplace(header, &self);
        bool signalled = true;
        if (timeout == nullptr) {
            self.wake.wait(lock, ready);
        } else {
            // Negative: relative, in 100 ns units. Positive absolute times
            // are treated as relative to now, which is all the drivers need.
            LONGLONG units = timeout->QuadPart < 0 ? -timeout->QuadPart : timeout->QuadPart;
            // Worked example: QuadPart -10000000 gives 10000000 / 10 = 1000000 us, so the deadline
            // is 1 s away. Fewer than 10 units truncate to a deadline of now.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(units / 10);
            // wait_until with a predicate returns the predicate's final value, so a signal that
            // arrives right at the deadline still counts as signalled.
            signalled = self.wake.wait_until(lock, deadline, ready);
        }
        // Erasing by iterator removes only this waiter's entry and leaves other waiters for the
        // same object registered.
        gWaiters.erase(entry);
        if (!signalled) return STATUS_TIMEOUT;
    }
    // Synchronization events reset for each satisfied wait, so one KeSetEvent releases a single
    // waiter. Notification events and ended threads stay signalled and release every waiter.
    if (header->Type == kSynchronizationEvent) header->SignalState = 0;
    return STATUS_WAIT_0;
}

// ------------------------------------------------------------------ critical regions

namespace {
// Per-thread nesting count; nothing in this file reads it besides the enter and leave calls.
thread_local int tCriticalRegions = 0;
}

extern "C" void KeEnterCriticalRegion(void)
{
    if (tIrql > APC_LEVEL) BugCheck("IRQL_NOT_LESS_OR_EQUAL", "critical region entered above APC level");
    ++tCriticalRegions;
}

extern "C" void KeLeaveCriticalRegion(void)
{
    // A leave without a matching enter bug checks instead of letting the count go negative.
    if (tCriticalRegions == 0) BugCheck("INVALID_PARAMETER", "critical region left that was not entered");
    --tCriticalRegions;
}

// ------------------------------------------------------------------ threads

namespace {

// Heap block that hands the thread object, routine and context to the new host thread; ThreadMain
// copies it and frees it.
struct ThreadStart {
    _KTHREAD *thread;
    PKSTART_ROUTINE start;
    PVOID context;
};

// Cleanup handler. It runs when the start routine returns (through pthread_cleanup_pop(1)) or when
// PsTerminateSystemThread calls pthread_exit.
void ThreadEnded(void *arg)
{
    auto *t = static_cast<_KTHREAD *>(arg);
    if (t->ImpersonationToken != nullptr) {
        ObfDereferenceObject(t->ImpersonationToken);
        t->ImpersonationToken = nullptr;
    }
    tIrql = PASSIVE_LEVEL;
    // The running thread's own reference goes in the same step as the
    // signal, so that a waiter never sees the thread ended while it still
    // holds its object.
    bool last;
    {
        std::lock_guard<std::mutex> lock(gDispatcherLock);
        t->Header.SignalState = 1;
        // last is true when no handle and no other reference remains. In that case no one else
        // holds the object, so the wake is skipped.
        last = HeaderOf(t)->refs.fetch_sub(1) == 1;
        if (!last) WakeWaiters(t);
    }
    if (last) {
        // ObfDereferenceObject frees only on reaching zero. Example: refs 1, fetch_sub leaves 0,
        // it is set back to 1, and the dereference brings it to 0 and frees the object outside the
        // dispatcher lock.
        HeaderOf(t)->refs = 1;
        ObfDereferenceObject(t);
    }
}

void *ThreadMain(void *arg)
{
    // The block is copied before it is deleted, since only the copy is used afterwards.
    ThreadStart start = *static_cast<ThreadStart *>(arg);
    delete static_cast<ThreadStart *>(arg);
    // Setting this first keeps CurrentThread from adopting this thread as a foreign one.
    tCurrent = start.thread;
    // The push and pop macros must sit in the same block scope.
    pthread_cleanup_push(ThreadEnded, start.thread);
    start.start(start.context);
    pthread_cleanup_pop(1);
    return nullptr;
}

}  // namespace

extern "C" NTSTATUS PsCreateSystemThread(PHANDLE handle, ULONG access, POBJECT_ATTRIBUTES attributes,
                                         HANDLE process, PCLIENT_ID clientId, PKSTART_ROUTINE start,
                                         PVOID context)
{
    (void)process;
    // The object starts with refs 1, the creation reference. The process argument is ignored;
    // every thread made here belongs to the system process.
    auto *t = static_cast<_KTHREAD *>(CreateObject(&gThreadType, sizeof(_ETHREAD), DestroyThread));
    t->Header.Type = kThreadObject;
    t->Priority = 8;
    t->ProcessId = NK_SYSTEM_PROCESS_ID;
    t->User = NK_SYSTEM_USER;
    t->System = true;
    // A kernel handle cannot be used from UserMode in ObReferenceObjectByHandle.
    bool kernel = attributes != nullptr && (attributes->Attributes & OBJ_KERNEL_HANDLE) != 0;
    NTSTATUS status = CreateHandle(t, kernel, access, handle);
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(t);
        return status;
    }
    // The creation reference becomes the running thread's own.
    auto *startBlock = new ThreadStart{t, start, context};
    pthread_t id;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // No one joins the thread. Its end is seen through the thread object's signal state.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&id, &attr, ThreadMain, startBlock);
    pthread_attr_destroy(&attr);
    // On failure, closing the handle drops the handle's reference and the next call drops the
    // creation reference, which frees the object.
    if (rc != 0) {
        delete startBlock;
        ZwClose(*handle);
        *handle = nullptr;
        ObfDereferenceObject(t);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (clientId != nullptr) {
        clientId->UniqueProcess = reinterpret_cast<HANDLE>(uintptr_t(NK_SYSTEM_PROCESS_ID));
        // The thread's id is the address of its thread object.
        clientId->UniqueThread = reinterpret_cast<HANDLE>(t);
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS PsTerminateSystemThread(NTSTATUS status)
{
    (void)status;
    // Only system threads may end this way. pthread_exit then runs ThreadEnded, so the function
    // returns only when it refuses.
    if (!CurrentThread()->System) return STATUS_INVALID_PARAMETER;
    pthread_exit(nullptr);
}

extern "C" PKTHREAD KeGetCurrentThread(void)
{
    return CurrentThread();
}

extern "C" PETHREAD PsGetCurrentThread(void)
{
    return reinterpret_cast<PETHREAD>(CurrentThread());
}

extern "C" KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority)
{
    // Checks that thread is a real object (bug check otherwise) before its priority is written.
    HeaderOf(thread);
    KPRIORITY old = thread->Priority;
    thread->Priority = priority;
    return old;
}

extern "C" HANDLE PsGetCurrentProcessId(void)
{
    return reinterpret_cast<HANDLE>(uintptr_t(CurrentProcessId()));
}

// Not part of the kernel interface: the priority a thread object holds.
extern "C" KPRIORITY NkThreadPriority(PVOID thread)
{
    return static_cast<_KTHREAD *>(thread)->Priority;
}

// ------------------------------------------------------------------ processes

extern "C" NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE routine,
                                                    BOOLEAN remove)
{
    std::lock_guard<std::mutex> lock(gNotifyLock);
    for (auto it = gNotifyRoutines.begin(); it != gNotifyRoutines.end(); ++it) {
        if (*it == routine) {
            if (!remove) return STATUS_INVALID_PARAMETER;
            gNotifyRoutines.erase(it);
            return STATUS_SUCCESS;
        }
    }
    if (remove) return STATUS_INVALID_PARAMETER;
    gNotifyRoutines.push_back(routine);
    return STATUS_SUCCESS;
}

extern "C" void NkTerminateProcess(ULONG processId)
{
    // The routines are copied under the lock and called outside it, so a routine may register or
    // remove routines without deadlocking.
    std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE> routines;
    {
        std::lock_guard<std::mutex> lock(gNotifyLock);
        routines = gNotifyRoutines;
    }
    for (auto routine : routines)
        routine(nullptr, reinterpret_cast<HANDLE>(uintptr_t(processId)), FALSE);
}

extern "C" void NkSetCurrentUser(ULONG user)
{
    // Changes the identity of the calling host thread, adopting it first if needed.
    CurrentThread()->User = user;
}

extern "C" void NkSetCurrentProcess(ULONG processId)
{
    CurrentThread()->ProcessId = processId;
}

// Creates a notification event, initially clear, and a handle with a fixed granted access. The
// creation reference is dropped, so *event stays valid only while the handle is open.
extern "C" NTSTATUS NkCreateUserEvent(PHANDLE handle, PKEVENT *event)
{
    auto *e = static_cast<PKEVENT>(CreateObject(&gEventType, sizeof(KEVENT), nullptr));
    KeInitializeEvent(e, NotificationEvent, FALSE);
    NTSTATUS status = CreateHandle(e, false, 0x1F0003, handle);
    *event = e;
    ObfDereferenceObject(e);
    return status;
}

// ------------------------------------------------------------------ security

extern "C" NTSTATUS SeCreateClientSecurity(PETHREAD clientThread, PSECURITY_QUALITY_OF_SERVICE qos,
                                           BOOLEAN remoteSession, PSECURITY_CLIENT_CONTEXT context)
{
    auto *t = reinterpret_cast<_KTHREAD *>(clientThread);
    // Bug checks unless clientThread is an object; the check comes before the parameter tests.
    HeaderOf(t);
    if (qos == nullptr || context == nullptr) return STATUS_INVALID_PARAMETER;
    // The new token's single reference is owned by context->ClientToken.
    auto *token = static_cast<Token *>(CreateObject(&gTokenType, sizeof(Token), nullptr));
    // The client's identity at capture: its impersonation token if it has
    // one, else its own.
    token->type = TokenImpersonation;
    token->user = t->ImpersonationToken != nullptr ? static_cast<Token *>(t->ImpersonationToken)->user
                                                   : t->User;
    context->SecurityQos = *qos;
    context->ClientToken = token;
    context->DirectlyAccessClientToken = FALSE;
    context->DirectAccessEffectiveOnly = qos->EffectiveOnly;
    context->ServerIsRemote = remoteSession;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS SeImpersonateClientEx(PSECURITY_CLIENT_CONTEXT context, PETHREAD serverThread)
{
    // A null serverThread means the caller's thread.
    _KTHREAD *t = serverThread != nullptr ? reinterpret_cast<_KTHREAD *>(serverThread) : CurrentThread();
    if (context->ClientToken == nullptr) return STATUS_INVALID_PARAMETER;
    // Levels below SecurityImpersonation give STATUS_ACCESS_DENIED.
    if (context->SecurityQos.ImpersonationLevel < SecurityImpersonation) return STATUS_ACCESS_DENIED;
    // The reference is taken before the old token is released, so impersonating again with the
    // same token keeps it alive (refs 2→3→2 instead of dropping to zero).
    ObfReferenceObject(context->ClientToken);
    PVOID old = t->ImpersonationToken;
    t->ImpersonationToken = context->ClientToken;
    if (old != nullptr) ObfDereferenceObject(old);
    return STATUS_SUCCESS;
}

extern "C" void PsRevertToSelf(void)
{
    _KTHREAD *t = CurrentThread();
    PVOID old = t->ImpersonationToken;
    t->ImpersonationToken = nullptr;
    // Releases the thread's reference on the token, which frees it once no context or other thread
    // holds it.
    if (old != nullptr) ObfDereferenceObject(old);
}

extern "C" TOKEN_TYPE SeTokenType(PACCESS_TOKEN token)
{
    // Bug checks on any object that is not a token.
    if (HeaderOf(token)->type != &gTokenType) BugCheck("INVALID_OBJECT", "not a token");
    return static_cast<Token *>(token)->type;
}

extern "C" void PsDereferencePrimaryToken(PACCESS_TOKEN token)
{
    // Both release calls only drop one reference; they do not look at the token's type.
    ObfDereferenceObject(token);
}

extern "C" void PsDereferenceImpersonationToken(PACCESS_TOKEN token)
{
    ObfDereferenceObject(token);
}
