// fat32_folder_index_test.cpp - the folders the FAT32 engine keeps in
// memory with an index of their names: after every step of a sequence of
// changes, every name (long, short, other case, absent) is looked up
// through the volume that kept its folders across the steps and through a
// volume mounted afresh on the same device, which parses each folder from
// what the device holds; the two must agree, and fsck.fat must find the
// image clean at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fat32_format.h"
#include "fat32_layout.h"
#include "fat32_volume.h"
#include "test_support.h"

namespace cw::hoststack {
namespace {

using namespace fat;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kDay = 86400ull * 10000000;

// A device over an image file whose writes fail while `failWrites` is set;
// it counts the sectors read.
class FlakyDevice final : public BlockDevice {
 public:
  explicit FlakyDevice(BlockDevice& inner) : inner_(inner) {}
  uint64_t SectorCount() const override { return inner_.SectorCount(); }
  bool ReadSectors(uint64_t first, uint32_t count, void* buffer) override {
    sectorsRead += count;
    return inner_.ReadSectors(first, count, buffer);
  }
  bool WriteSectors(uint64_t first, uint32_t count, const void* buffer) override {
    return !failWrites && inner_.WriteSectors(first, count, buffer);
  }
  bool Flush() override { return inner_.Flush(); }
  bool failWrites = false;
  uint64_t sectorsRead = 0;

 private:
  BlockDevice& inner_;
};

std::string Describe(FatStatus status, const FatFileInfo& info) {
  if (status != FatStatus::kOk) return std::string("<") + FatStatusText(status) + ">";
  char text[160];
  std::snprintf(text, sizeof text, "|%s|attr %02X size %llu cluster %u times %llu %llu %llu",
                info.shortName.c_str(), info.attributes, static_cast<unsigned long long>(info.size),
                info.firstCluster, static_cast<unsigned long long>(info.creationTime),
                static_cast<unsigned long long>(info.lastWriteTime),
                static_cast<unsigned long long>(info.lastAccessTime));
  return info.name + text;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string Join(const std::string& folder, const std::string& name) {
  return (folder == "/" ? "" : folder) + "/" + name;
}

struct Step {
  std::string what;
  std::function<void(Fat32Volume&, FlakyDevice&)> run;
};

class FolderIndexTest : public ::testing::Test {
 protected:
  // 512-byte clusters: a folder grows into a new cluster every 16 entries.
  void SetUp() override {
    image_ = dir_.File("vx.img");
    file_ = FileBlockDevice::Create(image_, 40 * kMiB);
    ASSERT_NE(file_, nullptr);
    Fat32FormatOptions options;
    options.quick = true;
    options.bytesPerCluster = 512;
    options.volumeSerial = 0x20261213;
    ASSERT_EQ(Fat32Format(*file_, options), FormatResult::kOk);
    device_ = std::make_unique<FlakyDevice>(*file_);
  }

  // Runs `steps` on one mounted volume whose folder memory is bounded by
  // `cacheLimit`, comparing it with a fresh parse after each step.
  void RunSequence(const std::vector<Step>& steps, size_t cacheLimit) {
    std::unique_ptr<Fat32Volume> volume;
    ASSERT_EQ(Fat32Volume::Mount(*device_, &volume), FatStatus::kOk);
    volume->SetFolderCacheLimit(cacheLimit);
    uint64_t now = 134000000000000000ull;  // a day in 2025
    volume->SetClock([&now] { return now; });
    for (const Step& step : steps) {
      SCOPED_TRACE("after: " + step.what + ", folder memory bound " + std::to_string(cacheLimit));
      step.run(*volume, *device_);
      now += kDay + 2 * 10000000;  // the next step's stamps all differ
      ExpectSameAsFreshParse(*volume);
      if (HasFatalFailure()) return;
    }
    ASSERT_EQ(volume->Unmount(), FatStatus::kOk);
    std::string report;
    EXPECT_EQ(test::FsckImage(image_, &report), 0) << report;
  }

  // Every folder reachable from the root, each listed entry by its name,
  // its short name and its name upper-cased, and the names the steps ever
  // used: the kept volume answers as the fresh one does.
  void ExpectSameAsFreshParse(Fat32Volume& kept) {
    std::unique_ptr<Fat32Volume> fresh;
    ASSERT_EQ(Fat32Volume::Mount(*device_, &fresh, true), FatStatus::kOk);
    std::set<std::string> probes(used_.begin(), used_.end());
    std::vector<std::string> folders = {"/"};
    for (size_t f = 0; f < folders.size(); ++f) {
      const std::string folder = folders[f];
      std::vector<FatFileInfo> expected, actual;
      const FatStatus expectedStatus = fresh->ListDirectory(folder, &expected);
      const FatStatus actualStatus = kept.ListDirectory(folder, &actual);
      ASSERT_EQ(actualStatus, expectedStatus) << "listing " << folder;
      ASSERT_EQ(actual.size(), expected.size()) << "entries of " << folder;
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(Describe(actualStatus, actual[i]), Describe(expectedStatus, expected[i]))
            << "entry " << i << " of " << folder;
        probes.insert(Join(folder, expected[i].name));
        probes.insert(Join(folder, expected[i].shortName));
        probes.insert(Join(folder, Upper(expected[i].name)));
        if (expected[i].IsDirectory()) folders.push_back(Join(folder, expected[i].name));
      }
    }
    for (const std::string& path : probes) {
      FatFileInfo expected, actual;
      const FatStatus expectedStatus = fresh->Stat(path, &expected);
      const FatStatus actualStatus = kept.Stat(path, &actual);
      EXPECT_EQ(Describe(actualStatus, actual), Describe(expectedStatus, expected)) << "lookup of " << path;
    }
  }

  // Names the steps use, looked up after every step whether present or not.
  std::string Use(const std::string& path) {
    used_.push_back(path);
    return path;
  }

  static void Create(Fat32Volume& v, const std::string& path, FatStatus want = FatStatus::kOk) {
    FatNode* node = nullptr;
    ASSERT_EQ(v.CreateFile(path, 0, &node), want) << path;
    if (node != nullptr) v.CloseFile(node);
  }

  test::ScratchDir dir_;
  std::string image_;
  std::unique_ptr<FileBlockDevice> file_;
  std::unique_ptr<FlakyDevice> device_;
  std::vector<std::string> used_;
};

std::string Numbered(const char* pattern, int n) {
  char name[64];
  std::snprintf(name, sizeof name, pattern, n);
  return name;
}

TEST_F(FolderIndexTest, LookupsMatchAFreshParseAfterEveryChange) {
  std::vector<Step> steps;
  const auto add = [&steps](std::string what, std::function<void(Fat32Volume&, FlakyDevice&)> run) {
    steps.push_back({std::move(what), std::move(run)});
  };
  add("folders", [](Fat32Volume& v, FlakyDevice&) {
    for (const char* d : {"/big", "/other", "/big/sub", "/a", "/b"}) ASSERT_EQ(v.CreateDirectory(d), FatStatus::kOk) << d;
  });
  // Growth: three entries a file, sixteen a cluster.
  for (int i = 0; i < 24; ++i) {
    const std::string path = Use(Numbered("/big/Report of month %02d.txt", i));
    add("create " + path, [path](Fat32Volume& v, FlakyDevice&) { Create(v, path); });
  }
  add("short-only names and a clash of case", [this](Fat32Volume& v, FlakyDevice&) {
    Create(v, Use("/big/PLAIN.TXT"));
    Create(v, Use("/big/lower.txt"));
    Create(v, "/big/plain.txt", FatStatus::kExists);
    Create(v, "/big/REPORT OF MONTH 03.TXT", FatStatus::kExists);
  });
  for (int i = 0; i < 24; i += 3) {
    const std::string path = Numbered("/big/Report of month %02d.txt", i);
    add("delete " + path, [path](Fat32Volume& v, FlakyDevice&) { ASSERT_EQ(v.DeleteFile(path), FatStatus::kOk); });
  }
  add("refill the holes, one name longer than any hole", [this](Fat32Volume& v, FlakyDevice&) {
    Create(v, Use("/big/n1.dat"));
    std::vector<FatFileInfo> listing;
    ASSERT_EQ(v.ListDirectory("/big", &listing), FatStatus::kOk);
    EXPECT_EQ(listing.at(1).name, "n1.dat") << "in the first hole, where month 00 was, after sub";
    Create(v, Use("/big/A rather longer name than the others, of five entries.bin"));
  });
  // Renames: case only, longer, shorter, across folders, over a file, a
  // folder moved (its ".." changes), a folder over an empty one.
  add("rename, case only", [this](Fat32Volume& v, FlakyDevice&) {
    ASSERT_EQ(v.Rename("/big/lower.txt", Use("/big/LOWER.txt"), false), FatStatus::kOk);
  });
  add("rename, longer", [this](Fat32Volume& v, FlakyDevice&) {
    ASSERT_EQ(v.Rename("/big/n1.dat", Use("/big/now a name of three long entries, at least.dat"), false),
              FatStatus::kOk);
  });
  add("rename, shorter", [this](Fat32Volume& v, FlakyDevice&) {
    ASSERT_EQ(v.Rename("/big/Report of month 01.txt", Use("/big/R1"), false), FatStatus::kOk);
  });
  add("move to another folder", [this](Fat32Volume& v, FlakyDevice&) {
    ASSERT_EQ(v.Rename("/big/Report of month 02.txt", Use("/other/moved here.txt"), false), FatStatus::kOk);
  });
  add("rename over an existing file", [this](Fat32Volume& v, FlakyDevice&) {
    ASSERT_EQ(v.Rename("/big/Report of month 04.txt", "/big/Report of month 05.txt", false), FatStatus::kExists);
    ASSERT_EQ(v.Rename("/big/Report of month 04.txt", "/big/Report of month 05.txt", true), FatStatus::kOk);
  });
  add("move a folder", [this](Fat32Volume& v, FlakyDevice&) {
    Create(v, Use("/big/sub/inside.txt"));
    FatFileInfo info;
    ASSERT_EQ(v.Stat("/big/sub/inside.txt", &info), FatStatus::kOk);
    ASSERT_EQ(v.Rename("/big/sub", Use("/other/sub moved"), false), FatStatus::kOk);
    Create(v, Use("/other/sub moved/second.txt"));
  });
  add("a folder over an empty folder", [this](Fat32Volume& v, FlakyDevice&) {
    ASSERT_EQ(v.CreateDirectory(Use("/other/empty")), FatStatus::kOk);
    ASSERT_EQ(v.Rename("/other/sub moved", "/other/empty", true), FatStatus::kOk);
  });
  // Generated short names take the smallest free tail: the folder's short
  // names follow deletes and creates.
  for (int i = 1; i <= 11; ++i) {
    const std::string path = Use(Numbered("/other/longfilename %d.txt", i));
    add("create " + path, [path](Fat32Volume& v, FlakyDevice&) { Create(v, path); });
  }
  add("a freed tail is taken again", [this](Fat32Volume& v, FlakyDevice&) {
    ASSERT_EQ(v.DeleteFile("/other/longfilename 3.txt"), FatStatus::kOk);
    ASSERT_EQ(v.DeleteFile("/other/longfilename 10.txt"), FatStatus::kOk);
    Create(v, Use("/other/longfilename twelve.txt"));
    FatFileInfo info;
    ASSERT_EQ(v.Stat("/other/longfilename twelve.txt", &info), FatStatus::kOk);
    EXPECT_EQ(info.shortName, "LONGFI~3.TXT");
    Create(v, Use("/other/longfilename thirteen.txt"));
    ASSERT_EQ(v.Stat("/other/LONGFI~3.TXT", &info), FatStatus::kOk);
    EXPECT_EQ(info.name, "longfilename twelve.txt");
    ASSERT_EQ(v.Stat("/other/longfilename thirteen.txt", &info), FatStatus::kOk);
    EXPECT_EQ(info.shortName, "LONGF~10.TXT");
  });
  // The entry's own fields: size, clusters, dates, attributes.
  add("write, read and set the fields of an entry", [this](Fat32Volume& v, FlakyDevice&) {
    FatNode* node = nullptr;
    ASSERT_EQ(v.OpenFile(Use("/big/Report of month 07.txt"), &node), FatStatus::kOk);
    const std::string data(3000, 'x');
    ASSERT_EQ(v.Write(node, 0, data.data(), static_cast<uint32_t>(data.size())), FatStatus::kOk);
    FatFileInfo info;
    ASSERT_EQ(v.Stat("/big/Report of month 07.txt", &info), FatStatus::kOk);
    EXPECT_EQ(info.size, 3000u) << "a pending size is seen";
    v.CloseFile(node);
    ASSERT_EQ(v.SetAttributes("/big/Report of month 08.txt", 0x01 | 0x20), FatStatus::kOk);
    const uint64_t when = 133000000000000000ull;
    ASSERT_EQ(v.SetTimes("/big/Report of month 10.txt", &when, &when, nullptr), FatStatus::kOk);
  });
  add("read on a new day", [](Fat32Volume& v, FlakyDevice&) {
    FatNode* node = nullptr;
    ASSERT_EQ(v.OpenFile("/big/Report of month 07.txt", &node), FatStatus::kOk);
    char buffer[100];
    uint32_t done = 0;
    ASSERT_EQ(v.Read(node, 0, buffer, sizeof buffer, &done), FatStatus::kOk);
    v.CloseFile(node);
    ASSERT_EQ(v.SetAttributes("/big/Report of month 07.txt", 0x20), FatStatus::kOk);
  });
  // A folder removed and its cluster taken by a new folder elsewhere.
  add("fill a folder and look into it", [this](Fat32Volume& v, FlakyDevice&) {
    ASSERT_EQ(v.CreateDirectory(Use("/a/d1")), FatStatus::kOk);
    for (int i = 0; i < 3; ++i) Create(v, Use(Numbered("/a/d1/gone %d.txt", i)));
  });
  add("remove it, make another", [this](Fat32Volume& v, FlakyDevice&) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(v.DeleteFile(Numbered("/a/d1/gone %d.txt", i)), FatStatus::kOk);
    ASSERT_EQ(v.RemoveDirectory("/a/d1"), FatStatus::kOk);
    ASSERT_EQ(v.CreateDirectory(Use("/b/d2")), FatStatus::kOk);
    Create(v, Use("/b/d2/new.txt"));
  });
  // Writes that fail: the device may hold the old entries or part of the
  // new ones; the volume must answer from what it holds.
  add("a create whose write fails", [this](Fat32Volume& v, FlakyDevice& device) {
    device.failWrites = true;
    FatNode* node = nullptr;
    EXPECT_EQ(v.CreateFile(Use("/big/failed.txt"), 0, &node), FatStatus::kIoError);
    EXPECT_EQ(v.Rename("/big/R1", Use("/big/failed rename.txt"), false), FatStatus::kIoError);
    EXPECT_EQ(v.DeleteFile("/big/PLAIN.TXT"), FatStatus::kIoError);
    device.failWrites = false;
  });
  add("and then succeeds", [this](Fat32Volume& v, FlakyDevice&) {
    Create(v, "/big/failed.txt");
    ASSERT_EQ(v.Rename("/big/R1", "/big/failed rename.txt", false), FatStatus::kOk);
    ASSERT_EQ(v.DeleteFile("/big/PLAIN.TXT"), FatStatus::kOk);
  });
  // A folder that grows by a cluster whose zeroing fails: the FAT has the
  // cluster in the folder's chain, the kept copy does not.
  add("fill the first cluster of a folder", [this](Fat32Volume& v, FlakyDevice&) {
    ASSERT_EQ(v.CreateDirectory("/g"), FatStatus::kOk);
    for (int i = 1; i <= 14; ++i) Create(v, Use(Numbered("/g/F%02d.TXT", i)));
  });
  add("grow it while writes fail", [this](Fat32Volume& v, FlakyDevice& device) {
    device.failWrites = true;
    FatNode* node = nullptr;
    EXPECT_EQ(v.CreateFile(Use("/g/F15.TXT"), 0, &node), FatStatus::kIoError);
    device.failWrites = false;
  });
  add("grow it again", [this](Fat32Volume& v, FlakyDevice&) {
    for (int i = 15; i <= 32; ++i) Create(v, Use(Numbered("/g/F%02d.TXT", i)));
  });
  // A removed folder's cluster taken by a new folder: only once no other
  // cluster is free, as clusters are taken after the last one taken.
  add("a folder looked into, then the volume filled", [this](Fat32Volume& v, FlakyDevice&) {
    ASSERT_EQ(v.CreateDirectory(Use("/a/d3")), FatStatus::kOk);
    Create(v, Use("/a/d3/x.txt"));
    FatNode* node = nullptr;
    ASSERT_EQ(v.CreateFile(Use("/fill.bin"), 0, &node), FatStatus::kOk);
    const std::vector<char> chunk(1 << 20, 'f');
    uint64_t offset = 0;
    while (v.Space().freeClusters > 0) {
      const uint64_t room = uint64_t{v.Space().freeClusters} * v.Space().bytesPerCluster;
      const auto size = static_cast<uint32_t>(std::min<uint64_t>(room, chunk.size()));
      ASSERT_EQ(v.Write(node, offset, chunk.data(), size), FatStatus::kOk);
      offset += size;
    }
    v.CloseFile(node);
  });
  add("its cluster taken by a folder elsewhere", [this](Fat32Volume& v, FlakyDevice&) {
    FatFileInfo old;
    ASSERT_EQ(v.Stat("/a/d3", &old), FatStatus::kOk);
    ASSERT_EQ(v.DeleteFile("/a/d3/x.txt"), FatStatus::kOk);
    ASSERT_EQ(v.RemoveDirectory("/a/d3"), FatStatus::kOk);
    ASSERT_EQ(v.CreateDirectory(Use("/big/d4")), FatStatus::kOk);
    FatFileInfo reused;
    ASSERT_EQ(v.Stat("/big/d4", &reused), FatStatus::kOk);
    ASSERT_EQ(reused.firstCluster, old.firstCluster) << "the only free cluster";
    Create(v, Use("/big/d4/y.txt"));
    Create(v, Use("/big/d4/x.txt"));
    ASSERT_EQ(v.DeleteFile("/fill.bin"), FatStatus::kOk);
  });
  add("the label, in the root", [this](Fat32Volume& v, FlakyDevice&) {
    ASSERT_EQ(v.SetLabel("VAULT"), FatStatus::kOk);
    Create(v, Use("/after the label.txt"));
  });

  // With no room for folders, every one not in use is dropped whenever
  // another is read in.
  for (size_t limit : {Fat32Volume::kDefaultFolderCacheLimit, size_t{0}}) {
    SetUp();
    if (HasFatalFailure()) return;
    RunSequence(steps, limit);
    if (HasFatalFailure()) return;
  }
}

// Once a folder was read, looking names up in it (present or absent, by
// long or short name), listing it and changing it read nothing more from
// the device: the cost of a lookup does not grow with the folder.
TEST_F(FolderIndexTest, LookupsAndListingsOfAReadFolderReadNothingMore) {
  std::unique_ptr<Fat32Volume> volume;
  ASSERT_EQ(Fat32Volume::Mount(*device_, &volume), FatStatus::kOk);
  ASSERT_EQ(volume->CreateDirectory("/f"), FatStatus::kOk);
  for (int i = 0; i < 200; ++i) Create(*volume, Numbered("/f/a file with a long name %03d.txt", i));
  ASSERT_EQ(volume->Unmount(), FatStatus::kOk);
  ASSERT_EQ(Fat32Volume::Mount(*device_, &volume), FatStatus::kOk);
  FatFileInfo info;
  ASSERT_EQ(volume->Stat("/f/a file with a long name 000.txt", &info), FatStatus::kOk);

  device_->sectorsRead = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(volume->Stat(Numbered("/f/A FILE WITH A LONG NAME %03d.TXT", i), &info), FatStatus::kOk);
    ASSERT_EQ(volume->Stat("/f/" + info.shortName, &info), FatStatus::kOk);
    ASSERT_EQ(volume->Stat(Numbered("/f/no such file %03d", i), &info), FatStatus::kNotFound);
  }
  std::vector<FatFileInfo> listing;
  ASSERT_EQ(volume->ListDirectory("/f", &listing), FatStatus::kOk);
  EXPECT_EQ(listing.size(), 200u);
  EXPECT_EQ(device_->sectorsRead, 0u) << "sectors read for 600 lookups and a listing";

  // A change goes to the device and into the kept copy.
  Create(*volume, "/f/one more.txt");
  ASSERT_EQ(volume->Rename("/f/one more.txt", "/f/renamed.txt", false), FatStatus::kOk);
  ASSERT_EQ(volume->DeleteFile("/f/a file with a long name 100.txt"), FatStatus::kOk);
  device_->sectorsRead = 0;
  EXPECT_EQ(volume->Stat("/f/renamed.txt", &info), FatStatus::kOk);
  EXPECT_EQ(volume->Stat("/f/one more.txt", &info), FatStatus::kNotFound);
  EXPECT_EQ(volume->Stat("/f/a file with a long name 100.txt", &info), FatStatus::kNotFound);
  EXPECT_EQ(device_->sectorsRead, 0u) << "sectors read for lookups after changes";
  ASSERT_EQ(volume->Unmount(), FatStatus::kOk);
}

// A folder written elsewhere may hold entries after its end marker; once a
// new entry takes the marker's slot they are part of the folder, however
// many there are.
TEST_F(FolderIndexTest, EntriesPastAnOverwrittenEndMarkerJoinTheFolder) {
  std::unique_ptr<Fat32Volume> volume;
  ASSERT_EQ(Fat32Volume::Mount(*device_, &volume), FatStatus::kOk);
  ASSERT_EQ(volume->CreateDirectory("/e"), FatStatus::kOk);
  for (int i = 0; i < 30; ++i) Create(*volume, Use(Numbered("/e/F%02d.TXT", i)));
  FatFileInfo folder;
  ASSERT_EQ(volume->Stat("/e", &folder), FatStatus::kOk);
  ASSERT_EQ(volume->Unmount(), FatStatus::kOk);
  volume.reset();

  // F00.TXT, the first entry after "." and "..", becomes the end marker.
  uint8_t boot[kSectorSize];
  ASSERT_TRUE(device_->ReadSectors(0, 1, boot));
  const uint64_t dataStart = Get16(boot + kBpbReservedSectors) + uint64_t{boot[kBpbNumFats]} * Get32(boot + kBpbFatSize32);
  const uint64_t sector = dataStart + uint64_t{folder.firstCluster - 2} * boot[kBpbSectorsPerCluster];
  uint8_t entries[kSectorSize];
  ASSERT_TRUE(device_->ReadSectors(sector, 1, entries));
  ASSERT_EQ(std::string(reinterpret_cast<char*>(entries + 2 * kDirEntrySize), 11), "F00     TXT");
  entries[2 * kDirEntrySize] = kEntryEnd;
  ASSERT_TRUE(device_->WriteSectors(sector, 1, entries));

  ASSERT_EQ(Fat32Volume::Mount(*device_, &volume), FatStatus::kOk);
  std::vector<FatFileInfo> listing;
  ASSERT_EQ(volume->ListDirectory("/e", &listing), FatStatus::kOk);
  EXPECT_EQ(listing.size(), 0u);
  Create(*volume, Use("/e/NEW.TXT"));
  ASSERT_EQ(volume->ListDirectory("/e", &listing), FatStatus::kOk);
  EXPECT_EQ(listing.size(), 30u) << "NEW.TXT and F01.TXT to F29.TXT";
  ExpectSameAsFreshParse(*volume);
}

}  // namespace
}  // namespace cw::hoststack
