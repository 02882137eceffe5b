#include "device_library.h"

#include <new>

#include "app_state.h"

namespace cw {
namespace {

using InitLibraryFn = int(__cdecl*)(HWND);
using GetDeviceInfoFn = int(__cdecl*)(void*);

template <typename Fn>
Fn Export(HMODULE library, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
}

}  // namespace

int InitDeviceLibrary(HMODULE library, HWND window) {
  if (library == nullptr) return kDeviceNoLibrary;
  const auto init = Export<InitLibraryFn>(library, "InitLibrary");
  if (init == nullptr) return kDeviceNoExport;
  return init(window) == 1 ? 0 : kDeviceNoLibrary;
}

int GetDeviceInfo(HMODULE library, std::vector<std::uint8_t>* block) {
  // The block comes first: once it exists the device initialisation goes
  // on to the record, which is where a missing library ends it.
  try {
    block->assign(kDeviceInfoSize, 0);
  } catch (const std::bad_alloc&) {
    return kDeviceNoMemory;
  }
  if (library == nullptr) return kDeviceNoLibrary;
  const auto getInfo = Export<GetDeviceInfoFn>(library, "GetDeviceInfo");
  if (getInfo == nullptr) return kDeviceNoExport;
  return getInfo(block->data()) == 1 ? 0 : kDeviceInfoFailed;
}

std::wstring DeviceFailureText(DeviceCall call, int result) {
  if (result != kDeviceNoExport) return {};
  return call == kDeviceInitCall ? L"InitLibrary  Found fail..." : L"GetDeviceInfo Found fail...";
}

}  // namespace cw
