// A small static that shows one colour of the palette inside a border.
#pragma once

#include <windows.h>

#include "handles.h"
#include "subclassed_control.h"

namespace cw {

class ColourSwatch : public SubclassedControl {
 public:
  ~ColourSwatch() override;

  // Shows palette colour `index` (0 to 61).
  void SetColour(int index);
  int colour() const { return index_; }
  COLORREF fill() const;

 protected:
  void OnAttached() override;
  void Paint(HDC dc, SIZE size) override;

 private:
  int index_ = 0;
  fw::UniqueGdiObject font_;
};

}  // namespace cw
