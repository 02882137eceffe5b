// Test helper: another program that drags files. It runs the drag loop for
// the paths on its command line wherever the pointer rests, as a file
// manager of another program would, and exits with the effect the target
// reported (0 none, 1 copy, 2 move), or 100 when OLE could not start.
#include <windows.h>
#include <ole2.h>

#include <string>
#include <vector>

#include "drag_drop.h"

int wmain(int argc, wchar_t** argv) {
  if (FAILED(::OleInitialize(nullptr))) return 100;
  std::vector<std::wstring> paths;
  for (int i = 1; i < argc; ++i) paths.emplace_back(argv[i]);
  const DWORD effect = cw::FileDragSource::Run(paths);
  ::OleUninitialize();
  return static_cast<int>(effect);
}
