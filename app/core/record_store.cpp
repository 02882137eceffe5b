/*
 * Holds the single security record: Load reads raw bytes either from the device library's ReadData
 * (removable mode) or from the hidden system file at recordPath, then parses them into `record`.
 * Save writes the same kRecordSize bytes back the same way. Reset swaps in a fresh record and
 * deletes the related files. Raw buffers are zeroed once used, and Record() hands out one store
 * bound to App().
 */
#include "record_store.h"

#include <cstring>
#include <new>
#include <vector>

#include "activity_log.h"
#include "app_state.h"
#include "handles.h"
#include "resources.h"
#include "win32_config.h"

namespace cw {
namespace {

using DeviceDataFn = int(__cdecl*)(void* buffer, int, int);

// Passed as CreateFileW's flags: a new file gets these attributes, and an existing one opened with
// OPEN_EXISTING keeps its own.
constexpr DWORD kRecordAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

int ReadFromFile(const std::wstring& recordPath, std::uint8_t* buffer, DWORD* got) {
  fw::UniqueHandle file(::CreateFileW(recordPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      kRecordAttributes, nullptr));
  if (!file) return kRecordUnreadable;
  // An empty file counts as unreadable; a short one goes on, with `got` telling ParseRecord how
  // many bytes there are.
  if (!::ReadFile(file.get(), buffer, kRecordSize, got, nullptr) || *got == 0) return kRecordUnreadable;
  return kRecordLoaded;
}

int ReadFromDevice(HMODULE library, std::uint8_t* buffer, DWORD* got) {
  if (library == nullptr) return kRecordNoLibrary;
  auto readData = reinterpret_cast<DeviceDataFn>(reinterpret_cast<void*>(::GetProcAddress(library, "ReadData")));
  if (readData == nullptr) return kRecordNoExport;
  std::vector<std::uint8_t> data;
  try {
    data.assign(kDeviceDataSize, 0);
  } catch (const std::bad_alloc&) {
    return kRecordNoMemory;
  }
  // ReadData fills a whole kDeviceDataSize block and must return 1; only the first kRecordSize
  // bytes are kept.
  if (readData(data.data(), 0, 1) != 1) return kRecordUnreadable;
  std::memcpy(buffer, data.data(), kRecordSize);
  *got = kRecordSize;
  return kRecordLoaded;
}

}  // namespace

int RecordStore::Load() {
  // A loaded record is never read again, so changes to its file show only after `loaded` is
  // cleared.
  if (loaded) return kRecordLoaded;
  std::uint8_t buffer[kRecordSize] = {};
  DWORD got = 0;
  const int read = app_.removable ? ReadFromDevice(app_.deviceLibrary.get(), buffer, &got)
                                  : ReadFromFile(app_.recordPath, buffer, &got);
  if (read != kRecordLoaded) return read;

  WorkConfig config(app_.workFolder);
  SecurityRecord parsed;
  const int result = ParseRecord(buffer, got, &parsed, &config.get());
  ::SecureZeroMemory(buffer, sizeof buffer);
  // The raw buffer was zeroed before this check, so a failed parse leaves no copy on the stack
  // either.
  if (result != kRecordLoaded) return result;
  record = parsed;
  // After the copy, `record` is the only parsed copy left.
  parsed.Wipe();
  loaded = true;
  return kRecordLoaded;
}

int RecordStore::Save() {
  // An unloaded record is never written, so a default one cannot overwrite the stored one.
  if (!loaded) return -1;
  if (app_.removable) {
    HMODULE library = app_.deviceLibrary.get();
    auto writeData = library != nullptr ? reinterpret_cast<DeviceDataFn>(reinterpret_cast<void*>(
                                              ::GetProcAddress(library, "WriteData")))
                                        : nullptr;
    if (writeData == nullptr) return kRecordNoExport;
    std::vector<std::uint8_t> data;
    try {
      data.assign(kDeviceDataSize, 0);
    } catch (const std::bad_alloc&) {
      return kRecordNoMemory;
    }
    // The record fills the start of a zeroed block; the rest of the block is written as zeros.
    std::memcpy(data.data(), record.bytes().data(), kRecordSize);
    writeData(data.data(), 0, 1);
    ::SecureZeroMemory(data.data(), data.size());
    return 0;
  }
  // Clear whatever attributes the user gave the file (read-only would make
  // the create fail); the create sets hidden and system again.
  ::SetFileAttributesW(app_.recordPath.c_str(), FILE_ATTRIBUTE_NORMAL);
  // CREATE_ALWAYS truncates an existing file; share mode 0 keeps others out while writing.
  fw::UniqueHandle file(::CreateFileW(app_.recordPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      kRecordAttributes, nullptr));
  if (!file) return -1;
  DWORD written = 0;
  const bool ok =
      ::WriteFile(file.get(), record.bytes().data(), kRecordSize, &written, nullptr) && written == kRecordSize;
  // The handle is closed before the attributes are set again.
  file.reset();
  // Overwriting an existing file does not reliably take the new attributes
  // on every system; set them explicitly.
  ::SetFileAttributesW(app_.recordPath.c_str(), kRecordAttributes);
  return ok ? 0 : -1;
}

void RecordStore::Reset() {
  // The serial is read before the wipe so the fresh record keeps it.
  const std::uint32_t serial = record.serial();
  record.Wipe();
  record = SecurityRecord::Fresh(serial);
  ActivityLogFile(app_, record).Delete();
  ::DeleteFileW(app_.WorkPath(L"vxcfgf.vxf").c_str());
}

std::wstring RecordFailureText(RecordAccess access, int result) {
  // Results with no text (0, 1, 2, -1 and anything else) give an empty string; kRecordNoLibrary
  // gives text only while loading, and kRecordNoExport names ReadData or WriteData depending on
  // `access`.
  switch (result) {
    case kRecordNoLibrary:
      return access == kRecordLoading ? L"Dll initialize error!" : L"";
    case kRecordNoExport:
      return access == kRecordLoading ? L"ReadData  Found fail..." : L"WriteData  Found fail...";
    case kRecordNoMemory:
      return L"memory allocation error!";
    default:
      return {};
  }
}

RecordStore& Record() {
  // Created on first call and never deleted, so it lives as long as the process.
  static RecordStore* store = new RecordStore(App());
  return *store;
}

}  // namespace cw
