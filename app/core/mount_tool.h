// The mount tool "vd.exe": its command line and running it while the
// program's windows keep painting.
#pragma once

#include <windows.h>

#include <string>

namespace cw {

// The mount tool's command line, "<tool> /mount <number> <image> <size>M
// <letter>:". The tool's path and the image path are quoted when they hold
// blanks (a short form is not always there); the tool reads the image path
// between the number and the size, quoted or not.
std::wstring MountCommandLine(const std::wstring& tool, int mountNumber, const std::wstring& imagePath, int sizeMiB,
                              wchar_t letter);

// Runs the mount tool `program` hidden with `commandLine` and waits for it,
// repainting the calling thread's windows meanwhile; other input given
// while it runs is dropped. False when it could not be started, with the
// system's error code in `startError`; `exitCode` is 0 when it cannot be
// read.
bool RunMountTool(const std::wstring& program, const std::wstring& commandLine, DWORD* exitCode, DWORD* startError);

}  // namespace cw
