// fat32_volume_test.cpp - the FAT32 engine: names, persistence, times,
// attributes, label, free space, disk full, damaged structures and the
// paging path, checked by reading back and by fsck.fat and mtools.
#include "fat32_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "fat32_format.h"
#include "fat32_layout.h"
#include "fat32_names.h"
#include "test_support.h"

namespace cw::hoststack {
namespace {

using namespace fat;
using test::RunCommand;
using test::ScratchDir;
using test::ShellQuote;

constexpr uint64_t kMiB = 1024 * 1024;

std::string Pattern(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  std::mt19937 rng(seed);
  for (char& c : data) c = static_cast<char>(rng());
  return data;
}

// Passes everything to another device, except writes that touch a sector
// in `bad`: those fail and change nothing, as on a medium going bad.
class BadSectorDevice final : public BlockDevice {
 public:
  explicit BadSectorDevice(BlockDevice& inner) : inner_(inner) {}
  uint64_t SectorCount() const override { return inner_.SectorCount(); }
  bool ReadSectors(uint64_t first, uint32_t count, void* buffer) override {
    return inner_.ReadSectors(first, count, buffer);
  }
  // `lower_bound` finds the smallest bad sector at or after `first`, and the write overlaps the
  // bad set exactly when that sector lies below first + count. With bad = {100}, a 3-sector write
  // from 98 covers 98..100 and fails. One from 101 finds no bad sector at or above it and goes
  // through. A refused write never reaches the inner device, so the image keeps its old bytes.
  bool WriteSectors(uint64_t first, uint32_t count, const void* buffer) override {
    const auto hit = bad.lower_bound(first);
    if (hit != bad.end() && *hit < first + count) return false;
    return inner_.WriteSectors(first, count, buffer);
  }
  bool Flush() override { return inner_.Flush(); }
  // Sectors whose writes are refused. Tests fill it through FailWritesToCluster and clear it
  // before unmounting, so the final write-back and fsck see a device that takes every write.
  std::set<uint64_t> bad;

 private:
  // Held by reference: the wrapped device must outlive this wrapper, which the fixture ensures by
  // declaring device_ before bad_.
  BlockDevice& inner_;
};

// A freshly formatted image file, mounted.
class VolumeTest : public ::testing::Test {
 protected:
  // Every test starts on a freshly formatted 64 MiB image. Tests that need a small volume call
  // Format again, which first drops the mounted volume.
  void SetUp() override { Format(64); }

  // The volume is released before the device it reads from. The image is then recreated at `mib`
  // MiB, dirtied, quick-formatted and mounted, so a failure at any step stops the test before it
  // uses a half-built volume.
  void Format(uint64_t mib) {
    volume_.reset();
    device_.reset();
    image_ = dir_.File("vx.img");
    device_ = FileBlockDevice::Create(image_, mib * kMiB);
    ASSERT_NE(device_, nullptr);
    // Old contents in the first megabytes, as on a reused image: a quick
    // format leaves them, so nothing may rely on fresh clusters being zero.
    const std::vector<uint8_t> junk(4 * kMiB, 0xA5);
    // Fills 4 MiB, given as a sector count, with a non-zero byte.
    ASSERT_TRUE(device_->WriteSectors(0, static_cast<uint32_t>(junk.size() / kSectorSize),
                                      junk.data()));
    Fat32FormatOptions options;
    options.quick = true;
    // A fixed serial, so every format writes the same boot sector fields.
    options.volumeSerial = 0x20261212;
    ASSERT_EQ(Fat32Format(*device_, options), FormatResult::kOk);
    ASSERT_EQ(Fat32Volume::Mount(*device_, &volume_), FatStatus::kOk);
  }

  // The unmount must succeed before the object is dropped, so that every pending change reaches
  // the image; the new mount then sees only what is on the device.
  void Remount() {
    ASSERT_EQ(volume_->Unmount(), FatStatus::kOk);
    volume_.reset();
    ASSERT_EQ(Fat32Volume::Mount(*device_, &volume_), FatStatus::kOk);
  }

  void Unmount() {
    ASSERT_EQ(volume_->Unmount(), FatStatus::kOk);
    volume_.reset();
  }

  // Creates the file, or opens it when it already exists, and writes `data` from offset 0. It
  // returns the first status that is not kOk. The node is closed even when the write fails, so no
  // open count is left behind.
  FatStatus WriteFile(const std::string& path, const std::string& data) {
    FatNode* node = nullptr;
    FatStatus status = volume_->CreateFile(path, 0, &node);
    if (status == FatStatus::kExists) status = volume_->OpenFile(path, &node);
    if (status != FatStatus::kOk) return status;
    status = volume_->Write(node, 0, data.data(), static_cast<uint32_t>(data.size()));
    volume_->CloseFile(node);
    return status;
  }

  // Reads exactly the size the node reports when opened. On a failed open it returns the status
  // text in angle brackets, so a failing comparison also shows why the lookup failed. A short read
  // is flagged by its own expectation.
  std::string ReadFile(const std::string& path) {
    FatNode* node = nullptr;
    FatStatus status = volume_->OpenFile(path, &node);
    EXPECT_EQ(status, FatStatus::kOk) << path;
    if (status != FatStatus::kOk) return std::string("<").append(FatStatusText(status)).append(">");
    std::string data(static_cast<size_t>(node->Header.FileSize), '\0');
    uint32_t done = 0;
    EXPECT_EQ(volume_->Read(node, 0, data.data(), static_cast<uint32_t>(data.size()), &done),
              FatStatus::kOk);
    EXPECT_EQ(done, data.size());
    volume_->CloseFile(node);
    return data;
  }

  // Mounts the volume again over a BadSectorDevice on the image (bad_).
  void MountOverBadSectors() {
    Unmount();
    bad_ = std::make_unique<BadSectorDevice>(*device_);
    ASSERT_EQ(Fat32Volume::Mount(*bad_, &volume_), FatStatus::kOk);
  }

  // The sectors of `cluster`, as [first, first + count).
  void ClusterSectors(uint32_t cluster, uint64_t* first, uint32_t* count) {
    uint8_t boot[kSectorSize];
    ASSERT_TRUE(device_->ReadSectors(0, 1, boot));
    *count = boot[kBpbSectorsPerCluster];
    const uint64_t dataStart =
        Get16(boot + kBpbReservedSectors) + uint64_t{boot[kBpbNumFats]} * Get32(boot + kBpbFatSize32);
    *first = dataStart + uint64_t{cluster - 2} * *count;
  }

  // Makes every write to `cluster` fail.
  void FailWritesToCluster(uint32_t cluster) {
    uint64_t first = 0;
    uint32_t count = 0;
    ClusterSectors(cluster, &first, &count);
    // Every sector of the cluster goes into the bad set, so even a one-sector write anywhere in it
    // is refused.
    for (uint64_t s = first; s < first + count; ++s) bad_->bad.insert(s);
  }

  // Makes every write to the first cluster of `path` (a file's or a
  // folder's) fail.
  void FailWritesToFirstCluster(const std::string& path) {
    // A file of zero length has no cluster and reports 0, hence the assertion before the cluster
    // is marked.
    FatFileInfo info;
    ASSERT_EQ(volume_->Stat(path, &info), FatStatus::kOk) << path;
    ASSERT_NE(info.firstCluster, 0u) << path << " has no cluster";
    FailWritesToCluster(info.firstCluster);
  }

  // A full cluster of folder "/d": ".", "..", "V.TXT" (holding
  // `replacedContent`), then short names with "A" between them, so that no
  // two slots freed by a rename there are adjacent; and "/s/B".
  void FillFolderAroundAFileToReplace(const std::string& replacedContent) {
    // Directory entries per cluster: the cluster size divided by the size of one entry.
    const uint32_t slots = volume_->Space().bytesPerCluster / kDirEntrySize;
    ASSERT_EQ(volume_->CreateDirectory("/d"), FatStatus::kOk);
    ASSERT_EQ(volume_->CreateDirectory("/s"), FatStatus::kOk);
    ASSERT_EQ(WriteFile("/d/V.TXT", replacedContent), FatStatus::kOk);
    ASSERT_EQ(WriteFile("/d/F0.TXT", ""), FatStatus::kOk);
    ASSERT_EQ(WriteFile("/d/A", "same folder"), FatStatus::kOk);
    // Creates slots - 5 more one-slot entries. Together with V.TXT, F0.TXT, A, "." and ".." that
    // is exactly `slots` entries. With 16 slots, F1..F11 plus the three named files give 14 listed
    // entries, and 14 + 2 = 16.
    for (uint32_t i = 1; i + 4 < slots; ++i) {
      ASSERT_EQ(WriteFile("/d/F" + std::to_string(i) + ".TXT", ""), FatStatus::kOk);
    }
    ASSERT_EQ(WriteFile("/s/B", "other folder"), FatStatus::kOk);
    std::vector<FatFileInfo> entries;
    ASSERT_EQ(volume_->ListDirectory("/d", &entries), FatStatus::kOk);
    // ListDirectory leaves out "." and "..", hence the + 2.
    ASSERT_EQ(entries.size() + 2, slots) << "the folder's cluster is not full";
  }

  // Takes every free cluster into "/filler.bin".
  void FillVolume() {
    // The file stays open while it grows and is closed once, after both passes.
    FatNode* filler = nullptr;
    ASSERT_EQ(volume_->CreateFile("/filler.bin", 0, &filler), FatStatus::kOk);
    const std::string chunk(1 << 20, 'f');
    uint64_t written = 0;
    // First whole mebibytes until a write fails, then single clusters. The second pass takes the
    // clusters left over when less than a mebibyte is free. `written` advances only on success, so
    // each pass resumes at the file's current end.
    for (uint32_t piece : {uint32_t{1} << 20, volume_->Space().bytesPerCluster}) {
      while (volume_->Write(filler, written, chunk.data(), piece) == FatStatus::kOk) written += piece;
    }
    volume_->CloseFile(filler);
    ASSERT_EQ(volume_->Space().freeClusters, 0u);
  }

  // The image must be unmounted first, so that fsck sees what the volume wrote back. A non-zero
  // exit fails the test and prints the report.
  void ExpectFsckClean() {
    std::string report;
    EXPECT_EQ(test::FsckImage(image_, &report), 0) << report;
  }

  // mdir's listing; `bare` gives one full name per line ("::/dir/name").
  std::string Mdir(const std::string& path, bool bare = false) {
    std::string listing;
    EXPECT_EQ(RunCommand(std::string("MTOOLS_SKIP_CHECK=1 mdir ") + (bare ? "-b " : "") + "-i " +
                             ShellQuote(image_) + " " +
                             ShellQuote("::" + path), &listing), 0) << listing;
    return listing;
  }

  // The members are destroyed in reverse order: the volume first, then the bad-sector wrapper,
  // then the device, so nothing outlives what it reads from.
  ScratchDir dir_;
  std::string image_;
  std::unique_ptr<FileBlockDevice> device_;
  std::unique_ptr<BadSectorDevice> bad_;
  std::unique_ptr<Fat32Volume> volume_;
};

TEST_F(VolumeTest, StoresLongNamesWithGeneratedShortNames) {
  struct Case {
    const char* name;
    const char* shortName;
  };
  const Case cases[] = {
      {"readme.txt", "README.TXT"},          // 8.3 in lower case: case flags, no long entries
      {"NOTES.MD", "NOTES.MD"},
      {"ReadMe.doc", "README~1.DOC"},        // mixed case needs the long name
      {"Long File Name.document", "LONGFI~1.DOC"},
      {"Long File Name 2.document", "LONGFI~2.DOC"},
      {"a+b=c;d.txt", "A_B_C_~1.TXT"},
      {".profile", "PROFIL~1"},
      {"archive.tar.gz", "ARCHIV~1.GZ"},
      {"x y", "XY~1"},
      {"\xC3\x9C" "ber.txt", "_BER~1.TXT"},  // non-ASCII becomes '_'
      {"12345678.abc", "12345678.ABC"},
      {"123456789.abc", "123456~1.ABC"},
  };
  // Each file holds its own name, so a read-back shows which entry a lookup found.
  for (const Case& c : cases) {
    ASSERT_EQ(WriteFile(std::string("/") + c.name, c.name), FatStatus::kOk) << c.name;
  }
  std::vector<FatFileInfo> listing;
  ASSERT_EQ(volume_->ListDirectory("/", &listing), FatStatus::kOk);
  // The checks expect the listing in creation order, one entry per case with no extras.
  ASSERT_EQ(listing.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(listing[i].name, cases[i].name);
    EXPECT_EQ(listing[i].shortName, cases[i].shortName) << cases[i].name;
  }
  // Lookup ignores case and accepts the short name too.
  EXPECT_EQ(ReadFile("/LONG FILE NAME.DOCUMENT"), "Long File Name.document");
  EXPECT_EQ(ReadFile("/longfi~2.doc"), "Long File Name 2.document");
  EXPECT_EQ(ReadFile("/README.TXT"), "readme.txt");

  // The mtools and fsck checks run on the unmounted image, so they judge what reached the device.
  // `mdir -b` ends each full name with a newline, which the search includes so that one name is
  // not matched as the prefix of another.
  Unmount();
  ExpectFsckClean();
  const std::string mdir = Mdir("/", true);
  for (const Case& c : cases) {
    EXPECT_NE(mdir.find(std::string("::/") + c.name + "\n"), std::string::npos) << c.name << "\n"
                                                                               << mdir;
  }
  std::string data;
  EXPECT_EQ(test::McopyOut(image_, "/Long File Name 2.document", &data), 0);
  EXPECT_EQ(data, "Long File Name 2.document");
}

TEST_F(VolumeTest, NumbersTailsPastNineAndRefusesBadNames) {
  // Eleven names share one basis. The tenth and eleventh need two-digit tails, so their base gives
  // up a letter: "SAMEP~10" instead of a six-letter base.
  for (int i = 1; i <= 11; ++i) {
    ASSERT_EQ(WriteFile("/Same Prefix " + std::to_string(i) + ".txt", "x"), FatStatus::kOk);
  }
  FatFileInfo info;
  ASSERT_EQ(volume_->Stat("/Same Prefix 10.txt", &info), FatStatus::kOk);
  EXPECT_EQ(info.shortName, "SAMEP~10.TXT");

  FatNode* node = nullptr;
  // Differs from an existing name only in case, so it counts as that name.
  EXPECT_EQ(volume_->CreateFile("/same prefix 3.TXT", 0, &node), FatStatus::kExists);
  const std::string longest(255, 'n');
  // 255 characters is accepted; the 256-character case below is refused.
  EXPECT_EQ(WriteFile("/" + longest, "ok"), FatStatus::kOk);
  EXPECT_EQ(ReadFile("/" + longest), "ok");
  // Refused names: too long, characters that FAT forbids in names, a name of dots only, a control
  // character, and a byte that is not valid UTF-8.
  for (const std::string& bad : {std::string(256, 'n'), std::string("a:b"), std::string("a*b"),
                                std::string("q?"), std::string("p|q"), std::string("..."),
                                std::string("tab\tname"), std::string("bad\xFF" "utf8")}) {
    EXPECT_EQ(volume_->CreateFile("/" + bad, 0, &node), FatStatus::kInvalidName) << bad;
  }
  Unmount();
  ExpectFsckClean();
}

TEST_F(VolumeTest, KeepsFilesDirectoriesAndAttributesAcrossRemount) {
  const std::string big = Pattern(300000, 1);
  ASSERT_EQ(volume_->CreateDirectory("/Documents"), FatStatus::kOk);
  ASSERT_EQ(volume_->CreateDirectory("/Documents/Year 2026"), FatStatus::kOk);
  ASSERT_EQ(WriteFile("/Documents/Year 2026/Report final.bin", big), FatStatus::kOk);
  ASSERT_EQ(WriteFile("/empty.txt", ""), FatStatus::kOk);
  // Hidden and system set on an empty file, which has no cluster, so the attributes must come from
  // the directory entry alone after the remount.
  ASSERT_EQ(volume_->SetAttributes("/empty.txt", kAttrHidden | kAttrSystem), FatStatus::kOk);
  Remount();
  // Looked up in a different case at every level of the path, through a directory whose name needs
  // a long entry.
  EXPECT_EQ(ReadFile("/documents/YEAR 2026/report FINAL.bin"), big);
  FatFileInfo info;
  ASSERT_EQ(volume_->Stat("/EMPTY.TXT", &info), FatStatus::kOk);
  EXPECT_EQ(info.attributes, kAttrHidden | kAttrSystem);
  EXPECT_EQ(info.size, 0u);
  ASSERT_EQ(volume_->Stat("/Documents", &info), FatStatus::kOk);
  EXPECT_TRUE(info.IsDirectory());
  Unmount();
  ExpectFsckClean();
  std::string data;
  ASSERT_EQ(test::McopyOut(image_, "/Documents/Year 2026/Report final.bin", &data), 0);
  EXPECT_EQ(data, big);
}

TEST_F(VolumeTest, WritesAtAnyOffsetAndResizes) {
  std::string model;
  FatNode* node = nullptr;
  ASSERT_EQ(volume_->CreateFile("/f.bin", 0, &node), FatStatus::kOk);
  // Reads the whole file through the open node and compares it with `model`. The size is checked
  // against the node header, so a size change that only reached the device would still fail.
  auto check = [&](const char* step) {
    EXPECT_EQ(node->Header.FileSize, static_cast<int64_t>(model.size())) << step;
    std::string back(model.size(), '\0');
    uint32_t done = 0;
    ASSERT_EQ(volume_->Read(node, 0, back.data(), static_cast<uint32_t>(back.size()), &done),
              FatStatus::kOk);
    EXPECT_EQ(done, model.size()) << step;
    EXPECT_TRUE(back == model) << "content differs after " << step;
  };
  auto write = [&](uint64_t offset, const std::string& data, const char* step) {
    ASSERT_EQ(volume_->Write(node, offset, data.data(), static_cast<uint32_t>(data.size())),
              FatStatus::kOk);
    // The model grows with zero bytes first, matching the rule that a gap written past the end
    // reads as zeros.
    if (model.size() < offset + data.size()) model.resize(offset + data.size(), '\0');
    model.replace(offset, data.size(), data);
    check(step);
  };
  auto resize = [&](uint64_t size, const char* step) {
    // SetFileSize both shrinks and extends; the model follows with `resize`, which fills with
    // zeros when it grows.
    ASSERT_EQ(volume_->SetFileSize(node, size), FatStatus::kOk);
    model.resize(size, '\0');
    check(step);
  };
  write(0, Pattern(700, 2), "partial sectors at both ends");
  write(5000, Pattern(10, 3), "a gap past the end, read as zeros");
  write(511, Pattern(2, 4), "across a sector boundary");
  write(1000, Pattern(3000, 14), "data on both sides of the next end");
  resize(3000, "shrink inside a sector");
  resize(9000, "extend: the old tail beyond 3000 reads as zeros");
  write(8999, Pattern(1200, 5), "across the end");
  write(200000, Pattern(3, 6), "far past the end, over several clusters");
  resize(0, "truncate to nothing");
  write(100, Pattern(1, 7), "one byte after a gap");
  std::string back(16, '\0');
  // Preset to a non-zero value, so the check shows that Read wrote 0 rather than leaving the
  // variable alone.
  uint32_t done = 99;
  EXPECT_EQ(volume_->Read(node, model.size(), back.data(), 16, &done), FatStatus::kOk);
  EXPECT_EQ(done, 0u) << "reading at the end gives nothing";
  volume_->CloseFile(node);
  Unmount();
  ExpectFsckClean();
}

TEST_F(VolumeTest, RenamesAndMovesAcrossDirectories) {
  ASSERT_EQ(volume_->CreateDirectory("/a"), FatStatus::kOk);
  ASSERT_EQ(volume_->CreateDirectory("/a/inner"), FatStatus::kOk);
  ASSERT_EQ(volume_->CreateDirectory("/b"), FatStatus::kOk);
  ASSERT_EQ(WriteFile("/a/inner/file.txt", "payload"), FatStatus::kOk);
  ASSERT_EQ(WriteFile("/b/other.txt", "other"), FatStatus::kOk);

  // Moves a directory into another directory under a name that needs a long entry. Its contents
  // must follow it.
  EXPECT_EQ(volume_->Rename("/a/inner", "/b/Moved Inner", false), FatStatus::kOk);
  EXPECT_EQ(ReadFile("/b/moved inner/file.txt"), "payload");
  EXPECT_EQ(volume_->Rename("/b", "/b/Moved Inner/x", false), FatStatus::kInvalidArgument)
      << "a directory cannot move into itself";
  // Without the replace flag an existing target is refused; with it, the file in place is
  // replaced.
  EXPECT_EQ(volume_->Rename("/b/other.txt", "/b/Moved Inner/file.txt", false), FatStatus::kExists);
  EXPECT_EQ(volume_->Rename("/b/other.txt", "/b/Moved Inner/file.txt", true), FatStatus::kOk);
  EXPECT_EQ(ReadFile("/b/Moved Inner/file.txt"), "other");
  // Same folder, same name apart from case: the listing must show the new spelling and only one
  // entry.
  EXPECT_EQ(volume_->Rename("/b/Moved Inner/file.txt", "/b/Moved Inner/FILE.TXT", false),
            FatStatus::kOk) << "a change of case only";
  std::vector<FatFileInfo> listing;
  ASSERT_EQ(volume_->ListDirectory("/b/moved inner", &listing), FatStatus::kOk);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].name, "FILE.TXT");
  EXPECT_EQ(volume_->Rename("/missing", "/x", false), FatStatus::kNotFound);
  // /b still holds the moved directory and its file. /a became empty when "inner" moved out, so it
  // can be removed.
  EXPECT_EQ(volume_->RemoveDirectory("/b"), FatStatus::kNotEmpty);
  EXPECT_EQ(volume_->RemoveDirectory("/a"), FatStatus::kOk);
  Unmount();
  ExpectFsckClean();
  const std::string mdir = Mdir("/b/Moved Inner", true);
  EXPECT_NE(mdir.find("::/b/Moved Inner/FILE.TXT\n"), std::string::npos) << mdir;
}

TEST_F(VolumeTest, OpenFileFollowsRenameAndRefusesDelete) {
  FatNode* node = nullptr;
  ASSERT_EQ(volume_->CreateFile("/open.bin", 0, &node), FatStatus::kOk);
  ASSERT_EQ(volume_->CreateDirectory("/dir"), FatStatus::kOk);
  // An open file cannot be deleted. It can be renamed, and the still-open node must then write its
  // size into the moved entry.
  EXPECT_EQ(volume_->DeleteFile("/open.bin"), FatStatus::kBusy);
  ASSERT_EQ(volume_->Rename("/open.bin", "/dir/A much longer name.bin", false), FatStatus::kOk);
  const std::string data = Pattern(5000, 7);
  ASSERT_EQ(volume_->Write(node, 0, data.data(), 5000), FatStatus::kOk);
  volume_->CloseFile(node);
  EXPECT_EQ(ReadFile("/dir/a much longer name.bin"), data) << "size landed in the moved entry";
  EXPECT_EQ(volume_->DeleteFile("/dir/a much longer name.bin"), FatStatus::kOk);
  Unmount();
  ExpectFsckClean();
}

TEST_F(VolumeTest, KeepsTheThreeTimeStampsInTheirResolution) {
  // 2026-03-04 05:06:07.891 UTC in 100-ns units since 1601.
  constexpr uint64_t kSecond = 10000000ull;
  constexpr uint64_t kBase = 13417074367ull * kSecond + 8910000ull;
  ASSERT_EQ(WriteFile("/t.txt", "t"), FatStatus::kOk);
  const uint64_t creation = kBase;
  const uint64_t write = kBase + 3 * kSecond;      // 05:06:10.891: kept to 2 s
  const uint64_t access = kBase + 86400 * kSecond;  // next day, date only
  ASSERT_EQ(volume_->SetTimes("/t.txt", &creation, &write, &access), FatStatus::kOk);
  Remount();
  FatFileInfo info;
  ASSERT_EQ(volume_->Stat("/t.txt", &info), FatStatus::kOk);
  // .891 s is 8910000 units of 100 ns; kept to 10 ms it becomes .890, which is 10000 units less.
  EXPECT_EQ(info.creationTime, kBase - 10000) << "10 ms resolution: .891 kept as .89";
  EXPECT_EQ(info.lastWriteTime, 13417074370ull * kSecond) << "05:06:10";
  EXPECT_EQ(info.lastAccessTime, 13417142400ull * kSecond) << "2026-03-05 00:00";
  // A write stamps the current time; the clock is the volume's.
  volume_->SetClock([&] { return kBase + 100ull * 86400 * 10000000ull; });
  ASSERT_EQ(WriteFile("/t.txt", "u"), FatStatus::kOk);
  ASSERT_EQ(volume_->Stat("/t.txt", &info), FatStatus::kOk);
  // The write time is kept only to 2 s (20000000 units), so both sides are compared in whole
  // 2-second steps rather than as exact values.
  EXPECT_EQ(info.lastWriteTime / 20000000, (kBase + 100ull * 86400 * 10000000ull) / 20000000);
  EXPECT_EQ(info.creationTime, kBase - 10000) << "creation stays";
  EXPECT_TRUE(info.attributes & kAttrArchive);
  // Reading on a later day moves the access date.
  volume_->SetClock([&] { return kBase + 200ull * 86400 * kSecond; });
  EXPECT_EQ(ReadFile("/t.txt"), "u");
  ASSERT_EQ(volume_->Stat("/t.txt", &info), FatStatus::kOk);
  // The access date is kept without a time. The earlier check expects the midnight after the base
  // day, and 199 more days gives the midnight 200 days after the base day, the date of this read.
  EXPECT_EQ(info.lastAccessTime, 13417142400ull * kSecond + 199ull * 86400 * kSecond);
  // A time set while a write's stamp is still pending (the file open)
  // is the one kept when the entry is written back.
  FatNode* node = nullptr;
  ASSERT_EQ(volume_->OpenFile("/t.txt", &node), FatStatus::kOk);
  // Opening and writing one byte at offset 1 grows the file to 2 bytes and leaves a write stamp
  // pending on the open node.
  ASSERT_EQ(volume_->Write(node, 1, "v", 1), FatStatus::kOk);
  ASSERT_EQ(volume_->SetTimes("/t.txt", nullptr, &write, nullptr), FatStatus::kOk);
  volume_->CloseFile(node);
  Remount();
  ASSERT_EQ(volume_->Stat("/t.txt", &info), FatStatus::kOk);
  EXPECT_EQ(info.lastWriteTime, 13417074370ull * kSecond) << "the set time, not the write's";
  EXPECT_EQ(info.size, 2u);
}

TEST_F(VolumeTest, HonoursAttributes) {
  ASSERT_EQ(WriteFile("/ro.txt", "keep"), FatStatus::kOk);
  ASSERT_EQ(volume_->SetAttributes("/ro.txt", kAttrReadOnly | kAttrArchive), FatStatus::kOk);
  FatNode* node = nullptr;
  ASSERT_EQ(volume_->OpenFile("/ro.txt", &node), FatStatus::kOk);
  // With read-only set, both data writes and size changes are refused on a node that opened
  // successfully.
  EXPECT_EQ(volume_->Write(node, 0, "x", 1), FatStatus::kAccessDenied);
  EXPECT_EQ(volume_->SetFileSize(node, 0), FatStatus::kAccessDenied);
  volume_->CloseFile(node);
  EXPECT_EQ(volume_->DeleteFile("/ro.txt"), FatStatus::kAccessDenied);
  // The directory bit cannot be given to a file, and (two lines below) cannot be taken from a
  // directory. Other bits on a directory may change while the directory bit is kept.
  EXPECT_EQ(volume_->SetAttributes("/ro.txt", kAttrDirectory), FatStatus::kInvalidArgument);
  ASSERT_EQ(volume_->CreateDirectory("/d"), FatStatus::kOk);
  EXPECT_EQ(volume_->SetAttributes("/d", kAttrDirectory | kAttrHidden), FatStatus::kOk);
  EXPECT_EQ(volume_->SetAttributes("/d", kAttrHidden), FatStatus::kInvalidArgument);
  EXPECT_EQ(volume_->OpenFile("/d", &node), FatStatus::kIsDirectory);
  EXPECT_EQ(volume_->DeleteFile("/d"), FatStatus::kIsDirectory);
  EXPECT_EQ(volume_->RemoveDirectory("/ro.txt"), FatStatus::kNotDirectory);
  // Clearing read-only makes the file deletable again.
  ASSERT_EQ(volume_->SetAttributes("/ro.txt", kAttrArchive), FatStatus::kOk);
  EXPECT_EQ(volume_->DeleteFile("/ro.txt"), FatStatus::kOk);
}

TEST_F(VolumeTest, SetsAndClearsTheVolumeLabel) {
  EXPECT_EQ(volume_->Label(), "");
  ASSERT_EQ(volume_->SetLabel("Vault 1"), FatStatus::kOk);
  // The label is kept in upper case.
  EXPECT_EQ(volume_->Label(), "VAULT 1");
  // Twelve characters is over the limit, and a dot is refused.
  EXPECT_EQ(volume_->SetLabel("twelve chars"), FatStatus::kInvalidName);
  EXPECT_EQ(volume_->SetLabel("a.b"), FatStatus::kInvalidName);
  Unmount();
  {
    // Bytes 71..81 of a FAT32 boot sector hold the 11-byte label padded with blanks. The same
    // bytes are checked in sector 6, where the second copy of the boot sector is expected.
    uint8_t bs[kSectorSize];
    ASSERT_TRUE(device_->ReadSectors(0, 1, bs));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bs + 71), 11), "VAULT 1    ");
    ASSERT_TRUE(device_->ReadSectors(6, 1, bs));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bs + 71), 11), "VAULT 1    ");
  }
  ExpectFsckClean();
  EXPECT_NE(Mdir("/").find("is VAULT 1"), std::string::npos) << Mdir("/");
  // Mounting again reads the label back from the image. Clearing it must give an empty label that
  // mdir reports as none.
  ASSERT_EQ(Fat32Volume::Mount(*device_, &volume_), FatStatus::kOk);
  EXPECT_EQ(volume_->Label(), "VAULT 1");
  ASSERT_EQ(volume_->SetLabel(""), FatStatus::kOk);
  EXPECT_EQ(volume_->Label(), "");
  Unmount();
  EXPECT_NE(Mdir("/").find("has no label"), std::string::npos) << Mdir("/");
}

TEST_F(VolumeTest, KeepsFreeSpaceFsInfoAndBothFatsInStep) {
  const FatSpace before = volume_->Space();
  // A new volume has used only one cluster, the root directory's.
  EXPECT_EQ(before.freeClusters, before.totalClusters - 1);
  ASSERT_EQ(WriteFile("/a.bin", Pattern(10 * before.bytesPerCluster + 1, 8)), FatStatus::kOk);
  ASSERT_EQ(volume_->CreateDirectory("/d"), FatStatus::kOk);
  // The file takes 11 clusters (10 full ones plus 1 byte) and the directory 1, so 12 in all.
  EXPECT_EQ(volume_->Space().freeClusters, before.freeClusters - 12);
  ASSERT_EQ(WriteFile("/b.bin", Pattern(3 * before.bytesPerCluster, 9)), FatStatus::kOk);
  ASSERT_EQ(volume_->DeleteFile("/a.bin"), FatStatus::kOk);
  const uint32_t freeNow = volume_->Space().freeClusters;
  // 12 taken, 3 more for b.bin, 11 given back by deleting a.bin: 12 + 3 - 11 = 4 fewer than at the
  // start.
  EXPECT_EQ(freeNow, before.freeClusters - 4);
  Unmount();

  uint8_t bs[kSectorSize];
  uint8_t fsi[kSectorSize];
  ASSERT_TRUE(device_->ReadSectors(0, 1, bs));
  ASSERT_TRUE(device_->ReadSectors(1, 1, fsi));
  // The free count in FSInfo on the device must equal the count the volume reported before
  // unmounting.
  EXPECT_EQ(Get32(fsi + kFsiFreeCount), freeNow);
  const uint32_t fatSectors = Get32(bs + kBpbFatSize32);
  std::vector<uint8_t> fat1(fatSectors * kSectorSize);
  std::vector<uint8_t> fat2(fatSectors * kSectorSize);
  // The first FAT is read from sector 32, just after the reserved sectors; the second follows it.
  ASSERT_TRUE(device_->ReadSectors(32, fatSectors, fat1.data()));
  ASSERT_TRUE(device_->ReadSectors(32 + fatSectors, fatSectors, fat2.data()));
  EXPECT_TRUE(fat1 == fat2) << "the two FATs differ";
  // FAT entry 1, at bytes 4..7, carries the clean-shutdown flag. A completed unmount must leave it
  // set.
  EXPECT_EQ(Get32(fat1.data() + 4) & kFatCleanShutdown, kFatCleanShutdown);
  std::string report;
  EXPECT_EQ(test::FsckImage(image_, &report), 0) << report;
  // The report must contain no free cluster summary message at all.
  EXPECT_EQ(report.find("Free cluster summary"), std::string::npos) << report;
}

TEST_F(VolumeTest, AnswersDiskFullAndKeepsWhatWasWritten) {
  // Reformats at 35 MiB, so filling the volume takes only a few dozen mebibytes of writes.
  Format(35);
  const std::string first = Pattern(1000000, 10);
  ASSERT_EQ(WriteFile("/first.bin", first), FatStatus::kOk);
  FatNode* node = nullptr;
  ASSERT_EQ(volume_->CreateFile("/filler.bin", 0, &node), FatStatus::kOk);
  const std::string chunk = Pattern(1 << 20, 11);
  uint64_t written = 0;
  FatStatus status = FatStatus::kOk;
  while ((status = volume_->Write(node, written, chunk.data(), static_cast<uint32_t>(chunk.size()))) ==
         FatStatus::kOk) {
    written += chunk.size();
    // A guard against endless looping: at most 64 pieces of 1 MiB before the test gives up.
    ASSERT_LT(written, 64 * kMiB) << "a 35 MiB volume never fills";
  }
  EXPECT_EQ(status, FatStatus::kDiskFull);
  EXPECT_EQ(node->Header.FileSize, static_cast<int64_t>(written)) << "failed write kept the size";
  // What still fits is taken to the last cluster.
  const uint32_t rest = volume_->Space().freeClusters * volume_->Space().bytesPerCluster;
  ASSERT_EQ(volume_->Write(node, written, chunk.data(), rest), FatStatus::kOk);
  EXPECT_EQ(volume_->Space().freeClusters, 0u);
  // With no cluster left, a single byte past the end and a new directory both fail with disk full.
  EXPECT_EQ(volume_->Write(node, written + rest, "x", 1), FatStatus::kDiskFull);
  EXPECT_EQ(volume_->CreateDirectory("/more"), FatStatus::kDiskFull);
  volume_->CloseFile(node);
  Remount();
  EXPECT_EQ(ReadFile("/first.bin"), first);
  const std::string filler = ReadFile("/filler.bin");
  ASSERT_EQ(filler.size(), written + rest);
  // The last piece read back equals the first `rest` bytes of the chunk it was written from.
  EXPECT_EQ(filler.substr(written, rest), chunk.substr(0, rest));
  ASSERT_EQ(volume_->DeleteFile("/filler.bin"), FatStatus::kOk);
  // Deleting the filler frees its clusters, so creating the directory that failed before now
  // succeeds.
  EXPECT_EQ(volume_->CreateDirectory("/more"), FatStatus::kOk);
  Unmount();
  ExpectFsckClean();
}

// A rename over a file that fails for want of space changes nothing: the
// file it would have replaced keeps its name and content. Here the new
// spelling of the name needs a long-name entry, the folder's cluster is
// full and the volume has no cluster to grow it by.
TEST_F(VolumeTest, ARenameOverAFileThatFindsNoRoomKeepsThatFile) {
  Format(35);
  // Quick format leaves /d with exactly one full cluster of entries; the empty V.TXT has no
  // cluster.
  FillFolderAroundAFileToReplace("");
  FillVolume();

  // One source in the same folder as the target and one in another folder.
  const struct {
    const char* from;
    const char* content;
  } cases[] = {{"/d/A", "same folder"}, {"/s/B", "other folder"}};
  for (const auto& c : cases) {
    // "v.Txt" is not all upper or all lower case, so it needs a long-name entry, and the full
    // folder cannot hold one without a cluster that the filled volume no longer has.
    EXPECT_EQ(volume_->Rename(c.from, "/d/v.Txt", true), FatStatus::kDiskFull) << c.from;
    FatFileInfo info;
    EXPECT_EQ(volume_->Stat("/d/V.TXT", &info), FatStatus::kOk) << c.from << ": the file to be replaced is gone";
    EXPECT_EQ(ReadFile(c.from), c.content);
  }
  Unmount();
  ExpectFsckClean();
}

// A rename over a file keeps that file's clusters until the new name is
// written. On a full volume they are the only free ones, and a folder that
// grows for the new name must not take them: should the rename then fail
// (here the replaced file's cluster takes no writes), the replaced file is
// put back whole.
TEST_F(VolumeTest, ARenameOverAFileThatFailsGivesThatFileBackWhole) {
  Format(35);
  // Exactly one cluster of 'r', so the replaced file holds a single cluster.
  const std::string replaced(volume_->Space().bytesPerCluster, 'r');
  FillFolderAroundAFileToReplace(replaced);
  FillVolume();
  MountOverBadSectors();
  // From here on, writes to the replaced file's only cluster are refused. The rename's attempt to
  // reuse that cluster must fail and leave the old content readable.
  FailWritesToFirstCluster("/d/V.TXT");

  const struct {
    const char* from;
    const char* content;
  } cases[] = {{"/d/A", "same folder"}, {"/s/B", "other folder"}};
  for (const auto& c : cases) {
    EXPECT_EQ(volume_->Rename(c.from, "/d/v.Txt", true), FatStatus::kDiskFull) << c.from;
    EXPECT_EQ(ReadFile("/d/V.TXT"), replaced) << c.from;
    EXPECT_EQ(ReadFile(c.from), c.content);
  }
  // Clearing the bad set lets the unmount write back, so fsck judges a fully written image.
  bad_->bad.clear();
  Unmount();
  ExpectFsckClean();
}

// A rename or removal whose write of the source folder fails leaves every
// name where it was: a move takes back the entry it wrote in the target
// folder (two entries would share one cluster chain), a removal keeps the
// clusters of the entry it could not remove.
TEST_F(VolumeTest, AChangeWhoseSourceFolderCannotBeWrittenLeavesEveryNameAsItWas) {
  ASSERT_EQ(volume_->CreateDirectory("/s"), FatStatus::kOk);
  ASSERT_EQ(volume_->CreateDirectory("/s/sub"), FatStatus::kOk);
  ASSERT_EQ(volume_->CreateDirectory("/s/empty"), FatStatus::kOk);
  ASSERT_EQ(WriteFile("/s/sub/inner.txt", "inner"), FatStatus::kOk);
  ASSERT_EQ(WriteFile("/s/B", "moved file"), FatStatus::kOk);
  ASSERT_EQ(volume_->CreateDirectory("/d"), FatStatus::kOk);
  ASSERT_EQ(WriteFile("/d/old.txt", "replaced file"), FatStatus::kOk);
  MountOverBadSectors();
  // The first cluster of /s holds its entries, so any change that must rewrite them fails. Reads
  // still work, so the checks below can look inside /s.
  FailWritesToFirstCluster("/s");

  const struct {
    const char* what;
    // Each case is one operation that must rewrite an entry in /s.
    std::function<FatStatus()> change;
  } cases[] = {
      {"move", [this] { return volume_->Rename("/s/B", "/d/B", false); }},
      {"move over a file", [this] { return volume_->Rename("/s/B", "/d/old.txt", true); }},
      {"move a folder", [this] { return volume_->Rename("/s/sub", "/d/sub", false); }},
      {"delete", [this] { return volume_->DeleteFile("/s/B"); }},
      {"remove a folder", [this] { return volume_->RemoveDirectory("/s/empty"); }},
  };
  // The same cluster stays bad for every case, so each case starts from the state the previous
  // failure must have left.
  for (const auto& c : cases) {
    EXPECT_EQ(c.change(), FatStatus::kIoError) << c.what;
    EXPECT_EQ(ReadFile("/s/B"), "moved file") << c.what;
    EXPECT_EQ(ReadFile("/s/sub/inner.txt"), "inner") << c.what;
    EXPECT_EQ(ReadFile("/d/old.txt"), "replaced file") << c.what;
    std::vector<FatFileInfo> listing;
    EXPECT_EQ(volume_->ListDirectory("/s/empty", &listing), FatStatus::kOk) << c.what;
    ASSERT_EQ(volume_->ListDirectory("/d", &listing), FatStatus::kOk);
    std::string names;
    for (const FatFileInfo& e : listing) names += e.name + " ";
    // /d must list only its own file afterwards: no entry a failed move left behind.
    EXPECT_EQ(names, "old.txt ") << c.what;
  }
  bad_->bad.clear();
  Unmount();
  ExpectFsckClean();
}

// A move into a full folder grows it by a cluster and writes the new entry
// there; when the source entry then cannot be removed, the new entry is
// taken back from the grown cluster too.
TEST_F(VolumeTest, AMoveIntoAGrownFolderWhoseSourceStaysIsTakenBack) {
  // /d starts with one full cluster, so a move into it must first grow the folder.
  FillFolderAroundAFileToReplace("");
  std::vector<FatFileInfo> before;
  ASSERT_EQ(volume_->ListDirectory("/d", &before), FatStatus::kOk);
  MountOverBadSectors();
  FailWritesToFirstCluster("/s");
  EXPECT_EQ(volume_->Rename("/s/B", "/d/B", false), FatStatus::kIoError);
  std::vector<FatFileInfo> after;
  ASSERT_EQ(volume_->ListDirectory("/d", &after), FatStatus::kOk);
  EXPECT_EQ(after.size(), before.size()) << "the new entry stayed";
  EXPECT_EQ(ReadFile("/s/B"), "other folder");
  bad_->bad.clear();
  Unmount();
  ExpectFsckClean();
}

// A folder moved to another folder names its new parent in its ".." entry.
// When that write fails, the move is taken back, and an empty folder it
// was to replace stays with its cluster.
TEST_F(VolumeTest, AFolderMoveWhoseParentEntryCannotBeWrittenIsTakenBack) {
  ASSERT_EQ(volume_->CreateDirectory("/s"), FatStatus::kOk);
  ASSERT_EQ(volume_->CreateDirectory("/s/sub"), FatStatus::kOk);
  ASSERT_EQ(WriteFile("/s/sub/inner.txt", "inner"), FatStatus::kOk);
  ASSERT_EQ(volume_->CreateDirectory("/d"), FatStatus::kOk);
  ASSERT_EQ(volume_->CreateDirectory("/d/empty"), FatStatus::kOk);
  MountOverBadSectors();
  FailWritesToFirstCluster("/s/sub");
  // Once to a new name, once over an existing empty folder, with replacing allowed both times.
  for (const char* to : {"/d/sub", "/d/empty"}) {
    EXPECT_EQ(volume_->Rename("/s/sub", to, true), FatStatus::kIoError) << to;
    EXPECT_EQ(ReadFile("/s/sub/inner.txt"), "inner") << to;
    std::vector<FatFileInfo> listing;
    ASSERT_EQ(volume_->ListDirectory("/d", &listing), FatStatus::kOk);
    // After each failed move, /d must still list only "empty", and that folder must still list.
    ASSERT_EQ(listing.size(), 1u) << to;
    EXPECT_EQ(listing[0].name, "empty") << to;
    EXPECT_EQ(volume_->ListDirectory("/d/empty", &listing), FatStatus::kOk) << to;
  }
  bad_->bad.clear();
  Unmount();
  ExpectFsckClean();
}

// A folder grows for a new name by a cluster it clears first. When that
// write fails, the cluster is not the folder's: the stale bytes in it are
// never read as entries, and the folder keeps the entries it had.
TEST_F(VolumeTest, AFolderWhoseNewClusterCannotBeClearedKeepsItsEntries) {
  // /d starts full, so each case below must grow it.
  FillFolderAroundAFileToReplace("");
  std::vector<FatFileInfo> before;
  ASSERT_EQ(volume_->ListDirectory("/d", &before), FatStatus::kOk);
  MountOverBadSectors();
  // Clusters are taken in order: the next ones follow a file's new one.
  ASSERT_EQ(WriteFile("/probe", "p"), FatStatus::kOk);
  FatFileInfo probe;
  ASSERT_EQ(volume_->Stat("/probe", &probe), FatStatus::kOk);

  const struct {
    const char* what;
    std::function<FatStatus()> change;
  } cases[] = {
      {"create", [this] { return WriteFile("/d/new.txt", ""); }},
      {"move in", [this] { return volume_->Rename("/s/B", "/d/B", false); }},
      {"longer name", [this] { return volume_->Rename("/d/A", "/d/A name of several entries", false); }},
  };
  // Each case may take (and give back) the next cluster: all of them hold
  // stale bytes that would read as entries, and take no writes.
  for (uint32_t i = 1; i <= std::size(cases); ++i) {
    uint64_t first = 0;
    uint32_t count = 0;
    ClusterSectors(probe.firstCluster + i, &first, &count);
    const std::vector<uint8_t> stale(size_t{count} * kSectorSize, 0x41);
    ASSERT_TRUE(device_->WriteSectors(first, count, stale.data()));
    FailWritesToCluster(probe.firstCluster + i);
  }
  for (const auto& c : cases) {
    // Each case is run after the previous one, and each must fail and give back the cluster it
    // took.
    EXPECT_EQ(c.change(), FatStatus::kIoError) << c.what;
    std::vector<FatFileInfo> after;
    ASSERT_EQ(volume_->ListDirectory("/d", &after), FatStatus::kOk) << c.what;
    std::string names;
    for (const FatFileInfo& e : after) names += e.name + " ";
    std::string expected;
    for (const FatFileInfo& e : before) expected += e.name + " ";
    EXPECT_EQ(names, expected) << c.what;
  }
  EXPECT_EQ(ReadFile("/s/B"), "other folder");
  EXPECT_EQ(ReadFile("/d/A"), "same folder");
  bad_->bad.clear();
  Unmount();
  ExpectFsckClean();
}

// The image is made and filled by mkfs.fat, mmd and mcopy. This volume must read it, append to the
// file and add a folder, and fsck and mtools must then accept the result.
TEST(Fat32Interop, ReadsAndExtendsAVolumeMadeByTheOutsideTools) {
  ScratchDir dir;
  const std::string image = dir.File("outside.img");
  const std::string source = dir.File("source.bin");
  const std::string content = Pattern(70000, 15);
  {
    // The file is written through stdio so that mcopy can copy it into the image.
    FILE* f = fopen(source.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }
  std::string out;
  // The commands are joined with &&, so the first one that fails stops the chain and its exit
  // status fails the assertion.
  ASSERT_EQ(RunCommand("truncate -s 40M " + ShellQuote(image) + " && mkfs.fat -F 32 -n OUTSIDE " +
                           ShellQuote(image) + " && MTOOLS_SKIP_CHECK=1 mmd -i " + ShellQuote(image) +
                           " '::/Some Folder' && MTOOLS_SKIP_CHECK=1 mcopy -i " + ShellQuote(image) +
                           " " + ShellQuote(source) + " '::/Some Folder/A Long File Name.bin'",
                       &out), 0) << out;
  auto device = FileBlockDevice::Open(image);
  ASSERT_NE(device, nullptr);
  std::unique_ptr<Fat32Volume> volume;
  ASSERT_EQ(Fat32Volume::Mount(*device, &volume), FatStatus::kOk);
  EXPECT_EQ(volume->Label(), "OUTSIDE");
  FatNode* node = nullptr;
  // Looked up in a case that differs from the one mcopy stored.
  ASSERT_EQ(volume->OpenFile("/some folder/a long file name.BIN", &node), FatStatus::kOk);
  std::string back(content.size(), '\0');
  uint32_t done = 0;
  ASSERT_EQ(volume->Read(node, 0, back.data(), static_cast<uint32_t>(back.size()), &done),
            FatStatus::kOk);
  EXPECT_TRUE(back == content);
  ASSERT_EQ(volume->Write(node, content.size(), "tail", 4), FatStatus::kOk);
  volume->CloseFile(node);
  ASSERT_EQ(volume->CreateDirectory("/Some Folder/Made Here"), FatStatus::kOk);
  ASSERT_EQ(volume->Unmount(), FatStatus::kOk);
  volume.reset();
  // Volume before device, so the volume's last writes reach the file.
  device.reset();

  std::string report;
  EXPECT_EQ(test::FsckImage(image, &report), 0) << report;
  std::string data;
  ASSERT_EQ(test::McopyOut(image, "/Some Folder/A Long File Name.bin", &data), 0);
  EXPECT_TRUE(data == content + "tail");
  ASSERT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 mdir -b -i " + ShellQuote(image) + " '::/Some Folder'",
                       &out), 0);
  EXPECT_NE(out.find("::/Some Folder/Made Here/"), std::string::npos) << out;
}

TEST(Fat32Names, ConvertsOnlyWellFormedUtf8) {
  struct Case {
    const char* what;
    std::string utf8;
    bool ok;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"ASCII", "Report.txt", true, u"Report.txt"},
      {"two-byte", "\xC3\x9C", true, u"\u00DC"},
      {"three-byte", "\xE2\x82\xAC", true, u"\u20AC"},
      {"four-byte to a surrogate pair", "\xF0\x9F\x98\x80", true, u"\U0001F600"},
      {"truncated sequence", "ab\xE2\x82", false, u""},
      {"stray continuation byte", "\x80", false, u""},
      {"overlong slash", "\xC0\xAF", false, u""},
      {"encoded surrogate", "\xED\xA0\x80", false, u""},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, u""},
      {"invalid lead byte", "\xFF", false, u""},
  };
  // Well-formed cases must convert both ways back to the same bytes. Malformed ones must be
  // refused, and their output is not checked.
  for (const Case& c : cases) {
    std::u16string out;
    EXPECT_EQ(Utf8ToUtf16(c.utf8, &out), c.ok) << c.what;
    if (c.ok) {
      EXPECT_TRUE(out == c.utf16) << c.what;
      EXPECT_EQ(Utf16ToUtf8(out), c.utf8) << c.what;
    }
  }
}

TEST(Fat32Names, ShowsAStoredShortNameAsTheVolumeHoldsIt) {
  struct Case {
    const char* what;
    const char* name11;
    uint8_t caseFlags;
    std::string text;
  };
  const Case cases[] = {
      {"base and extension", "README  TXT", 0, "README.TXT"},
      {"both in lower case", "README  TXT", kCaseLowerBase | kCaseLowerExt, "readme.txt"},
      {"extension in lower case", "README  TXT", kCaseLowerExt, "README.txt"},
      {"no extension", "MAKEFILE   ", 0, "MAKEFILE"},
      {"blanks inside kept", "A B     C  ", 0, "A B.C"},
      {"first byte 0x05 stands for 0xE5", "\x05" "BC     TXT", 0, "\xC3\xA5" "BC.TXT"},
      {"bytes above 0x7F as Latin-1, never lowered", "\xC9T\xC9        ", kCaseLowerBase, "\xC3\x89t\xC3\x89"},
      {"nothing but blanks", "           ", 0, ""},
  };
  for (const Case& c : cases) {
    // The 11 stored bytes are 8 of base and 3 of extension, each padded with blanks. The case
    // flags lower the base or the extension only when shown.
    EXPECT_EQ(ShortNameText(reinterpret_cast<const uint8_t*>(c.name11), c.caseFlags), c.text) << c.what;
  }
}

// Many long names of one basis ("Holiday Photo 1.jpg" ...) take tail after
// tail; the next one must not try every tail taken before it (filling such
// a folder took time growing with the square of its size), and a tail
// freed meanwhile must still be the one taken next.
TEST(Fat32Names, ASharedBasisStartsPastItsTakenTailsAndStillTakesTheSmallestFree) {
  std::set<std::string> taken;
  int tries = 0;
  // Counts every name the chooser asks about, so a test can see how many tails one choice tried.
  const auto isTaken = [&taken, &tries](const uint8_t* n) {
    ++tries;
    return taken.count(std::string(reinterpret_cast<const char*>(n), 11)) != 0;
  };
  ShortNameTails tails;
  // Names end in the digit number % 10, so every name shares the same basis and only the tail
  // tells them apart. The tail tracker persists across calls, while the try count restarts for
  // each choice.
  const auto choose = [&](int number) {
    ShortNameChoice choice;
    tries = 0;
    const std::u16string name = u"Holiday Photo " + std::u16string(1, u'0' + number % 10) + u".jpg";
    EXPECT_TRUE(ChooseShortName(name, isTaken, &choice, &tails));
    const std::string name11(reinterpret_cast<const char*>(choice.name11), 11);
    taken.insert(name11);
    return name11;
  };
  // The first 200 names take tails 1..200; after them, the 201st must go straight to tail 201.
  for (int i = 1; i <= 200; ++i) choose(i);
  EXPECT_EQ(choose(201), "HOLI~201JPG");
  EXPECT_EQ(tries, 1) << "tails tried for the 201st name of the basis";

  // Frees the name in both places: the set the chooser asks, and the tracker that remembers freed
  // tails.
  const auto free = [&](const char* name11) {
    taken.erase(name11);
    tails.Freed(reinterpret_cast<const uint8_t*>(name11));
  };
  struct Step {
    const char* what;
    std::vector<const char*> freed;
    std::vector<std::string> next;  // chosen in this order
  };
  // Freed tails of this basis are taken smallest first, before new ones. A freed name of another
  // extension, or a freed name with no tail, must not change the next tail.
  const Step steps[] = {
      {"a freed tail of the basis", {"HOLID~42JPG"}, {"HOLID~42JPG", "HOLI~202JPG"}},
      {"two freed, the smaller first", {"HOLID~99JPG", "HOLIDA~7JPG"}, {"HOLIDA~7JPG", "HOLID~99JPG", "HOLI~203JPG"}},
      {"a tail of another extension", {"HOLI~120PNG"}, {"HOLI~204JPG"}},
      {"a name without a tail", {"HOLIDAY JPG"}, {"HOLI~205JPG"}},
  };
  for (const Step& step : steps) {
    for (const char* name11 : step.freed) free(name11);
    for (const std::string& expected : step.next) {
      EXPECT_EQ(choose(0), expected) << step.what;
      EXPECT_LE(tries, 3) << step.what << ": tails tried for " << expected;
    }
  }
}

// A device that fails every transfer once `failAfter` more have passed.
class FailingDevice final : public BlockDevice {
 public:
  // Backed by memory, so a failure comes only from the countdown, never from the store.
  explicit FailingDevice(uint64_t sectors) : inner_(sectors) {}
  uint64_t SectorCount() const override { return inner_.SectorCount(); }
  bool ReadSectors(uint64_t first, uint32_t count, void* buffer) override {
    // Reads count toward the countdown only while `failReads` is set; writes always count.
    return Pass(failReads) && inner_.ReadSectors(first, count, buffer);
  }
  bool WriteSectors(uint64_t first, uint32_t count, const void* buffer) override {
    return Pass(true) && inner_.WriteSectors(first, count, buffer);
  }
  int64_t failAfter = -1;  // -1: never fail
  bool failReads = true;

 private:
  // The countdown from failAfter = 3: three counted transfers pass, the fourth fails, and since
  // the value stays at 0, every counted transfer after it fails too.
  bool Pass(bool counts) {
    if (!counts || failAfter < 0) return true;
    if (failAfter == 0) return false;
    --failAfter;
    return true;
  }
  MemoryBlockDevice inner_;
};

TEST(Fat32DeviceErrors, AreReportedAsIoErrors) {
  // A full format fails with an I/O error whether the device breaks at its first transfer or after
  // a few that passed.
  for (int64_t failAfter : {0, 3, 15}) {
    FailingDevice device(40 * kMiB / kSectorSize);
    device.failAfter = failAfter;
    Fat32FormatOptions options;
    EXPECT_EQ(Fat32Format(device, options), FormatResult::kIoError) << failAfter;
  }

  FailingDevice device(40 * kMiB / kSectorSize);
  Fat32FormatOptions quick;
  quick.quick = true;
  ASSERT_EQ(Fat32Format(device, quick), FormatResult::kOk);
  std::unique_ptr<Fat32Volume> volume;
  ASSERT_EQ(Fat32Volume::Mount(device, &volume), FatStatus::kOk);
  FatNode* node = nullptr;
  ASSERT_EQ(volume->CreateFile("/a.bin", 0, &node), FatStatus::kOk);
  const std::string data = Pattern(5000, 16);
  // From here on, the next counted transfer fails. Both a data write and a new directory must
  // report an I/O error rather than succeed.
  device.failAfter = 0;
  EXPECT_EQ(volume->Write(node, 0, data.data(), 5000), FatStatus::kIoError);
  EXPECT_EQ(volume->CreateDirectory("/d"), FatStatus::kIoError);
  // Switching failures off must make the same write succeed, so an earlier error left no state
  // that blocks later use.
  device.failAfter = -1;
  ASSERT_EQ(volume->Write(node, 0, data.data(), 5000), FatStatus::kOk) << "usable again";
  volume->CloseFile(node);
  ASSERT_EQ(volume->Unmount(), FatStatus::kOk);
  // With the first transfer failing, the mount cannot read the boot sector and reports an I/O
  // error.
  device.failAfter = 0;
  EXPECT_EQ(Fat32Volume::Mount(device, &volume), FatStatus::kIoError);
}

// A memory device that logs each write (first sector) and each flush
// (kFlushed) in the order they arrive.
class RecordingDevice final : public BlockDevice {
 public:
  // All-ones marks a flush in the log; it lies past any sector of the device.
  static constexpr uint64_t kFlushed = ~uint64_t{0};
  explicit RecordingDevice(uint64_t sectors) : inner_(sectors) {}
  uint64_t SectorCount() const override { return inner_.SectorCount(); }
  bool ReadSectors(uint64_t first, uint32_t count, void* buffer) override {
    return inner_.ReadSectors(first, count, buffer);
  }
  bool WriteSectors(uint64_t first, uint32_t count, const void* buffer) override {
    log.push_back(first);
    return inner_.WriteSectors(first, count, buffer);
  }
  // Only records the flush. The memory store needs none.
  bool Flush() override {
    log.push_back(kFlushed);
    return true;
  }
  std::vector<uint64_t> log;

 private:
  MemoryBlockDevice inner_;
};

TEST(Fat32WriteBack, DataWritesLeaveMetadataPendingUntilWriteBackWhichPutsTheFatFirst) {
  RecordingDevice device(40 * kMiB / kSectorSize);
  Fat32FormatOptions quick;
  quick.quick = true;
  ASSERT_EQ(Fat32Format(device, quick), FormatResult::kOk);
  uint8_t bs[kSectorSize];
  ASSERT_TRUE(device.ReadSectors(0, 1, bs));
  // The FATs start right after the reserved sectors, and the data area right after every FAT copy.
  const uint64_t fatStart = Get16(bs + kBpbReservedSectors);
  const uint64_t dataStart = fatStart + uint64_t{bs[kBpbNumFats]} * Get32(bs + kBpbFatSize32);
  // The root directory is the volume's first cluster: its entries lie in
  // the sectors right after the FATs.
  const uint64_t rootEnd = dataStart + bs[kBpbSectorsPerCluster];
  auto isFat = [&](uint64_t s) { return s >= fatStart && s < dataStart; };
  auto isEntry = [&](uint64_t s) { return s >= dataStart && s < rootEnd; };
  // Everything before the end of the root's cluster: boot sector, FSInfo, the FATs and the root's
  // entries.
  auto isMetadata = [&](uint64_t s) { return s < rootEnd; };

  std::unique_ptr<Fat32Volume> volume;
  ASSERT_EQ(Fat32Volume::Mount(device, &volume), FatStatus::kOk);
  FatNode* node = nullptr;
  ASSERT_EQ(volume->CreateFile("/a.bin", 0, &node), FatStatus::kOk);
  // The log is cleared, so it holds only what the writes below cause.
  device.log.clear();

  // Fifty appending writes, 40 clusters' worth of 1000-byte pieces: only
  // data moves.
  const std::string data = Pattern(50000, 21);
  // Fifty appending writes of 1000 bytes each: 0, 1000, ..., 49000.
  for (uint32_t at = 0; at < data.size(); at += 1000) {
    ASSERT_EQ(volume->Write(node, at, data.data() + at, 1000), FatStatus::kOk);
  }
  EXPECT_TRUE(std::none_of(device.log.begin(), device.log.end(), isMetadata))
      << "a data write rewrote the FAT, FSInfo or a directory entry";

  // Lookups and listings see the pending entry.
  FatFileInfo info;
  ASSERT_EQ(volume->Stat("/a.bin", &info), FatStatus::kOk);
  EXPECT_EQ(info.size, data.size());
  std::vector<FatFileInfo> listing;
  ASSERT_EQ(volume->ListDirectory("/", &listing), FatStatus::kOk);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].size, data.size());

  // Write-back: both FATs and FSInfo, then the entry; a sync then flushes.
  device.log.clear();
  // Sync must write back the pending FAT, FSInfo and entry, then flush the device.
  ASSERT_EQ(volume->Sync(), FatStatus::kOk);
  const auto& log = device.log;
  const auto lastFat = std::find_if(log.rbegin(), log.rend(), isFat);
  const auto firstEntry = std::find_if(log.begin(), log.end(), isEntry);
  ASSERT_NE(lastFat, log.rend()) << "no FAT sector written";
  ASSERT_NE(firstEntry, log.end()) << "no directory entry written";
  // For a reverse iterator, rend() - it - 1 is the forward index. With log = [FAT, FAT, FSInfo,
  // entry, flush], the last FAT write has index 1 and the first entry write index 3, and 1 < 3
  // passes.
  EXPECT_LT(log.rend() - lastFat - 1, firstEntry - log.begin()) << "an entry went before the FAT it names";
  // The appended clusters have their entries in one FAT sector, written once in each copy.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), isFat), 2) << "one FAT sector, in both copies";
  EXPECT_NE(std::find(log.begin(), log.end(), uint64_t{Get16(bs + kBpbFsInfoSector)}), log.end()) << "FSInfo";
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), RecordingDevice::kFlushed) << "the device flush comes last";

  // A write left pending is written when the last open closes.
  ASSERT_EQ(volume->Write(node, 0, "x", 1), FatStatus::kOk);
  device.log.clear();
  volume->CloseFile(node);
  EXPECT_TRUE(std::any_of(device.log.begin(), device.log.end(), isEntry)) << "close left the entry pending";
  ASSERT_EQ(volume->Unmount(), FatStatus::kOk);
  std::unique_ptr<Fat32Volume> again;
  // A second mount of the same device must find the size written at close and unmount.
  ASSERT_EQ(Fat32Volume::Mount(device, &again), FatStatus::kOk);
  ASSERT_EQ(again->Stat("/a.bin", &info), FatStatus::kOk);
  EXPECT_EQ(info.size, data.size());
}

// Damaged FAT fixtures: each plants one fault in a volume holding
// "/victim.bin" (3 clusters) and "/dir" with one file, then expects the
// fault to be reported, promptly, by every operation that meets it.
class CorruptVolumeTest : public VolumeTest {
 protected:
  // Builds the fixture files on a fresh volume and records their first clusters. It then unmounts,
  // so the damage is written to a closed image and seen by the next mount.
  void SetUp() override {
    VolumeTest::SetUp();
    ASSERT_EQ(WriteFile("/victim.bin", Pattern(3 * 512, 12)), FatStatus::kOk);
    ASSERT_EQ(volume_->CreateDirectory("/dir"), FatStatus::kOk);
    ASSERT_EQ(WriteFile("/dir/inside.txt", "inside"), FatStatus::kOk);
    FatFileInfo info;
    ASSERT_EQ(volume_->Stat("/victim.bin", &info), FatStatus::kOk);
    victim_ = info.firstCluster;
    ASSERT_EQ(volume_->Stat("/dir", &info), FatStatus::kOk);
    dir_cluster_ = info.firstCluster;
    Unmount();
    uint8_t bs[kSectorSize];
    ASSERT_TRUE(device_->ReadSectors(0, 1, bs));
    fat_sectors_ = Get32(bs + kBpbFatSize32);
    // Byte 13 of the boot sector is the sectors per cluster; 1 means 512-byte clusters, so the
    // victim's 3 * 512 bytes fill exactly 3 clusters.
    ASSERT_EQ(bs[13], 1) << "fixtures assume 512-byte clusters";
  }

  // With 4-byte entries, a 512-byte sector holds 128 of them. For cluster 300 the entry is in FAT
  // sector 300 / 128 = 2, that is sector 34 of the first copy and 34 + fat_sectors_ of the second,
  // at byte (300 % 128) * 4 = 176. Both copies get the same value.
  void SetFatEntry(uint32_t cluster, uint32_t value) {
    for (uint32_t copy = 0; copy < 2; ++copy) {
      uint8_t sector[kSectorSize];
      const uint64_t s = 32 + copy * fat_sectors_ + cluster / 128;
      ASSERT_TRUE(device_->ReadSectors(s, 1, sector));
      Put32(sector + (cluster % 128) * 4, value);
      ASSERT_TRUE(device_->WriteSectors(s, 1, sector));
    }
  }

  // The layout is computed again from the device size to find the first data sector, where the
  // root's entries begin.
  void SetVictimSize(uint32_t size) {
    Fat32Geometry g;
    ASSERT_EQ(ComputeFat32Geometry(device_->SectorCount(), 0, &g), FormatResult::kOk);
    uint8_t sector[kSectorSize];
    ASSERT_TRUE(device_->ReadSectors(g.firstDataSector, 1, sector));
    for (uint32_t off = 0; off < kSectorSize; off += 32) {
      // Finds the victim's short entry by its stored 11-byte name; bytes 28..31 of an entry hold
      // the file size.
      if (std::memcmp(sector + off, "VICTIM  BIN", 11) == 0) Put32(sector + off + 28, size);
    }
    ASSERT_TRUE(device_->WriteSectors(g.firstDataSector, 1, sector));
  }

  uint32_t victim_ = 0;
  uint32_t dir_cluster_ = 0;
  uint32_t fat_sectors_ = 0;
};

TEST_F(CorruptVolumeTest, ReportsDamagedFileChains) {
  struct Case {
    const char* what;
    std::function<void()> damage;
    bool chainDamaged;  // deleting must not free along the chain
  };
  // Each case damages one link of the victim's three-cluster chain, or its recorded size.
  const Case cases[] = {
      {"loop back to the first cluster", [&] { SetFatEntry(victim_ + 2, victim_); }, true},
      {"self loop", [&] { SetFatEntry(victim_ + 1, victim_ + 1); }, true},
      {"link to a free cluster", [&] { SetFatEntry(victim_ + 1, 60000); }, true},
      {"link past the last cluster", [&] { SetFatEntry(victim_, 0x0FFFFFF0); }, true},
      {"bad-cluster mark inside the chain", [&] { SetFatEntry(victim_, kFatBad); }, true},
      {"size past the chain", [&] { SetVictimSize(4 * 512); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs again for each case, reformatting and rebuilding the files, so no damage carries
    // over from the case before.
    SetUp();
    c.damage();
    ASSERT_EQ(Fat32Volume::Mount(*device_, &volume_), FatStatus::kOk);
    FatNode* node = nullptr;
    EXPECT_EQ(volume_->OpenFile("/victim.bin", &node), FatStatus::kCorrupt);
    EXPECT_EQ(volume_->DeleteFile("/victim.bin"),
              c.chainDamaged ? FatStatus::kCorrupt : FatStatus::kOk);
    // The damage stays confined to the victim: another file still reads and a new file can still
    // be written.
    EXPECT_EQ(ReadFile("/dir/inside.txt"), "inside") << "the rest stays usable";
    EXPECT_EQ(WriteFile("/new.txt", "new"), FatStatus::kOk);
    Unmount();
  }
}

TEST_F(CorruptVolumeTest, ReportsDamagedDirectoriesAndBootSectors) {
  // The directory's first cluster points to itself, so following its chain never ends.
  SetFatEntry(dir_cluster_, dir_cluster_);  // the directory's chain loops
  ASSERT_EQ(Fat32Volume::Mount(*device_, &volume_), FatStatus::kOk);
  std::vector<FatFileInfo> listing;
  EXPECT_EQ(volume_->ListDirectory("/dir", &listing), FatStatus::kCorrupt);
  FatNode* node = nullptr;
  EXPECT_EQ(volume_->CreateFile("/dir/x", 0, &node), FatStatus::kCorrupt);
  EXPECT_EQ(volume_->Rename("/victim.bin", "/dir/v", false), FatStatus::kCorrupt);
  Unmount();

  // The root's own chain damaged: the volume cannot be mounted.
  SetFatEntry(2, 0);
  EXPECT_EQ(Fat32Volume::Mount(*device_, &volume_), FatStatus::kCorrupt);
  // No FAT32 boot sector at all.
  std::vector<uint8_t> zero(kSectorSize, 0);
  // A sector of zeros in place of the boot sector.
  ASSERT_TRUE(device_->WriteSectors(0, 1, zero.data()));
  EXPECT_EQ(Fat32Volume::Mount(*device_, &volume_), FatStatus::kNotFat32);
  EXPECT_EQ(volume_, nullptr);
}

// A device of any size that keeps only the sectors holding something
// other than zeros, so that a volume of more than 4 GiB and a file of
// nearly 4 GiB cost memory and time only for the data really written.
class SparseBlockDevice final : public BlockDevice {
 public:
  explicit SparseBlockDevice(uint64_t sectorCount) : sectorCount_(sectorCount) {}
  uint64_t SectorCount() const override { return sectorCount_; }
  bool ReadSectors(uint64_t first, uint32_t count, void* buffer) override {
    // Out of range fails before the buffer is touched. In range, the buffer is zeroed and only the
    // stored sectors are copied over their places.
    if (!InRange(first, count)) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, size_t{count} * kSectorSize);
    // `lower_bound` starts at the first stored sector at or after `first`, and the loop stops at
    // the first one past the range.
    for (auto it = sectors_.lower_bound(first); it != sectors_.end() && it->first < first + count; ++it) {
      std::memcpy(out + (it->first - first) * kSectorSize, it->second.data(), kSectorSize);
    }
    return true;
  }
  bool WriteSectors(uint64_t first, uint32_t count, const void* buffer) override {
    if (!InRange(first, count)) return false;
    const auto* in = static_cast<const uint8_t*>(buffer);
    const size_t bytes = size_t{count} * kSectorSize;
    // All zeros (each byte equal to the next, the first zero): one compare.
    if (in[0] == 0 && std::memcmp(in, in + 1, bytes - 1) == 0) {
      sectors_.erase(sectors_.lower_bound(first), sectors_.lower_bound(first + count));
      return true;
    }
    // A mixed write is stored sector by sector: zero sectors are dropped, the others copied in.
    for (uint32_t i = 0; i < count; ++i, in += kSectorSize) {
      if (in[0] == 0 && std::memcmp(in, in + 1, kSectorSize - 1) == 0) {
        sectors_.erase(first + i);
      } else {
        std::memcpy(sectors_[first + i].data(), in, kSectorSize);
      }
    }
    return true;
  }

 private:
  uint64_t sectorCount_;
  // Only sectors holding a non-zero byte, ordered by number for the range lookups above.
  std::map<uint64_t, std::array<uint8_t, kSectorSize>> sectors_;
};

// The largest cluster, 64 KiB, on a volume just over 4 GiB: formatted,
// mounted and used for the largest file FAT can describe. A file of
// 4 GiB - 1 bytes is accepted, one byte more is refused by a write and by
// a size change, and the size survives a remount.
TEST(Fat32LargeVolume, TakesClustersOf64KiBAndAFileOf4GiBLessOneByte) {
  constexpr uint64_t kGiB = 1024 * kMiB;
  // 4 GiB - 1 = 4294967295, the largest size a 32-bit size field holds.
  constexpr uint64_t kLimit = 4 * kGiB - 1;
  // 64 MiB beyond 4 GiB, so a file of the limit still fits with room for the FATs.
  SparseBlockDevice device((4 * kGiB + 64 * kMiB) / kSectorSize);
  Fat32FormatOptions options;
  options.quick = true;
  options.bytesPerCluster = 65536;
  options.volumeSerial = 0x40000000;
  ASSERT_EQ(Fat32Format(device, options), FormatResult::kOk);
  uint8_t bs[kSectorSize];
  ASSERT_TRUE(device.ReadSectors(0, 1, bs));
  // 65536-byte clusters over 512-byte sectors give 128 sectors per cluster.
  EXPECT_EQ(bs[kBpbSectorsPerCluster], 128);

  std::unique_ptr<Fat32Volume> volume;
  ASSERT_EQ(Fat32Volume::Mount(device, &volume), FatStatus::kOk);
  EXPECT_EQ(volume->Space().bytesPerCluster, 65536u);
  FatNode* node = nullptr;
  ASSERT_EQ(volume->CreateFile("/huge.bin", 0, &node), FatStatus::kOk);
  const char last = 'Z';
  // One byte at the last possible offset makes the file kLimit bytes long.
  ASSERT_EQ(volume->Write(node, kLimit - 1, &last, 1), FatStatus::kOk);
  EXPECT_EQ(node->Header.FileSize, static_cast<int64_t>(kLimit));
  EXPECT_EQ(volume->Write(node, kLimit, &last, 1), FatStatus::kFileTooLarge);
  EXPECT_EQ(volume->SetFileSize(node, kLimit + 1), FatStatus::kFileTooLarge);
  EXPECT_EQ(node->Header.FileSize, static_cast<int64_t>(kLimit)) << "a refused change keeps the size";
  char back[2] = {0, 0};
  uint32_t done = 0;
  // A two-byte read from the last byte returns only the one byte below the size.
  ASSERT_EQ(volume->Read(node, kLimit - 1, back, 2, &done), FatStatus::kOk);
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(back[0], last);
  volume->CloseFile(node);
  ASSERT_EQ(volume->Unmount(), FatStatus::kOk);
  volume.reset();

  ASSERT_EQ(Fat32Volume::Mount(device, &volume), FatStatus::kOk);
  FatFileInfo info;
  ASSERT_EQ(volume->Stat("/huge.bin", &info), FatStatus::kOk);
  EXPECT_EQ(info.size, kLimit);
  // kLimit bytes need ceil((4 GiB - 1) / 64 KiB) = 65536 clusters. Only the root's cluster and
  // these are taken.
  EXPECT_EQ(volume->Space().freeClusters, volume->Space().totalClusters - 1 - 65536)
      << "the root's cluster and the file's 65536";
}

// Boot sectors whose fields the volume cannot be served by are refused at
// mount, before any FAT entry is looked at.
TEST_F(CorruptVolumeTest, RefusesBootSectorsItCannotServe) {
  uint8_t original[kSectorSize];
  ASSERT_TRUE(device_->ReadSectors(0, 1, original));
  // The total sector count from the intact boot sector, for the size test and the "more sectors"
  // case.
  const uint32_t total = Get32(original + kBpbTotalSectors32);
  // The largest FAT that cannot hold an entry for every cluster: a smaller
  // FAT moves the data area forward and so adds clusters.
  uint32_t tooSmall = fat_sectors_;
  // A FAT sector holds 128 entries, and with 1-sector clusters the data area holds total -
  // reserved - kNumFats * size clusters, plus the 2 entries the FAT reserves. Each step down
  // removes 128 entries but adds only kNumFats clusters, so the loop stops at the first size whose
  // entries fall short.
  while (uint64_t{tooSmall} * (kSectorSize / 4) >= (total - kReservedSectors - kNumFats * tooSmall) + 2) {
    --tooSmall;
  }
  struct Case {
    const char* what;
    std::function<void(uint8_t*)> change;
    FatStatus status;
  };
  const Case cases[] = {
      {"intact", [](uint8_t*) {}, FatStatus::kOk},
      {"FAT too small for the cluster count", [&](uint8_t* bs) { Put32(bs + kBpbFatSize32, tooSmall); },
       FatStatus::kNotFat32},
      {"sectors per cluster not a power of two", [](uint8_t* bs) { bs[kBpbSectorsPerCluster] = 3; },
       FatStatus::kNotFat32},
      {"more sectors than the device", [](uint8_t* bs) { Put32(bs + kBpbTotalSectors32, Get32(bs + kBpbTotalSectors32) + 1); },
       FatStatus::kNotFat32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t bs[kSectorSize];
    // Each case starts from the intact sector, so only its own change is tested.
    std::memcpy(bs, original, sizeof bs);
    c.change(bs);
    ASSERT_TRUE(device_->WriteSectors(0, 1, bs));
    EXPECT_EQ(Fat32Volume::Mount(*device_, &volume_), c.status);
    // The out-pointer is filled only on success; after a refusal it must stay null.
    EXPECT_EQ(volume_ != nullptr, c.status == FatStatus::kOk);
    // A successful mount is undone before the next case writes over sector 0.
    if (volume_) Unmount();
  }
}

// Stands in for an encryption filter on the paging path: transforms the
// bytes below the file size in a way that depends on the file size, and
// checks it is handed a node of the right type.
class SizeKeyedPaging final : public PagingIo {
 public:
  explicit SizeKeyedPaging(PagingIo& lower) : lower_(lower) {}

  FatStatus ReadPages(FatNode& node, uint64_t offset, void* buffer, uint32_t length) override {
    ++calls_;
    // The lower path fills the buffer first; the transform is applied only when it succeeded.
    FatStatus status = lower_.ReadPages(node, offset, buffer, length);
    if (status == FatStatus::kOk) Transform(node, offset, static_cast<uint8_t*>(buffer), length);
    return status;
  }

  FatStatus WritePages(FatNode& node, uint64_t offset, const void* buffer,
                       uint32_t length) override {
    ++calls_;
    // The transform works on a copy, so the caller's buffer keeps its plain bytes.
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(buffer),
                              static_cast<const uint8_t*>(buffer) + length);
    Transform(node, offset, copy.data(), length);
    return lower_.WritePages(node, offset, copy.data(), length);
  }

  int calls_ = 0;
  bool wrongNode_ = false;

 private:
  // Reads the type from byte 0 and the size from the header's FileSize offset, then flips bytes
  // with an XOR that is undone by applying it again. For size 20, bytes 0..15 lie in the whole
  // 16-byte block and are XORed with 0xA5 ^ (pos / 16), which is 0xA5 here. Bytes 16..19 are XORed
  // with 20 - pos: 4, 3, 2, 1.
  void Transform(FatNode& node, uint64_t offset, uint8_t* data, uint32_t length) {
    // Read the way a filter reads it: type at byte 0, size from the header.
    const auto* raw = reinterpret_cast<const uint8_t*>(&node);
    uint16_t type;
    int64_t size;
    std::memcpy(&type, raw, 2);
    std::memcpy(&size, raw + offsetof(FatCommonHeader, FileSize), 8);
    if (type != kFatNodeTypeFcb) wrongNode_ = true;
    // Only bytes below the file size are transformed; the rest of the page passes unchanged.
    const uint64_t count = std::min<uint64_t>(length, static_cast<uint64_t>(size) - offset);
    const uint64_t whole = (static_cast<uint64_t>(size) / 16) * 16;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t pos = offset + i;
      data[i] ^= pos < whole ? static_cast<uint8_t>(0xA5 ^ (pos / 16))
                             : static_cast<uint8_t>(static_cast<uint64_t>(size) - pos);
    }
  }

  PagingIo& lower_;
};

TEST_F(VolumeTest, SendsFileDataThroughTheReplaceablePagingPath) {
  // The filter wraps the volume's own direct path and is installed in its place.
  SizeKeyedPaging filter(volume_->DirectPagingIo());
  volume_->SetPagingIo(&filter);
  std::mt19937 rng(13);
  std::string model;
  FatNode* node = nullptr;
  ASSERT_EQ(volume_->CreateFile("/secret.bin", 0, &node), FatStatus::kOk);
  // Random sizes and writes below 6000 bytes. After each step the whole file is read back and
  // compared with the model, across changes of size that move the 16-byte boundary and the keys of
  // the tail bytes.
  for (int step = 0; step < 300; ++step) {
    if (rng() % 4 == 0) {
      const uint64_t size = rng() % 6000;
      ASSERT_EQ(volume_->SetFileSize(node, size), FatStatus::kOk);
      model.resize(size, '\0');
    } else {
      const uint64_t offset = rng() % 6000;
      const std::string data = Pattern(1 + rng() % 1500, static_cast<uint32_t>(step));
      ASSERT_EQ(volume_->Write(node, offset, data.data(), static_cast<uint32_t>(data.size())),
                FatStatus::kOk);
      if (model.size() < offset + data.size()) model.resize(offset + data.size(), '\0');
      model.replace(offset, data.size(), data);
    }
    std::string back(model.size(), '\0');
    uint32_t done = 0;
    ASSERT_EQ(volume_->Read(node, 0, back.data(), static_cast<uint32_t>(back.size()), &done),
              FatStatus::kOk);
    ASSERT_EQ(back, model) << "step " << step;
  }
  volume_->CloseFile(node);
  EXPECT_GT(filter.calls_, 0);
  EXPECT_FALSE(filter.wrongNode_);
  // At rest the data is the transformed form, not the plain one.
  volume_->SetPagingIo(nullptr);
  // With the filter removed, this read returns the stored bytes without the transform.
  std::string raw = ReadFile("/secret.bin");
  EXPECT_EQ(raw.size(), model.size());
  EXPECT_NE(raw, model);
}

// A paging transfer reaches only the file's own clusters: one past them,
// or one whose offset wraps around 2^64 into them, is refused and the
// neighbouring file's cluster is neither read nor written.
TEST_F(VolumeTest, RefusesPagingTransfersPastTheFilesClusters) {
  const uint32_t cb = volume_->Space().bytesPerCluster;
  const std::string neighbour = Pattern(cb, 21);
  ASSERT_EQ(WriteFile("/a.bin", Pattern(cb, 20)), FatStatus::kOk);
  ASSERT_EQ(WriteFile("/b.bin", neighbour), FatStatus::kOk);
  FatFileInfo a, b;
  ASSERT_EQ(volume_->Stat("/a.bin", &a), FatStatus::kOk);
  ASSERT_EQ(volume_->Stat("/b.bin", &b), FatStatus::kOk);
  // b's cluster must follow a's directly, so a transfer past a's only cluster would land in b.
  ASSERT_EQ(b.firstCluster, a.firstCluster + 1) << "the fixture needs b right after a";

  struct Case {
    const char* what;
    uint64_t offset;
    uint32_t length;
    FatStatus status;
  };
  // With S the sector size, the wrapping case starts at 2^64 - S; adding its length 2S wraps to S,
  // inside a's cluster.
  const Case cases[] = {
      {"the whole cluster", 0, cb, FatStatus::kOk},
      {"the next cluster", cb, kSectorSize, FatStatus::kInvalidArgument},
      {"across the end", cb - kSectorSize, 2 * kSectorSize, FatStatus::kInvalidArgument},
      {"offset wrapping into the file", ~uint64_t{0} - kSectorSize + 1, 2 * kSectorSize,
       FatStatus::kInvalidArgument},
      {"offset far past the end", uint64_t{1} << 40, kSectorSize, FatStatus::kInvalidArgument},
      {"unaligned", kSectorSize / 2, kSectorSize, FatStatus::kInvalidArgument},
  };
  FatNode* node = nullptr;
  ASSERT_EQ(volume_->OpenFile("/a.bin", &node), FatStatus::kOk);
  PagingIo& direct = volume_->DirectPagingIo();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 0xEE both as the untouched fill of the read buffer and as the payload written. Only the
    // first case is allowed to write.
    const std::vector<uint8_t> fill(c.length, 0xEE);
    std::vector<uint8_t> buffer = fill;
    EXPECT_EQ(direct.ReadPages(*node, c.offset, buffer.data(), c.length), c.status);
    if (c.status != FatStatus::kOk) {
      EXPECT_TRUE(buffer == fill) << "nothing read into the buffer";
    }
    // The same cases as writes must give the same status, refusing everything but the whole
    // cluster.
    EXPECT_EQ(direct.WritePages(*node, c.offset, fill.data(), c.length), c.status);
  }
  volume_->CloseFile(node);
  EXPECT_TRUE(ReadFile("/b.bin") == neighbour) << "the neighbour's cluster was written";
  // The first case wrote a's whole cluster with 0xEE through the direct path, so a must read back
  // as nothing but 0xEE.
  EXPECT_TRUE(ReadFile("/a.bin") == std::string(cb, '\xEE')) << "the allowed write did not reach a";
}

}  // namespace
}  // namespace cw::hoststack
