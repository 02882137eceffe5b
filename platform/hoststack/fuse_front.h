// fuse_front.h - a mounted volume of the storage stack shown to Linux
// programs (and to Wine through a drive-letter link) by FUSE: each FUSE
// request becomes the file requests a program's calls would send on the
// platform, to the top of the volume's device stack.
#pragma once

#include <memory>
#include <string>

#include "storage_stack.h"

namespace cw::hoststack {

// A FUSE mount of the volume on disk `device` of `stack`, served by a
// thread of its own. Destroying it stops the thread, removes the mount and
// closes every file FUSE left open.
class FuseMount {
 public:
  // Null when the mount cannot be made (the reason on stderr). A
  // `readOnly` mount refuses every change in the kernel already.
  static std::unique_ptr<FuseMount> Start(StorageStack& stack, int device, const std::string& mountPoint,
                                          bool readOnly = false);
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  const std::string& MountPoint() const { return mountPoint_; }

 private:
  FuseMount() = default;
  struct State;
  std::unique_ptr<State> state_;
  std::string mountPoint_;
};

}  // namespace cw::hoststack
