// The drive table on an in-memory volume backend and a stand-in mount tool:
// letter choice, the mount tool's command line and exit code, the process
// watch, the dismount sequence with its step numbers, opening the area from
// its image, and the Explorer policy bits and labels in the registry.
#include "drive_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app_state.h"
#include "debug_capture.h"
#include "test_files.h"
#include "test_folders.h"
#include "fake_volume_access.h"
#include "filter_attach.h"
#include "handles.h"
#include "header_cipher.h"
#include "mount_tool.h"
#include "record_store.h"
#include "watcher.h"
#include "wide.h"

namespace cw {
namespace {

using testing::FakeVolumes;
using Names = std::vector<std::wstring>;

constexpr int kQ = 'Q' - 'A';
constexpr int kX = 'X' - 'A';
constexpr int kY = 'Y' - 'A';
constexpr int kZ = 'Z' - 'A';
constexpr wchar_t kPolicyKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
constexpr wchar_t kDriveIconsKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\DriveIcons";

DWORD ReadDword(const wchar_t* name) {
  DWORD value = 0, size = sizeof value;
  if (::RegGetValueW(HKEY_CURRENT_USER, kPolicyKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
    return 0xDEADBEEF;
  }
  return value;
}

void WriteBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
  ASSERT_TRUE(cw::testing::WriteFileBytes(path, bytes));
}

using cw::testing::ReadFileBytes;

// A plain boot sector start followed by zeros, `size` bytes, with `serial`
// in the volume serial field.
std::vector<std::uint8_t> PlainImage(std::size_t size, std::uint32_t serial) {
  std::vector<std::uint8_t> image(size);
  image[0] = 0xEB;
  if (size >= 11) std::memcpy(image.data() + 3, "MSDOS5.0", 8);
  if (size >= 71) std::memcpy(image.data() + 67, &serial, 4);
  return image;
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (const wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

std::uint32_t SerialAt67(const std::vector<std::uint8_t>& image) {
  std::uint32_t serial = 0;
  std::memcpy(&serial, image.data() + 67, 4);
  return serial;
}

// A work folder under a long folder name with a blank, the stand-in mount
// tool as "vd.exe" in it, an exit event, a fresh record, and the Explorer
// policy values with every bit set.
class DriveTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    folder_ = std::wstring(temp) + L"Cordwain drive table " + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    ::CreateDirectoryW(folder_.c_str(), nullptr);
    App().SetProgramFolder(folder_);
    ::CreateDirectoryW(App().workFolder.c_str(), nullptr);
    ASSERT_TRUE(::CopyFileW(CW_FAKE_MOUNT_TOOL, App().WorkPath(L"vd.exe").c_str(), FALSE));
    App().removable = false;
    App().exitEvent.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Record().record = SecurityRecord::Fresh(0);
    Record().loaded = true;

    fw::UniqueKey key;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, kPolicyKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                               key.put(), nullptr));
    const DWORD all = 0x03FFFFFF;
    ::RegSetValueExW(key.get(), L"NoDrives", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&all), sizeof all);
    ::RegDeleteValueW(key.get(), L"NoViewOnDrive");
  }

  void TearDown() override {
    testing::RemoveProgramFolder(folder_);
    fw::UniqueKey key;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kPolicyKey, 0, KEY_ALL_ACCESS, key.put()) == ERROR_SUCCESS) {
      ::RegDeleteValueW(key.get(), L"NoDrives");
      ::RegDeleteValueW(key.get(), L"NoViewOnDrive");
    }
    Record().loaded = false;
  }

  static std::wstring ToolArguments() {
    const std::vector<std::uint8_t> bytes = ReadFileBytes(App().WorkPath(L"vd_args.txt"));
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
  }
  static void SetToolExit(const char* code) {
    WriteBytes(App().WorkPath(L"vd_exit.txt"), std::vector<std::uint8_t>(code, code + std::strlen(code)));
  }
  // The fake answers for a volume our disk driver serves on `letter`.
  static void ServeOurVolume(FakeVolumes& volumes, wchar_t letter, DWORD serial) {
    volumes.letters[letter] = L"\\Device\\FdCordwain\\FdCordwain3";
    VolumeInformation info;
    info.serial = serial;
    info.maxComponentLength = 255;
    info.fileSystem = L"FAT32";
    volumes.volumes[letter] = info;
  }

  // The record's area (serial 0x1234) in its image, Z: taken, and a
  // volume of ours (serial 0xCAFE) to serve it on Y:.
  static void PrepareAreaOnY(FakeVolumes& volumes) {
    volumes.drives = 1u << kZ;
    ServeOurVolume(volumes, L'Y', 0xCAFE);
    Record().record.set_serial(0x1234);
    WriteBytes(App().imagePath, PlainImage(2 * 1024 * 1024, 0x1234));
  }

  std::wstring folder_;
  // The verifier of the password the user gave.
  const Verifier right_ = ComputeVerifier(u"Right123");
};

// --- The dismount sequence ---------------------------------------------------

struct UnmountCase {
  bool force;
  const wchar_t* failing;  // the call that fails, or nullptr
  int result;
  Names calls;
};

TEST_F(DriveTableTest, UnmountStopsAtTheFailingStepAndReportsItsNumber) {
  const UnmountCase cases[] = {
      {false, nullptr, 0, {L"Z: open", L"Z: lock", L"Z: close image", L"Z: dismount", L"Z: unlock", L"remove Z:"}},
      {true, nullptr, 0, {L"Z: open", L"Z: close image", L"Z: dismount", L"remove Z:"}},
      {false, L"Z: open", -1, {L"Z: open"}},
      {true, L"Z: open", -1, {L"Z: open"}},
      {false, L"Z: lock", -2, {L"Z: open", L"Z: lock"}},
      {false, L"Z: close image", -3, {L"Z: open", L"Z: lock", L"Z: close image"}},
      {true, L"Z: close image", -3, {L"Z: open", L"Z: close image"}},
      {false, L"Z: dismount", -4, {L"Z: open", L"Z: lock", L"Z: close image", L"Z: dismount"}},
      {false, L"Z: unlock", -5, {L"Z: open", L"Z: lock", L"Z: close image", L"Z: dismount", L"Z: unlock"}},
      {true, L"remove Z:", -6, {L"Z: open", L"Z: close image", L"Z: dismount", L"remove Z:"}},
  };
  for (const UnmountCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "force " << c.force << " failing "
                                      << (c.failing ? Narrow(c.failing) : "nothing"));
    FakeVolumes volumes;
    if (c.failing != nullptr) volumes.failing.insert(c.failing);
    DriveTable table(App(), Record(), nullptr);
    table.entry(kZ).driveIndex = kZ;
    const int generation = App().mountGeneration;
    testing::DebugCapture capture;

    EXPECT_EQ(c.result, table.Unmount(kZ, c.force));
    EXPECT_EQ(c.calls, volumes.Names());
    EXPECT_EQ(c.result == 0 ? -1 : kZ, table.entry(kZ).driveIndex);
    EXPECT_EQ(generation + 1, App().mountGeneration);
    // Each failure leaves one line with the system's message.
    EXPECT_EQ(c.result == 0 ? 0u : 1u, capture.Lines().size());
    EXPECT_EQ(0x03FFFFFFu & ~(1u << kZ), ReadDword(L"NoDrives"));
    EXPECT_EQ(0u, ReadDword(L"NoViewOnDrive"));
  }
}

TEST_F(DriveTableTest, VolumeInUseLocksAndUnlocks) {
  const struct {
    const wchar_t* failing;
    int result;
    Names calls;
  } cases[] = {
      {nullptr, 0, {L"Q: open", L"Q: lock", L"Q: unlock"}},
      {L"Q: open", kVolumeNotOpened, {L"Q: open"}},
      {L"Q: lock", kVolumeFilesOpen, {L"Q: open", L"Q: lock"}},
      {L"Q: unlock", kVolumeNotUnlocked, {L"Q: open", L"Q: lock", L"Q: unlock"}},
  };
  for (const auto& c : cases) {
    FakeVolumes volumes;
    if (c.failing != nullptr) volumes.failing.insert(c.failing);
    DriveTable table(App(), Record(), nullptr);
    EXPECT_EQ(c.result, table.VolumeInUse(kQ));
    EXPECT_EQ(c.calls, volumes.Names());
  }
}

TEST_F(DriveTableTest, UnmountOthersSwitchesEncryptionOffAfterEachDriveThatWent) {
  FakeVolumes volumes;
  volumes.failing.insert(L"Y: open");
  DriveTable table(App(), Record(), volumes.Device(L"filter"));
  for (const int drive : {kQ, kY}) {
    table.entry(drive).driveIndex = drive;
    table.entry(drive).type = 1;
  }
  EXPECT_EQ(0, table.UnmountOthers());
  EXPECT_EQ((Names{L"Q: open", L"Q: close image", L"Q: dismount", L"remove Q:", L"filter disable", L"Y: open"}),
            volumes.Names());
  EXPECT_EQ(-1, table.entry(kQ).driveIndex);
  EXPECT_EQ(kY, table.entry(kY).driveIndex);
  EXPECT_FALSE(table.typeFlag(1));
}

TEST_F(DriveTableTest, EmptyTableUnmountsNothing) {
  FakeVolumes volumes;
  DriveTable table(App(), Record(), nullptr);
  const int generation = App().mountGeneration;
  EXPECT_EQ(0u, table.DriveMask());
  EXPECT_EQ(0, table.UnmountCurrent());
  EXPECT_EQ(0, table.UnmountOthers());
  EXPECT_EQ(generation, App().mountGeneration);
  EXPECT_TRUE(volumes.calls.empty());
  table.entry(kQ).driveIndex = kQ;
  table.entry(29).driveIndex = 29;
  EXPECT_EQ((1u << kQ) | (1u << 29), table.DriveMask());
}

// --- Mounting ----------------------------------------------------------------

TEST_F(DriveTableTest, MountTakesTheHighestFreeLetterAndWatchesTheProcess) {
  FakeVolumes volumes;
  volumes.drives = (1u << kZ) | (1u << kY) | (1u << 2);  // C:, Y:, Z: taken
  WriteBytes(App().imagePath, PlainImage(3 * 1024 * 1024 + 100, 7));
  DriveTable table(App(), Record(), nullptr);
  const int generation = App().mountGeneration;

  ASSERT_EQ(kX, table.Mount(App().imagePath, 3));

  // "<tool> /mount %d %s %dM %c:" with the short path of the image; the
  // work folder has a blank, so the tool's path is quoted.
  const std::wstring arguments = ToolArguments();
  const std::wstring head = L"\"" + App().workFolder + L"vd.exe\" /mount 3 ";
  ASSERT_EQ(0u, arguments.find(head)) << Narrow(arguments) << " / " << Narrow(head);
  const std::wstring tail = L" 3M X:";
  ASSERT_GT(arguments.size(), head.size() + tail.size());
  EXPECT_EQ(tail, arguments.substr(arguments.size() - tail.size()));
  const std::wstring path = arguments.substr(head.size(), arguments.size() - head.size() - tail.size());
  EXPECT_EQ(std::wstring::npos, path.find(L' '));
  wchar_t longPath[MAX_PATH] = {};
  ASSERT_NE(0u, ::GetLongPathNameW(path.c_str(), longPath, MAX_PATH));
  EXPECT_EQ(0, ::lstrcmpiW(App().imagePath.c_str(), longPath));

  ASSERT_EQ((Names{L"X: open", L"X: watch process"}), volumes.Names());
  const HANDLE event = App().exitEvent.get();
  std::vector<std::uint8_t> watch = {0, kX, 0, 0};
  const auto eventValue = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(event));
  for (int i = 0; i < 4; ++i) watch.push_back(static_cast<std::uint8_t>(eventValue >> (8 * i)));
  EXPECT_EQ(watch, volumes.calls[1].input);

  EXPECT_EQ(kX, table.entry(kX).driveIndex);
  EXPECT_EQ(1u << kX, table.DriveMask());
  EXPECT_EQ(generation + 1, App().mountGeneration);
  EXPECT_EQ(0x03FFFFFFu & ~(1u << kX), ReadDword(L"NoDrives"));
}

// A window named as this instance's vprobe that keeps every drive mask
// sent to it.
class ProbeStandIn {
 public:
  using Mask = std::pair<WPARAM, LPARAM>;
  ProbeStandIn() {
    WNDCLASSW type = {};
    type.lpfnWndProc = Procedure;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.lpszClassName = L"CwProbeStandIn";
    ::RegisterClassW(&type);
    window_ = ::CreateWindowExW(0, L"CwProbeStandIn", ProbeWindowName(App().instanceName).c_str(), WS_POPUP, 0, 0, 10, 10, nullptr,
                                nullptr, type.hInstance, nullptr);
    masks_.clear();
  }
  ~ProbeStandIn() { ::DestroyWindow(window_); }
  HWND window() const { return window_; }
  static const std::vector<Mask>& masks() { return masks_; }

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kVprobeMessage) masks_.emplace_back(wParam, lParam);
    return ::DefWindowProcW(window, message, wParam, lParam);
  }
  static inline std::vector<Mask> masks_;
  HWND window_ = nullptr;
};

// vprobe knows of a drive before Mount returns and of its going before
// Unmount returns, not only once the watcher looks again: a program killed
// right after a mount would otherwise leave vprobe a mask without the new
// drive, and the drive would stay mounted.
TEST_F(DriveTableTest, MountAndUnmountTellTheProbeBeforeTheyReturn) {
  App().instanceName = L"Cordwain3.0_DriveTableTest";
  ProbeStandIn probe;
  ASSERT_NE(nullptr, probe.window());
  FakeVolumes volumes;
  volumes.drives = (1u << kZ) | (1u << 2);
  WriteBytes(App().imagePath, PlainImage(1024 * 1024, 7));
  DriveTable table(App(), Record(), nullptr);

  ASSERT_EQ(kY, table.Mount(App().imagePath, 3));
  EXPECT_EQ((std::vector<ProbeStandIn::Mask>{{1, 1 << kY}}), probe.masks());
  ASSERT_EQ(0, table.Unmount(kY, true));
  EXPECT_EQ((std::vector<ProbeStandIn::Mask>{{1, 1 << kY}, {1, 0}}), probe.masks());
}

// The tool's path and the image path come out whole: quoted when they hold
// blanks (an image path without a short form keeps its blanks), as they are
// otherwise.
TEST(MountCommandLine, QuotesPathsWithBlanks) {
  const struct {
    const wchar_t* tool;
    const wchar_t* image;
    const wchar_t* expected;
  } cases[] = {
      {LR"(C:\Cordwain\Cordwain\vd.exe)", LR"(C:\Cordwain\Cordwain\vx.img)",
       LR"(C:\Cordwain\Cordwain\vd.exe /mount 3 C:\Cordwain\Cordwain\vx.img 35M Z:)"},
      {LR"(C:\Program Files\Cordwain\Cordwain\vd.exe)", LR"(C:\PROGRA~1\Cordwain\Cordwain\vx.img)",
       LR"("C:\Program Files\Cordwain\Cordwain\vd.exe" /mount 3 C:\PROGRA~1\Cordwain\Cordwain\vx.img 35M Z:)"},
      {LR"(D:\My Vault\Cordwain\vd.exe)", LR"(D:\My Vault\Cordwain\vx.img)",
       LR"("D:\My Vault\Cordwain\vd.exe" /mount 3 "D:\My Vault\Cordwain\vx.img" 35M Z:)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, MountCommandLine(c.tool, 3, c.image, 35, L'Z')) << Narrow(c.image);
  }
}

TEST_F(DriveTableTest, MountFailuresLeaveNoLetterBehind) {
  WriteBytes(App().imagePath, PlainImage(1024 * 1024, 7));
  {
    SCOPED_TRACE("B: to Z: taken, A: free: the tool is not started");
    FakeVolumes volumes;
    volumes.drives = 0x03FFFFFE;
    DriveTable table(App(), Record(), nullptr);
    EXPECT_EQ(kMountNoLetter, table.Mount(App().imagePath, 3));
    EXPECT_TRUE(ToolArguments().empty());
    EXPECT_EQ(0x03FFFFFFu, ReadDword(L"NoDrives"));
  }
  {
    SCOPED_TRACE("the tool fails");
    FakeVolumes volumes;
    SetToolExit("5");
    DriveTable table(App(), Record(), nullptr);
    EXPECT_EQ(kMountFailed, table.Mount(App().imagePath, 0));
    EXPECT_EQ(0u, ToolArguments().find(L"\"" + App().workFolder + L"vd.exe\" /mount 0 "));
    EXPECT_TRUE(volumes.calls.empty());
    EXPECT_EQ(0u, table.DriveMask());
  }
  {
    SCOPED_TRACE("no image: the tool is not started");
    FakeVolumes volumes;
    ::DeleteFileW(App().WorkPath(L"vd_args.txt").c_str());
    DriveTable table(App(), Record(), nullptr);
    EXPECT_EQ(kMountFailed, table.Mount(App().WorkPath(L"none.img"), 3));
    EXPECT_TRUE(ToolArguments().empty());
  }
  {
    SCOPED_TRACE("no mount tool");
    FakeVolumes volumes;
    ASSERT_TRUE(::DeleteFileW(App().WorkPath(L"vd.exe").c_str()));
    DriveTable table(App(), Record(), nullptr);
    testing::DebugCapture capture;
    EXPECT_EQ(kMountNoLetter, table.Mount(App().imagePath, 3));
    ASSERT_EQ(1u, capture.Lines().size());
    EXPECT_EQ(0u, capture.Lines()[0].find(L" Error("));
    EXPECT_EQ(0u, table.DriveMask());
  }
}

// The drive-icon label exists while the drive is mounted; a label the user
// gave it meanwhile goes into the record when it is removed.
TEST_F(DriveTableTest, ExplorerLabelLivesWhileTheDriveIsMounted) {
  fw::UniqueKey icons;
  ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDriveIconsKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, icons.put(), nullptr));
  FakeVolumes volumes;
  WriteBytes(App().imagePath, PlainImage(1024 * 1024, 7));
  DriveTable table(App(), Record(), nullptr);
  table.set_explorer_labels(true);
  ASSERT_EQ(kZ, table.Mount(App().imagePath, 3));

  wchar_t text[64] = {};
  DWORD size = sizeof text;
  ASSERT_EQ(ERROR_SUCCESS, ::RegGetValueW(icons.get(), L"Z\\DefaultLabel", nullptr, RRF_RT_REG_SZ, nullptr, text,
                                          &size));
  EXPECT_STREQ(L"CWDISK", text);
  EXPECT_EQ(u"CWDISK", Record().record.label());

  const std::wstring renamed = L"Holiday photos";
  fw::UniqueKey label;
  ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(icons.get(), L"Z\\DefaultLabel", 0, KEY_SET_VALUE, label.put()));
  ::RegSetValueExW(label.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(renamed.c_str()),
                   static_cast<DWORD>(renamed.size() * sizeof(wchar_t)));
  label.reset();

  ASSERT_EQ(0, table.Unmount(kZ, true));
  EXPECT_EQ(u"Holiday photos", Record().record.label());
  fw::UniqueKey letter;
  EXPECT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(icons.get(), L"Z", 0, KEY_READ, letter.put()));
  EXPECT_NE(ERROR_SUCCESS, ::RegOpenKeyExW(icons.get(), L"Z\\DefaultLabel", 0, KEY_READ, label.put()));

  // A failed mount removes the label it set.
  SetToolExit("1");
  EXPECT_EQ(kMountFailed, table.Mount(App().imagePath, 3));
  EXPECT_NE(ERROR_SUCCESS, ::RegOpenKeyExW(icons.get(), L"Z\\DefaultLabel", 0, KEY_READ, label.put()));
  ::RegDeleteKeyW(icons.get(), L"Z");
}

TEST_F(DriveTableTest, VolumeLabelFollowsTheRecordBothWays) {
  FakeVolumes volumes;
  DriveTable table(App(), Record(), nullptr);
  ASSERT_TRUE(table.ApplyVolumeLabel(kZ));
  EXPECT_EQ(L"CWDISK", volumes.volumes[L'Z'].label);

  volumes.volumes[L'Z'].label = L"ABCDEFGHIJKLMNOPQRSTUVW";  // 23 characters
  table.KeepVolumeLabel(kZ);
  EXPECT_EQ(u"ABCDEFGHIJKLMNOPQRSTUVW", Record().record.label());
  volumes.volumes[L'Z'].label = L"ABCDEFGHIJKLMNOPQRSTUVWX";  // 24: too long for the record
  table.KeepVolumeLabel(kZ);
  EXPECT_EQ(u"ABCDEFGHIJKLMNOPQRSTUVW", Record().record.label());

  volumes.failing.insert(L"label Z:");
  EXPECT_FALSE(table.ApplyVolumeLabel(kZ));
}

// --- Opening the area --------------------------------------------------------

TEST_F(DriveTableTest, OpenRefusesAnImageThatIsNotTheRecordsArea) {
  const struct {
    const char* what;
    std::vector<std::uint8_t> image;
  } cases[] = {
      {"shorter than 514 bytes", PlainImage(513, 0x1234)},
      {"not FAT32 from the formatter", [] {
         auto image = PlainImage(4096, 0x1234);
         std::memcpy(image.data() + 3, "mkfs.fat", 8);
         return image;
       }()},
      {"another serial", PlainImage(4096, 0x1235)},
  };
  Record().record.set_serial(0x1234);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeVolumes volumes;
    WriteBytes(App().imagePath, c.image);
    DriveTable table(App(), Record(), volumes.Device(L"filter"));
    EXPECT_EQ(kOpenDamaged, table.Open(0, right_));
    EXPECT_TRUE(ToolArguments().empty());
    EXPECT_TRUE(volumes.calls.empty());
    EXPECT_EQ(-1, table.current());
  }
}

TEST_F(DriveTableTest, OpenMountsTheAreaAndHandsOverTheSectorKey) {
  FakeVolumes volumes;
  PrepareAreaOnY(volumes);
  DriveTable table(App(), Record(), volumes.Device(L"filter"));

  ASSERT_EQ(kY, table.Open(0, right_));
  EXPECT_EQ(kY, table.current());
  EXPECT_TRUE(table.typeFlag(0));
  const DriveEntry& e = table.entry(kY);
  EXPECT_EQ(0, e.type);
  EXPECT_EQ(1u, e.inUse);
  EXPECT_EQ(kY, e.driveIndex);
  EXPECT_EQ(L"Y:", e.drive);
  EXPECT_EQ(L"Cordwain", e.displayName);
  EXPECT_EQ(Record().record.verifier(), e.verifierCopy);

  // The key goes over before the tool mounts the drive (for the image's
  // serial: the filter keys the volume as it mounts) and again after it.
  ASSERT_EQ((Names{L"filter attach", L"filter enable", L"Y: open", L"Y: watch process", L"filter attach",
                   L"filter enable"}),
            volumes.Names());
  const FilterAttachRecord armed = MakeFilterAttachRecord(kY, DRIVE_FIXED, 0x1234);
  EXPECT_EQ(std::vector<std::uint8_t>(armed.begin(), armed.end()), volumes.calls[0].input);
  const FilterAttachRecord attach = MakeFilterAttachRecord(kY, DRIVE_FIXED, 0xCAFE);
  EXPECT_EQ(std::vector<std::uint8_t>(attach.begin(), attach.end()), volumes.calls[4].input);

  // Open again: the area is open already.
  volumes.calls.clear();
  ::DeleteFileW(App().WorkPath(L"vd_args.txt").c_str());
  EXPECT_EQ(kY, table.Open(1, right_));
  EXPECT_TRUE(volumes.calls.empty());
  EXPECT_TRUE(ToolArguments().empty());
}

// Until the filter holds the key, whatever a program writes to the new
// drive lies plain: the key goes over as soon as the mount tool is done,
// and the mount's settle wait comes after it, not before.
TEST_F(DriveTableTest, OpenHandsOverTheKeyBeforeTheSettleWait) {
  FakeVolumes volumes;
  PrepareAreaOnY(volumes);
  DriveTable table(App(), Record(), volumes.Device(L"filter"));

  ASSERT_EQ(kY, table.Open(0, right_));
  const DWORD returned = ::GetTickCount();
  ASSERT_EQ(6u, volumes.calls.size());
  const DWORD mounted = volumes.calls[3].tick;
  const DWORD keyed = volumes.calls[5].tick;
  EXPECT_LT(keyed - mounted, kMountSettleMs / 2) << "the key waited for the settle time";
  EXPECT_GE(returned - keyed, kMountSettleMs - 50) << "Open returned without its settle wait";
}

// A mount that fails takes back the key sent for the drive before it.
TEST_F(DriveTableTest, OpenWithdrawsTheKeyArmedForADriveThatDidNotMount) {
  FakeVolumes volumes;
  PrepareAreaOnY(volumes);
  SetToolExit("5");
  DriveTable table(App(), Record(), volumes.Device(L"filter"));

  EXPECT_EQ(kMountFailed, table.Open(0, right_));
  ASSERT_EQ((Names{L"filter attach", L"filter enable", L"filter detach"}), volumes.Names());
  const std::vector<std::uint8_t> index = {kY, 0, 0, 0};
  EXPECT_EQ(index, volumes.calls[2].input);
  EXPECT_EQ(-1, table.current());
}

TEST_F(DriveTableTest, OpenStampsANewAreaWithTheTimeAsSerial) {
  FakeVolumes volumes;
  ServeOurVolume(volumes, L'Z', 0xCAFE);
  Record().record.set_serial(0x1234);
  DriveTable table(App(), Record(), volumes.Device(L"filter"));

  // Without an area, the size dialog decides; Cancel ends the open.
  int asked = 0;
  table.set_area_creator([&](const std::wstring& image, int mountNumber) {
    ++asked;
    EXPECT_EQ(App().imagePath, image);
    EXPECT_EQ(3, mountNumber);
    return false;
  });
  EXPECT_EQ(kOpenCancelled, table.Open(0, right_));
  EXPECT_EQ(1, asked);

  table.set_area_creator([](const std::wstring& image, int) {
    // As formatted: 32 reserved sectors, the backup boot sector in sector 6.
    std::vector<std::uint8_t> bytes = PlainImage(1024 * 1024, 0);
    bytes[14] = 32;
    bytes[50] = 6;
    std::memcpy(bytes.data() + 6 * 512, bytes.data(), 512);
    WriteBytes(image, bytes);
    return true;
  });
  const std::uint32_t before = static_cast<std::uint32_t>(std::time(nullptr));
  ASSERT_EQ(kZ, table.Open(0, right_));
  const std::uint32_t after = static_cast<std::uint32_t>(std::time(nullptr));

  const std::uint32_t serial = Record().record.serial();
  EXPECT_GE(serial, before);
  EXPECT_LE(serial, after);
  const std::vector<std::uint8_t> image = ReadFileBytes(App().imagePath);
  EXPECT_EQ(serial, SerialAt67(image));
  // The backup boot sector agrees with the boot sector.
  ASSERT_GE(image.size(), 7u * 512);
  EXPECT_EQ(0, std::memcmp(image.data(), image.data() + 6 * 512, 512)) << "backup boot sector differs";
  // The saved record carries it too.
  const std::vector<std::uint8_t> saved = ReadFileBytes(App().recordPath);
  ASSERT_EQ(kRecordSize, saved.size());
  std::uint32_t savedSerial = 0;
  std::memcpy(&savedSerial, saved.data() + kRecordSerialOffset, 4);
  EXPECT_EQ(serial, savedSerial);
}

TEST_F(DriveTableTest, ReallocateGoesThroughTheSizeDialogAgain) {
  FakeVolumes volumes;
  WriteBytes(App().imagePath, PlainImage(1024 * 1024, 0x1234));
  Record().record.set_serial(0x1234);
  DriveTable table(App(), Record(), volumes.Device(L"filter"));
  int asked = 0;
  table.set_area_creator([&](const std::wstring&, int) { return ++asked, false; });
  EXPECT_EQ(kOpenCancelled, table.Open(1, right_));
  EXPECT_EQ(1, asked);
}

// --- Unmounting the area -----------------------------------------------------

TEST_F(DriveTableTest, UnmountCurrentDetachesTheFilterAndClosesTheArea) {
  FakeVolumes volumes;
  DriveTable table(App(), Record(), volumes.Device(L"filter"));
  ServeOurVolume(volumes, L'Z', 0xCAFE);
  Record().record.set_serial(0x1234);
  WriteBytes(App().imagePath, PlainImage(1024 * 1024, 0x1234));
  ASSERT_EQ(kZ, table.Open(0, right_));

  // Forced unmount failing: nothing else changes.
  volumes.calls.clear();
  volumes.failing.insert(L"Z: close image");
  EXPECT_EQ(-3, table.UnmountCurrent());
  EXPECT_EQ(kZ, table.current());
  EXPECT_TRUE(table.typeFlag(0));

  // Unmounting the others leaves the open area alone.
  volumes.calls.clear();
  volumes.failing.clear();
  EXPECT_EQ(0, table.UnmountOthers());
  EXPECT_TRUE(volumes.calls.empty());

  EXPECT_EQ(0, table.UnmountCurrent());
  EXPECT_EQ((Names{L"Z: open", L"Z: close image", L"Z: dismount", L"remove Z:", L"filter detach"}), volumes.Names());
  EXPECT_EQ((std::vector<std::uint8_t>{kZ, 0, 0, 0}), volumes.calls[4].input);
  EXPECT_EQ(-1, table.current());
  EXPECT_EQ(-1, table.entry(kZ).driveIndex);
  EXPECT_FALSE(table.typeFlag(0));
  EXPECT_EQ(0u, table.DriveMask());
}

#ifdef CW_SEALCORE_DLL
// The header goes back under the password's key when the area closes, and
// the next open deciphers it with the password just typed.
TEST_F(DriveTableTest, HeaderIsEncipheredAtCloseAndDecipheredAtOpen) {
  ASSERT_TRUE(::CopyFileW(CW_SEALCORE_DLL, App().WorkPath(L"Sealcore.DLL").c_str(), FALSE));
  FakeVolumes volumes;
  ServeOurVolume(volumes, L'Z', 0xCAFE);
  Record().record.set_verifier(ComputeVerifier(u"Right123"));
  Record().record.set_serial(0x1234);
  const std::vector<std::uint8_t> plain = PlainImage(1024 * 1024, 0x1234);
  WriteBytes(App().imagePath, plain);
  DriveTable table(App(), Record(), volumes.Device(L"filter"));

  ASSERT_EQ(kZ, table.Open(0, right_));
  ASSERT_EQ(0, table.UnmountCurrent());
  const std::vector<std::uint8_t> closed = ReadFileBytes(App().imagePath);
  EXPECT_NE(0, std::memcmp(closed.data() + 3, "MSDOS5.0", 8));

  EXPECT_EQ(kOpenDamaged, table.Open(0, ComputeVerifier(u"Wrong123")));
  EXPECT_EQ(closed, ReadFileBytes(App().imagePath));

  ServeOurVolume(volumes, L'Z', 0xCAFE);  // the mount tool defines the letter again
  EXPECT_EQ(kZ, table.Open(0, right_));
  EXPECT_EQ(plain, ReadFileBytes(App().imagePath));
}
#endif

// --- The sector key ----------------------------------------------------------

TEST_F(DriveTableTest, SectorKeyNeedsTheFilterAndOneOfOurVolumes) {
  FakeVolumes volumes;
  DriveTable noFilter(App(), Record(), nullptr);
  EXPECT_EQ(kKeyNoFilter, noFilter.HandOverSectorKey(kQ));

  DriveTable table(App(), Record(), volumes.Device(L"filter"));
  VolumeInformation info;
  info.serial = 0x99;
  volumes.volumes[L'Q'] = info;
  volumes.letters[L'Q'] = L"\\Device\\HarddiskVolume1";  // someone else's volume
  volumes.volumes[L'R'] = VolumeInformation();            // no volume information
  volumes.letters[L'R'] = L"\\Device\\FdCordwain\\FdCordwain3";
  for (const wchar_t letter : {L'Q', L'R'}) {
    const int result = table.HandOverSectorKey(letter - L'A');
    EXPECT_EQ(kKeyInvalidVolume, result);
    EXPECT_EQ(std::wstring(L"Sheltrive Invalid Path. [") + letter + L":]", KeyHandOverFailureText(result, letter - L'A'));
  }
  EXPECT_TRUE(volumes.calls.empty());

  ServeOurVolume(volumes, L'Q', 0x99);
  volumes.failing.insert(L"filter attach");
  EXPECT_EQ(kKeyAttachFailed, table.HandOverSectorKey(kQ));
  EXPECT_EQ((Names{L"filter attach"}), volumes.Names());
}

// Only a volume that is not ours is worth a word to the user; the other
// results stay in the debug output.
TEST(KeyHandOverFailureText, TellsOnlyOfAnInvalidVolume) {
  EXPECT_EQ(L"Sheltrive Invalid Path. [Y:]", KeyHandOverFailureText(kKeyInvalidVolume, kY));
  for (const int result : {kKeyHandedOver, kKeyNoFilter, kKeyAttachFailed}) {
    EXPECT_EQ(L"", KeyHandOverFailureText(result, kY)) << result;
  }
}

// The area is open on a drive whose volume the check refuses: Open keeps
// the drive and gives the hand-over's result to the caller, who tells the
// user; an area open already reports a key handed over.
TEST_F(DriveTableTest, OpenGivesTheKeyHandOverResultToTheCaller) {
  FakeVolumes volumes;
  PrepareAreaOnY(volumes);
  volumes.letters[L'Y'] = L"\\Device\\HarddiskVolume1";
  DriveTable table(App(), Record(), volumes.Device(L"filter"));

  OpenReport report;
  ASSERT_EQ(kY, table.Open(0, right_, &report));
  EXPECT_EQ(kKeyInvalidVolume, report.keyResult);
  EXPECT_EQ(0, report.saveResult);
  EXPECT_EQ(kY, table.current());

  EXPECT_EQ(kY, table.Open(0, right_, &report));
  EXPECT_EQ(kKeyHandedOver, report.keyResult);
}

// A new area whose serial the record cannot keep on disk still opens (the
// record in memory has it); the caller learns how the save ended.
TEST_F(DriveTableTest, OpenGivesTheSaveOfANewAreasSerialToTheCaller) {
  FakeVolumes volumes;
  ServeOurVolume(volumes, L'Z', 0xCAFE);
  ASSERT_TRUE(::CreateDirectoryW(App().recordPath.c_str(), nullptr));  // no file can be written there
  DriveTable table(App(), Record(), volumes.Device(L"filter"));
  table.set_area_creator([](const std::wstring& image, int) {
    WriteBytes(image, PlainImage(1024 * 1024, 0));
    return true;
  });

  OpenReport report;
  const int opened = table.Open(0, right_, &report);
  ::RemoveDirectoryW(App().recordPath.c_str());
  EXPECT_EQ(kZ, opened);
  EXPECT_EQ(-1, report.saveResult);
  EXPECT_EQ(kKeyHandedOver, report.keyResult);
  EXPECT_NE(0u, Record().record.serial());
}

}  // namespace
}  // namespace cw
