// Test support: captures the lines a process writes to the debug output, as
// a debugger would see them (the debug-print exceptions, seen first by a
// vectored handler and then left to the system).
#pragma once

#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace cw::testing {

class DebugCapture {
 public:
  DebugCapture() {
    Current() = this;
    handler_ = ::AddVectoredExceptionHandler(1, &DebugCapture::Handler);
  }
  ~DebugCapture() {
    ::RemoveVectoredExceptionHandler(handler_);
    Current() = nullptr;
  }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  // The wide lines when the system raised them, otherwise the 8-bit ones.
  std::vector<std::wstring> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wide_.empty() ? ansi_ : wide_;
  }

 private:
  static constexpr DWORD kDebugPrint = 0x40010006;      // DBG_PRINTEXCEPTION_C
  static constexpr DWORD kDebugPrintWide = 0x4001000A;  // DBG_PRINTEXCEPTION_WIDE_C

  static DebugCapture*& Current() {
    static DebugCapture* current = nullptr;
    return current;
  }

  static LONG CALLBACK Handler(EXCEPTION_POINTERS* info) {
    DebugCapture* self = Current();
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    if (self == nullptr || r->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    if (r->ExceptionCode == kDebugPrintWide) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->wide_.push_back(reinterpret_cast<const wchar_t*>(r->ExceptionInformation[1]));
    } else if (r->ExceptionCode == kDebugPrint) {
      const char* text = reinterpret_cast<const char*>(r->ExceptionInformation[1]);
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->ansi_.push_back(std::wstring(text, text + std::strlen(text)));
    }
    return EXCEPTION_CONTINUE_SEARCH;
  }

  void* handler_ = nullptr;
  std::mutex mutex_;
  std::vector<std::wstring> wide_, ansi_;
};

}  // namespace cw::testing
