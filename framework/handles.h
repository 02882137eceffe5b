// RAII holders for the system's handle types.
//
// Each holder owns one handle, releases it exactly once (destructor, reset(),
// or assignment of another holder) and can give it up with release(). They
// move but never copy. Both "no handle" values of the kernel (NULL and
// INVALID_HANDLE_VALUE) count as empty for UniqueHandle, because CreateFile
// reports failure with one and most other creators with the other.
#pragma once

#include <windows.h>
#include <winsvc.h>

#include <utility>

namespace fw {

template <typename Traits>
class UniqueResource {
 public:
  using Type = typename Traits::Type;

  UniqueResource() noexcept : value_(Traits::Empty()) {}
  explicit UniqueResource(Type value) noexcept : value_(value) {}
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueResource() { reset(); }

  Type get() const noexcept { return value_; }
  bool valid() const noexcept { return Traits::IsValid(value_); }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  Type release() noexcept { return std::exchange(value_, Traits::Empty()); }

  // Closes the held handle (when valid) and takes the new one.
  void reset(Type value = Traits::Empty()) noexcept {
    Type old = std::exchange(value_, value);
    if (Traits::IsValid(old)) Traits::Close(old);
  }

  // For creators that return the handle through an out parameter; closes
  // the current one first.
  Type* put() noexcept {
    reset();
    return &value_;
  }

 private:
  Type value_;
};

struct KernelHandleTraits {
  using Type = HANDLE;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Type h) { ::CloseHandle(h); }
};

struct RegKeyTraits {
  using Type = HKEY;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::RegCloseKey(h); }
};

struct ModuleTraits {
  using Type = HMODULE;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::FreeLibrary(h); }
};

struct ServiceHandleTraits {
  using Type = SC_HANDLE;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::CloseServiceHandle(h); }
};

struct FindHandleTraits {
  using Type = HANDLE;
  static Type Empty() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Type h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  static void Close(Type h) { ::FindClose(h); }
};

struct GdiObjectTraits {
  using Type = HGDIOBJ;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::DeleteObject(h); }
};

// A device context made with CreateCompatibleDC (not one from GetDC).
struct MemoryDcTraits {
  using Type = HDC;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::DeleteDC(h); }
};

struct LocalMemTraits {
  using Type = HLOCAL;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::LocalFree(h); }
};

struct HookTraits {
  using Type = HHOOK;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::UnhookWindowsHookEx(h); }
};

using UniqueHandle = UniqueResource<KernelHandleTraits>;
using UniqueKey = UniqueResource<RegKeyTraits>;
using UniqueModule = UniqueResource<ModuleTraits>;
using UniqueServiceHandle = UniqueResource<ServiceHandleTraits>;
using UniqueFindHandle = UniqueResource<FindHandleTraits>;
using UniqueGdiObject = UniqueResource<GdiObjectTraits>;
using UniqueLocalMem = UniqueResource<LocalMemTraits>;
using UniqueMemoryDc = UniqueResource<MemoryDcTraits>;
using UniqueHook = UniqueResource<HookTraits>;

// Overwrites a secret in memory (password text, key bytes) in a way the
// optimiser does not drop.
inline void Wipe(void* data, size_t size) noexcept { ::SecureZeroMemory(data, size); }

template <typename String>
inline void WipeString(String& s) noexcept {
  if (!s.empty()) ::SecureZeroMemory(s.data(), s.size() * sizeof(s[0]));
  s.clear();
}

}  // namespace fw
