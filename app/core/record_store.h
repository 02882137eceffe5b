// The process's copy of the security record and where it is kept: the file
// "Cordwain.dat" in the work folder (desktop mode) or the device, through the
// device library's ReadData and WriteData (removable-media mode).
#pragma once

#include <windows.h>

#include "security_record.h"

namespace cw {

struct AppState;

// Device-library results of Load, besides the RecordLoadResult values.
constexpr int kRecordNoLibrary = -1;
constexpr int kRecordNoExport = -2;
constexpr int kRecordNoMemory = -3;
constexpr std::size_t kDeviceDataSize = 512;

class RecordStore {
 public:
  // The record of the program state `app`: its mode says where the record
  // lives, its work folder and device library reach it. `app` outlives the
  // store.
  explicit RecordStore(const AppState& app) : app_(app) {}
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  SecurityRecord record;
  bool loaded = false;  // a password is set and the record is valid

  // Fills the record from its place; 0 loaded, 1 unreadable, 2 wrong magic,
  // -1 unsupported version (or, on the device, no library), -2 no ReadData,
  // -3 no memory. Does nothing and returns 0 when already loaded.
  int Load(HWND owner = nullptr);
  // Writes the record to its place; -1 when no record is loaded.
  int Save(HWND owner = nullptr);
  // Replaces the record with a fresh one that keeps the volume serial and
  // deletes the activity log and the configuration file. The caller clears
  // `loaded`.
  void Reset();

 private:
  const AppState& app_;
};

RecordStore& Record();

}  // namespace cw
