// The rotatable three-dimensional pie of how much of a drive is used. It
// reads the watched folder's drive every 10 seconds; a left click starts or
// stops the rotation; dragging with the right button tilts and turns it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "capacity_pie_geometry.h"
#include "subclassed_control.h"

namespace cw {

constexpr UINT_PTR kPieFirstReadTimer = 220;
constexpr UINT_PTR kPieReadTimer = 221;
constexpr UINT_PTR kPieRotateTimer = 222;

class CapacityPie : public SubclassedControl {
 public:
  // Watches the drive of `folder`: a first read 100 ms from now, then every
  // 10 seconds.
  void SetFolder(const std::wstring& folder);
  // Shows a drive of these sizes (what a read gives).
  void SetSpace(std::uint64_t totalBytes, std::uint64_t freeBytes);
  // `onRead` runs after every new set of sizes (may be empty).
  void SetOnRead(std::function<void()> onRead) { onRead_ = std::move(onRead); }

  bool hasData() const { return read_; }
  std::uint64_t totalBytes() const { return total_; }
  std::uint64_t freeBytes() const { return free_; }
  std::uint64_t usedBytes() const { return total_ - free_; }
  double tilt() const { return tilt_; }
  double startAngle() const { return start_; }
  bool rotating() const { return rotating_; }
  PieGeometry Geometry() const;

 protected:
  void Paint(HDC dc, SIZE size) override;

 private:
  void ReadDrive();
  void OnFirstReadTimer();
  void OnReadTimer();
  void OnRotateTimer();
  LRESULT OnLeftButtonDown(WPARAM, LPARAM);
  LRESULT OnRightButtonDown(WPARAM, LPARAM);
  LRESULT OnMouseMove(WPARAM, LPARAM);
  LRESULT OnRightButtonUp(WPARAM, LPARAM);
  LRESULT OnCaptureChanged(WPARAM, LPARAM);

  std::wstring folder_;
  bool read_ = false;
  std::uint64_t total_ = 0;
  std::uint64_t free_ = 0;
  double tilt_ = kPieTiltStart;
  double start_ = kPieStartAngle;
  bool rotating_ = false;
  bool turning_ = false;  // right button held
  POINT last_ = {};
  std::function<void()> onRead_;
  CW_DECLARE_MESSAGE_MAP()
};

}  // namespace cw
