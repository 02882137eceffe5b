// The device library as the program loads it: a copy in the work folder
// of a folder standing in for the USB disk, called through its exports.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "device_slots.h"
#include "handles.h"
#include "talonbz.h"

namespace {

using InitLibraryFn = int(__cdecl*)(HWND);
using GetDeviceInfoFn = int(__cdecl*)(void*);
using DataFn = int(__cdecl*)(void*, int, int);
using ExitLibraryFn = void(__cdecl*)();
using Block = std::array<std::uint8_t, talonbz::kDataSize>;

std::wstring TestProgramFolder() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder = path;
  return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

Block Filled(std::uint8_t seed) {
  Block block{};
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(seed ^ (i * 13));
  return block;
}

template <typename Fn>
Fn Export(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

class DeviceLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    device_ = std::wstring(temp) + L"talonbz-device" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    work_ = device_ + L"Cordwain\\";
    ASSERT_TRUE(::CreateDirectoryW(device_.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(::CreateDirectoryW(work_.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(::CopyFileW((TestProgramFolder() + L"TalonBZ.DLL").c_str(), (work_ + L"TalonBZ.DLL").c_str(), FALSE))
        << "error " << ::GetLastError();
    library_.reset(::LoadLibraryW((work_ + L"TalonBZ.DLL").c_str()));
    ASSERT_TRUE(library_) << "error " << ::GetLastError();
    init_ = Export<InitLibraryFn>(library_.get(), "InitLibrary");
    info_ = Export<GetDeviceInfoFn>(library_.get(), "GetDeviceInfo");
    read_ = Export<DataFn>(library_.get(), "ReadData");
    write_ = Export<DataFn>(library_.get(), "WriteData");
    exit_ = Export<ExitLibraryFn>(library_.get(), "ExitLibrary");
    ASSERT_TRUE(init_ && info_ && read_ && write_ && exit_) << "an export is missing";
    ASSERT_EQ(1, init_(nullptr));
  }
  void TearDown() override {
    if (exit_ != nullptr) exit_();
    library_.reset();
    for (const std::wstring& file : {work_ + L"TalonBZ.DLL", RecordPath()}) {
      ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
      ::DeleteFileW(file.c_str());
    }
    ::RemoveDirectoryW(RecordPath().c_str());
    ::RemoveDirectoryW(work_.c_str());
    ::RemoveDirectoryW(device_.c_str());
  }

  std::wstring RecordPath() const { return device_ + talonbz::kRecordFileName; }
  Block Read(int expectedResult = 1) {
    Block block{};
    block.fill(0xEE);
    EXPECT_EQ(expectedResult, read_(block.data(), 0, 1));
    return block;
  }
  void Write(const Block& block) {
    Block copy = block;
    ASSERT_EQ(1, write_(copy.data(), 0, 1));
  }
  // Flips one byte of slot `slot` of the record file.
  void Damage(std::size_t slot, std::size_t at) {
    fw::UniqueHandle file(::CreateFileW(RecordPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, nullptr));
    ASSERT_TRUE(file) << "error " << ::GetLastError();
    std::vector<std::uint8_t> bytes(talonbz::kStoreSize);
    DWORD n = 0;
    ASSERT_TRUE(::ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    bytes[slot * talonbz::kSlotSize + at] ^= 0x01;
    ::SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN);
    ASSERT_TRUE(::WriteFile(file.get(), bytes.data(), n, &n, nullptr));
  }

  std::wstring device_, work_;
  fw::UniqueModule library_;
  InitLibraryFn init_ = nullptr;
  GetDeviceInfoFn info_ = nullptr;
  DataFn read_ = nullptr, write_ = nullptr;
  ExitLibraryFn exit_ = nullptr;
};

TEST_F(DeviceLibrary, FreshDeviceReadsAsZeroDataWithoutWritingAnything) {
  EXPECT_EQ(Block{}, Read());
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(RecordPath().c_str()));
}

TEST_F(DeviceLibrary, WrittenDataIsKeptInAHiddenSystemFileAtTheDeviceRoot) {
  Write(Filled(1));
  EXPECT_EQ(Filled(1), Read());
  const DWORD hiddenSystem = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  EXPECT_EQ(hiddenSystem, ::GetFileAttributesW(RecordPath().c_str()) & hiddenSystem);

  // A user who cleared the attributes gets them back with the next write.
  ASSERT_TRUE(::SetFileAttributesW(RecordPath().c_str(), FILE_ATTRIBUTE_NORMAL));
  Write(Filled(2));
  EXPECT_EQ(Filled(2), Read());
  EXPECT_EQ(hiddenSystem, ::GetFileAttributesW(RecordPath().c_str()) & hiddenSystem);

  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(::GetFileAttributesExW(RecordPath().c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(talonbz::kStoreSize, data.nFileSizeLow);
  // The library in the work folder leaves no file there.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((work_ + talonbz::kRecordFileName).c_str()));
}

TEST_F(DeviceLibrary, DamagedCopiesReadAsThePreviousOneThenAsNoData) {
  Write(Filled(1));  // slot 0
  Write(Filled(2));  // slot 1
  Damage(1, 100);
  EXPECT_EQ(Filled(1), Read());
  Damage(0, 20);
  EXPECT_EQ(Block{}, Read());
  // A write after that starts afresh.
  Write(Filled(3));
  EXPECT_EQ(Filled(3), Read());
}

TEST_F(DeviceLibrary, OnlyBlockZeroOfOneIsAccepted) {
  struct Case {
    bool buffer;
    int index, count;
  };
  const Case cases[] = {{false, 0, 1}, {true, 1, 1}, {true, 0, 2}, {true, -1, 1}, {true, 0, 0}};
  for (const Case& c : cases) {
    Block block = Filled(9);
    void* data = c.buffer ? block.data() : nullptr;
    EXPECT_EQ(0, write_(data, c.index, c.count)) << c.buffer << " " << c.index << " " << c.count;
    EXPECT_EQ(0, read_(data, c.index, c.count)) << c.buffer << " " << c.index << " " << c.count;
  }
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(RecordPath().c_str()));
}

// A record that cannot be opened is a failure (0), not "no data": the
// program then tries again rather than asking for a new password.
TEST_F(DeviceLibrary, UnreadableRecordIsAFailure) {
  ASSERT_TRUE(::CreateDirectoryW(RecordPath().c_str(), nullptr));
  Read(0);
  Block block = Filled(4);
  EXPECT_EQ(0, write_(block.data(), 0, 1));
}

TEST_F(DeviceLibrary, InfoBlockDescribesTheVolumeOfTheDevice) {
  std::array<std::uint8_t, talonbz::kInfoBlockSize + 4> block{};
  block.fill(0xCC);
  ASSERT_EQ(1, info_(block.data()));
  EXPECT_EQ(0xCC, block[talonbz::kInfoBlockSize]) << "written past the 44 bytes";
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, block.data() + at, 4);
    return v;
  };
  EXPECT_EQ(talonbz::kInfoBlockSize, u32(0));

  wchar_t root[MAX_PATH] = {};
  ASSERT_TRUE(::GetVolumePathNameW(device_.c_str(), root, MAX_PATH));
  DWORD serial = 0;
  ASSERT_TRUE(::GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
  ULARGE_INTEGER total{};
  ASSERT_TRUE(::GetDiskFreeSpaceExW(root, nullptr, &total, nullptr));
  std::uint64_t reportedTotal = 0;
  std::memcpy(&reportedTotal, block.data() + talonbz::kInfoTotalBytesOffset, 8);
  EXPECT_EQ(total.QuadPart, reportedTotal);
  EXPECT_EQ(serial, u32(talonbz::kInfoVolumeSerialOffset));
  EXPECT_EQ(0u, u32(talonbz::kInfoFlagsOffset) & talonbz::kInfoHasData);
  EXPECT_EQ('\0', static_cast<char>(block[talonbz::kInfoSerialOffset + talonbz::kInfoSerialSize - 1]));

  Write(Filled(5));
  ASSERT_EQ(1, info_(block.data()));
  EXPECT_EQ(talonbz::kInfoHasData, u32(talonbz::kInfoFlagsOffset) & talonbz::kInfoHasData);

  EXPECT_EQ(0, info_(nullptr));
}

}  // namespace
