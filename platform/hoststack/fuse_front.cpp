// fuse_front.cpp - FUSE requests as file requests to the storage stack.
#define FUSE_USE_VERSION 31
#include "fuse_front.h"

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <chrono>
#include <poll.h>
#include <pthread.h>
#include <sys/xattr.h>

#include "fat32_layout.h"
#include "fat32_names.h"
#include "file_requests.h"
#include "fuse_request_loop.h"

namespace cw::hoststack {

namespace {

#ifndef STATUS_NO_MORE_FILES
#define STATUS_NO_MORE_FILES ((NTSTATUS)0x80000006L)
#endif
#ifndef STATUS_DISK_FULL
#define STATUS_DISK_FULL ((NTSTATUS)0xC000007FL)
#endif

// File times: 100-ns units since 1601-01-01.
constexpr int64_t kEpochDifference = 11644473600LL;

// Shared by the requests that open a file by its name, for as long as they
// hold it open; taken alone by removals and renames. The volume refuses to
// replace a file while any handle of it is open, and keeps the name of a
// removed file until its last handle closes, as the platform does. The
// library hides a file that programs hold open before it removes or
// replaces it, but without this lock the mount's own brief opens (the
// attributes of a look-up, for instance) would make another program's
// rename over that name fail as busy, or its create of the name it has just
// removed fail as not found. A waiting remover goes before new sharers, so
// that a stream of look-ups cannot hold it off.
class NameLock {
 public:
  NameLock() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  ~NameLock() { pthread_rwlock_destroy(&lock_); }
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

struct FrontState {
  StorageStack* stack = nullptr;
  int device = 0;
  NameLock names;  // see NameLock
  // Files hidden by the library that the volume keeps under a short name
  // of the mount's own (see HideUnderShortName), by the library's path.
  // Changed only while the names lock is held alone, read while it is held.
  std::map<std::string, std::string> shortHidden;
  unsigned nextShortHidden = 0;
  // A file hidden by a rename to a hidden name of the library (see
  // OnRename).
  struct Hide {
    std::string target;  // the name it was hidden from
    std::string hidden;  // the library's hidden name
  };
  // Files the library hid for a rename onto their name that then failed,
  // by the library's hidden name: the name the file is under now on the
  // volume, its own name when it could go back (see PutBackHidden). The
  // library still takes them for hidden, and removes that name at their
  // last close: that only forgets them here. Changed only while the names
  // lock is held alone, read while it is held.
  std::map<std::string, std::string> putBack;
  std::mutex openLock;         // requests run on several threads
  std::set<VolumeFile*> open;  // closed at the end if FUSE did not release them
  std::set<VolumeFile*> written;  // open files that took a write (DropWrittenPages)
  fuse* f = nullptr;
  std::unique_ptr<FuseRequestLoop> requests;
  std::thread loop;
  std::string mountPath;  // the mount point as the mount table shows it
  std::once_flag readAheadOnce;
};

FrontState& State() { return *static_cast<FrontState*>(fuse_get_context()->private_data); }

// Read-ahead window of the mount, in KiB. The kernel's default for a FUSE
// mount (128 KiB) keeps about one request of a sequential reader in flight,
// so the stack deciphers one request at a time; a wider window keeps
// several long requests in flight, served on the loop's threads at once.
constexpr unsigned kReadAheadKib = 4096;
// Most background requests (read-ahead among them) the kernel keeps
// outstanding on the mount.
constexpr unsigned kMaxBackground = 64;

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and
// backslash as octal escapes.
std::string MountInfoPath(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

// The mount point, resolved while nothing is mounted there yet (resolving
// it later would ask the mount), as the mount table writes it.
std::string MountTablePath(const std::string& mountPoint) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(mountPoint.c_str(), nullptr), &std::free);
  return MountInfoPath(real != nullptr ? real.get() : mountPoint);
}

// The device number ("major:minor") of the newest mount at `path` (as
// MountTablePath gives it); empty when there is none.
std::string MountDevice(const std::string& path) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line, device;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, number, root, point;
    if (fields >> id >> parent >> number >> root >> point && point == path) device = number;
  }
  return device;
}

// Widens the read-ahead window of the mount. Called at the first request
// that looks a name up, before any file is opened (an open takes the
// window of the moment) and after the kernel had the answer to FUSE's
// INIT, which narrows the window to what the answer offers. Only a
// privileged process may; elsewhere the kernel's default stays and the
// mount works as before.
void WidenReadAhead(FrontState& state) {
  std::call_once(state.readAheadOnce, [&state] {
    const std::string device = MountDevice(state.mountPath);
    if (device.empty()) return;
    const std::string knob = "/sys/class/bdi/" + device + "/read_ahead_kb";
    FILE* out = std::fopen(knob.c_str(), "w");
    if (out == nullptr) return;
    std::fprintf(out, "%u\n", kReadAheadKib);
    if (std::fclose(out) != 0) std::fprintf(stderr, "hoststack: the read-ahead window of the mount stays narrow\n");
  });
}

int ToErrno(NTSTATUS status) {
  switch (static_cast<uint32_t>(status)) {
    case 0xC0000034u:  // object name not found
    case 0xC000003Au:  // object path not found
    case 0xC000000Fu:  // no such file
      return -ENOENT;
    case 0xC0000035u: return -EEXIST;
    case 0xC00000BAu: return -EISDIR;
    case 0xC0000103u: return -ENOTDIR;
    case 0xC0000101u: return -ENOTEMPTY;
    case 0xC000007Fu: return -ENOSPC;
    case 0xC0000022u:  // access denied
    case 0xC0000121u:  // cannot delete
      return -EACCES;
    case 0xC0000043u: return -EBUSY;
    case 0xC0000033u:  // object name invalid
    case 0xC000000Du:  // invalid parameter (a folder moved into itself)
      return -EINVAL;
    case 0xC0000904u: return -EFBIG;
    case 0xC0000056u: return -ENOENT;  // delete pending
    case 0xC0000102u: return -EUCLEAN;  // corrupt structures
    case 0xC00000A2u: return -EROFS;    // write protected
    case 0xC0000106u: return -ENAMETOOLONG;
    default: return -EIO;
  }
}

timespec ToTimespec(int64_t fileTime) {
  timespec t{};
  if (fileTime <= 0) return t;
  t.tv_sec = static_cast<time_t>(fileTime / 10000000 - kEpochDifference);
  t.tv_nsec = static_cast<long>(fileTime % 10000000) * 100;
  return t;
}

int64_t ToFileTime(const timespec& t) {
  if (t.tv_nsec == UTIME_OMIT) return 0;
  timespec now = t;
  if (t.tv_nsec == UTIME_NOW) clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<int64_t>(now.tv_sec) + kEpochDifference) * 10000000 + now.tv_nsec / 100;
}

// The names of a path as the volume compares them: UTF-16, trailing blanks
// and periods dropped, empty names skipped. False when the path is not
// UTF-8.
bool VolumeNames(const std::string& path, std::vector<std::u16string>* names) {
  names->clear();
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::u16string name;
    if (!fat::Utf8ToUtf16(path.substr(start, end - start), &name)) return false;
    fat::DropTrailingBlanksAndPeriods(&name);
    if (!name.empty()) names->push_back(std::move(name));
    start = end + 1;
  }
  return true;
}

// The file number of a path. Names on the volume are compared without
// regard to case and trailing blanks and periods, so every spelling of one
// name must show one file: programs take two names with different numbers
// for two files (a copy of "a.txt" onto "A.TXT" would empty the file it
// reads, Wine's rename to another case of the same name would find the
// target taken). A hash of the path in the form the volume compares names
// in: each name stripped of trailing blanks and periods, upper case; the
// root is "/". Never 0.
ino_t FileNumber(const std::string& path) {
  std::vector<std::u16string> names;
  VolumeNames(path, &names);
  uint64_t hash = 14695981039346656037ull;  // FNV-1a, 64 bits
  const auto add = [&hash](char16_t unit) {
    hash = (hash ^ (unit & 0xFF)) * 1099511628211ull;
    hash = (hash ^ (unit >> 8)) * 1099511628211ull;
  };
  for (const std::u16string& name : names) {
    add(u'/');
    for (const char16_t unit : name) add(fat::UpperCase(unit));
  }
  if (names.empty()) add(u'/');
  return static_cast<ino_t>(hash != 0 ? hash : 1);
}

void FillStat(const FileAttributesInfo& info, ino_t number, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = number;
  if (info.IsDirectory()) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else {
    st->st_mode = S_IFREG | ((info.attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644);
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(info.size);
  }
  st->st_blocks = static_cast<blkcnt_t>(info.allocation / 512);
  st->st_blksize = 4096;
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_mtim = ToTimespec(info.lastWriteTime);
  st->st_ctim = st->st_mtim;
  st->st_atim = ToTimespec(info.lastAccessTime);
}

// Access rights of the requests below.
constexpr ACCESS_MASK kQuery = FILE_READ_ATTRIBUTES;
constexpr ACCESS_MASK kList = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
constexpr ACCESS_MASK kChangeAttributes = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
constexpr ACCESS_MASK kRead = FILE_READ_DATA | FILE_READ_ATTRIBUTES;
constexpr ACCESS_MASK kReadWrite = kRead | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES;

// A FUSE path separates names by '/' only: a backslash there is a
// character of a name, which no name on the volume may hold (the volume
// would take it for a separator and reach another file). A name longer
// than a long name may be is refused as too long.
NTSTATUS CheckPath(const char* path) {
  if (std::strchr(path, '\\') != nullptr) return STATUS_OBJECT_NAME_INVALID;
  std::vector<std::u16string> names;
  if (!VolumeNames(path, &names)) return STATUS_OBJECT_NAME_INVALID;
  for (const std::u16string& name : names) {
    if (name.size() > fat::kMaxLongNameUnits) return STATUS_NAME_TOO_LONG;
  }
  return STATUS_SUCCESS;
}

// Prefix of the name the library gives a file removed while open (it
// renames the file and removes it at the last close, see OnInit).
constexpr const char kHiddenPrefix[] = ".fuse_hidden";

bool HiddenByTheLibrary(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return std::strncmp(slash != nullptr ? slash + 1 : path, kHiddenPrefix, sizeof kHiddenPrefix - 1) == 0;
}

// The path on the volume of a path the library names: the short name of a
// hidden file kept under one, else the path itself. Called with the names
// lock held.
std::string VolumePath(const char* path) {
  if (HiddenByTheLibrary(path)) {
    const FrontState& s = State();
    if (const auto it = s.putBack.find(path); it != s.putBack.end()) return it->second;
    if (const auto it = s.shortHidden.find(path); it != s.shortHidden.end()) return it->second;
  }
  return path;
}

// The file that the request this thread serves has hidden, if any (see
// OnRename). A request is served on one thread from start to end, and the
// request loop forgets the hide when the request ends (ForgetRequestHide).
thread_local FrontState::Hide t_requestHide;

FrontState::Hide TakeRequestHide() { return std::exchange(t_requestHide, FrontState::Hide{}); }

void NoteRequestHide(const char* target, const char* hidden) { t_requestHide = FrontState::Hide{target, hidden}; }

// Called by the request loop after each request a thread served.
void ForgetRequestHide() {
  if (!t_requestHide.target.empty() || !t_requestHide.hidden.empty()) t_requestHide = FrontState::Hide{};
}

NTSTATUS OpenPath(const char* path, ACCESS_MASK access, ULONG disposition, ULONG options,
                  std::unique_ptr<VolumeFile>* file) {
  file->reset();
  const std::string onVolume = VolumePath(path);
  if (const NTSTATUS checked = CheckPath(onVolume.c_str()); !NT_SUCCESS(checked)) return checked;
  FrontState& s = State();
  VolumeFile* raw = nullptr;
  const NTSTATUS status =
      VolumeFile::Open(s.stack->Disk(s.device), onVolume, access, disposition, options, 0, &raw);
  file->reset(raw);
  return status;
}

// The path with every short alias spelt as its entry's long name, for the
// file number: the volume finds a file with a long name by the short name
// made for it too ("LONGFI~1.TXT"), and both spellings must show one
// number, or a copy of the alias onto the long name empties the file it
// reads. Such an alias always ends in "~" and a number, so only names
// holding a "~" are looked up, in their folder; a name that finds no
// single entry is kept as it is (its open then answers for it). The
// look-ups open folders by name and so take the name lock shared: the
// caller must not hold it.
std::string LongPath(const std::string& path) {
  if (path.find('~') == std::string::npos) return path;
  std::vector<std::u16string> names;
  if (!VolumeNames(path, &names)) return path;
  std::shared_lock<NameLock> lock(State().names);
  std::string resolved;  // the names so far, each after a '/'
  for (const std::u16string& volumeName : names) {
    std::string name = fat::Utf16ToUtf8(volumeName);
    if (volumeName.find(u'~') != std::u16string::npos && volumeName.find_first_of(u"*?") == std::u16string::npos) {
      std::unique_ptr<VolumeFile> folder;
      std::vector<DirectoryEntryInfo> found;
      const std::string at = resolved.empty() ? "/" : resolved;
      if (NT_SUCCESS(OpenPath(at.c_str(), kList, FILE_OPEN, FILE_DIRECTORY_FILE, &folder)) &&
          NT_SUCCESS(folder->List(&found, name)) && found.size() == 1) {
        name = found[0].name;
      }
    }
    resolved += "/" + name;
  }
  return resolved.empty() ? "/" : resolved;
}

// Wine reads a drive's label and serial from these two files in its root
// when the drive is defined (see wine_drive.h). They are served from the
// volume itself, read-only, never listed and never stored.
constexpr const char* kLabelFile = "/.windows-label";
constexpr const char* kSerialFile = "/.windows-serial";
// The file handle of an open label or serial file: no VolumeFile.
constexpr uint64_t kLabelHandle = 1;
constexpr uint64_t kSerialHandle = 2;

// A request on an open file may come without a path: such a file is never
// one of these.
uint64_t VolumeInfoFile(const char* path) {
  if (path == nullptr) return 0;
  if (std::strcmp(path, kLabelFile) == 0) return kLabelHandle;
  if (std::strcmp(path, kSerialFile) == 0) return kSerialHandle;
  return 0;
}

// The text of a label or serial file: the label as the volume holds it, the
// serial as eight hexadecimal digits; each with a line end.
int VolumeInfoText(uint64_t which, std::string* text) {
  std::unique_ptr<VolumeFile> root;
  FrontState& s = State();
  VolumeFile* raw = nullptr;
  NTSTATUS status = VolumeFile::Open(s.stack->Disk(s.device), "\\", FILE_READ_ATTRIBUTES, FILE_OPEN,
                                     FILE_DIRECTORY_FILE, 0, &raw);
  root.reset(raw);
  uint32_t serial = 0;
  std::string label;
  if (NT_SUCCESS(status)) status = root->QueryLabel(&serial, &label);
  if (!NT_SUCCESS(status)) return -EIO;
  if (which == kLabelHandle) {
    *text = label + "\n";
  } else {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X\n", serial);
    *text = hex;
  }
  return 0;
}

VolumeFile* Handle(fuse_file_info* fi) {
  return fi != nullptr && fi->fh != kLabelHandle && fi->fh != kSerialHandle ? reinterpret_cast<VolumeFile*>(fi->fh)
                                                                             : nullptr;
}

// Runs `action` on the open file of `fi`, or on the path opened for it.
template <typename Action>
int WithFile(const char* path, fuse_file_info* fi, ACCESS_MASK access, ULONG options, Action action) {
  if (VolumeFile* open = Handle(fi)) return action(*open);
  if (path == nullptr) return -ENOENT;  // removed, and no open file given
  std::shared_lock<NameLock> names(State().names);
  std::unique_ptr<VolumeFile> file;
  const NTSTATUS status = OpenPath(path, access, FILE_OPEN, options, &file);
  if (!NT_SUCCESS(status)) return ToErrno(status);
  return action(*file);
}

void* OnInit(fuse_conn_info* conn, fuse_config* cfg) {
  // Names and attributes come from the volume on every request. File data
  // read once stays in the kernel's page cache across opens, as long as the
  // file's size and write time are unchanged when it is opened again or its
  // attributes are fetched (auto_cache): every write reaches the volume
  // through this mount and passes that cache, so it stays coherent with
  // writes through the Wine drive letter; a volume mounted anew gets a new
  // mount and an empty cache. Pages a program wrote go when it closes the
  // file (DropWrittenPages).
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 1;
  cfg->direct_io = 0;
  // Without this the kernel asks for the attributes before every read
  // served from its cache (the attributes are never kept), a round trip per
  // 4 KiB; the check on open above covers what it would catch.
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  // The kernel sends no more read-ahead while the congestion threshold of
  // background requests is outstanding. With the wide read-ahead window
  // (WidenReadAhead) a sequential reader has several 1 MiB requests out at once, and
  // the default (9 of at most 12) cut the read-ahead short, so the reader
  // waited for requests sent only when it reached them.
  conn->max_background = kMaxBackground;
  conn->congestion_threshold = kMaxBackground * 3 / 4;
  // A file removed (or replaced by a rename) while open is first renamed
  // by the library to a hidden name in its folder and removed when its
  // last handle closes: the name is free at once, as Linux programs expect
  // (the volume itself keeps a name whose file is pending deletion until
  // that file is closed, and the kernel sends the close a moment after the
  // program's), and requests on the open file still have a path.
  cfg->hard_remove = 0;
  cfg->use_ino = 1;  // file numbers from FileNumber

  return fuse_get_context()->private_data;
}

int OnGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  WidenReadAhead(State());
  if (const uint64_t which = VolumeInfoFile(path)) {
    std::string text;
    const int error = VolumeInfoText(which, &text);
    if (error != 0) return error;
    std::memset(st, 0, sizeof *st);
    st->st_ino = FileNumber(path);
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(text.size());
    st->st_uid = getuid();
    st->st_gid = getgid();
    return 0;
  }
  // A removed file still open has no path: its number comes from its handle.
  const ino_t number =
      path != nullptr ? FileNumber(LongPath(path)) : static_cast<ino_t>(fi != nullptr ? fi->fh : 1);
  return WithFile(path, fi, kQuery, 0, [st, number](VolumeFile& f) {
    FileAttributesInfo info;
    const NTSTATUS status = f.Query(&info);
    if (!NT_SUCCESS(status)) return ToErrno(status);
    FillStat(info, number, st);
    return 0;
  });
}

int OnReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi,
              fuse_readdir_flags flags) {
  (void)offset;
  (void)fi;
  (void)flags;
  const std::string folder = LongPath(path);  // before the name lock, which it takes itself
  std::shared_lock<NameLock> names(State().names);
  std::unique_ptr<VolumeFile> dir;
  NTSTATUS status = OpenPath(path, kList, FILE_OPEN, FILE_DIRECTORY_FILE, &dir);
  if (!NT_SUCCESS(status)) return ToErrno(status);
  std::vector<DirectoryEntryInfo> entries;
  status = dir->List(&entries);
  if (!NT_SUCCESS(status)) return ToErrno(status);
  filler(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  filler(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const DirectoryEntryInfo& e : entries) {
    struct stat st;
    FillStat(e.info, FileNumber(folder + "/" + e.name), &st);
    if (filler(buffer, e.name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  return 0;
}

int OnMkdir(const char* path, mode_t mode) {
  (void)mode;
  std::shared_lock<NameLock> names(State().names);
  std::unique_ptr<VolumeFile> dir;
  const NTSTATUS status = OpenPath(path, kList, FILE_CREATE, FILE_DIRECTORY_FILE, &dir);
  return NT_SUCCESS(status) ? 0 : ToErrno(status);
}

// Sets the attribute bits under `mask` of an open file to those of `bits`,
// keeping the others of `info` (its attributes as queried); a file left
// with none is given the normal attribute, as the platform stores it.
NTSTATUS SetAttributeBits(VolumeFile& f, const FileAttributesInfo& info, uint32_t mask, uint32_t bits) {
  const uint32_t attributes =
      (info.attributes & ~(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY | mask)) | (bits & mask);
  return f.SetBasic(0, 0, 0, attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL);
}

bool HidePutBack(const char* path, FrontState::Hide* hide);

int Remove(const char* path, ULONG options) {
  FrontState& s = State();
  std::unique_lock<NameLock> names(s.names);
  const bool hidden = HiddenByTheLibrary(path);
  // A file put back after a failed rename: the library removes its hidden
  // name at the file's last close, and the file stays. One still open
  // under its own name is hidden now, as the library would have hidden it.
  if (hidden && s.putBack.erase(path) != 0) return 0;
  if (!hidden && HidePutBack(path, nullptr)) return 0;
  std::unique_ptr<VolumeFile> file;
  // The volume refuses to remove a read-only file; a file the library hid
  // may have been made read-only through a descriptor after its removal,
  // and must still go at its last close.
  NTSTATUS status = OpenPath(path, DELETE | (hidden ? kChangeAttributes : kQuery), FILE_OPEN, options, &file);
  if (NT_SUCCESS(status) && hidden) {
    FileAttributesInfo info;
    status = file->Query(&info);
    if (NT_SUCCESS(status) && (info.attributes & FILE_ATTRIBUTE_READONLY)) {
      status = SetAttributeBits(*file, info, FILE_ATTRIBUTE_READONLY, 0);
    }
  }
  if (NT_SUCCESS(status)) status = file->SetDeletePending(true);
  // The file goes when this handle closes, unless another is open (then
  // at the last close): a removal the volume cannot write shows here.
  if (NT_SUCCESS(status)) status = file->Close();
  if (hidden) s.shortHidden.erase(path);
  return NT_SUCCESS(status) ? 0 : ToErrno(status);
}

// The volume holds files and folders only: links, devices and pipes are
// refused as not permitted (otherwise "function not implemented"); a plain
// file made this way is created empty.
int OnSymlink(const char*, const char*) { return -EPERM; }
int OnLink(const char*, const char*) { return -EPERM; }

int OnMknod(const char* path, mode_t mode, dev_t) {
  if (!S_ISREG(mode)) return -EPERM;
  std::shared_lock<NameLock> names(State().names);
  std::unique_ptr<VolumeFile> file;
  const NTSTATUS status = OpenPath(path, kReadWrite, FILE_CREATE, FILE_NON_DIRECTORY_FILE, &file);
  return NT_SUCCESS(status) ? 0 : ToErrno(status);
}

int OnUnlink(const char* path) { return Remove(path, FILE_NON_DIRECTORY_FILE); }
int OnRmdir(const char* path) { return Remove(path, FILE_DIRECTORY_FILE); }

// The library hides a file that programs hold open under a name of its own
// before it removes or replaces it. That name takes several directory
// entries: in a folder whose clusters are full, on a full volume, it finds
// no room, and the removal would fail for want of space although it frees
// space. Such a file is kept under a short name of the mount's own instead,
// "~fhNNNNN.tmp", one entry, which fits where its name was; requests for
// the library's name go there (VolumePath). Called with the names lock
// held alone.
NTSTATUS HideUnderShortName(VolumeFile& file, const char* hiddenPath) {
  FrontState& s = State();
  const std::string folder(hiddenPath, static_cast<size_t>(std::strrchr(hiddenPath, '/') - hiddenPath));
  NTSTATUS status = STATUS_DISK_FULL;
  for (int tries = 0; tries < 1000; ++tries) {
    char leaf[24];
    std::snprintf(leaf, sizeof leaf, "/~fh%05x.tmp", s.nextShortHidden++ & 0xFFFFFu);
    status = file.Rename(folder + leaf, false);
    if (NT_SUCCESS(status)) s.shortHidden[hiddenPath] = folder + leaf;
    if (status != STATUS_OBJECT_NAME_COLLISION) break;
  }
  return status;
}

// Renames the file at `from` (a path the library names) to `to`, replacing
// a file there when `replace`. When `to` is one of the library's hidden
// names (`hiding`) and finds no room, the file is kept under a short name
// of the mount's own for it instead. Called with the names lock held alone.
NTSTATUS RenamePath(const char* from, const std::string& to, bool replace, bool hiding) {
  std::unique_ptr<VolumeFile> file;
  NTSTATUS status = OpenPath(from, DELETE | kQuery, FILE_OPEN, 0, &file);
  if (NT_SUCCESS(status)) status = file->Rename(to, replace);
  if (status == STATUS_DISK_FULL && hiding && file) status = HideUnderShortName(*file, to.c_str());
  return status;
}

// The library hid `hide.target` for a rename onto that name, and the
// rename failed: the library reports the failure but would remove the
// hidden file at its last close. The file goes back under its own name;
// should that fail, it stays under the hidden one. Either way the
// library's hidden name now leads to it, and the removal of that name at
// the last close only forgets it (see Remove). Called with the names lock
// held alone.
void PutBackHidden(const FrontState::Hide& hide) {
  FrontState& s = State();
  const std::string hiddenOnVolume = VolumePath(hide.hidden.c_str());
  const NTSTATUS status = RenamePath(hide.hidden.c_str(), hide.target, false, false);
  s.putBack[hide.hidden] = NT_SUCCESS(status) ? hide.target : hiddenOnVolume;
  s.shortHidden.erase(hide.hidden);
}

// A file put back under its own name `path` and still open, which the
// library does not know is there: hidden again under the library's name
// for it (which the library removes at its last close), as the library
// hides an open file it removes or replaces. True when it was hidden;
// `hide` (if given) then tells the names. Called with the names lock held
// alone.
bool HidePutBack(const char* path, FrontState::Hide* hide) {
  FrontState& s = State();
  const auto it = std::find_if(s.putBack.begin(), s.putBack.end(),
                               [path](const auto& entry) { return entry.second == path; });
  if (it == s.putBack.end()) return false;
  const std::string hidden = it->first;
  if (!NT_SUCCESS(RenamePath(path, hidden, false, true))) return false;
  s.putBack.erase(hidden);
  if (hide != nullptr) *hide = FrontState::Hide{path, hidden};
  return true;
}

// `path` after a rename of `from` to `to`: changed when it is `from` or lies
// in the folder `from`; else empty.
std::string RenamedPath(const std::string& path, const std::string& from, const std::string& to) {
  if (path.compare(0, from.size(), from) != 0) return {};
  if (path.size() == from.size()) return to;
  if (path[from.size()] != '/') return {};
  return to + path.substr(from.size());
}

// The names the mount keeps of hidden and put-back files (the library's
// names and the names on the volume) follow a rename of the files
// themselves and of the folders that hold them, as the library's own
// names do: otherwise a file hidden under a short name would stay on the
// volume when the library removes it under its folder's new name, and a
// rename onto a file put back would fail as busy. Called with the names
// lock held alone.
void FollowRename(const std::string& from, const std::string& to) {
  FrontState& s = State();
  for (std::map<std::string, std::string>* names : {&s.putBack, &s.shortHidden}) {
    std::map<std::string, std::string> renamed;
    for (auto& [libraryName, volumeName] : *names) {
      std::string key = RenamedPath(libraryName, from, to);
      std::string value = RenamedPath(volumeName, from, to);
      renamed.emplace(key.empty() ? libraryName : std::move(key), value.empty() ? volumeName : std::move(value));
    }
    names->swap(renamed);
  }
}

// A rename over a file that programs hold open comes in two steps from the
// library, in one request on one thread: it hides the file (a rename to a
// hidden name), then renames onto its name. Should the second step fail,
// the file is put back (PutBackHidden). A removal of an open file hides it
// the same way, with no second step. The hide is known only to the request
// that made it, so a later rename onto the name never brings a removed
// file back, and other programs looking the name up in between change
// nothing.
int OnRename(const char* from, const char* to, unsigned int flags) {
  if (flags & RENAME_EXCHANGE) return -EINVAL;
  FrontState& s = State();
  std::unique_lock<NameLock> names(s.names);
  const bool hiding = HiddenByTheLibrary(to);
  FrontState::Hide hid = TakeRequestHide();
  bool targetHidden = !hiding && hid.target == to;
  if (!hiding && !targetHidden) targetHidden = HidePutBack(to, &hid);
  NTSTATUS status = CheckPath(to);
  if (NT_SUCCESS(status)) status = RenamePath(from, to, (flags & RENAME_NOREPLACE) == 0, hiding);
  if (NT_SUCCESS(status) && hiding) NoteRequestHide(from, to);
  if (!NT_SUCCESS(status) && targetHidden) PutBackHidden(hid);
  if (NT_SUCCESS(status) && !hiding) FollowRename(from, to);
  return NT_SUCCESS(status) ? 0 : ToErrno(status);
}

int OnTruncate(const char* path, off_t size, fuse_file_info* fi) {
  if (size < 0) return -EINVAL;
  return WithFile(path, fi, kReadWrite, FILE_NON_DIRECTORY_FILE, [size](VolumeFile& f) {
    const NTSTATUS status = f.SetEndOfFile(static_cast<uint64_t>(size));
    return NT_SUCCESS(status) ? 0 : ToErrno(status);
  });
}

int OpenWith(const char* path, ULONG disposition, fuse_file_info* fi) {
  if (const uint64_t which = VolumeInfoFile(path)) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) return -EACCES;
    fi->fh = which;
    fi->direct_io = 1;  // its size follows the volume
    return 0;
  }
  std::shared_lock<NameLock> names(State().names);
  std::unique_ptr<VolumeFile> file;
  const ACCESS_MASK access = (fi->flags & O_ACCMODE) == O_RDONLY ? kRead : kReadWrite;
  const NTSTATUS status = OpenPath(path, access, disposition, FILE_NON_DIRECTORY_FILE, &file);
  if (!NT_SUCCESS(status)) return ToErrno(status);
  // A read-only file opens for reading only, as on the platform.
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    FileAttributesInfo info;
    const NTSTATUS queried = file->Query(&info);
    if (!NT_SUCCESS(queried)) return ToErrno(queried);
    if (info.attributes & FILE_ATTRIBUTE_READONLY) return -EACCES;
  }
  {
    FrontState& s = State();
    std::lock_guard<std::mutex> guard(s.openLock);
    s.open.insert(file.get());
  }
  fi->fh = reinterpret_cast<uint64_t>(file.release());
  return 0;
}

int OnOpen(const char* path, fuse_file_info* fi) {
  return OpenWith(path, (fi->flags & O_TRUNC) ? FILE_OVERWRITE : FILE_OPEN, fi);
}

int OnCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  (void)mode;
  ULONG disposition = FILE_OPEN_IF;
  if (fi->flags & O_EXCL) disposition = FILE_CREATE;
  else if (fi->flags & O_TRUNC) disposition = FILE_OVERWRITE_IF;
  return OpenWith(path, disposition, fi);
}

int OnRead(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  (void)path;
  if (fi != nullptr && (fi->fh == kLabelHandle || fi->fh == kSerialHandle)) {
    std::string text;
    const int error = VolumeInfoText(fi->fh, &text);
    if (error != 0) return error;
    if (offset < 0 || static_cast<size_t>(offset) >= text.size()) return 0;
    const size_t n = std::min(size, text.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, text.data() + offset, n);
    return static_cast<int>(n);
  }
  VolumeFile* f = Handle(fi);
  if (f == nullptr || offset < 0) return -EBADF;
  ULONG done = 0;
  const NTSTATUS status = f->Read(buffer, static_cast<ULONG>(size), static_cast<uint64_t>(offset), &done);
  if (status == STATUS_END_OF_FILE) return 0;
  return NT_SUCCESS(status) ? static_cast<int>(done) : ToErrno(status);
}

int OnWrite(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  (void)path;
  VolumeFile* f = Handle(fi);
  if (f == nullptr || offset < 0) return -EBADF;
  {
    FrontState& s = State();
    std::lock_guard<std::mutex> guard(s.openLock);
    s.written.insert(f);
  }
  const NTSTATUS status = f->Write(buffer, static_cast<ULONG>(size), static_cast<uint64_t>(offset));
  return NT_SUCCESS(status) ? static_cast<int>(size) : ToErrno(status);
}

// The kernel keeps the pages a program wrote in its cache, but the next
// open of the file finds its write time changed and has the kernel drop
// them (auto_cache), on the opening program's path: about 30 ms for 256
// MiB. They are dropped here instead, when a handle that wrote is
// released: the kernel sends the release after the program's close has
// returned, so neither the writer nor the next opener waits for it, and
// the written data leaves memory at once.
void DropWrittenPages(FrontState& s, const char* path) {
  if (path == nullptr || s.f == nullptr) return;
  // -ENOENT: the kernel no longer knows the file, and holds no pages of it.
  (void)fuse_invalidate_path(s.f, path);
}

int OnRelease(const char* path, fuse_file_info* fi) {
  VolumeFile* f = Handle(fi);
  if (f != nullptr) {
    FrontState& s = State();
    bool wrote = false;
    {
      std::lock_guard<std::mutex> guard(s.openLock);
      s.open.erase(f);
      wrote = s.written.erase(f) != 0;
    }
    delete f;
    if (wrote) DropWrittenPages(s, path);
  }
  fi->fh = 0;
  return 0;
}

int OnFsync(const char* path, int dataOnly, fuse_file_info* fi) {
  (void)dataOnly;
  if (fi != nullptr && (fi->fh == kLabelHandle || fi->fh == kSerialHandle)) return 0;
  return WithFile(path, fi, kQuery, 0, [](VolumeFile& f) {
    const NTSTATUS status = f.Flush();
    return NT_SUCCESS(status) ? 0 : ToErrno(status);
  });
}

// fsync of a directory: what was created, renamed or removed in it
// reaches the image; a directory's flush writes back and syncs the whole
// volume.
int OnFsyncDir(const char* path, int dataOnly, fuse_file_info* fi) {
  (void)dataOnly;
  (void)fi;
  std::shared_lock<NameLock> names(State().names);
  std::unique_ptr<VolumeFile> dir;
  NTSTATUS status = OpenPath(path, kQuery, FILE_OPEN, FILE_DIRECTORY_FILE, &dir);
  if (NT_SUCCESS(status)) status = dir->Flush();
  return NT_SUCCESS(status) ? 0 : ToErrno(status);
}

// Every close(2) of a descriptor: the file's data and the metadata go to
// the image, so that its errors reach close, but the image is synced only
// by fsync, as a close on the platform does not sync either.
int OnFlush(const char* path, fuse_file_info* fi) {
  if (fi != nullptr && (fi->fh == kLabelHandle || fi->fh == kSerialHandle)) return 0;
  return WithFile(path, fi, kQuery, 0, [](VolumeFile& f) {
    const NTSTATUS status = f.Flush(false);
    return NT_SUCCESS(status) ? 0 : ToErrno(status);
  });
}

int OnStatfs(const char* path, struct statvfs* st) {
  (void)path;
  std::unique_ptr<VolumeFile> root;
  NTSTATUS status = OpenPath("/", kQuery, FILE_OPEN, FILE_DIRECTORY_FILE, &root);
  VolumeSpaceInfo space;
  if (NT_SUCCESS(status)) status = root->QuerySpace(&space);
  if (!NT_SUCCESS(status)) return ToErrno(status);
  std::memset(st, 0, sizeof *st);
  st->f_bsize = space.bytesPerUnit;
  st->f_frsize = space.bytesPerUnit;
  st->f_blocks = space.totalUnits;
  st->f_bfree = space.freeUnits;
  st->f_bavail = space.freeUnits;
  st->f_namemax = 255;
  return 0;
}

int OnUtimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  return WithFile(path, fi, kChangeAttributes, 0, [tv](VolumeFile& f) {
    const NTSTATUS status = f.SetBasic(0, ToFileTime(tv[0]), ToFileTime(tv[1]), 0);
    return NT_SUCCESS(status) ? 0 : ToErrno(status);
  });
}

// The owner's write permission is the read-only attribute.
int OnChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  return WithFile(path, fi, kChangeAttributes, 0, [mode](VolumeFile& f) {
    FileAttributesInfo info;
    NTSTATUS status = f.Query(&info);
    if (!NT_SUCCESS(status)) return ToErrno(status);
    status = SetAttributeBits(f, info, FILE_ATTRIBUTE_READONLY, (mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY);
    return NT_SUCCESS(status) ? 0 : ToErrno(status);
  });
}

int OnChown(const char*, uid_t, gid_t, fuse_file_info*) { return 0; }

// Wine keeps the hidden and system attributes of a file on a Unix drive in
// this extended attribute, written as "0x" and hexadecimal digits, and
// removes it when neither is set. Served from the volume's own attributes,
// Windows programs see and change those (attrib +h, a hidden folder)
// instead of a change that is reported done and never made.
constexpr const char* kDosAttributes = "user.DOSATTRIB";
constexpr uint32_t kDosAttributeBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// The hidden and system attributes of `path`, or an error (negative).
int DosAttributes(const char* path, uint32_t* bits) {
  return WithFile(path, nullptr, kQuery, 0, [bits](VolumeFile& f) {
    FileAttributesInfo info;
    const NTSTATUS status = f.Query(&info);
    if (!NT_SUCCESS(status)) return ToErrno(status);
    *bits = info.attributes & kDosAttributeBits;
    return 0;
  });
}

int SetDosAttributes(const char* path, uint32_t bits) {
  return WithFile(path, nullptr, kChangeAttributes, 0, [bits](VolumeFile& f) {
    FileAttributesInfo info;
    NTSTATUS status = f.Query(&info);
    if (!NT_SUCCESS(status)) return ToErrno(status);
    status = SetAttributeBits(f, info, kDosAttributeBits, bits);
    return NT_SUCCESS(status) ? 0 : ToErrno(status);
  });
}

int OnSetxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  if (std::strcmp(name, kDosAttributes) != 0) return -ENOTSUP;
  const std::string text(value, size);
  char* end = nullptr;
  const unsigned long parsed = text.size() > 2 && text.compare(0, 2, "0x") == 0
                                   ? std::strtoul(text.c_str() + 2, &end, 16)
                                   : 0;
  if (end == nullptr || *end != '\0') return -EINVAL;
  if (flags & (XATTR_CREATE | XATTR_REPLACE)) {
    uint32_t bits = 0;
    if (const int error = DosAttributes(path, &bits); error != 0) return error;
    if ((flags & XATTR_CREATE) && bits != 0) return -EEXIST;
    if ((flags & XATTR_REPLACE) && bits == 0) return -ENODATA;
  }
  return SetDosAttributes(path, static_cast<uint32_t>(parsed));
}

// The kernel asks for other attributes often (the capability attribute
// before writes, the security label of every file a listing shows): they
// are answered without opening the file.
int OnGetxattr(const char* path, const char* name, char* value, size_t size) {
  if (std::strcmp(name, kDosAttributes) != 0) return -ENODATA;
  uint32_t bits = 0;
  if (const int error = DosAttributes(path, &bits); error != 0) return error;
  if (bits == 0) return -ENODATA;
  char text[16];
  const int length = std::snprintf(text, sizeof text, "0x%x", bits);
  if (size == 0) return length;
  if (size < static_cast<size_t>(length)) return -ERANGE;
  std::memcpy(value, text, static_cast<size_t>(length));
  return length;
}

int OnListxattr(const char* path, char* list, size_t size) {
  uint32_t bits = 0;
  if (const int error = DosAttributes(path, &bits); error != 0) return error;
  if (bits == 0) return 0;
  const size_t length = std::strlen(kDosAttributes) + 1;
  if (size == 0) return static_cast<int>(length);
  if (size < length) return -ERANGE;
  std::memcpy(list, kDosAttributes, length);
  return static_cast<int>(length);
}

int OnRemovexattr(const char* path, const char* name) {
  if (std::strcmp(name, kDosAttributes) != 0) return -ENODATA;
  uint32_t bits = 0;
  if (const int error = DosAttributes(path, &bits); error != 0) return error;
  if (bits == 0) return -ENODATA;
  return SetDosAttributes(path, 0);
}

}  // namespace

struct FuseMount::State : FrontState {};

std::unique_ptr<FuseMount> FuseMount::Start(StorageStack& stack, int device, const std::string& mountPoint,
                                            bool readOnly) {
  std::unique_ptr<FuseMount> mount(new FuseMount());
  mount->state_ = std::make_unique<State>();
  mount->mountPoint_ = mountPoint;
  State& state = *mount->state_;
  state.stack = &stack;
  state.device = device;
  state.mountPath = MountTablePath(mountPoint);

  static const fuse_operations ops = [] {
    fuse_operations o{};
    o.init = OnInit;
    o.getattr = OnGetattr;
    o.readdir = OnReaddir;
    o.mkdir = OnMkdir;
    o.mknod = OnMknod;
    o.symlink = OnSymlink;
    o.link = OnLink;
    o.unlink = OnUnlink;
    o.rmdir = OnRmdir;
    o.rename = OnRename;
    o.truncate = OnTruncate;
    o.open = OnOpen;
    o.create = OnCreate;
    o.read = OnRead;
    o.write = OnWrite;
    o.release = OnRelease;
    o.flush = OnFlush;
    o.fsync = OnFsync;
    o.fsyncdir = OnFsyncDir;
    o.statfs = OnStatfs;
    o.utimens = OnUtimens;
    o.chmod = OnChmod;
    o.chown = OnChown;
    o.setxattr = OnSetxattr;
    o.getxattr = OnGetxattr;
    o.listxattr = OnListxattr;
    o.removexattr = OnRemovexattr;
    return o;
  }();

  // The mount's source is named by a word, not the FUSE device: Wine
  // takes a mount whose source is a device path for a disk of its own and
  // asks its mount manager about that device, which knows nothing of it,
  // so every volume query on the drive would fail.
  char program[] = "hoststack";
  char nameOption[] = "-o";
  char name[] = "fsname=hoststack";
  char option[] = "-o";
  char ro[] = "ro";
  char* argv[] = {program, nameOption, name, option, ro, nullptr};
  fuse_args args = FUSE_ARGS_INIT(readOnly ? 5 : 3, argv);
  state.f = fuse_new(&args, &ops, sizeof ops, static_cast<FrontState*>(&state));
  fuse_opt_free_args(&args);
  if (state.f == nullptr) {
    std::fprintf(stderr, "hoststack: FUSE could not be set up\n");
    return nullptr;
  }
  if (fuse_mount(state.f, mountPoint.c_str()) != 0) {
    std::fprintf(stderr, "hoststack: FUSE mount at %s failed\n", mountPoint.c_str());
    fuse_destroy(state.f);
    state.f = nullptr;
    return nullptr;
  }
  // Requests are served on several threads: the kernel's read-ahead and
  // the replies' copies overlap with the work of the storage stack, which
  // takes its own locks.
  FuseRequestLoopOptions loopOptions;
  loopOptions.served = ForgetRequestHide;
  state.requests = std::make_unique<FuseRequestLoop>(fuse_get_session(state.f), loopOptions);
  if (!state.requests->Ready()) {
    std::fprintf(stderr, "hoststack: the FUSE request loop could not be set up: %s\n", std::strerror(errno));
    state.requests.reset();
    fuse_unmount(state.f);
    fuse_destroy(state.f);
    state.f = nullptr;
    return nullptr;
  }
  FuseRequestLoop* requests = state.requests.get();
  state.loop = std::thread([requests] { requests->Run(); });
  return mount;
}

FuseMount::~FuseMount() {
  if (state_ == nullptr || state_->f == nullptr) return;
  // Requests the kernel has queued already are served first: the release
  // of a folder just listed and closed comes as one, and a session ended
  // before it would never free the listing the library keeps for it. The
  // loop's threads take a queued request at once; this waits, for a second
  // at most, while one is still waiting to be taken (one taken is finished
  // before the threads end).
  fuse_session* session = fuse_get_session(state_->f);
  for (int waited = 0; waited < 1000; ++waited) {
    pollfd queued{fuse_session_fd(session), POLLIN, 0};
    if (poll(&queued, 1, 0) <= 0 || (queued.revents & POLLIN) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The session ends; every thread of the loop finishes what it serves.
  state_->requests->Stop();
  state_->loop.join();
  fuse_unmount(state_->f);
  fuse_destroy(state_->f);
  // Files FUSE never released (the mount went away under them).
  for (VolumeFile* open : state_->open) delete open;
  state_->open.clear();
  state_->written.clear();
}

}  // namespace cw::hoststack
