// vd_request.h - what the mount tool is asked to do, read from its command
// line, and the image name in the form the disk driver takes.
#pragma once

#include <windows.h>

#include <string>

namespace vd {

struct MountRequest {
  int device = -1;
  std::wstring image;
  unsigned long long sizeMiB = 0;
  wchar_t letter = 0;  // upper case
};

// Reads "<program> /mount <device 0-3> <image path> <size>M <letter>:" from
// the whole command line. The image path is everything between the device
// number and the size, so a path with blanks needs no quotes (quotes around
// it are allowed and removed). False when the line does not have that form.
bool ParseMountCommandLine(const std::wstring& commandLine, MountRequest* request);

// The 8-bit form of `text` in `codePage`, only when every character has an
// exact one there: no best-fit look-alikes, no default character. A path
// converted otherwise could name a different file.
bool NarrowExactly(const std::wstring& text, UINT codePage, std::string* out);

}  // namespace vd
