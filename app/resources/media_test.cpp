// The program's drawn media as the program loads them: the icon in the
// usual sizes, every numbered picture in the size its window expects, and
// the login window's pictures meeting without a seam.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>

#include "handles.h"
#include "resource.h"

namespace {

HMODULE Module() { return ::GetModuleHandleW(nullptr); }

// One bitmap resource, loaded as the program loads it.
class Picture {
 public:
  explicit Picture(UINT id)
      : bitmap_(::LoadImageW(Module(), MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR)),
        dc_(::CreateCompatibleDC(nullptr)) {
    if (bitmap_) {
      ::GetObjectW(bitmap_.get(), sizeof bm_, &bm_);
      old_ = ::SelectObject(dc_.get(), bitmap_.get());
    }
  }
  ~Picture() {
    if (old_ != nullptr) ::SelectObject(dc_.get(), old_);
  }
  bool loaded() const { return static_cast<bool>(bitmap_); }
  int width() const { return bm_.bmWidth; }
  int height() const { return bm_.bmHeight; }
  COLORREF At(int x, int y) const { return ::GetPixel(dc_.get(), x, y); }

 private:
  fw::UniqueGdiObject bitmap_;
  fw::UniqueMemoryDc dc_;
  HGDIOBJ old_ = nullptr;
  BITMAP bm_ = {};
};

TEST(ProgramMedia, IconHoldsSixteenThirtyTwoAndFortyEightPixels) {
  HRSRC found = ::FindResourceW(Module(), MAKEINTRESOURCEW(IDI_CORDWAIN), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_NE(nullptr, found);
  const auto* dir = static_cast<const BYTE*>(::LockResource(::LoadResource(Module(), found)));
  ASSERT_NE(nullptr, dir);
  // The group directory: reserved, type, count (3 words), then 14-byte
  // entries that start with width and height.
  const WORD count = *reinterpret_cast<const WORD*>(dir + 4);
  std::set<int> sizes;
  for (WORD i = 0; i < count; ++i) {
    const BYTE* entry = dir + 6 + 14 * i;
    EXPECT_EQ(entry[0], entry[1]) << "entry " << i << " is not square";
    sizes.insert(entry[0]);
  }
  EXPECT_EQ((std::set<int>{16, 32, 48}), sizes);
}

TEST(ProgramMedia, EveryNumberedPictureLoadsInItsSize) {
  struct Case {
    UINT first, last;  // a range of resource numbers
    int width, height;
  } const cases[] = {
      {IDB_LOCK_PICTURE, IDB_LOCK_PICTURE, 106, 88},
      {IDB_FM_TOP, IDB_FM_TOP, 535, 52},
      {IDB_FM_SIDES, IDB_FM_SIDES, 33, 36},
      {IDB_FM_BOTTOM, IDB_FM_BOTTOM, 45, 17},
      {IDB_BACKUP_NORMAL, IDB_SETTINGS_HOT, 40, 36},
      {IDB_SETTINGS_PRESSED, IDB_VIEW_HOT, 40, 36},
      {IDB_VIEW_PRESSED, IDB_VIEW_PRESSED, 40, 36},
      {IDB_MINIMIZE_PRESSED, IDB_MINIMIZE_NORMAL, 15, 15},
      {IDB_ABOUT_PICTURE, IDB_ABOUT_PICTURE, 435, 300},
      {IDB_LOGIN_BACKGROUND, IDB_LOGIN_BACKGROUND, 338, 294},
      {IDB_PANE_BACKGROUND, IDB_PANE_BACKGROUND, 250, 200},
      {IDB_SKIN_TITLE, IDB_SKIN_TITLE, 62, 32},
      {IDB_MAXIMIZE_PRESSED, IDB_MAXIMIZE_NORMAL, 15, 15},
  };
  for (const Case& c : cases) {
    for (UINT id = c.first; id <= c.last; ++id) {
      const Picture p(id);
      ASSERT_TRUE(p.loaded()) << "bitmap " << id;
      EXPECT_EQ(c.width, p.width()) << "bitmap " << id;
      EXPECT_EQ(c.height, p.height()) << "bitmap " << id;
    }
  }
  for (UINT id : {IDCUR_HAND, IDCUR_SPLIT}) {
    // Cursors loaded from resources are shared: nothing to destroy.
    EXPECT_NE(nullptr, ::LoadCursorW(Module(), MAKEINTRESOURCEW(id))) << "cursor " << id;
  }
  for (UINT id : {IDI_LOG_OTHER, IDI_LOG_WRONG, IDI_LOG_ACTION, IDI_LOG_SESSION}) {
    HICON icon = static_cast<HICON>(::LoadImageW(Module(), MAKEINTRESOURCEW(id), IMAGE_ICON, 16, 16, 0));
    EXPECT_NE(nullptr, icon) << "icon " << id;
    if (icon != nullptr) ::DestroyIcon(icon);
  }
}

// The lock picture and the pane's card lie on the login window's picture
// at (120, 124) and (44, 39): their outer rows and columns are the login
// picture's pixels there, so no seam shows round them.
TEST(ProgramMedia, LockAndPaneMeetTheLoginPictureWithoutASeam) {
  const Picture login(IDB_LOGIN_BACKGROUND);
  ASSERT_TRUE(login.loaded());
  struct Case {
    const char* name;
    UINT id;
    POINT at;
  } const cases[] = {
      {"lock picture", IDB_LOCK_PICTURE, {120, 124}},
      {"pane card", IDB_PANE_BACKGROUND, {44, 39}},
  };
  for (const Case& c : cases) {
    const Picture p(c.id);
    ASSERT_TRUE(p.loaded()) << c.name;
    int differing = 0;
    auto compare = [&](int x, int y) {
      if (p.At(x, y) != login.At(c.at.x + x, c.at.y + y)) ++differing;
    };
    for (int x = 0; x < p.width(); ++x) {
      compare(x, 0);
      compare(x, p.height() - 1);
    }
    for (int y = 0; y < p.height(); ++y) {
      compare(0, y);
      compare(p.width() - 1, y);
    }
    EXPECT_EQ(0, differing) << c.name;
  }
}

}  // namespace
