// The size dialog (dialog 232): the user picks the security area's size in
// MiB; the dialog creates the image, mounts it, formats it as FAT32 in the
// format thread and unmounts it again. It ends with OK once the area is
// formatted, with Cancel when the user cancelled or the format failed (the
// image is then deleted).
#pragma once

#include <cstdint>
#include <string>

#include "drive_table.h"
#include "handles.h"
#include "skin_dialog.h"

namespace cw {

constexpr UINT_PTR kSizeFirstTimer = 111;
constexpr UINT kSizeFirstTimerMs = 200;
constexpr UINT kSizeRestartTimerMs = 1000;
constexpr UINT_PTR kSizeRefreshTimer = 112;
constexpr UINT kSizeRefreshTimerMs = 5000;
constexpr int kSizeProposal = 100;
constexpr int kSmallDiskMiB = 150;
constexpr int kReservedMiB = 2;

class AreaSizeDialog : public SkinDialog {
 public:
  AreaSizeDialog(HWND parent, std::wstring imagePath, int mountNumber, DriveTable& drives);
  ~AreaSizeDialog() override;

  int size() const { return size_; }

 protected:
  bool OnInitDialog() override;
  bool OnCommand(UINT id, UINT code, HWND control) override;
  bool OnCancel() override;
  bool OnTimer(UINT_PTR id) override;
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  void OnDestroy() override;

 private:
  // Space of the program folder's disk: the MiB offered at most (capped at
  // 20480), after showing the figures when `show` is set.
  std::int64_t Available(bool show);
  void ShowSize();
  void OnSizeOK();
  void OnFormatMessage(WPARAM wParam, LPARAM lParam);
  void EnableButtons(bool enable);
  // Removes the image file (hidden and system once created).
  void DeleteImage();

  std::wstring imagePath_;
  int mountNumber_;
  DriveTable& drives_;
  int size_ = kSizeProposal;
  bool smallDiskApplied_ = false;
  int formattingDrive_ = -1;
  fw::UniqueHandle formatThread_;
};

}  // namespace cw
