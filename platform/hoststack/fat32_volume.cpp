// fat32_volume.cpp - FAT32 file system engine.
#include "fat32_volume.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <unordered_map>

#include "fat32_layout.h"
#include "fat32_names.h"

namespace cw::hoststack {

using namespace fat;

const char* FatStatusText(FatStatus status) {
  switch (status) {
    case FatStatus::kOk: return "success";
    case FatStatus::kNotFound: return "no such file or directory";
    case FatStatus::kExists: return "name already exists";
    case FatStatus::kNotDirectory: return "not a directory";
    case FatStatus::kIsDirectory: return "is a directory";
    case FatStatus::kNotEmpty: return "directory not empty";
    case FatStatus::kInvalidName: return "name not allowed";
    case FatStatus::kInvalidArgument: return "invalid argument";
    case FatStatus::kDiskFull: return "disk full";
    case FatStatus::kFileTooLarge: return "file would exceed 4 GiB - 1";
    case FatStatus::kAccessDenied: return "access denied";
    case FatStatus::kBusy: return "file is open";
    case FatStatus::kCorrupt: return "file system structure damaged";
    case FatStatus::kNotFat32: return "not a FAT32 volume";
    case FatStatus::kIoError: return "device read or write failed";
    case FatStatus::kWriteProtected: return "volume is read-only";
  }
  return "unknown status";
}

// ---- Time stamps ----------------------------------------------------------

namespace {

constexpr uint64_t kTicksPerSecond = 10000000;
constexpr int64_t kUnixEpochSeconds = 11644473600;  // 1601-01-01 to 1970-01-01
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

struct FatStamp {
  uint16_t date;
  uint16_t time;
  uint8_t tenth;  // 10 ms units, 0..199
};

FatStamp ToFatStamp(uint64_t fileTime) {
  const int64_t minUnix = DaysFromCivil(1980, 1, 1) * 86400;
  const int64_t maxUnix = DaysFromCivil(2107, 12, 31) * 86400 + 86399;
  int64_t unix = static_cast<int64_t>(fileTime / kTicksPerSecond) - kUnixEpochSeconds;
  uint64_t fraction = fileTime % kTicksPerSecond;
  if (unix < minUnix) {
    unix = minUnix;
    fraction = 0;
  } else if (unix > maxUnix) {
    unix = maxUnix;
    fraction = kTicksPerSecond - 1;
  }
  const int64_t days = unix / 86400;
  const int64_t secs = unix % 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  FatStamp stamp;
  stamp.date = static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d);
  stamp.time = static_cast<uint16_t>(((secs / 3600) << 11) | (((secs / 60) % 60) << 5) |
                                      ((secs % 60) / 2));
  stamp.tenth = static_cast<uint8_t>((secs % 2) * 100 + fraction / 100000);
  return stamp;
}

uint64_t FromFatStamp(uint16_t date, uint16_t time, uint8_t tenth) {
  if (date == 0) return 0;
  const int64_t y = 1980 + (date >> 9);
  const unsigned m = std::clamp<unsigned>((date >> 5) & 0x0F, 1, 12);
  const unsigned d = std::clamp<unsigned>(date & 0x1F, 1, 31);
  const int64_t secs = int64_t{(time >> 11) & 0x1F} * 3600 + int64_t{(time >> 5) & 0x3F} * 60 +
                       int64_t{time & 0x1F} * 2 + std::min<uint8_t>(tenth, 199) / 100;
  const int64_t unix = DaysFromCivil(y, m, d) * 86400 + secs;
  return static_cast<uint64_t>(unix + kUnixEpochSeconds) * kTicksPerSecond +
         uint64_t{static_cast<uint8_t>(std::min<uint8_t>(tenth, 199) % 100)} * 100000;
}

// Splits a path into its components; '/' and '\' both separate.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

bool ToStoredName(const std::string& utf8, std::u16string* name) {
  return Utf8ToUtf16(utf8, name) && NormalizeLongName(name);
}

}  // namespace

// ---- Internal records -------------------------------------------------------

struct Fat32Volume::Entry {
  std::u16string longName;
  uint8_t raw[kDirEntrySize];
  uint32_t firstIndex = 0;  // first long-name entry, or the short entry
  uint32_t shortIndex = 0;
};

namespace {

// Units of a long-name entry, at their byte offsets.
constexpr uint8_t kLfnUnitOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
// Most entries a long name's run reaches back from its short entry.
constexpr uint32_t kMaxLongNameRun = 20;

}  // namespace

// A folder's clusters as they are on the device, with an index of the
// entries they hold. The index always describes `data`: whoever changes
// entries in `data` calls Reindex() for them (WriteDirRange does, for
// every write of a folder).
struct Fat32Volume::Directory {
  uint32_t firstCluster = 0;
  std::vector<uint32_t> chain;
  std::vector<uint8_t> data;
  uint32_t Count() const { return static_cast<uint32_t>(data.size() / kDirEntrySize); }
  uint8_t* At(uint32_t index) { return data.data() + size_t{index} * kDirEntrySize; }
  const uint8_t* At(uint32_t index) const { return data.data() + size_t{index} * kDirEntrySize; }

  // ---- Index ----
  struct Named {
    std::u16string longName;  // empty when the entry has none
    std::u16string longKey;   // the long name upper-cased
    std::u16string shortKey;  // the short name's text upper-cased
    uint32_t firstIndex = 0;
  };
  uint32_t end = 0;        // slot of the end marker, or Count()
  uint32_t firstFree = 0;  // no free slot lies below it
  std::map<uint32_t, Named> entries;                        // by slot of the short entry
  std::unordered_multimap<std::u16string, uint32_t> names;  // key -> slot of the short entry
  // The 11-byte names of every short entry before the end (the volume label
  // and the dot entries too): what a generated short name must avoid.
  std::map<uint32_t, std::string> shortAt;
  std::unordered_map<std::string, uint32_t> shortCount;
  ShortNameTails tails;  // where generated names start looking for a free tail
  size_t indexBytes = 0;
  // Kept by the volume: its place in the order of use.
  bool kept = false;
  std::list<uint32_t>::iterator recent;
  uint64_t checkedAtFatChange = 0;  // the volume's count of FAT changes at the last chain check

  size_t Cost() const { return data.size() + indexBytes + 256; }
  static constexpr size_t kTailBytes = 96;  // a basis kept in `tails`

  // Indexes the whole folder.
  void BuildIndex() {
    entries.clear();
    names.clear();
    shortAt.clear();
    shortCount.clear();
    tails.Clear();
    indexBytes = 0;
    end = 0;
    while (end < Count() && At(end)[0] != kEntryEnd) ++end;
    firstFree = 0;
    AddShortNames(0, end);
    ParseNamed(0, end);
  }

  // Slots [first, last) were changed: brings the index up to date. The
  // parse of a short entry depends only on the long-name run before it (at
  // most kMaxLongNameRun slots), so entries from `first` to
  // kMaxLongNameRun past `last` are parsed again; a moved end marker adds
  // the slots between its old and new place.
  void Reindex(uint32_t first, uint32_t last) {
    last = std::min(last, Count());
    if (first >= last) return;
    firstFree = std::min(firstFree, first);
    uint32_t newEnd = end;
    if (first <= end) {
      newEnd = Count();
      for (uint32_t i = first; i < Count(); ++i) {
        if (At(i)[0] == kEntryEnd) {
          newEnd = i;
          break;
        }
        // Past the changed slots the first end marker is the old one.
        if (i >= last && end >= last) {
          newEnd = end;
          break;
        }
      }
    }
    const uint32_t oldEnd = end;
    end = newEnd;
    Refresh(first, last);
    if (newEnd != oldEnd) Refresh(std::min(oldEnd, newEnd), std::max(oldEnd, newEnd));
  }

  // Lowest slot of the entry named `upperName`, or false.
  bool Find(const std::u16string& upperName, uint32_t* slot) const {
    const auto range = names.equal_range(upperName);
    bool found = false;
    for (auto it = range.first; it != range.second; ++it) {
      if (!found || it->second < *slot) *slot = it->second;
      found = true;
    }
    return found;
  }

  // Parses slots [from, to) from a neutral state and hands each entry
  // whose short entry lies at or after `keepFrom` to `emit`.
  template <typename Emit>
  void Parse(uint32_t from, uint32_t to, uint32_t keepFrom, Emit&& emit) const {
    std::u16string pending;  // long name being gathered
    uint32_t pendingStart = 0;
    uint32_t expected = 0;  // next sequence number awaited; 0 = none
    uint8_t checksum = 0;
    bool complete = false;
    for (uint32_t i = from; i < to; ++i) {
      const uint8_t* e = At(i);
      if (e[0] == kEntryEnd) break;
      if (e[0] == kEntryFree) {
        expected = 0;
        complete = false;
        continue;
      }
      if ((e[kDirAttr] & kAttrLongNameMask) == kAttrLongName) {
        const uint32_t order = e[kLfnOrder] & 0x1F;
        if ((e[kLfnOrder] & kLfnLastFlag) != 0 && order >= 1 && order <= kMaxLongNameRun) {
          pending.assign(size_t{order} * kLfnUnitsPerEntry, u'\0');
          pendingStart = i;
          checksum = e[kLfnChecksum];
        } else if (expected == 0 || order != expected || e[kLfnChecksum] != checksum) {
          expected = 0;
          complete = false;
          continue;
        }
        for (uint32_t k = 0; k < kLfnUnitsPerEntry; ++k) {
          pending[(order - 1) * kLfnUnitsPerEntry + k] = static_cast<char16_t>(Get16(e + kLfnUnitOffsets[k]));
        }
        expected = order - 1;
        complete = expected == 0;
        continue;
      }
      const bool wasComplete = complete;
      complete = false;
      expected = 0;
      if (i < keepFrom) continue;
      if ((e[kDirAttr] & kAttrVolumeId) != 0) continue;           // the volume label
      if (e[0] == '.' && (e[1] == ' ' || e[1] == '.')) continue;  // "." and ".."
      Entry entry;
      std::memcpy(entry.raw, e, kDirEntrySize);
      entry.shortIndex = i;
      entry.firstIndex = i;
      if (wasComplete && ShortNameChecksum(e) == checksum) {
        const size_t stop = pending.find(u'\0');
        entry.longName = pending.substr(0, stop);
        entry.firstIndex = pendingStart;
      }
      emit(std::move(entry));
    }
  }

 private:
  static size_t NamedBytes(const Named& n) {
    return 160 + 2 * (n.longName.size() + n.longKey.size() + n.shortKey.size());
  }
  static constexpr size_t kShortNameBytes = 96;

  // Short entries and parsed entries of slots [first, last) again.
  void Refresh(uint32_t first, uint32_t last) {
    DropShortNames(first, last);
    AddShortNames(first, std::min(last, end));
    const uint32_t reach = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{last} + kMaxLongNameRun, Count()));
    DropNamed(first, reach);
    ParseNamed(first, std::min(reach, end));
  }

  void DropShortNames(uint32_t first, uint32_t last) {
    for (auto it = shortAt.lower_bound(first); it != shortAt.end() && it->first < last;) {
      auto count = shortCount.find(it->second);
      if (--count->second == 0) shortCount.erase(count);
      tails.Freed(reinterpret_cast<const uint8_t*>(it->second.data()));
      indexBytes -= kShortNameBytes;
      it = shortAt.erase(it);
    }
  }

  void AddShortNames(uint32_t first, uint32_t last) {
    for (uint32_t i = first; i < last; ++i) {
      const uint8_t* e = At(i);
      if (e[0] == kEntryFree || (e[kDirAttr] & kAttrLongNameMask) == kAttrLongName) continue;
      std::string name(reinterpret_cast<const char*>(e), 11);
      ++shortCount[name];
      shortAt.emplace(i, std::move(name));
      indexBytes += kShortNameBytes;
    }
  }

  void DropNamed(uint32_t first, uint32_t last) {
    for (auto it = entries.lower_bound(first); it != entries.end() && it->first < last;) {
      const Named& n = it->second;
      EraseName(n.shortKey, it->first);
      if (!n.longKey.empty() && n.longKey != n.shortKey) EraseName(n.longKey, it->first);
      indexBytes -= NamedBytes(n);
      it = entries.erase(it);
    }
  }

  void EraseName(const std::u16string& key, uint32_t slot) {
    const auto range = names.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == slot) {
        names.erase(it);
        return;
      }
    }
  }

  // Entries whose short entry lies in [first, last).
  void ParseNamed(uint32_t first, uint32_t last) {
    if (first >= last) return;
    const uint32_t from = first > kMaxLongNameRun ? first - kMaxLongNameRun : 0;
    Parse(from, last, first, [this](Entry&& e) {
      Named n;
      char16_t units[kMaxShortNameUnits];
      n.shortKey = UpperCase(std::u16string(units, ShortNameUnits(e.raw, 0, units)));
      if (!e.longName.empty()) n.longKey = UpperCase(e.longName);
      n.longName = std::move(e.longName);
      n.firstIndex = e.firstIndex;
      names.emplace(n.shortKey, e.shortIndex);
      if (!n.longKey.empty() && n.longKey != n.shortKey) names.emplace(n.longKey, e.shortIndex);
      indexBytes += NamedBytes(n);
      entries[e.shortIndex] = std::move(n);
    });
  }
};

struct Fat32Volume::FolderCache {
  std::unordered_map<uint32_t, DirRef> byCluster;
  std::list<uint32_t> recent;  // first clusters, most recently used first
  size_t limit = kDefaultFolderCacheLimit;
};

struct Fat32Volume::FileRecord {
  FatNode node{};
  uint32_t dirCluster = 0;
  uint32_t shortIndex = 0;
  uint64_t entrySector = 0;
  uint32_t entryOffset = 0;
  uint16_t accessDate = 0;
  std::vector<uint32_t> chain;
  int openCount = 0;
  // The entry on the device lags behind the node (size, first cluster,
  // attributes); stampPending: and the write time of writeTime.
  bool entryDirty = false;
  bool stampPending = false;
  uint64_t writeTime = 0;
};

class Fat32Volume::DirectPaging final : public PagingIo {
 public:
  explicit DirectPaging(Fat32Volume& volume) : volume_(volume) {}
  FatStatus ReadPages(FatNode& node, uint64_t offset, void* buffer, uint32_t length) override {
    return volume_.MapAndTransfer(node, offset, buffer, length, false);
  }
  FatStatus WritePages(FatNode& node, uint64_t offset, const void* buffer,
                       uint32_t length) override {
    return volume_.MapAndTransfer(node, offset, const_cast<void*>(buffer), length, true);
  }

 private:
  Fat32Volume& volume_;
};

// ---- Mount and unmount ------------------------------------------------------

Fat32Volume::Fat32Volume(BlockDevice& device)
    : device_(device),
      direct_(std::make_unique<DirectPaging>(*this)),
      folders_(std::make_unique<FolderCache>()) {
  paging_ = direct_.get();
  clock_ = [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
    return static_cast<uint64_t>(ticks) + uint64_t{kUnixEpochSeconds} * kTicksPerSecond;
  };
}

Fat32Volume::~Fat32Volume() { Unmount(); }

FatStatus Fat32Volume::Mount(BlockDevice& device, std::unique_ptr<Fat32Volume>* volume, bool readOnly) {
  std::unique_ptr<Fat32Volume> v(new Fat32Volume(device));
  v->readOnly_ = readOnly;
  FatStatus status = v->Load();
  if (status != FatStatus::kOk) return status;
  *volume = std::move(v);
  return FatStatus::kOk;
}

FatStatus Fat32Volume::Load() {
  uint8_t bs[kSectorSize];
  if (!device_.ReadSectors(0, 1, bs)) return FatStatus::kIoError;
  const uint32_t spc = bs[kBpbSectorsPerCluster];
  const uint64_t totalSectors = Get32(bs + kBpbTotalSectors32);
  if (bs[kBsSignature] != 0x55 || bs[kBsSignature + 1] != 0xAA ||
      Get16(bs + kBpbBytesPerSector) != kSectorSize || spc == 0 || (spc & (spc - 1)) != 0 ||
      Get16(bs + kBpbReservedSectors) == 0 || bs[kBpbNumFats] == 0 ||
      Get16(bs + kBpbRootEntryCount) != 0 || Get16(bs + kBpbFatSize16) != 0 ||
      Get32(bs + kBpbFatSize32) == 0 || totalSectors == 0 ||
      totalSectors > device_.SectorCount()) {
    return FatStatus::kNotFat32;
  }
  sectorsPerCluster_ = spc;
  reservedSectors_ = Get16(bs + kBpbReservedSectors);
  numFats_ = bs[kBpbNumFats];
  fatSectors_ = Get32(bs + kBpbFatSize32);
  dataStart_ = reservedSectors_ + uint64_t{numFats_} * fatSectors_;
  if (dataStart_ >= totalSectors) return FatStatus::kNotFat32;
  const uint64_t clusters = (totalSectors - dataStart_) / spc;
  if (clusters < kMinClusters || clusters > kMaxClusters ||
      clusters + 2 > uint64_t{fatSectors_} * (kSectorSize / 4)) {
    return FatStatus::kNotFat32;
  }
  clusterCount_ = static_cast<uint32_t>(clusters);
  rootCluster_ = Get32(bs + kBpbRootCluster);
  fsInfoSector_ = Get16(bs + kBpbFsInfoSector);
  backupBootSector_ = Get16(bs + kBpbBackupBootSector);
  serial_ = Get32(bs + kBsVolumeId);
  if (!ValidCluster(rootCluster_)) return FatStatus::kCorrupt;

  // The first FAT, whole; the others are written as its mirrors.
  std::vector<uint8_t> raw(size_t{fatSectors_} * kSectorSize);
  if (!device_.ReadSectors(reservedSectors_, fatSectors_, raw.data())) return FatStatus::kIoError;
  fat_.resize(raw.size() / 4);
  for (size_t i = 0; i < fat_.size(); ++i) fat_[i] = Get32(raw.data() + i * 4);
  freeCount_ = 0;
  for (uint32_t c = 2; c < clusterCount_ + 2; ++c) {
    if ((fat_[c] & kFatMask) == kFatFree) ++freeCount_;
  }
  nextFree_ = 2;
  if (fsInfoSector_ != 0 && fsInfoSector_ < reservedSectors_) {
    uint8_t fsi[kSectorSize];
    if (device_.ReadSectors(fsInfoSector_, 1, fsi) &&
        Get32(fsi + kFsiLeadSig) == kFsiLeadSigValue && ValidCluster(Get32(fsi + kFsiNextFree))) {
      nextFree_ = Get32(fsi + kFsiNextFree);
    }
  }
  std::vector<uint32_t> rootChain;
  FatStatus status = WalkChain(rootCluster_, &rootChain);
  if (status != FatStatus::kOk) return status;

  mounted_ = true;
  if (readOnly_) return FatStatus::kOk;
  // In use: the clean-shutdown bit is cleared until the volume is unmounted.
  SetFat(1, fat_[1] & ~kFatCleanShutdown);
  return FlushMeta();
}

FatStatus Fat32Volume::Unmount() {
  if (!mounted_) return FatStatus::kOk;
  while (!folders_->recent.empty()) DropFolder(*folders_->byCluster.at(folders_->recent.front()));
  if (readOnly_) {
    mounted_ = false;
    return FatStatus::kOk;
  }
  SetFat(1, fat_[1] | kFatCleanShutdown);
  FatStatus status = FlushMeta();
  mounted_ = false;
  if (!device_.Flush() && status == FatStatus::kOk) status = FatStatus::kIoError;
  return status;
}

FatStatus Fat32Volume::WriteBack() {
  if (!mounted_ || readOnly_) return FatStatus::kOk;
  return FlushMeta();
}

FatStatus Fat32Volume::Sync() {
  if (!mounted_ || readOnly_) return FatStatus::kOk;
  const FatStatus status = FlushMeta();
  if (status != FatStatus::kOk) return status;
  return device_.Flush() ? FatStatus::kOk : FatStatus::kIoError;
}

void Fat32Volume::SetPagingIo(PagingIo* paging) { paging_ = paging ? paging : direct_.get(); }
PagingIo& Fat32Volume::DirectPagingIo() { return *direct_; }
void Fat32Volume::SetClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }
void Fat32Volume::SetFolderCacheLimit(size_t bytes) { folders_->limit = bytes; }
uint64_t Fat32Volume::Now() const { return clock_(); }

FatSpace Fat32Volume::Space() const {
  FatSpace space;
  space.bytesPerCluster = ClusterBytes();
  space.totalClusters = clusterCount_;
  space.freeClusters = freeCount_;
  return space;
}

// ---- FAT ----------------------------------------------------------------------

uint64_t Fat32Volume::ClusterSector(uint32_t cluster) const {
  return dataStart_ + uint64_t{cluster - 2} * sectorsPerCluster_;
}

FatStatus Fat32Volume::WalkChain(uint32_t first, std::vector<uint32_t>* chain) const {
  chain->clear();
  if (first == 0) return FatStatus::kOk;
  uint32_t cluster = first;
  for (;;) {
    // A chain longer than the volume has clusters runs in a loop.
    if (!ValidCluster(cluster) || chain->size() >= clusterCount_) return FatStatus::kCorrupt;
    chain->push_back(cluster);
    const uint32_t next = fat_[cluster] & kFatMask;
    if (next >= kFatEocMin) return FatStatus::kOk;
    cluster = next;  // free (0), bad or out-of-range values fail the check above
  }
}

void Fat32Volume::SetFat(uint32_t cluster, uint32_t value) {
  fat_[cluster] = (fat_[cluster] & ~kFatMask) | (value & kFatMask);
  ++fatChanges_;
  dirtyFatSectors_.insert(cluster / (kSectorSize / 4));
}

FatStatus Fat32Volume::Allocate(uint32_t count, uint32_t after, std::vector<uint32_t>* added) {
  added->clear();
  if (count == 0) return FatStatus::kOk;
  if (count > freeCount_) return FatStatus::kDiskFull;
  uint32_t cluster = ValidCluster(nextFree_) ? nextFree_ : 2;
  for (uint32_t scanned = 0; scanned < clusterCount_ && added->size() < count; ++scanned) {
    if ((fat_[cluster] & kFatMask) == kFatFree) added->push_back(cluster);
    cluster = cluster + 1 < clusterCount_ + 2 ? cluster + 1 : 2;
  }
  if (added->size() < count) {
    added->clear();
    return FatStatus::kCorrupt;  // the free count did not match the FAT
  }
  uint32_t previous = after;
  for (uint32_t c : *added) {
    if (previous != 0) SetFat(previous, c);
    SetFat(c, kFatEoc);
    previous = c;
  }
  freeCount_ -= count;
  nextFree_ = cluster;
  return FatStatus::kOk;
}

void Fat32Volume::FreeChainFrom(std::vector<uint32_t>& chain, size_t keep) {
  if (keep >= chain.size()) return;
  if (keep > 0) SetFat(chain[keep - 1], kFatEoc);
  for (size_t i = keep; i < chain.size(); ++i) {
    SetFat(chain[i], kFatFree);
    ++freeCount_;
    // A kept folder starting here is gone: the cluster may be reused for
    // anything, a new folder too.
    if (!folders_->byCluster.empty()) {
      const auto kept = folders_->byCluster.find(chain[i]);
      if (kept != folders_->byCluster.end()) DropFolder(*kept->second);
    }
  }
  chain.resize(keep);
}

FatStatus Fat32Volume::FlushMeta() {
  // Data first: a pending entry is about to make it part of its file.
  for (auto& [key, file] : open_) {
    if (!file->entryDirty) continue;
    const FatStatus status = paging_->WriteBackData(file->node);
    if (status != FatStatus::kOk) return status;
  }
  uint8_t sector[kSectorSize];
  for (uint32_t s : dirtyFatSectors_) {
    for (uint32_t i = 0; i < kSectorSize / 4; ++i) {
      Put32(sector + i * 4, fat_[size_t{s} * (kSectorSize / 4) + i]);
    }
    for (uint32_t copy = 0; copy < numFats_; ++copy) {
      if (!device_.WriteSectors(reservedSectors_ + uint64_t{copy} * fatSectors_ + s, 1, sector)) {
        return FatStatus::kIoError;
      }
    }
  }
  const bool changed = !dirtyFatSectors_.empty();
  dirtyFatSectors_.clear();
  if (changed && fsInfoSector_ != 0 && fsInfoSector_ < reservedSectors_) {
    if (!device_.ReadSectors(fsInfoSector_, 1, sector)) return FatStatus::kIoError;
    if (Get32(sector + kFsiLeadSig) == kFsiLeadSigValue) {
      Put32(sector + kFsiFreeCount, freeCount_);
      Put32(sector + kFsiNextFree, nextFree_);
      if (!device_.WriteSectors(fsInfoSector_, 1, sector)) return FatStatus::kIoError;
    }
  }
  // Entries after the FAT: the clusters a pending entry names are now
  // allocated on the device too.
  for (auto& [key, file] : open_) {
    if (!file->entryDirty) continue;
    const FatStatus status = WriteEntry(*file);
    if (status != FatStatus::kOk) return status;
  }
  return FatStatus::kOk;
}

// ---- Directories ----------------------------------------------------------------

uint32_t Fat32Volume::EntryCluster(const uint8_t* raw) const {
  return (uint32_t{Get16(raw + kDirClusterHigh)} << 16) | Get16(raw + kDirClusterLow);
}

// The folder starting at `firstCluster`: the kept copy while its cluster
// chain still matches the FAT, else read from the device and kept.
FatStatus Fat32Volume::LoadDirectory(uint32_t firstCluster, DirRef* dir) const {
  FolderCache& cache = *folders_;
  const auto kept = cache.byCluster.find(firstCluster);
  if (kept != cache.byCluster.end()) {
    Directory& d = *kept->second;
    // The chain, compared in place unless the FAT is unchanged since the
    // last check: it may have changed under the folder (one that grew by a
    // cluster whose write then failed).
    bool same = d.checkedAtFatChange == fatChanges_;
    uint32_t cluster = firstCluster;
    for (size_t i = 0; !same && i < d.chain.size() && d.chain[i] == cluster; ++i) {
      const uint32_t next = fat_[cluster] & kFatMask;
      if (next >= kFatEocMin) {
        same = i + 1 == d.chain.size();
        break;
      }
      if (!ValidCluster(next)) break;
      cluster = next;
    }
    if (same) {
      d.checkedAtFatChange = fatChanges_;
      cache.recent.splice(cache.recent.begin(), cache.recent, d.recent);
      *dir = kept->second;
      return FatStatus::kOk;
    }
    DropFolder(d);
  }
  FatStatus status = ReadDirectory(firstCluster, dir);
  if (status != FatStatus::kOk) return status;
  Directory& d = **dir;
  d.kept = true;
  d.checkedAtFatChange = fatChanges_;
  cache.recent.push_front(firstCluster);
  d.recent = cache.recent.begin();
  cache.byCluster.emplace(firstCluster, *dir);
  TrimFolders(d);
  return FatStatus::kOk;
}

FatStatus Fat32Volume::ReadDirectory(uint32_t firstCluster, DirRef* result) const {
  auto dir = std::make_shared<Directory>();
  dir->firstCluster = firstCluster;
  FatStatus status = WalkChain(firstCluster, &dir->chain);
  if (status != FatStatus::kOk) return status;
  if (dir->chain.empty() ||
      uint64_t{dir->chain.size()} * ClusterBytes() > uint64_t{kMaxDirEntries} * kDirEntrySize) {
    return FatStatus::kCorrupt;
  }
  dir->data.resize(dir->chain.size() * ClusterBytes());
  // Each run of consecutive clusters in one request.
  for (size_t i = 0, run = 1; i < dir->chain.size(); i += run) {
    run = 1;
    while (i + run < dir->chain.size() && dir->chain[i + run] == dir->chain[i] + run) ++run;
    if (!device_.ReadSectors(ClusterSector(dir->chain[i]), static_cast<uint32_t>(run * sectorsPerCluster_),
                             dir->data.data() + i * ClusterBytes())) {
      return FatStatus::kIoError;
    }
  }
  dir->BuildIndex();
  *result = std::move(dir);
  return FatStatus::kOk;
}

// The volume forgets its copy of the folder; whoever still holds it may
// write through it (to the device), and the next lookup reads the folder
// anew.
void Fat32Volume::DropFolder(const Directory& dir) const {
  if (!dir.kept) return;
  FolderCache& cache = *folders_;
  const auto kept = cache.byCluster.find(dir.firstCluster);
  if (kept == cache.byCluster.end() || kept->second.get() != &dir) return;
  DirRef holder = std::move(kept->second);  // `dir` lives until we return
  cache.recent.erase(holder->recent);
  cache.byCluster.erase(kept);
  holder->kept = false;
}

// Drops the folders used least recently until the kept ones fit the bound;
// never `keep` nor one that the operation under way still holds.
void Fat32Volume::TrimFolders(const Directory& keep) const {
  FolderCache& cache = *folders_;
  size_t total = 0;
  for (const auto& [cluster, dir] : cache.byCluster) total += dir->Cost();
  std::vector<const Directory*> victims;
  for (auto it = cache.recent.rbegin(); it != cache.recent.rend() && total > cache.limit; ++it) {
    const DirRef& dir = cache.byCluster.at(*it);
    if (dir.get() == &keep || dir.use_count() > 1) continue;
    total -= dir->Cost();
    victims.push_back(dir.get());
  }
  for (const Directory* dir : victims) DropFolder(*dir);
}

Fat32Volume::Entry Fat32Volume::EntryAt(const Directory& dir, uint32_t shortIndex) const {
  Entry entry;
  const Directory::Named& named = dir.entries.at(shortIndex);
  entry.longName = named.longName;
  entry.firstIndex = named.firstIndex;
  entry.shortIndex = shortIndex;
  std::memcpy(entry.raw, dir.At(shortIndex), kDirEntrySize);
  // An open file whose entry waits for write-back is seen as it will be
  // written.
  if (const FileRecord* file = FindOpen(dir.firstCluster, shortIndex); file != nullptr && file->entryDirty) {
    PatchEntry(*file, entry.raw);
  }
  return entry;
}

// Names compare as their upper case: the long name or the short name's
// text, the first entry in the folder that has either.
void Fat32Volume::FindEntry(const Directory& dir, const std::u16string& name, Entry* entry,
                            bool* found) const {
  uint32_t slot = 0;
  *found = dir.Find(UpperCase(name), &slot);
  if (*found) *entry = EntryAt(dir, slot);
}

// Every write of a folder's entries passes here: the index follows the
// changed slots first, and a write that fails leaves the device's content
// unknown, so the volume drops its copy.
FatStatus Fat32Volume::WriteDirRange(Directory& dir, uint32_t firstIndex, uint32_t count) {
  if (count == 0) return FatStatus::kOk;
  dir.Reindex(firstIndex, firstIndex + count);
  const uint64_t firstByte = uint64_t{firstIndex} * kDirEntrySize;
  const uint64_t lastByte = uint64_t{firstIndex + count} * kDirEntrySize - 1;
  for (uint64_t s = firstByte / kSectorSize; s <= lastByte / kSectorSize; ++s) {
    const uint32_t clusterIndex = static_cast<uint32_t>(s / sectorsPerCluster_);
    const uint64_t sector = ClusterSector(dir.chain[clusterIndex]) + s % sectorsPerCluster_;
    if (!device_.WriteSectors(sector, 1, dir.data.data() + s * kSectorSize)) {
      DropFolder(dir);
      return FatStatus::kIoError;
    }
  }
  return FatStatus::kOk;
}

FatStatus Fat32Volume::AddEntries(Directory& dir, const std::u16string& name,
                                  const uint8_t* shortTemplate, uint32_t* shortIndex) {
  ShortNameChoice choice;
  const size_t tailsKept = dir.tails.Count();
  if (!ChooseShortName(name, [&dir](const uint8_t* n) {
        return dir.shortCount.count(std::string(reinterpret_cast<const char*>(n), 11)) != 0;
      }, &choice, &dir.tails)) {
    return FatStatus::kExists;
  }
  dir.indexBytes += (dir.tails.Count() - tailsKept) * Directory::kTailBytes;
  const uint32_t longEntries =
      choice.needsLongName
          ? static_cast<uint32_t>((name.size() + kLfnUnitsPerEntry - 1) / kLfnUnitsPerEntry)
          : 0;
  const uint32_t needed = longEntries + 1;

  // First run of `needed` free slots; slots from the end marker on are all
  // free. The search starts where the last one found the first free slot.
  uint32_t runStart = 0;
  uint32_t runLength = 0;
  uint32_t firstFree = dir.Count();
  for (uint32_t i = dir.firstFree; i < dir.Count() && runLength < needed; ++i) {
    if (i >= dir.end || dir.At(i)[0] == kEntryFree) {
      if (runLength == 0) runStart = i;
      firstFree = std::min(firstFree, i);
      ++runLength;
    } else {
      runLength = 0;
    }
  }
  dir.firstFree = firstFree;
  // The name chosen stays free when no entry is written: its tail goes back.
  const auto giveBack = [&dir, &choice](FatStatus status) {
    dir.tails.Freed(choice.name11);
    return status;
  };
  while (runLength < needed) {
    if (dir.Count() + ClusterBytes() / kDirEntrySize > kMaxDirEntries) return giveBack(FatStatus::kDiskFull);
    std::vector<uint32_t> added;
    FatStatus status = Allocate(1, dir.chain.back(), &added);
    if (status != FatStatus::kOk) return giveBack(status);
    std::vector<uint8_t> zeros(ClusterBytes(), 0);
    if (!device_.WriteSectors(ClusterSector(added[0]), sectorsPerCluster_, zeros.data())) {
      // Not cleared: its old bytes would read as entries. The folder ends
      // where it did, and the cluster is free again.
      std::vector<uint32_t> link = {dir.chain.back(), added[0]};
      FreeChainFrom(link, 1);
      return giveBack(FatStatus::kIoError);
    }
    if (runLength == 0) runStart = dir.Count();
    dir.chain.push_back(added[0]);
    dir.data.insert(dir.data.end(), zeros.begin(), zeros.end());
    runLength += ClusterBytes() / kDirEntrySize;
  }

  uint8_t shortEntry[kDirEntrySize];
  std::memcpy(shortEntry, shortTemplate, kDirEntrySize);
  std::memcpy(shortEntry + kDirName, choice.name11, 11);
  shortEntry[kDirNtCase] = choice.caseFlags;
  const uint8_t sum = ShortNameChecksum(shortEntry);
  for (uint32_t k = 0; k < longEntries; ++k) {
    const uint32_t order = longEntries - k;  // stored last part first
    uint8_t* e = dir.At(runStart + k);
    std::memset(e, 0, kDirEntrySize);
    e[kLfnOrder] = static_cast<uint8_t>(order | (k == 0 ? kLfnLastFlag : 0));
    e[kLfnAttr] = kAttrLongName;
    e[kLfnChecksum] = sum;
    for (uint32_t u = 0; u < 13; ++u) {
      const size_t pos = size_t{order - 1} * 13 + u;
      uint16_t unit = pos < name.size() ? name[pos] : (pos == name.size() ? 0x0000 : 0xFFFF);
      Put16(e + kLfnUnitOffsets[u], unit);
    }
  }
  std::memcpy(dir.At(runStart + longEntries), shortEntry, kDirEntrySize);
  *shortIndex = runStart + longEntries;
  return WriteDirRange(dir, runStart, needed);
}

FatStatus Fat32Volume::RemoveEntries(Directory& dir, const Entry& entry) {
  for (uint32_t i = entry.firstIndex; i <= entry.shortIndex; ++i) dir.At(i)[0] = kEntryFree;
  return WriteDirRange(dir, entry.firstIndex, entry.shortIndex - entry.firstIndex + 1);
}

FatStatus Fat32Volume::ResolveParent(const std::string& path, DirRef* parent,
                                     std::u16string* leaf, std::vector<uint32_t>* ancestry) {
  const std::vector<std::string> parts = SplitPath(path);
  if (parts.empty()) return FatStatus::kAccessDenied;  // the root has no parent
  FatStatus status = LoadDirectory(rootCluster_, parent);
  if (status != FatStatus::kOk) return status;
  if (ancestry) ancestry->push_back(rootCluster_);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::u16string name;
    if (!ToStoredName(parts[i], &name)) return FatStatus::kInvalidName;
    Entry entry;
    bool found = false;
    FindEntry(**parent, name, &entry, &found);
    if (!found) return FatStatus::kNotFound;
    if ((entry.raw[kDirAttr] & kAttrDirectory) == 0) return FatStatus::kNotDirectory;
    const uint32_t cluster = EntryCluster(entry.raw);
    if (!ValidCluster(cluster)) return FatStatus::kCorrupt;
    status = LoadDirectory(cluster, parent);
    if (status != FatStatus::kOk) return status;
    if (ancestry) ancestry->push_back(cluster);
  }
  if (!ToStoredName(parts.back(), leaf)) return FatStatus::kInvalidName;
  return FatStatus::kOk;
}

// Resolves the parent folder of a name about to be created. kExists when
// the name is taken; the root, which has no parent, counts as taken.
FatStatus Fat32Volume::ResolveNewName(const std::string& path, DirRef* parent, std::u16string* leaf) {
  FatStatus status = ResolveParent(path, parent, leaf);
  if (status != FatStatus::kOk) return status == FatStatus::kAccessDenied ? FatStatus::kExists : status;
  Entry existing;
  bool found = false;
  FindEntry(**parent, *leaf, &existing, &found);
  return found ? FatStatus::kExists : FatStatus::kOk;
}

FatStatus Fat32Volume::ResolveEntry(const std::string& path, DirRef* parent, Entry* entry) {
  std::u16string leaf;
  FatStatus status = ResolveParent(path, parent, &leaf);
  if (status != FatStatus::kOk) return status;
  bool found = false;
  FindEntry(**parent, leaf, entry, &found);
  return found ? FatStatus::kOk : FatStatus::kNotFound;
}

FatFileInfo Fat32Volume::InfoFromEntry(const Entry& entry) const {
  FatFileInfo info;
  const uint8_t* r = entry.raw;
  info.shortName = ShortNameText(r);
  info.name = entry.longName.empty() ? ShortNameText(r, r[kDirNtCase]) : Utf16ToUtf8(entry.longName);
  info.attributes = r[kDirAttr];
  info.size = (r[kDirAttr] & kAttrDirectory) ? 0 : Get32(r + kDirFileSize);
  info.creationTime = FromFatStamp(Get16(r + kDirCreateDate), Get16(r + kDirCreateTime),
                                   r[kDirCreateTenth]);
  info.lastWriteTime = FromFatStamp(Get16(r + kDirWriteDate), Get16(r + kDirWriteTime), 0);
  info.lastAccessTime = FromFatStamp(Get16(r + kDirAccessDate), 0, 0);
  info.firstCluster = EntryCluster(r);
  return info;
}

// ---- Lookup and listing ---------------------------------------------------------

FatStatus Fat32Volume::Stat(const std::string& path, FatFileInfo* info) {
  if (SplitPath(path).empty()) {
    *info = FatFileInfo();
    info->attributes = kAttrDirectory;
    info->firstCluster = rootCluster_;
    return FatStatus::kOk;
  }
  DirRef parent;
  Entry entry;
  FatStatus status = ResolveEntry(path, &parent, &entry);
  if (status == FatStatus::kOk) *info = InfoFromEntry(entry);
  return status;
}

FatStatus Fat32Volume::ListDirectory(const std::string& path, std::vector<FatFileInfo>* out) {
  out->clear();
  uint32_t cluster = rootCluster_;
  if (!SplitPath(path).empty()) {
    DirRef parent;
    Entry entry;
    FatStatus status = ResolveEntry(path, &parent, &entry);
    if (status != FatStatus::kOk) return status;
    if ((entry.raw[kDirAttr] & kAttrDirectory) == 0) return FatStatus::kNotDirectory;
    cluster = EntryCluster(entry.raw);
    if (!ValidCluster(cluster)) return FatStatus::kCorrupt;
  }
  DirRef dir;
  FatStatus status = LoadDirectory(cluster, &dir);
  if (status != FatStatus::kOk) return status;
  out->reserve(dir->entries.size());
  for (const auto& [slot, named] : dir->entries) out->push_back(InfoFromEntry(EntryAt(*dir, slot)));
  return FatStatus::kOk;
}

// ---- Files ---------------------------------------------------------------------

Fat32Volume::FileRecord* Fat32Volume::FindOpen(uint32_t dirCluster, uint32_t shortIndex) const {
  auto it = open_.find({dirCluster, shortIndex});
  return it == open_.end() ? nullptr : it->second.get();
}

namespace {

void StampEntry(uint8_t* raw, uint64_t now, bool creation, bool write, bool access) {
  const FatStamp stamp = ToFatStamp(now);
  if (creation) {
    raw[kDirCreateTenth] = stamp.tenth;
    Put16(raw + kDirCreateTime, stamp.time);
    Put16(raw + kDirCreateDate, stamp.date);
  }
  if (write) {
    Put16(raw + kDirWriteTime, stamp.time);
    Put16(raw + kDirWriteDate, stamp.date);
  }
  if (access) Put16(raw + kDirAccessDate, stamp.date);
}

void SetEntryCluster(uint8_t* raw, uint32_t cluster) {
  Put16(raw + kDirClusterHigh, static_cast<uint16_t>(cluster >> 16));
  Put16(raw + kDirClusterLow, static_cast<uint16_t>(cluster));
}

}  // namespace

FatStatus Fat32Volume::OpenFile(const std::string& path, FatNode** node) {
  *node = nullptr;
  if (!mounted_) return FatStatus::kInvalidArgument;
  DirRef parent;
  Entry entry;
  FatStatus status = ResolveEntry(path, &parent, &entry);
  if (status != FatStatus::kOk) return status;
  if (entry.raw[kDirAttr] & kAttrDirectory) return FatStatus::kIsDirectory;
  if (FileRecord* existing = FindOpen(parent->firstCluster, entry.shortIndex)) {
    ++existing->openCount;
    *node = &existing->node;
    return FatStatus::kOk;
  }
  auto file = std::make_unique<FileRecord>();
  const uint32_t first = EntryCluster(entry.raw);
  const uint64_t size = Get32(entry.raw + kDirFileSize);
  if (first == 0 && size != 0) return FatStatus::kCorrupt;
  status = WalkChain(first, &file->chain);
  if (status != FatStatus::kOk) return status;
  if (size > uint64_t{file->chain.size()} * ClusterBytes()) return FatStatus::kCorrupt;

  file->dirCluster = parent->firstCluster;
  file->shortIndex = entry.shortIndex;
  const uint64_t byte = uint64_t{entry.shortIndex} * kDirEntrySize;
  file->entrySector = ClusterSector(parent->chain[byte / ClusterBytes()]) +
                      (byte % ClusterBytes()) / kSectorSize;
  file->entryOffset = static_cast<uint32_t>(byte % kSectorSize);
  file->accessDate = Get16(entry.raw + kDirAccessDate);
  file->openCount = 1;
  FatNode& n = file->node;
  n.Header.NodeTypeCode = kFatNodeTypeFcb;
  n.Header.NodeByteSize = sizeof(FatNode);
  n.Header.AllocationSize = static_cast<int64_t>(file->chain.size() * ClusterBytes());
  n.Header.FileSize = static_cast<int64_t>(size);
  n.Header.ValidDataLength = static_cast<int64_t>(size);
  n.FirstCluster = first;
  n.Attributes = entry.raw[kDirAttr];
  n.Owner = file.get();
  *node = &file->node;
  open_[{file->dirCluster, file->shortIndex}] = std::move(file);
  return FatStatus::kOk;
}

// The gate of every change: a read-only volume refuses it, an unmounted
// one cannot take it.
FatStatus Fat32Volume::CheckChangeable() const {
  if (readOnly_) return FatStatus::kWriteProtected;
  if (!mounted_) return FatStatus::kInvalidArgument;
  return FatStatus::kOk;
}

FatStatus Fat32Volume::CreateFile(const std::string& path, uint8_t attributes, FatNode** node) {
  if (readOnly_) return FatStatus::kWriteProtected;
  *node = nullptr;
  if (!mounted_) return FatStatus::kInvalidArgument;
  DirRef parent;
  std::u16string leaf;
  FatStatus status = ResolveNewName(path, &parent, &leaf);
  if (status != FatStatus::kOk) return status;
  uint8_t raw[kDirEntrySize] = {};
  raw[kDirAttr] = static_cast<uint8_t>(
      (attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem)) | kAttrArchive);
  StampEntry(raw, Now(), true, true, true);
  uint32_t index = 0;
  status = AddEntries(*parent, leaf, raw, &index);
  if (status == FatStatus::kOk) status = FlushMeta();
  if (status != FatStatus::kOk) return status;
  return OpenFile(path, node);
}

void Fat32Volume::CloseFile(FatNode* node) {
  if (node == nullptr) return;
  auto* file = static_cast<FileRecord*>(node->Owner);
  if (--file->openCount > 0) return;
  // The last close writes what the file's writes left pending; a device
  // failure leaves the entry as it was on the device.
  if (file->entryDirty && mounted_ && !readOnly_) FlushMeta();
  open_.erase({file->dirCluster, file->shortIndex});
}

void Fat32Volume::PatchEntry(const FileRecord& file, uint8_t* raw) const {
  SetEntryCluster(raw, file.node.FirstCluster);
  Put32(raw + kDirFileSize, static_cast<uint32_t>(file.node.Header.FileSize));
  if (file.stampPending) StampEntry(raw, file.writeTime, false, true, true);
  raw[kDirAttr] = file.node.Attributes;
}

FatStatus Fat32Volume::RewriteEntry(FileRecord& file, const std::function<void(uint8_t*)>& change) {
  uint8_t sector[kSectorSize];
  if (!device_.ReadSectors(file.entrySector, 1, sector)) return FatStatus::kIoError;
  uint8_t* raw = sector + file.entryOffset;
  change(raw);
  const auto kept = folders_->byCluster.find(file.dirCluster);
  Directory* dir = kept != folders_->byCluster.end() ? kept->second.get() : nullptr;
  if (!device_.WriteSectors(file.entrySector, 1, sector)) {
    if (dir != nullptr) DropFolder(*dir);
    return FatStatus::kIoError;
  }
  if (dir != nullptr && file.shortIndex < dir->Count()) {
    std::memcpy(dir->At(file.shortIndex), raw, kDirEntrySize);
    dir->Reindex(file.shortIndex, file.shortIndex + 1);
  }
  return FatStatus::kOk;
}

FatStatus Fat32Volume::WriteEntry(FileRecord& file) {
  uint16_t accessDate = file.accessDate;
  const FatStatus status = RewriteEntry(file, [&](uint8_t* raw) {
    PatchEntry(file, raw);
    accessDate = Get16(raw + kDirAccessDate);
  });
  if (status != FatStatus::kOk) return status;
  if (file.stampPending) file.accessDate = accessDate;
  file.entryDirty = false;
  file.stampPending = false;
  return FatStatus::kOk;
}

void Fat32Volume::MarkWritten(FileRecord& file) {
  file.node.Attributes |= kAttrArchive;
  file.writeTime = Now();
  file.stampPending = true;
  file.entryDirty = true;
}

FatStatus Fat32Volume::UpdateNodeEntry(FileRecord& file, bool touchWrite) {
  if (touchWrite) MarkWritten(file);
  file.entryDirty = true;
  return WriteEntry(file);
}

FatStatus Fat32Volume::MapRange(const FatNode& node, uint64_t offset, uint32_t length,
                                std::vector<SectorRun>* runs) const {
  runs->clear();
  const auto* file = static_cast<const FileRecord*>(node.Owner);
  const uint64_t cb = ClusterBytes();
  // Only the file's own clusters: the range must lie inside its chain,
  // checked so that no offset near 2^64 can wrap around into it.
  const uint64_t allocation = file->chain.size() * cb;
  if (offset % kSectorSize != 0 || length % kSectorSize != 0 || offset > allocation ||
      length > allocation - offset) {
    return FatStatus::kInvalidArgument;
  }
  while (length > 0) {
    size_t index = offset / cb;
    const uint64_t within = offset % cb;
    // Extend over clusters that follow each other on the device.
    size_t last = index;
    uint64_t runBytes = cb - within;
    while (runBytes < length && last + 1 < file->chain.size() &&
           file->chain[last + 1] == file->chain[last] + 1) {
      ++last;
      runBytes += cb;
    }
    const uint32_t bytesNow = static_cast<uint32_t>(std::min<uint64_t>(runBytes, length));
    runs->push_back({ClusterSector(file->chain[index]) + within / kSectorSize, bytesNow / kSectorSize});
    offset += bytesNow;
    length -= bytesNow;
  }
  return FatStatus::kOk;
}

FatStatus Fat32Volume::MapAndTransfer(FatNode& node, uint64_t offset, void* buffer,
                                      uint32_t length, bool write) {
  std::vector<SectorRun> runs;
  const FatStatus mapped = MapRange(node, offset, length, &runs);
  if (mapped != FatStatus::kOk) return mapped;
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (const SectorRun& run : runs) {
    const bool ok = write ? device_.WriteSectors(run.sector, run.count, bytes)
                          : device_.ReadSectors(run.sector, run.count, bytes);
    if (!ok) return FatStatus::kIoError;
    bytes += size_t{run.count} * kSectorSize;
  }
  return FatStatus::kOk;
}

namespace {
constexpr uint32_t kTransferChunk = 1024 * 1024;
uint64_t RoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }
}  // namespace

FatStatus Fat32Volume::Resize(FileRecord& file, uint64_t newSize, uint64_t zeroUpTo) {
  FatNode& node = file.node;
  const uint64_t oldSize = static_cast<uint64_t>(node.Header.FileSize);
  if (newSize == oldSize) return FatStatus::kOk;
  const uint64_t cb = ClusterBytes();
  const size_t needed = static_cast<size_t>(RoundUp(newSize, cb) / cb);
  uint8_t tail[kSectorSize];
  FatStatus status;

  if (newSize > oldSize) {
    if (needed > file.chain.size()) {
      std::vector<uint32_t> added;
      status = Allocate(static_cast<uint32_t>(needed - file.chain.size()),
                        file.chain.empty() ? 0 : file.chain.back(), &added);
      if (status != FatStatus::kOk) return status;
      if (file.chain.empty()) node.FirstCluster = added.front();
      file.chain.insert(file.chain.end(), added.begin(), added.end());
      node.Header.AllocationSize = static_cast<int64_t>(file.chain.size() * cb);
    }
    // The sector holding the old end is read under the old size and written
    // back under the new one, with zeros after the old end.
    const bool hasTail = oldSize % kSectorSize != 0;
    const uint64_t tailOffset = oldSize - oldSize % kSectorSize;
    if (hasTail) {
      status = paging_->ReadPages(node, tailOffset, tail, kSectorSize);
      if (status != FatStatus::kOk) return status;
      std::memset(tail + oldSize % kSectorSize, 0, kSectorSize - oldSize % kSectorSize);
    }
    node.Header.FileSize = static_cast<int64_t>(newSize);
    node.Header.ValidDataLength = static_cast<int64_t>(newSize);
    if (hasTail) {
      status = paging_->WritePages(node, tailOffset, tail, kSectorSize);
      if (status != FatStatus::kOk) return status;
    }
    // Whole sectors between the old end and where data is written next
    // (or the new end) read back as zeros.
    uint64_t zeroFrom = RoundUp(oldSize, kSectorSize);
    const uint64_t zeroEnd = RoundUp(std::min(zeroUpTo, newSize), kSectorSize);
    if (zeroFrom < zeroEnd) {
      std::vector<uint8_t> zeros(std::min<uint64_t>(zeroEnd - zeroFrom, kTransferChunk), 0);
      while (zeroFrom < zeroEnd) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(zeroEnd - zeroFrom, zeros.size()));
        std::memset(zeros.data(), 0, n);
        status = paging_->WritePages(node, zeroFrom, zeros.data(), n);
        if (status != FatStatus::kOk) return status;
        zeroFrom += n;
      }
    }
    return FatStatus::kOk;
  }

  // Shrinking: the new last sector is read under the old size and written
  // back under the new one, then the clusters past the end are freed.
  if (newSize % kSectorSize != 0) {
    const uint64_t tailOffset = newSize - newSize % kSectorSize;
    status = paging_->ReadPages(node, tailOffset, tail, kSectorSize);
    if (status != FatStatus::kOk) return status;
    node.Header.FileSize = static_cast<int64_t>(newSize);
    node.Header.ValidDataLength = static_cast<int64_t>(newSize);
    status = paging_->WritePages(node, tailOffset, tail, kSectorSize);
    if (status != FatStatus::kOk) return status;
  }
  node.Header.FileSize = static_cast<int64_t>(newSize);
  node.Header.ValidDataLength = static_cast<int64_t>(newSize);
  FreeChainFrom(file.chain, needed);
  if (file.chain.empty()) node.FirstCluster = 0;
  node.Header.AllocationSize = static_cast<int64_t>(file.chain.size() * cb);
  return FatStatus::kOk;
}

FatStatus Fat32Volume::Read(FatNode* node, uint64_t offset, void* buffer, uint32_t length,
                            uint32_t* done) {
  *done = 0;
  auto* file = static_cast<FileRecord*>(node->Owner);
  const uint64_t size = static_cast<uint64_t>(node->Header.FileSize);
  if (offset >= size || length == 0) return FatStatus::kOk;
  const uint64_t end = std::min<uint64_t>(size, offset + length);
  std::vector<uint8_t> bounce;
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t pos = offset;
  while (pos < end) {
    const uint64_t alignedStart = pos - pos % kSectorSize;
    const uint64_t chunkEnd = std::min<uint64_t>(end, alignedStart + kTransferChunk);
    const uint64_t alignedEnd = RoundUp(chunkEnd, kSectorSize);
    if (pos == alignedStart && chunkEnd == alignedEnd) {
      // Whole sectors: straight into the caller's buffer.
      const FatStatus status = paging_->ReadPages(*node, pos, out, static_cast<uint32_t>(chunkEnd - pos));
      if (status != FatStatus::kOk) return status;
    } else {
      bounce.resize(alignedEnd - alignedStart);
      const FatStatus status = paging_->ReadPages(*node, alignedStart, bounce.data(),
                                                  static_cast<uint32_t>(bounce.size()));
      if (status != FatStatus::kOk) return status;
      std::memcpy(out, bounce.data() + (pos - alignedStart), chunkEnd - pos);
    }
    out += chunkEnd - pos;
    *done += static_cast<uint32_t>(chunkEnd - pos);
    pos = chunkEnd;
  }
  // Last access is kept to the day; the entry is written when the day changes.
  const uint16_t today = ToFatStamp(Now()).date;
  if (mounted_ && !readOnly_ && today != file->accessDate &&
      RewriteEntry(*file, [today](uint8_t* raw) { Put16(raw + kDirAccessDate, today); }) == FatStatus::kOk) {
    file->accessDate = today;
  }
  return FatStatus::kOk;
}

FatStatus Fat32Volume::Write(FatNode* node, uint64_t offset, const void* buffer, uint32_t length) {
  if (const FatStatus gate = CheckChangeable(); gate != FatStatus::kOk) return gate;
  auto* file = static_cast<FileRecord*>(node->Owner);
  if (node->Attributes & kAttrReadOnly) return FatStatus::kAccessDenied;
  if (length == 0) return FatStatus::kOk;
  const uint64_t end = offset + length;
  if (end > kMaxFileSize) return FatStatus::kFileTooLarge;
  FatStatus status = FatStatus::kOk;
  if (end > static_cast<uint64_t>(node->Header.FileSize)) {
    status = Resize(*file, end, offset);
    if (status != FatStatus::kOk) {
      // Clusters taken before a device failure stay recorded in the entry,
      // so none is left allocated without an owner.
      UpdateNodeEntry(*file, false);
      FlushMeta();
      return status;
    }
  }
  std::vector<uint8_t> bounce;
  auto* in = static_cast<const uint8_t*>(buffer);
  uint64_t pos = offset;
  while (pos < end && status == FatStatus::kOk) {
    const uint64_t alignedStart = pos - pos % kSectorSize;
    const uint64_t chunkEnd = std::min<uint64_t>(end, alignedStart + kTransferChunk);
    const uint64_t alignedEnd = RoundUp(chunkEnd, kSectorSize);
    if (pos == alignedStart && chunkEnd == alignedEnd) {
      // Whole sectors: straight from the caller's buffer, which the paging
      // path only reads.
      status = paging_->WritePages(*node, pos, in, static_cast<uint32_t>(chunkEnd - pos));
      in += chunkEnd - pos;
      pos = chunkEnd;
      continue;
    }
    bounce.resize(alignedEnd - alignedStart);
    // Partial first and last sectors keep the bytes around the new data.
    if (pos != alignedStart) {
      status = paging_->ReadPages(*node, alignedStart, bounce.data(), kSectorSize);
    }
    if (status == FatStatus::kOk && chunkEnd % kSectorSize != 0 &&
        (alignedEnd - kSectorSize != alignedStart || pos == alignedStart)) {
      status = paging_->ReadPages(*node, alignedEnd - kSectorSize,
                                  bounce.data() + bounce.size() - kSectorSize, kSectorSize);
    }
    if (status != FatStatus::kOk) break;
    std::memcpy(bounce.data() + (pos - alignedStart), in, chunkEnd - pos);
    status = paging_->WritePages(*node, alignedStart, bounce.data(),
                                 static_cast<uint32_t>(bounce.size()));
    in += chunkEnd - pos;
    pos = chunkEnd;
  }
  // The entry (size, clusters, write time) and the FAT wait for
  // write-back; after a device failure they go at once, so that the
  // clusters taken stay recorded.
  MarkWritten(*file);
  if (status != FatStatus::kOk) FlushMeta();
  return status;
}

FatStatus Fat32Volume::SetFileSize(FatNode* node, uint64_t size) {
  if (const FatStatus gate = CheckChangeable(); gate != FatStatus::kOk) return gate;
  auto* file = static_cast<FileRecord*>(node->Owner);
  if (node->Attributes & kAttrReadOnly) return FatStatus::kAccessDenied;
  if (size > kMaxFileSize) return FatStatus::kFileTooLarge;
  FatStatus status = Resize(*file, size, size);
  FatStatus entryStatus = UpdateNodeEntry(*file, status == FatStatus::kOk);
  FatStatus metaStatus = FlushMeta();
  if (status != FatStatus::kOk) return status;
  return entryStatus != FatStatus::kOk ? entryStatus : metaStatus;
}

FatStatus Fat32Volume::DeleteFile(const std::string& path) {
  if (const FatStatus gate = CheckChangeable(); gate != FatStatus::kOk) return gate;
  DirRef parent;
  Entry entry;
  FatStatus status = ResolveEntry(path, &parent, &entry);
  if (status != FatStatus::kOk) return status;
  if (entry.raw[kDirAttr] & kAttrDirectory) return FatStatus::kIsDirectory;
  if (entry.raw[kDirAttr] & kAttrReadOnly) return FatStatus::kAccessDenied;
  if (FindOpen(parent->firstCluster, entry.shortIndex)) return FatStatus::kBusy;
  std::vector<uint32_t> chain;
  status = WalkChain(EntryCluster(entry.raw), &chain);
  if (status != FatStatus::kOk) return status;  // never free along a damaged chain
  // The clusters are freed only once the entry is gone: an entry that stays
  // (its write failed) must never name free clusters.
  status = RemoveEntries(*parent, entry);
  if (status == FatStatus::kOk) FreeChainFrom(chain, 0);
  FatStatus metaStatus = FlushMeta();
  return status != FatStatus::kOk ? status : metaStatus;
}

// ---- Directories ------------------------------------------------------------------

FatStatus Fat32Volume::CreateDirectory(const std::string& path) {
  if (const FatStatus gate = CheckChangeable(); gate != FatStatus::kOk) return gate;
  DirRef parent;
  std::u16string leaf;
  FatStatus status = ResolveNewName(path, &parent, &leaf);
  if (status != FatStatus::kOk) return status;

  std::vector<uint32_t> added;
  status = Allocate(1, 0, &added);
  if (status != FatStatus::kOk) return status;
  const uint32_t cluster = added[0];
  const uint64_t now = Now();
  uint8_t raw[kDirEntrySize] = {};
  raw[kDirAttr] = kAttrDirectory;
  SetEntryCluster(raw, cluster);
  StampEntry(raw, now, true, true, true);

  std::vector<uint8_t> block(ClusterBytes(), 0);
  std::memcpy(block.data(), raw, kDirEntrySize);
  std::memcpy(block.data(), ".          ", 11);
  std::memcpy(block.data() + kDirEntrySize, raw, kDirEntrySize);
  std::memcpy(block.data() + kDirEntrySize, "..         ", 11);
  SetEntryCluster(block.data() + kDirEntrySize,
                  parent->firstCluster == rootCluster_ ? 0 : parent->firstCluster);
  if (!device_.WriteSectors(ClusterSector(cluster), sectorsPerCluster_, block.data())) {
    status = FatStatus::kIoError;
  }
  uint32_t index = 0;
  if (status == FatStatus::kOk) status = AddEntries(*parent, leaf, raw, &index);
  if (status != FatStatus::kOk) FreeChainFrom(added, 0);
  FatStatus metaStatus = FlushMeta();
  return status != FatStatus::kOk ? status : metaStatus;
}

FatStatus Fat32Volume::RemoveDirectory(const std::string& path) {
  if (const FatStatus gate = CheckChangeable(); gate != FatStatus::kOk) return gate;
  DirRef parent;
  Entry entry;
  FatStatus status = ResolveEntry(path, &parent, &entry);
  if (status != FatStatus::kOk) return status;
  if ((entry.raw[kDirAttr] & kAttrDirectory) == 0) return FatStatus::kNotDirectory;
  DirRef dir;
  status = LoadDirectory(EntryCluster(entry.raw), &dir);
  if (status != FatStatus::kOk) return status;
  if (!dir->entries.empty()) return FatStatus::kNotEmpty;
  std::vector<uint32_t> chain = dir->chain;
  status = RemoveEntries(*parent, entry);  // first, as in DeleteFile
  if (status == FatStatus::kOk) FreeChainFrom(chain, 0);
  FatStatus metaStatus = FlushMeta();
  return status != FatStatus::kOk ? status : metaStatus;
}

// A rename that failed: the folder's entries are written back as they were
// before it (`before`); slots past them, in a cluster the folder grew by
// for the new name, are cleared (the cluster stays with the folder). Only
// the slots the rename changed are written.
void Fat32Volume::PutBackEntries(Directory& dir, const std::vector<uint8_t>& before) {
  static const uint8_t kCleared[kDirEntrySize] = {};
  const auto was = [&before](uint32_t i) {
    const size_t byte = size_t{i} * kDirEntrySize;
    return byte < before.size() ? before.data() + byte : kCleared;
  };
  uint32_t first = dir.Count();
  uint32_t last = 0;
  for (uint32_t i = 0; i < dir.Count(); ++i) {
    if (std::memcmp(dir.At(i), was(i), kDirEntrySize) == 0) continue;
    first = std::min(first, i);
    last = i + 1;
  }
  if (first >= last) return;
  for (uint32_t i = first; i < last; ++i) std::memcpy(dir.At(i), was(i), kDirEntrySize);
  WriteDirRange(dir, first, last - first);
}

FatStatus Fat32Volume::Rename(const std::string& from, const std::string& to,
                              bool replaceExisting) {
  if (const FatStatus gate = CheckChangeable(); gate != FatStatus::kOk) return gate;
  DirRef srcDir;
  Entry src;
  FatStatus status = ResolveEntry(from, &srcDir, &src);
  if (status != FatStatus::kOk) return status;
  DirRef dstDir;
  std::u16string leaf;
  std::vector<uint32_t> ancestry;
  status = ResolveParent(to, &dstDir, &leaf, &ancestry);
  if (status != FatStatus::kOk) return status;

  const bool srcIsDir = (src.raw[kDirAttr] & kAttrDirectory) != 0;
  const uint32_t srcCluster = EntryCluster(src.raw);
  if (srcIsDir && std::find(ancestry.begin(), ancestry.end(), srcCluster) != ancestry.end()) {
    return FatStatus::kInvalidArgument;  // into itself or below itself
  }
  const bool sameDir = srcDir->firstCluster == dstDir->firstCluster;
  Directory& target = sameDir ? *srcDir : *dstDir;

  Entry existing;
  bool found = false;
  FindEntry(target, leaf, &existing, &found);
  if (found && sameDir && existing.shortIndex == src.shortIndex) found = false;  // case change
  // What the target folder held: a rename that fails puts it back. The
  // clusters of an entry replaced there stay taken until the new entry is
  // in place and the old one gone, so that nothing (a folder growing for
  // the new name) takes them while the replaced entry may yet come back.
  const std::vector<uint8_t> targetBefore = target.data;
  // The source folder, when a directory moves out of it: the move comes
  // back should the directory's ".." not follow.
  const std::vector<uint8_t> srcBefore = !sameDir && srcIsDir ? srcDir->data : std::vector<uint8_t>();
  std::vector<uint32_t> replacedChain;
  if (found) {
    if (!replaceExisting) return FatStatus::kExists;
    const bool existingIsDir = (existing.raw[kDirAttr] & kAttrDirectory) != 0;
    if (existingIsDir && !srcIsDir) return FatStatus::kIsDirectory;
    if (!existingIsDir && srcIsDir) return FatStatus::kNotDirectory;
    if (existing.raw[kDirAttr] & kAttrReadOnly) return FatStatus::kAccessDenied;
    if (FindOpen(target.firstCluster, existing.shortIndex)) return FatStatus::kBusy;
    if (existingIsDir) {
      DirRef victim;
      status = LoadDirectory(EntryCluster(existing.raw), &victim);
      if (status != FatStatus::kOk) return status;
      if (!victim->entries.empty()) return FatStatus::kNotEmpty;
      replacedChain = victim->chain;
    } else {
      status = WalkChain(EntryCluster(existing.raw), &replacedChain);
      if (status != FatStatus::kOk) return status;
    }
    status = RemoveEntries(target, existing);
    if (status != FatStatus::kOk) {
      PutBackEntries(target, targetBefore);
      return status;
    }
  }

  FileRecord* moving = FindOpen(srcDir->firstCluster, src.shortIndex);
  uint32_t newIndex = 0;
  if (sameDir) {
    // Old entries go first so that the new name may reuse their slots; they
    // come back if the new ones cannot be written.
    status = RemoveEntries(*srcDir, src);
    if (status == FatStatus::kOk) status = AddEntries(*srcDir, leaf, src.raw, &newIndex);
    if (status != FatStatus::kOk) PutBackEntries(*srcDir, targetBefore);
  } else {
    // The new entry first, then the old one goes; should the old one stay,
    // the new one is taken back: two entries never name one cluster chain.
    status = AddEntries(*dstDir, leaf, src.raw, &newIndex);
    if (status == FatStatus::kOk) status = RemoveEntries(*srcDir, src);
    if (status != FatStatus::kOk) PutBackEntries(*dstDir, targetBefore);
  }
  if (status == FatStatus::kOk && !sameDir && srcIsDir) {
    // The moved directory's ".." names its new parent (0 for the root);
    // should it keep naming the old one, the move is taken back.
    DirRef moved;
    status = LoadDirectory(srcCluster, &moved);
    if (status == FatStatus::kOk) {
      SetEntryCluster(moved->At(1), dstDir->firstCluster == rootCluster_ ? 0 : dstDir->firstCluster);
      status = WriteDirRange(*moved, 1, 1);
    }
    if (status != FatStatus::kOk) {
      PutBackEntries(*dstDir, targetBefore);
      PutBackEntries(*srcDir, srcBefore);
    }
  }
  if (status == FatStatus::kOk) FreeChainFrom(replacedChain, 0);
  if (status == FatStatus::kOk && moving != nullptr) {
    auto holder = std::move(open_[{moving->dirCluster, moving->shortIndex}]);
    open_.erase({moving->dirCluster, moving->shortIndex});
    moving->dirCluster = target.firstCluster;
    moving->shortIndex = newIndex;
    const uint64_t byte = uint64_t{newIndex} * kDirEntrySize;
    moving->entrySector = ClusterSector(target.chain[byte / ClusterBytes()]) +
                          (byte % ClusterBytes()) / kSectorSize;
    moving->entryOffset = static_cast<uint32_t>(byte % kSectorSize);
    open_[{moving->dirCluster, moving->shortIndex}] = std::move(holder);
  }
  FatStatus metaStatus = FlushMeta();
  return status != FatStatus::kOk ? status : metaStatus;
}

// ---- Attributes and times -----------------------------------------------------------

FatStatus Fat32Volume::SetAttributes(const std::string& path, uint8_t attributes) {
  if (const FatStatus gate = CheckChangeable(); gate != FatStatus::kOk) return gate;
  DirRef parent;
  Entry entry;
  FatStatus status = ResolveEntry(path, &parent, &entry);
  if (status != FatStatus::kOk) return status;
  const uint8_t isDir = entry.raw[kDirAttr] & kAttrDirectory;
  if ((attributes & kAttrDirectory) != isDir || (attributes & kAttrVolumeId) != 0 ||
      (attributes & ~(kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive | kAttrDirectory))) {
    return FatStatus::kInvalidArgument;
  }
  parent->At(entry.shortIndex)[kDirAttr] = attributes;
  if (FileRecord* file = FindOpen(parent->firstCluster, entry.shortIndex)) {
    file->node.Attributes = attributes;
  }
  return WriteDirRange(*parent, entry.shortIndex, 1);
}

FatStatus Fat32Volume::SetTimes(const std::string& path, const uint64_t* creation,
                                const uint64_t* lastWrite, const uint64_t* lastAccess) {
  if (const FatStatus gate = CheckChangeable(); gate != FatStatus::kOk) return gate;
  DirRef parent;
  Entry entry;
  FatStatus status = ResolveEntry(path, &parent, &entry);
  if (status != FatStatus::kOk) return status;
  uint8_t* raw = parent->At(entry.shortIndex);
  if (creation) StampEntry(raw, *creation, true, false, false);
  if (lastWrite) StampEntry(raw, *lastWrite, false, true, false);
  if (lastAccess) {
    StampEntry(raw, *lastAccess, false, false, true);
    if (FileRecord* file = FindOpen(parent->firstCluster, entry.shortIndex)) {
      file->accessDate = Get16(raw + kDirAccessDate);
    }
  }
  // A time set now wins over the one an earlier write left pending.
  if (lastWrite != nullptr || lastAccess != nullptr) {
    if (FileRecord* file = FindOpen(parent->firstCluster, entry.shortIndex)) file->stampPending = false;
  }
  return WriteDirRange(*parent, entry.shortIndex, 1);
}

// ---- Volume label ---------------------------------------------------------------------

namespace {

bool IsLabelEntry(const uint8_t* e) {
  return e[0] != kEntryFree && (e[kDirAttr] & kAttrLongNameMask) != kAttrLongName &&
         (e[kDirAttr] & kAttrVolumeId) != 0 && (e[kDirAttr] & kAttrDirectory) == 0;
}

}  // namespace

std::string Fat32Volume::Label() const {
  DirRef kept;
  if (LoadDirectory(rootCluster_, &kept) != FatStatus::kOk) {
    return std::string();
  }
  const Directory& root = *kept;
  for (uint32_t i = 0; i < root.Count(); ++i) {
    const uint8_t* e = root.At(i);
    if (e[0] == kEntryEnd) break;
    if (IsLabelEntry(e)) {
      std::string label(reinterpret_cast<const char*>(e), 11);
      label.erase(label.find_last_not_of(' ') + 1);
      return label;
    }
  }
  return std::string();
}

FatStatus Fat32Volume::SetLabel(const std::string& label) {
  if (const FatStatus gate = CheckChangeable(); gate != FatStatus::kOk) return gate;
  std::u16string wide;
  if (!Utf8ToUtf16(label, &wide)) return FatStatus::kInvalidName;
  while (!wide.empty() && wide.back() == u' ') wide.pop_back();
  wide = UpperCase(wide);
  if (wide.size() > 11 || (!wide.empty() && wide[0] == u' ')) return FatStatus::kInvalidName;
  uint8_t name11[11];
  std::memset(name11, ' ', 11);
  for (size_t i = 0; i < wide.size(); ++i) {
    const char16_t c = wide[i];
    const bool allowed = (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u' ' ||
                         (c < 0x80 && std::strchr("$%'-_@~`!(){}^#&", static_cast<char>(c)));
    if (!allowed) return FatStatus::kInvalidName;
    name11[i] = static_cast<uint8_t>(c);
  }

  DirRef kept;
  FatStatus status = LoadDirectory(rootCluster_, &kept);
  if (status != FatStatus::kOk) return status;
  Directory& root = *kept;
  uint32_t labelIndex = root.Count();
  uint32_t freeIndex = root.Count();
  for (uint32_t i = 0; i < root.Count(); ++i) {
    const uint8_t* e = root.At(i);
    if (e[0] == kEntryEnd) {
      if (freeIndex == root.Count()) freeIndex = i;
      break;
    }
    if (e[0] == kEntryFree && freeIndex == root.Count()) freeIndex = i;
    if (IsLabelEntry(e)) {
      labelIndex = i;
      break;
    }
  }
  if (wide.empty()) {
    if (labelIndex < root.Count()) {
      root.At(labelIndex)[0] = kEntryFree;
      status = WriteDirRange(root, labelIndex, 1);
    }
  } else {
    uint32_t index = labelIndex;
    if (index == root.Count()) {
      if (freeIndex == root.Count()) {
        // No free slot: grow the root by one cluster.
        std::vector<uint32_t> added;
        status = Allocate(1, root.chain.back(), &added);
        if (status != FatStatus::kOk) return status;
        std::vector<uint8_t> zeros(ClusterBytes(), 0);
        if (!device_.WriteSectors(ClusterSector(added[0]), sectorsPerCluster_, zeros.data())) {
          return FatStatus::kIoError;
        }
        freeIndex = root.Count();
        root.chain.push_back(added[0]);
        root.data.insert(root.data.end(), zeros.begin(), zeros.end());
      }
      index = freeIndex;
      std::memset(root.At(index), 0, kDirEntrySize);
      root.At(index)[kDirAttr] = kAttrVolumeId | kAttrArchive;
    }
    std::memcpy(root.At(index), name11, 11);
    StampEntry(root.At(index), Now(), false, true, false);
    status = WriteDirRange(root, index, 1);
  }
  if (status != FatStatus::kOk) return status;

  // The boot sector and its backup carry the label too.
  const uint8_t* field = wide.empty() ? reinterpret_cast<const uint8_t*>(kNoLabel) : name11;
  std::vector<uint32_t> bootSectors = {0};
  if (backupBootSector_ != 0 && backupBootSector_ < reservedSectors_) {
    bootSectors.push_back(backupBootSector_);
  }
  for (uint32_t sectorNumber : bootSectors) {
    uint8_t bs[kSectorSize];
    if (!device_.ReadSectors(sectorNumber, 1, bs)) return FatStatus::kIoError;
    std::memcpy(bs + kBsVolumeLabel, field, 11);
    if (!device_.WriteSectors(sectorNumber, 1, bs)) return FatStatus::kIoError;
  }
  return FlushMeta();
}

}  // namespace cw::hoststack
