// fmifs.cpp - the format library of the Wine prefix (fmifs.dll), which Wine
// lacks: FormatEx formats a hoststack drive through the control channel
// and reports to the caller's callback as the platform does, progress
// (command 0, the percentage) and done (command 11, success). A false
// return from the callback stops the format. EnableVolumeCompression is
// present; FAT32 volumes have no compression, so it reports failure.
//
// Installed into the prefix's system folder by the scripts, never shipped.
#include <windows.h>

#include "control_client.h"
#include "wine_drive.h"

namespace {

// Callback commands.
constexpr DWORD kCommandProgress = 0;
constexpr DWORD kCommandDone = 11;

using FormatCallback = BOOLEAN(WINAPI*)(DWORD command, DWORD subAction, PVOID actionInfo);

void ReportDone(FormatCallback callback, bool success) {
  if (callback == nullptr) return;
  BOOLEAN result = success ? TRUE : FALSE;
  callback(kCommandDone, 0, &result);
}

}  // namespace

extern "C" __declspec(dllexport) void WINAPI FormatEx(PWCHAR driveRoot, DWORD mediaType, PWCHAR fileSystem,
                                                      PWCHAR label, BOOL quickFormat, DWORD clusterSize,
                                                      FormatCallback callback) {
  (void)mediaType;
  (void)clusterSize;
  if (driveRoot == nullptr || driveRoot[0] == 0 || (driveRoot[1] != 0 && driveRoot[1] != L':')) {
    ReportDone(callback, false);
    return;
  }
  // Only FAT32 is made here; an empty or missing name means the default.
  if (fileSystem != nullptr && fileSystem[0] != 0 && lstrcmpiW(fileSystem, L"FAT32") != 0) {
    ReportDone(callback, false);
    return;
  }
  // The volume is made without a label; a label asked for is not set.
  if (label != nullptr && label[0] != 0) {
    ReportDone(callback, false);
    return;
  }
  wchar_t letter = driveRoot[0];
  if (letter >= L'a' && letter <= L'z') letter = static_cast<wchar_t>(letter - L'a' + L'A');
  if (letter < L'A' || letter > L'Z') {
    ReportDone(callback, false);
    return;
  }
  cw::hoststack::ControlClient client;
  if (!client.Connect("C:\\hoststack.port")) {
    ReportDone(callback, false);
    return;
  }
  const cw::hoststack::ControlReply reply =
      client.Format(static_cast<char>(letter), quickFormat != FALSE, [callback](uint32_t percent) {
        if (callback == nullptr) return true;
        DWORD value = percent;
        return callback(kCommandProgress, 0, &value) != FALSE;
      });
  // A shown drive has a new serial (and no label): Wine reads both again.
  if (reply.status == 0) cw::hoststack::DefineShownDrive(client, static_cast<char>(letter));
  ReportDone(callback, reply.status == 0);
}

extern "C" __declspec(dllexport) BOOLEAN WINAPI EnableVolumeCompression(PWCHAR driveRoot, USHORT compression) {
  (void)driveRoot;
  (void)compression;
  return FALSE;
}
