// The process's copy of the security record and where it is kept: the file
// "Cordwain.dat" in the work folder (desktop mode) or the device, through the
// device library's ReadData and WriteData (removable-media mode).
#pragma once

#include <windows.h>

#include <string>

#include "security_record.h"

namespace cw {

struct AppState;

// Device-library results of Load, besides the RecordLoadResult values, and
// of Save (kRecordNoExport: no WriteData), besides 0 and -1. No library has
// a value of its own, apart from an unsupported version, because only it
// is worth a message.
constexpr int kRecordNoExport = -2;
constexpr int kRecordNoMemory = -3;
constexpr int kRecordNoLibrary = -4;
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
  // -1 unsupported version, and on the device -2 no ReadData, -3 no memory,
  // -4 no library. Does nothing and returns 0 when already loaded. What the
  // user is told of a failure is RecordFailureText(kRecordLoading, result).
  int Load();
  // Writes the record to its place: 0, or -1 when no record is loaded or
  // the file could not be written; on the device -2 without WriteData, -3
  // without memory. What the user is told is
  // RecordFailureText(kRecordSaving, result).
  int Save();
  // Replaces the record with a fresh one that keeps the volume serial and
  // deletes the activity log and the configuration file. The caller clears
  // `loaded`.
  void Reset();

 private:
  const AppState& app_;
};

enum RecordAccess { kRecordLoading, kRecordSaving };

// The stop message the user is shown when loading or saving the record
// ended with `result`; empty when there is nothing to tell.
std::wstring RecordFailureText(RecordAccess access, int result);

RecordStore& Record();

}  // namespace cw
