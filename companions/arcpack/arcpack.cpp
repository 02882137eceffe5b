// arcpack.cpp - the library's two exports and its entry point. Nothing may
// cross the C boundary: every failure is told to the user by the jobs and
// returned as a negative result.
#include <windows.h>

#include <cstdint>
#include <string>

#include "area_jobs.h"
#include "framework.h"

namespace {
HINSTANCE g_module = nullptr;

std::wstring Text(const wchar_t* s) { return s != nullptr ? std::wstring(s) : std::wstring(); }

// Runs a job with the library's resources; an unexpected exception becomes
// a failure message rather than a crash of the caller.
template <typename Job>
int Guarded(Job job) {
    fw::SetResourceModule(g_module);
    try {
        return job();
    } catch (...) {
        fw::ShowFailure(nullptr, L"The backup library stopped on an unexpected failure.");
        return cw::arcpack::kFileFailure;
    }
}
}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = module;
        ::DisableThreadLibraryCalls(module);
    }
    return TRUE;
}

// Backs the whole area on `drive` up into `folder`.
extern "C" int __cdecl bkCompress(const wchar_t* drive, const wchar_t* folder, const std::uint8_t* verifier) {
    return Guarded([&] { return cw::arcpack::BackUpArea(g_module, Text(drive), Text(folder), verifier); });
}

// Restores the backup in `folder` into the area on `drive`.
extern "C" int __cdecl bkExtract(const wchar_t* folder, const wchar_t* drive, const std::uint8_t* verifier) {
    return Guarded([&] { return cw::arcpack::RestoreArea(g_module, Text(folder), Text(drive), verifier); });
}
