// fat32_format_test.cpp - the formatter against fsck.fat and mtools, its
// on-disk fields, default cluster sizes, refusals and cancellation.
#include "fat32_format.h"

#include <gtest/gtest.h>

#include <vector>

#include "fat32_layout.h"
#include "test_support.h"

namespace cw::hoststack {
namespace {

using namespace fat;
using test::RunCommand;
using test::ScratchDir;
using test::ShellQuote;

constexpr uint64_t kMiB = 1024 * 1024;

std::vector<uint8_t> ReadSector(BlockDevice& device, uint64_t sector) {
  std::vector<uint8_t> data(kSectorSize);
  EXPECT_TRUE(device.ReadSectors(sector, 1, data.data()));
  return data;
}

class FormattedImage : public ::testing::TestWithParam<uint64_t> {};

TEST_P(FormattedImage, PassesFsckAndListsEmpty) {
  ScratchDir dir;
  const std::string image = dir.File("vx.img");
  {
    auto device = FileBlockDevice::Create(image, GetParam() * kMiB);
    ASSERT_NE(device, nullptr);
    Fat32FormatOptions options;
    options.quick = GetParam() > 100;  // the large image: quick, the others: full
    options.volumeSerial = 0x1234ABCD;
    ASSERT_EQ(Fat32Format(*device, options), FormatResult::kOk);
  }
  std::string report;
  EXPECT_EQ(test::FsckImage(image, &report), 0) << report;
  EXPECT_EQ(report.find("differ"), std::string::npos) << report;

  std::string listing;
  ASSERT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 mdir -i " + ShellQuote(image) + " ::/", &listing), 0)
      << listing;
  EXPECT_NE(listing.find("has no label"), std::string::npos) << listing;
  EXPECT_NE(listing.find("1234-ABCD"), std::string::npos) << listing;
  EXPECT_NE(listing.find("No files"), std::string::npos) << listing;
}

INSTANTIATE_TEST_SUITE_P(Sizes, FormattedImage, ::testing::Values(35, 100, 1024),
                         [](const auto& info) { return std::to_string(info.param) + "MiB"; });

TEST(Fat32Format, WritesBootSectorFsInfoAndFatsAtTheirOffsets) {
  MemoryBlockDevice device(35 * kMiB / kSectorSize);
  Fat32FormatOptions options;
  options.quick = true;
  options.volumeSerial = 0xCAFEF00D;
  ASSERT_EQ(Fat32Format(device, options), FormatResult::kOk);

  Fat32Geometry g;
  ASSERT_EQ(ComputeFat32Geometry(device.SectorCount(), 0, &g), FormatResult::kOk);
  auto bs = ReadSector(device, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&bs[3]), 8), "MSDOS5.0");
  EXPECT_EQ(Get16(&bs[11]), 512);
  EXPECT_EQ(bs[13], 1) << "35 MiB takes 512-byte clusters";
  EXPECT_EQ(Get16(&bs[14]), 32);
  EXPECT_EQ(bs[16], 2);
  EXPECT_EQ(Get16(&bs[17]), 0);
  EXPECT_EQ(Get16(&bs[19]), 0);
  EXPECT_EQ(bs[21], 0xF8);
  EXPECT_EQ(Get32(&bs[32]), device.SectorCount());
  EXPECT_EQ(Get32(&bs[36]), g.fatSectors);
  EXPECT_EQ(Get32(&bs[44]), 2u);
  EXPECT_EQ(Get16(&bs[48]), 1);
  EXPECT_EQ(Get16(&bs[50]), 6);
  EXPECT_EQ(bs[66], 0x29);
  EXPECT_EQ(Get32(&bs[67]), 0xCAFEF00Du);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&bs[71]), 11), "NO NAME    ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&bs[82]), 8), "FAT32   ");
  EXPECT_EQ(bs[510], 0x55);
  EXPECT_EQ(bs[511], 0xAA);
  EXPECT_EQ(ReadSector(device, 6), bs) << "backup boot sector";

  auto fsi = ReadSector(device, 1);
  EXPECT_EQ(Get32(&fsi[0]), 0x41615252u);
  EXPECT_EQ(Get32(&fsi[484]), 0x61417272u);
  EXPECT_EQ(Get32(&fsi[488]), g.clusterCount - 1) << "all clusters free but the root's";
  EXPECT_EQ(Get32(&fsi[508]), 0xAA550000u);

  for (uint32_t copy = 0; copy < 2; ++copy) {
    auto fat = ReadSector(device, 32 + copy * g.fatSectors);
    EXPECT_EQ(Get32(&fat[0]), 0x0FFFFFF8u);
    EXPECT_EQ(Get32(&fat[8]) & kFatMask, kFatEoc) << "root directory is one cluster";
    EXPECT_EQ(Get32(&fat[12]), 0u);
  }
  // The root directory cluster is empty: no label entry.
  EXPECT_EQ(ReadSector(device, g.firstDataSector), std::vector<uint8_t>(kSectorSize, 0));
}

TEST(Fat32Format, ChoosesDefaultClusterSizeBySize) {
  struct Case {
    uint64_t sectors;
    FormatResult result;
    uint32_t sectorsPerCluster;
  };
  const Case cases[] = {
      {32 * kMiB / 512, FormatResult::kTooSmall, 0},
      {66600, FormatResult::kTooSmall, 0},
      {66601, FormatResult::kOk, 1},
      {35 * kMiB / 512, FormatResult::kOk, 1},
      {532480, FormatResult::kOk, 1},
      {532481, FormatResult::kOk, 8},
      {8192 * kMiB / 512, FormatResult::kOk, 8},
      {8192 * kMiB / 512 + 1, FormatResult::kOk, 16},
      {20480 * kMiB / 512, FormatResult::kOk, 32},
      {40960 * kMiB / 512, FormatResult::kOk, 64},
  };
  for (const Case& c : cases) {
    Fat32Geometry g;
    EXPECT_EQ(ComputeFat32Geometry(c.sectors, 0, &g), c.result) << c.sectors << " sectors";
    if (c.result != FormatResult::kOk) continue;
    EXPECT_EQ(g.sectorsPerCluster, c.sectorsPerCluster) << c.sectors << " sectors";
    EXPECT_GE(g.clusterCount, 65525u);
    EXPECT_GE(uint64_t{g.fatSectors} * 128, uint64_t{g.clusterCount} + 2) << "FAT covers all";
    EXPECT_LE(uint64_t{g.firstDataSector} + uint64_t{g.clusterCount} * g.sectorsPerCluster,
              c.sectors);
  }
}

TEST(Fat32Format, RefusesBadClusterSizesAndTooFewClusters) {
  Fat32Geometry g;
  EXPECT_EQ(ComputeFat32Geometry(200000, 1536, &g), FormatResult::kBadClusterSize);
  EXPECT_EQ(ComputeFat32Geometry(200000, 256, &g), FormatResult::kBadClusterSize);
  EXPECT_EQ(ComputeFat32Geometry(200000, 131072, &g), FormatResult::kBadClusterSize);
  // 64 KiB, the largest cluster, next to the refused 128 KiB: it needs a
  // volume of over 4 GiB for FAT32's least cluster count.
  ASSERT_EQ(ComputeFat32Geometry((4096 + 64) * kMiB / 512, 65536, &g), FormatResult::kOk);
  EXPECT_EQ(g.sectorsPerCluster, 128u);
  EXPECT_EQ(ComputeFat32Geometry(4000 * kMiB / 512, 65536, &g), FormatResult::kTooSmall);
  // 100 MiB with 4 KiB clusters has only about 25600 clusters: FAT16 size.
  EXPECT_EQ(ComputeFat32Geometry(100 * kMiB / 512, 4096, &g), FormatResult::kTooSmall);
  EXPECT_EQ(ComputeFat32Geometry(100 * kMiB / 512, 512, &g), FormatResult::kOk);

  MemoryBlockDevice tiny(30 * kMiB / kSectorSize);
  EXPECT_EQ(Fat32Format(tiny, {}), FormatResult::kTooSmall);
  EXPECT_EQ(tiny.Bytes(), std::vector<uint8_t>(tiny.Bytes().size(), 0)) << "nothing written";
}

TEST(Fat32Format, ReportsRisingPercentagesUpTo100) {
  MemoryBlockDevice device(40 * kMiB / kSectorSize);
  std::vector<uint32_t> seen;
  Fat32FormatOptions options;
  options.progress = [&](uint32_t percent) {
    seen.push_back(percent);
    return true;
  };
  ASSERT_EQ(Fat32Format(device, options), FormatResult::kOk);
  ASSERT_GE(seen.size(), 10u) << "a full format reports as it verifies";
  EXPECT_EQ(seen.front(), 0u);
  EXPECT_EQ(seen.back(), 100u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(Fat32Format, StopsWhenProgressSaysNoAndLeavesNoVolume) {
  for (uint32_t stopAt : {0u, 30u, 99u}) {
    MemoryBlockDevice device(40 * kMiB / kSectorSize);
    // A previous volume on the device must not survive a stopped format.
    Fat32FormatOptions first;
    first.quick = true;
    ASSERT_EQ(Fat32Format(device, first), FormatResult::kOk);

    uint32_t calls = 0;
    uint32_t callsAfterStop = 0;
    bool stopped = false;
    Fat32FormatOptions options;
    options.progress = [&](uint32_t percent) {
      ++calls;
      if (stopped) ++callsAfterStop;
      if (percent >= stopAt) stopped = true;
      return !stopped;
    };
    EXPECT_EQ(Fat32Format(device, options), FormatResult::kCancelled) << "stop at " << stopAt;
    EXPECT_EQ(callsAfterStop, 0u);
    auto bs = ReadSector(device, 0);
    EXPECT_NE(bs[510], 0x55) << "boot sector left valid after stop at " << stopAt;
  }
}

TEST(FileBlockDevice, CreatesSparseImageAndRefusesRangesPastTheEnd) {
  ScratchDir dir;
  const std::string path = dir.File("disk.img");
  auto device = FileBlockDevice::Create(path, 8 * kSectorSize);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->SectorCount(), 8u);
  std::vector<uint8_t> data(2 * kSectorSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(device->WriteSectors(6, 2, data.data()));
  EXPECT_FALSE(device->WriteSectors(7, 2, data.data()));
  EXPECT_FALSE(device->ReadSectors(9, 0, data.data()));
  EXPECT_TRUE(device->VerifySectors(0, 8));
  EXPECT_FALSE(device->VerifySectors(1, 8));
  device.reset();

  auto reopened = FileBlockDevice::Open(path);
  ASSERT_NE(reopened, nullptr);
  std::vector<uint8_t> back(2 * kSectorSize);
  ASSERT_TRUE(reopened->ReadSectors(6, 2, back.data()));
  EXPECT_EQ(back, data);

  int error = 0;
  EXPECT_EQ(FileBlockDevice::Open(dir.File("missing.img"), &error), nullptr);
  EXPECT_EQ(error, ENOENT);
}

}  // namespace
}  // namespace cw::hoststack
