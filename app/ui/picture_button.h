// A button drawn from up to four bitmaps (normal, hot, pressed, disabled)
// whose state follows the mouse. It takes the size of its normal bitmap and
// shows the hand cursor.
#pragma once

#include <windows.h>

#include "handles.h"
#include "subclassed_control.h"

namespace cw {

class PictureButton : public SubclassedControl {
 public:
  enum State { kNormal = 0, kHot = 1, kPressed = 2, kDisabled = 3 };

  // Replaces the bitmaps at once with the bitmap resources of the program
  // (0: none; the normal one is required). The hot, pressed and disabled
  // pictures fall back to the normal one when not given. Fails, keeping
  // the pictures it had, when one of the given bitmaps cannot be loaded.
  bool SetImages(UINT normal, UINT hot = 0, UINT pressed = 0, UINT disabled = 0);

  State state() const { return state_; }

 protected:
  void OnAttached() override;
  void Paint(HDC dc, SIZE size) override;

 private:
  void SetState(State state);
  bool PointInside(LPARAM lParam) const;
  LRESULT OnMouseMove(WPARAM, LPARAM);
  LRESULT OnMouseLeave(WPARAM, LPARAM);
  LRESULT OnLeftButtonDown(WPARAM, LPARAM);
  LRESULT OnLeftButtonUp(WPARAM, LPARAM);
  LRESULT OnCaptureChanged(WPARAM, LPARAM);
  LRESULT OnEnable(WPARAM, LPARAM);
  LRESULT OnSetCursor(WPARAM, LPARAM);
  HBITMAP Picture(State state) const;

  fw::UniqueGdiObject images_[4];
  State state_ = kNormal;
  bool tracking_ = false;
  CW_DECLARE_MESSAGE_MAP()
};

}  // namespace cw
