/* Test support: stands in for the system's format library "fmifs.dll".
 * FormatEx reports progress 0, 10, ... 100 (20 ms apart) and then "done"
 * with the outcome named by CW_FAKE_FMIFS ("ok" or "fail"); it stops when
 * the callback returns FALSE. Its arguments and where it stopped go to the
 * file named by CW_FAKE_FMIFS_LOG. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

typedef BOOLEAN(WINAPI* FormatCallback)(int command, DWORD subAction, void* actionInfo);

__declspec(dllexport) void WINAPI FormatEx(const wchar_t* root, DWORD media, const wchar_t* fileSystem,
                                           const wchar_t* label, BOOL quick, DWORD clusterSize,
                                           FormatCallback callback) {
  char mode[16] = "ok";
  GetEnvironmentVariableA("CW_FAKE_FMIFS", mode, sizeof mode);
  wchar_t logPath[MAX_PATH] = L"";
  GetEnvironmentVariableW(L"CW_FAKE_FMIFS_LOG", logPath, MAX_PATH);

  int stoppedAt = -1;
  for (DWORD percent = 0; percent <= 100; percent += 10) {
    if (!callback(0, 0, &percent)) {
      stoppedAt = (int)percent;
      break;
    }
    Sleep(20);
  }
  if (stoppedAt < 0) {
    BOOLEAN succeeded = strcmp(mode, "fail") != 0;
    callback(11, 0, &succeeded);
  }
  FILE* log = logPath[0] != L'\0' ? _wfopen(logPath, L"w") : NULL;
  if (log != NULL) {
    fprintf(log, "%ls %lu %ls [%ls] %d %lu %d", root, (unsigned long)media, fileSystem, label, quick,
            (unsigned long)clusterSize, stoppedAt);
    fclose(log);
  }
}

__declspec(dllexport) BOOLEAN WINAPI EnableVolumeCompression(const wchar_t* root, USHORT compression) {
  (void)root;
  (void)compression;
  return TRUE;
}
