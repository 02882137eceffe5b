// Base of the program's secondary windows: a popup dialog without system
// caption or frame whose title band and borders are drawn from the skin
// bitmap, with its own close button and dragging by the band.
//
// A derived dialog chains its message map to SkinDialog's and calls
// SkinDialog::OnInitDialog first from its own. The window keeps the client
// size its template gives; without the system frame that is its whole size.
#pragma once

#include <windows.h>

#include "handles.h"
#include "picture_button.h"
#include "window.h"

namespace cw {

constexpr UINT_PTR kSkinTooltipTimer = 299;
constexpr int kSkinCloseButton = 1088;

// The title band of bitmap 260: 29 rows; its first 12 columns at the left,
// its last 30 at the right and the 20 columns from column 12 repeated
// between them. Below the band the bitmap holds the frame's pieces (3 rows):
// the bottom-left corner at column 0, the left border's piece at 3, the
// bottom border's at 6 (50 columns), the right border's at 56 and the
// bottom-right corner at 59.
struct SkinBand {
  static constexpr int kHeight = 29;
  static constexpr int kLeft = 12;
  static constexpr int kRight = 30;
  static constexpr int kPiece = 20;
  static constexpr int kFrame = 3;
  static constexpr int kLeftBorderColumn = 3;
  static constexpr int kBottomColumn = 6;
  static constexpr int kBottomWidth = 50;
  static constexpr int kRightBorderColumn = 56;
  static constexpr int kRightCornerColumn = 59;
  // The title is drawn in the band's upper 25 rows, from 8 pixels in; the
  // band drags the window between rows 2 and 24.
  static constexpr int kTitleLeft = 8;
  static constexpr int kTitleRows = 25;
  static constexpr int kTitleHeight = 17;
  static constexpr int kDragTop = 2;
  static constexpr int kDragBottom = 24;
  // The close button: 15 x 15, 23 pixels from the right edge, 7 from the top.
  static constexpr int kCloseRight = 23;
  static constexpr int kCloseTop = 7;
};

class SkinDialog : public fw::Dialog {
 public:
  SkinDialog(UINT templateId, HWND parent = nullptr);
  SkinDialog(const DLGTEMPLATE* tmpl, HWND parent = nullptr);

  bool skinned() const { return skinned_; }
  bool dragging() const { return dragging_; }
  HWND tooltip() const { return tooltip_; }

 protected:
  bool OnInitDialog() override;

  // Draws the background, band, frame and title into `dc` (client size).
  void PaintSkin(HDC dc, SIZE size);
  // What lies under the band and the frame: the button-face colour unless a
  // derived window paints a picture of its own.
  virtual void PaintBackground(HDC dc, SIZE size);

  // Ends a drag of the band; a derived window that takes the button's
  // release itself passes it on here.
  LRESULT OnLeftButtonUp(WPARAM, LPARAM);

  // Puts the window in the middle of its monitor's work area.
  void CenterOnWorkArea();

 private:
  LRESULT OnPaint(WPARAM, LPARAM);
  LRESULT OnPrintClient(WPARAM, LPARAM);
  LRESULT OnEraseBackground(WPARAM, LPARAM);
  LRESULT OnLeftButtonDown(WPARAM, LPARAM);
  LRESULT OnMouseMove(WPARAM, LPARAM);
  LRESULT OnCaptureChanged(WPARAM, LPARAM);
  LRESULT OnSize(WPARAM, LPARAM);
  void OnCloseButton();
  void OnTooltipTimer();
  void PlaceCloseButton();

  bool skinned_ = true;
  bool dragging_ = false;
  POINT dragFrom_ = {};
  fw::UniqueGdiObject band_;
  fw::UniqueGdiObject titleFont_;
  PictureButton close_;
  HWND tooltip_ = nullptr;  // owned by the dialog, destroyed with it
  CW_DECLARE_MESSAGE_MAP()
};

}  // namespace cw
