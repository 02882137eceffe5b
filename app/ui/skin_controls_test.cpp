// The skinned and drawn controls in a skinned test window, driven the way
// the mouse drives them; what they draw is read back through WM_PRINTCLIENT.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capacity_pie.h"
#include "colour_swatch.h"
#include "hyper_static_text.h"
#include "palette.h"
#include "picture_button.h"
#include "resource.h"
#include "skin_dialog.h"
#include "ui_driver.h"

namespace cw {
namespace {

constexpr int kButton = 1100;          // picture button with three pictures
constexpr int kTextButton = 1101;      // picture button with a text
constexpr int kSwatch = 1102;
constexpr int kLink = 1103;
constexpr int kPie = 1104;
// The size OnInitDialog forces on the window; its client width is the cw that the band probes and
// the close-button checks work from.
constexpr SIZE kWindow = {640, 420};
constexpr RECT kPiePlace = {20, 100, 420, 400};  // 400 x 300: the pie's rows 50..350 one to one

// An in-memory template: a popup with a caption (the skin takes it away),
// no controls; the test window makes its own.
struct Template {
  // Holds a DLGTEMPLATE in WORD units: the header, three empty or zero strings, the title, then
  // the point size and face that DS_SETFONT requires.
  std::vector<WORD> words;
  Template() {
    auto add = [this](std::uint32_t v) {
      words.push_back(static_cast<WORD>(v & 0xFFFF));
      words.push_back(static_cast<WORD>(v >> 16));
    };
    // A DWORD is stored as two WORDs, low half first; the next add is the extended style, then the
    // item count and x, y, cx, cy in dialog units.
    add(WS_POPUP | WS_CAPTION | WS_VISIBLE | DS_SETFONT);
    add(0);
    words.push_back(0);  // no items
    words.insert(words.end(), {10, 10, 100, 100});
    words.push_back(0);  // no menu
    words.push_back(0);  // standard class
    for (wchar_t c : std::wstring(L"Skin test")) words.push_back(static_cast<WORD>(c));
    words.push_back(0);
    // The font's point size, followed by the face name string.
    words.push_back(8);
    for (wchar_t c : std::wstring(L"MS Shell Dlg")) words.push_back(static_cast<WORD>(c));
    words.push_back(0);
  }
  // The pointer aims into words, so the Template must outlive the dialog's creation; the fixture
  // declares template_ before window_, so it is built first and destroyed last.
  const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words.data()); }
};

class TestWindow : public SkinDialog {
 public:
  explicit TestWindow(const DLGTEMPLATE* tmpl) : SkinDialog(tmpl) {}

  PictureButton button, textButton;
  ColourSwatch swatch;
  CHyperStaticText link;
  CapacityPie pie;
  // Each id that OnCommand receives with BN_CLICKED, in order; the tests compare the whole list.
  std::vector<UINT> commands;

 protected:
  bool OnInitDialog() override {
    // The base handler runs first: it strips the caption and loads the skin, and the resize below
    // then sends WM_SIZE, which places the close button for 640 x 420.
    SkinDialog::OnInitDialog();
    ::SetWindowPos(hwnd(), nullptr, 0, 0, kWindow.cx, kWindow.cy, SWP_NOMOVE | SWP_NOZORDER);
    // Every child gets the dialog's font through WM_SETFONT, so a control that reports another
    // face has replaced it itself.
    HFONT font = reinterpret_cast<HFONT>(::SendMessageW(hwnd(), WM_GETFONT, 0, 0));
    auto make = [&](const wchar_t* cls, const wchar_t* text, DWORD style, RECT r, int id) {
      HWND h = ::CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, r.left, r.top, r.right - r.left,
                                 r.bottom - r.top, hwnd(), reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 nullptr, nullptr);
      ::SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
      return h;
    };
    // The button is created 10 x 10; the size check in a later test shows that SetImages gives it
    // its picture's size instead.
    button.Attach(make(L"BUTTON", L"", BS_PUSHBUTTON, {20, 44, 30, 54}, kButton));
    button.SetImages(IDB_IMPORT_NORMAL, IDB_IMPORT_HOT, IDB_IMPORT_PRESSED);
    textButton.Attach(make(L"BUTTON", L"Go", BS_PUSHBUTTON, {70, 44, 80, 54}, kTextButton));
    textButton.SetImages(IDB_EXPORT_NORMAL, IDB_EXPORT_HOT, IDB_EXPORT_PRESSED, IDB_FIND_NORMAL);
    swatch.Attach(make(L"STATIC", L"", 0, {130, 50, 170, 70}, kSwatch));
    // The control is 210 pixels wide, wider than its text, which gives the link test room to move
    // the mouse past the text's end.
    link.Attach(make(L"STATIC", L"Cordwain help", 0, {190, 54, 400, 72}, kLink));
    link.SetTarget(L"http://localhost/cordwain-help");
    pie.Attach(make(L"STATIC", L"", 0, kPiePlace, kPie));
    return true;
  }
  // Only BN_CLICKED notifications are recorded; every command is reported as handled.
  bool OnCommand(UINT id, UINT code, HWND) override {
    if (code == BN_CLICKED) commands.push_back(id);
    return true;
  }
};

using fw::testing::PumpUntil;

// What a window draws of its client area, read back pixel by pixel.
class Picture {
 public:
  // The image is as large as the client area; the control paints itself through WM_PRINTCLIENT
  // into the memory bitmap that Take supplies.
  explicit Picture(HWND hwnd) {
    RECT rc = {};
    ::GetClientRect(hwnd, &rc);
    Take(rc.right, rc.bottom, [hwnd](HDC dc) {
      ::SendMessageW(hwnd, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
    });
  }
  // A bitmap resource of the program.
  explicit Picture(UINT bitmapId) {
    // Loaded from the test executable's own module with no size or flags, so the read-back has the
    // bitmap's own dimensions and colours.
    HBITMAP bitmap = static_cast<HBITMAP>(
        ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(bitmapId), IMAGE_BITMAP, 0, 0, 0));
    BITMAP bm = {};
    ::GetObjectW(bitmap, sizeof(bm), &bm);
    // The lambda captures bm by value and is called synchronously inside Take, so deleting the
    // bitmap after Take returns is in order.
    Take(bm.bmWidth, bm.bmHeight, [bitmap, bm](HDC dc) {
      HDC source = ::CreateCompatibleDC(dc);
      HGDIOBJ old = ::SelectObject(source, bitmap);
      ::BitBlt(dc, 0, 0, bm.bmWidth, bm.bmHeight, source, 0, 0, SRCCOPY);
      ::SelectObject(source, old);
      ::DeleteDC(source);
    });
    ::DeleteObject(bitmap);
  }
  int width() const { return width_; }
  int height() const { return height_; }
  // Pixels are stored as 0x00RRGGBB; RGB() reorders them into a COLORREF, so a stored 0x00FF0000
  // reads back as RGB(255, 0, 0).
  COLORREF at(int x, int y) const {
    const std::uint32_t v = pixels_[static_cast<size_t>(y) * width_ + x];
    return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  }
  // Counts exact matches over the whole image; the tests use it to find colours that only text or
  // a fill can produce.
  int Count(COLORREF colour) const {
    int n = 0;
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) n += at(x, y) == colour ? 1 : 0;
    return n;
  }
  // Sizes and every pixel must match; an image of a different size never equals this one.
  bool operator==(const Picture& other) const {
    return width_ == other.width_ && height_ == other.height_ && pixels_ == other.pixels_;
  }

 private:
  void Take(int w, int h, const std::function<void(HDC)>& draw) {
    width_ = w;
    height_ = h;
    BITMAPINFO bi = {};
    // A negative height gives a top-down DIB, so row 0 is the top and pixel (x, y) sits at index y
    // * w + x.
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    HDC dc = ::CreateCompatibleDC(screen);
    HBITMAP dib = ::CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = ::SelectObject(dc, dib);
    draw(dc);
    ::GdiFlush();
    // GdiFlush above ensures that batched drawing has reached the bits before they are copied.
    const auto* p = static_cast<const std::uint32_t*>(bits);
    pixels_.assign(p, p + static_cast<size_t>(w) * h);
    // The top byte is cleared, because drawing may leave a value there; without this, equal
    // colours could compare unequal.
    for (std::uint32_t& v : pixels_) v &= 0xFFFFFF;
    ::SelectObject(dc, old);
    ::DeleteObject(dib);
    ::DeleteDC(dc);
    ::ReleaseDC(nullptr, screen);
  }
  int width_ = 0, height_ = 0;
  std::vector<std::uint32_t> pixels_;
};

// Packs client coordinates into the lParam that mouse messages carry.
LPARAM At(int x, int y) { return MAKELPARAM(x, y); }

class SkinControls : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_unique<TestWindow>(template_.get());
    // A failed Create stops the test before any other line uses hwnd_.
    ASSERT_TRUE(window_->Create());
    hwnd_ = window_->hwnd();
  }
  void TearDown() override {
    // The close-button test destroys the window itself, so the handle is only destroyed if it
    // still exists.
    if (::IsWindow(hwnd_)) ::DestroyWindow(hwnd_);
    window_.reset();
  }
  HWND Item(int id) const { return ::GetDlgItem(hwnd_, id); }
  TestWindow& w() { return *window_; }

  Template template_;
  std::unique_ptr<TestWindow> window_;
  HWND hwnd_ = nullptr;
};

TEST_F(SkinControls, PictureButtonStateFollowsTheMouse) {
  PictureButton& b = w().button;
  HWND h = Item(kButton);
  struct Step {
    const char* what;
    std::function<void()> act;
    PictureButton::State expected;
    UINT picture;
  };
  // The steps run in order, and each acts on the state the previous one left; the drag off and
  // back happens while the button is still held.
  const Step steps[] = {
      {"at first", [] {}, PictureButton::kNormal, IDB_IMPORT_NORMAL},
      {"mouse over it", [h] { ::SendMessageW(h, WM_MOUSEMOVE, 0, At(5, 5)); }, PictureButton::kHot, IDB_IMPORT_HOT},
      {"button held", [h] { ::SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, At(5, 5)); }, PictureButton::kPressed,
       IDB_IMPORT_PRESSED},
      {"held and dragged off", [h] { ::SendMessageW(h, WM_MOUSEMOVE, MK_LBUTTON, At(100, 5)); },
       PictureButton::kNormal, IDB_IMPORT_NORMAL},
      {"held and back on", [h] { ::SendMessageW(h, WM_MOUSEMOVE, MK_LBUTTON, At(6, 6)); }, PictureButton::kPressed,
       IDB_IMPORT_PRESSED},
      {"released over it", [h] { ::SendMessageW(h, WM_LBUTTONUP, 0, At(6, 6)); }, PictureButton::kHot,
       IDB_IMPORT_HOT},
      {"mouse left", [h] { ::SendMessageW(h, WM_MOUSELEAVE, 0, 0); }, PictureButton::kNormal, IDB_IMPORT_NORMAL},
      {"disabled", [h] { ::EnableWindow(h, FALSE); }, PictureButton::kDisabled, IDB_IMPORT_NORMAL},
      {"mouse over a disabled one", [h] { ::SendMessageW(h, WM_MOUSEMOVE, 0, At(5, 5)); },
       PictureButton::kDisabled, IDB_IMPORT_NORMAL},
      {"enabled again", [h] { ::EnableWindow(h, TRUE); }, PictureButton::kNormal, IDB_IMPORT_NORMAL},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    // The state is checked, and then the drawn pixels are compared with the bitmap that state
    // should show.
    EXPECT_EQ(s.expected, b.state());
    // Each state shows its own picture (disabled: the normal one, as this
    // button has no disabled picture).
    EXPECT_TRUE(Picture(h) == Picture(s.picture));
  }
  // The press and release over the button was one click.
  PumpUntil([] { return true; });
  // Exactly one kButton entry: the press, the drag off and back, and the release make one click,
  // and none of the other steps add a command.
  EXPECT_EQ(std::vector<UINT>{kButton}, w().commands);
}

TEST_F(SkinControls, PictureButtonTakesItsPictureSizeAndKeepsPicturesWhenOneIsMissing) {
  RECT rc = {};
  ::GetClientRect(Item(kButton), &rc);
  const Picture normal(IDB_IMPORT_NORMAL);
  // The normal picture's size, not the 10 x 10 rectangle the button was created with.
  EXPECT_EQ(normal.width(), rc.right);
  EXPECT_EQ(normal.height(), rc.bottom);

  struct Case {
    const char* what;
    UINT normal, hot, pressed, disabled;
  };
  // Every case is refused, because the normal picture is absent or a named picture cannot be
  // loaded; 0 for hot, pressed or disabled means that picture is left out.
  const Case refused[] = {
      {"no normal picture", 0, IDB_CLOSE_HOT, 0, 0},
      {"normal picture missing", 9999, 0, 0, 0},
      {"hot picture missing", IDB_CLOSE_NORMAL, 9999, 0, 0},
      {"pressed picture missing", IDB_CLOSE_NORMAL, IDB_CLOSE_HOT, 9999, 0},
      {"disabled picture missing", IDB_CLOSE_NORMAL, IDB_CLOSE_HOT, IDB_CLOSE_PRESSED, 9999},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(w().button.SetImages(c.normal, c.hot, c.pressed, c.disabled));
    // After each refusal the import pictures from OnInitDialog are still in use, for both the
    // normal and the hot state; the mouse leave resets the state for the next case.
    EXPECT_TRUE(Picture(Item(kButton)) == normal);
    ::SendMessageW(Item(kButton), WM_MOUSEMOVE, 0, At(5, 5));
    EXPECT_TRUE(Picture(Item(kButton)) == Picture(IDB_IMPORT_HOT));
    ::SendMessageW(Item(kButton), WM_MOUSELEAVE, 0, 0);
  }
  // Hot and pressed are optional: without them the normal picture stays.
  ASSERT_TRUE(w().button.SetImages(IDB_CLOSE_NORMAL));
  ::GetClientRect(Item(kButton), &rc);
  // The button now takes the size of the close picture.
  EXPECT_EQ(15, rc.right);
  EXPECT_EQ(15, rc.bottom);
  ::SendMessageW(Item(kButton), WM_LBUTTONDOWN, MK_LBUTTON, At(5, 5));
  EXPECT_EQ(PictureButton::kPressed, w().button.state());
  // The pressed state falls back to the normal picture because no pressed one was given.
  EXPECT_TRUE(Picture(Item(kButton)) == Picture(IDB_CLOSE_NORMAL));
  ::SendMessageW(Item(kButton), WM_LBUTTONUP, 0, At(5, 5));
}

TEST_F(SkinControls, PictureButtonDrawsItsTextWithAHighlightCopyOnlyWhenDisabled) {
  HWND h = Item(kTextButton);
  const COLORREF highlight = ::GetSysColor(COLOR_3DHILIGHT);
  const COLORREF frame = ::GetSysColor(COLOR_WINDOWFRAME);
  const Picture normalPicture(IDB_EXPORT_NORMAL);
  const Picture disabledPicture(IDB_FIND_NORMAL);
  // Neither bitmap contains the highlight colour, so any highlight pixel counted later must come
  // from the text drawing.
  ASSERT_EQ(0, normalPicture.Count(highlight));
  ASSERT_EQ(0, disabledPicture.Count(highlight));

  const Picture enabled(h);
  // More window-frame pixels than the bare bitmap has means the text was drawn in that colour.
  EXPECT_GT(enabled.Count(frame), normalPicture.Count(frame)) << "the text in the window-frame colour";
  EXPECT_EQ(0, enabled.Count(highlight));

  ::EnableWindow(h, FALSE);
  const Picture disabled(h);
  EXPECT_GT(disabled.Count(highlight), 0) << "the highlight copy under the text";
  EXPECT_GT(disabled.Count(frame), disabledPicture.Count(frame));
  // Above the text (its upper 9 rows) the disabled picture shows, not the
  // normal one.
  int differ = 0;
  // Every pixel of the rows above the text must match the disabled picture; differ shows that
  // those rows really tell the two pictures apart.
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < disabled.width(); ++x) {
      EXPECT_EQ(disabledPicture.at(x, y), disabled.at(x, y)) << x << "," << y;
      differ += normalPicture.at(x, y) != disabledPicture.at(x, y) ? 1 : 0;
    }
  }
  EXPECT_GT(differ, 0) << "the two pictures must differ there for this to show anything";
}

TEST_F(SkinControls, SkinWindowHasNoSystemCaptionAndDrawsItsBandFromTheBitmap) {
  EXPECT_EQ(0, ::GetWindowLongW(hwnd_, GWL_STYLE) & WS_CAPTION);
  RECT client = {}, outer = {};
  ::GetClientRect(hwnd_, &client);
  ::GetWindowRect(hwnd_, &outer);
  // Outer width equal to client width shows that no system frame remains.
  EXPECT_EQ(outer.right - outer.left, client.right) << "no system frame";
  const int cw = client.right, ch = client.bottom;

  const Picture band(IDB_SKIN_TITLE);
  const Picture shown(hwnd_);
  const int bw = band.width();
  struct Probe {
    const char* what;
    int x, y;      // in the window
    int bx, by;    // in the bitmap
  };
  // For example, "middle of the band": the window column 320 lies (320 - 12) mod 20 = 8 into a
  // repeated piece, which maps to bitmap column 12 + 8 = 20.
  const Probe probes[] = {
      {"left end's dark edge", 0, 10, 0, 10},
      {"left end", 3, 27, 3, 27},
      {"middle of the band", cw / 2, 10, 20, 10},
      {"right end's dark edge", cw - 1, 10, bw - 1, 10},
      {"bottom-left corner's last row", 1, ch - 1, 1, 31},
      {"bottom border's last row", cw / 2, ch - 1, 30, 31},
      {"bottom border's first row", cw / 2, ch - 3, 30, 29},
      {"first repeated piece", 12, 27, 12, 27},
      {"a later repeated piece", 12 + 20 * 7 + 5, 27, 12 + 5, 27},
      {"right end", cw - 30, 27, bw - 30, 27},
      {"right end, last column", cw - 1, 28, bw - 1, 28},
      {"bottom-left corner", 0, ch - 3, 0, 29},
      {"bottom-right corner", cw - 1, ch - 1, bw - 1, 31},
      {"left border", 0, ch / 2, 3, 30},
      {"right border", cw - 1, ch / 2, 58, 30},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.what);
    EXPECT_EQ(band.at(p.bx, p.by), shown.at(p.x, p.y));
  }
  // Inside: the button face.
  EXPECT_EQ(::GetSysColor(COLOR_BTNFACE), shown.at(cw / 2, ch - 10));
  // The title in white, inside the band's upper 25 rows from 8 pixels in.
  int white = 0, whiteOutside = 0;
  // Scans the top 40 rows: white pixels count as title only from column 8 onward and above row 25;
  // a white pixel anywhere else fails the test.
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < cw; ++x) {
      if (shown.at(x, y) != RGB(255, 255, 255)) continue;
      if (x >= 8 && y < 25) {
        ++white;
      } else {
        ++whiteOutside;
      }
    }
  }
  EXPECT_GT(white, 20);
  EXPECT_EQ(0, whiteOutside);
}

TEST_F(SkinControls, CloseButtonSitsInTheBandAndClosesTheWindow) {
  HWND close = Item(kSkinCloseButton);
  ASSERT_NE(nullptr, close);
  RECT client = {}, rc = {};
  ::GetClientRect(hwnd_, &client);
  ::GetWindowRect(close, &rc);
  ::MapWindowPoints(nullptr, hwnd_, reinterpret_cast<POINT*>(&rc), 2);
  // The button's left edge is 23 pixels inside the right edge and its top is at row 7, at the size
  // of the 15 x 15 close picture.
  EXPECT_EQ(client.right - 23, rc.left);
  EXPECT_EQ(7, rc.top);
  EXPECT_EQ(15, rc.right - rc.left);
  EXPECT_EQ(15, rc.bottom - rc.top);
  EXPECT_TRUE(Picture(close) == Picture(IDB_CLOSE_NORMAL));

  // The tooltip comes a second after the window.
  EXPECT_EQ(nullptr, w().tooltip());
  // The limit of 3000 leaves room over the one-second timer that creates the tooltip.
  ASSERT_TRUE(PumpUntil([this] { return w().tooltip() != nullptr; }, 3000));
  wchar_t text[64] = {};
  TOOLINFOW tool = {};
  tool.cbSize = sizeof(tool);
  tool.hwnd = hwnd_;
  // The tool was added with TTF_IDISHWND, so it is found by the button's handle on the skin
  // window.
  tool.uId = reinterpret_cast<UINT_PTR>(close);
  tool.lpszText = text;
  ::SendMessageW(w().tooltip(), TTM_GETTEXTW, 64, reinterpret_cast<LPARAM>(&tool));
  EXPECT_EQ(std::wstring(L"Close"), text);

  // The program's hand cursor over it.
  ::SendMessageW(close, WM_SETCURSOR, reinterpret_cast<WPARAM>(close), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
  // Loaded from the executable's resources; WM_SETCURSOR above must have made it the current
  // cursor.
  HCURSOR hand = ::LoadCursorW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDCUR_HAND));
  ASSERT_NE(nullptr, hand);
  EXPECT_EQ(hand, ::GetCursor());

  // It keeps its place from the right edge when the window is resized.
  ::SetWindowPos(hwnd_, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER);
  ::GetWindowRect(close, &rc);
  ::MapWindowPoints(nullptr, hwnd_, reinterpret_cast<POINT*>(&rc), 2);
  // After the resize the button sits 23 pixels inside the new width of 300.
  EXPECT_EQ(300 - 23, rc.left);

  ::SendMessageW(close, WM_MOUSEMOVE, 0, At(7, 7));
  ::SendMessageW(close, WM_LBUTTONDOWN, MK_LBUTTON, At(7, 7));
  ::SendMessageW(close, WM_LBUTTONUP, 0, At(7, 7));
  EXPECT_TRUE(PumpUntil([this] { return !::IsWindow(hwnd_); }));
  // The close click reaches the dialog as IDCANCEL, which becomes its result.
  EXPECT_EQ(IDCANCEL, w().result());
}

TEST_F(SkinControls, DraggingTheBandMovesTheWindow) {
  struct Case {
    const char* what;
    int downY;
    bool moves;
  };
  // Rows 2 and 24 are the ends of the drag band; the rows just outside it, and a point deep inside
  // the window, must not move the window.
  const Case cases[] = {
      {"row 2, top of the band", 2, true}, {"row 24, bottom of the band", 24, true},
      {"row 1", 1, false},                 {"row 25", 25, false},
      {"inside the window", 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RECT before = {}, after = {};
    ::GetWindowRect(hwnd_, &before);
    ::SendMessageW(hwnd_, WM_LBUTTONDOWN, MK_LBUTTON, At(60, c.downY));
    ::SendMessageW(hwnd_, WM_MOUSEMOVE, MK_LBUTTON, At(90, c.downY + 40));
    // The window followed, so the mouse, 5 pixels further right, is back
    // near where it was pressed in the window's own coordinates.
    ::SendMessageW(hwnd_, WM_MOUSEMOVE, MK_LBUTTON, At(c.moves ? 65 : 95, c.downY + (c.moves ? 0 : 40)));
    ::SendMessageW(hwnd_, WM_LBUTTONUP, 0, At(65, c.downY));
    ::GetWindowRect(hwnd_, &after);
    // When the window moves, the first move shifts it by (30, 40); the second point, (65, downY)
    // in the moved window, is 5 pixels right on the screen, giving 35 in total.
    EXPECT_EQ(c.moves ? before.left + 35 : before.left, after.left);
    EXPECT_EQ(c.moves ? before.top + 40 : before.top, after.top);
    // The release ends the drag, so the later move with MK_LBUTTON still set leaves the window
    // where it is.
    EXPECT_FALSE(w().dragging());
    // A move after the release leaves the window where it is.
    ::SendMessageW(hwnd_, WM_MOUSEMOVE, MK_LBUTTON, At(150, 150));
    RECT later = {};
    ::GetWindowRect(hwnd_, &later);
    EXPECT_EQ(after.left, later.left);
  }
}

TEST_F(SkinControls, SwatchFillsInsideItsBorderWithItsPaletteColour) {
  struct Case {
    int index;
    COLORREF expected;
  };
  // Entries 0 and 31 are where the swatch's colours differ from the pie's.
  const Case cases[] = {{0, 10053222}, {31, 7553602}, {5, 52479}, {61, 5056371}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    w().swatch.SetColour(c.index);
    const Picture p(Item(kSwatch));
    EXPECT_EQ(RGB(0, 0, 0), p.at(0, 0));
    EXPECT_EQ(RGB(0, 0, 0), p.at(p.width() - 1, p.height() / 2));
    EXPECT_EQ(c.expected, p.at(1, 1));
    EXPECT_EQ(c.expected, p.at(p.width() - 2, p.height() - 2));
    // Every pixel except the 1-pixel black border: for this 40 x 20 swatch, 800 - 2 * 60 + 4 = 684
    // = 38 * 18.
    EXPECT_EQ(p.width() * p.height() - 2 * (p.width() + p.height()) + 4, p.Count(c.expected));
  }
  LOGFONTW lf = {};
  ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(Item(kSwatch), WM_GETFONT, 0, 0)), sizeof(lf), &lf);
  EXPECT_EQ(std::wstring(L"MS Sans Serif"), lf.lfFaceName);
}

TEST_F(SkinControls, LinkTurnsToTheHoverColourOnlyOverItsText) {
  CHyperStaticText& link = w().link;
  HWND h = Item(kLink);
  // The line height must be known before hover tests, since hovering checks whether the mouse is
  // over the text.
  EXPECT_GT(link.lineHeight(), 0);
  EXPECT_EQ(CHyperStaticText::kNormalColour, link.TextColour());
  EXPECT_GT(Picture(h).Count(CHyperStaticText::kNormalColour), 0);

  ::SendMessageW(h, WM_MOUSEMOVE, 0, At(3, 5));
  // A point at the left of the first line counts as over the text.
  EXPECT_EQ(CHyperStaticText::kHover, link.flags());
  const Picture hovered(h);
  EXPECT_GT(hovered.Count(CHyperStaticText::kHoverColour), 0);
  EXPECT_EQ(0, hovered.Count(CHyperStaticText::kNormalColour));

  // Its tooltip shows the target.
  HWND tip = nullptr;
  // Tooltip windows are top-level, so every one is checked; TTM_GETTOOLINFOW succeeds only on the
  // tooltip that holds a tool for this link, and the last match is kept.
  for (HWND t = ::FindWindowExW(nullptr, nullptr, TOOLTIPS_CLASSW, nullptr); t != nullptr;
       t = ::FindWindowExW(nullptr, t, TOOLTIPS_CLASSW, nullptr)) {
    TOOLINFOW probe = {};
    probe.cbSize = sizeof(probe);
    probe.hwnd = hwnd_;
    probe.uId = reinterpret_cast<UINT_PTR>(h);
    if (::SendMessageW(t, TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&probe))) tip = t;
  }
  ASSERT_NE(nullptr, tip);
  wchar_t text[128] = {};
  TOOLINFOW tool = {};
  tool.cbSize = sizeof(tool);
  tool.hwnd = hwnd_;
  tool.uId = reinterpret_cast<UINT_PTR>(h);
  tool.lpszText = text;
  ::SendMessageW(tip, TTM_GETTEXTW, 128, reinterpret_cast<LPARAM>(&tool));
  EXPECT_EQ(std::wstring(L"http://localhost/cordwain-help"), text);

  // Past the end of the text (the control is wider) is not over it.
  ::SendMessageW(h, WM_MOUSEMOVE, 0, At(200, 5));
  // At column 200 the mouse is inside the control but past the text, so the hover flag clears.
  EXPECT_EQ(0u, link.flags());
  ::SendMessageW(h, WM_MOUSEMOVE, 0, At(3, 5));
  ::SendMessageW(h, WM_MOUSELEAVE, 0, 0);
  // Leaving the control clears hover even when the mouse was last over the text.
  EXPECT_EQ(0u, link.flags());
  EXPECT_GT(Picture(h).Count(CHyperStaticText::kNormalColour), 0);
}

// The pie's picture rows 50..350 fill the 400 x 300 control one to one.
COLORREF PieAt(const Picture& p, int x, int pictureY) { return p.at(x, pictureY - 50); }

TEST_F(SkinControls, PieDrawsNothingBeforeTheDriveIsReadThenItsTopAndSideColours) {
  HWND h = Item(kPie);
  const COLORREF face = ::GetSysColor(COLOR_BTNFACE);
  const Picture empty(h);
  // Before SetSpace gives it any figures, the pie draws only the button face.
  EXPECT_EQ(empty.width() * empty.height(), empty.Count(face));

  // Half used, tilt 45: h = 100, d = 40; the top is the disc (0, 60) to
  // (400, 260), the used half on the right.
  w().pie.SetSpace(2000 * 1024, 1000 * 1024);
  const Picture p(h);
  struct Probe {
    const char* what;
    int x, y;  // in the 400 x 400 picture
    COLORREF expected;
  };
  // Picture rows are converted by PieAt; the label points sit at the middle row of 200 and are
  // raised by d = 40 to row 160.
  const Probe probes[] = {
      {"used top at its label point (320, 200) raised by d", 320, 160, PieColour(kPieUsedTop)},
      {"free top at its label point", 80, 160, PieColour(kPieFreeTop)},
      {"used side below the top's rim", 300, 270, PieColour(kPieUsedSide)},
      {"free side", 100, 270, PieColour(kPieFreeSide)},
      {"above the disc", 200, 55, face},
      {"below the side", 200, 305, face},
      {"the white rim at the top", 200, 60, RGB(255, 255, 255)},
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.what);
    EXPECT_EQ(probe.expected, PieAt(p, probe.x, probe.y));
  }

  // A full drive: the top is all the used colour.
  w().pie.SetSpace(2000 * 1024, 0);
  const Picture full(h);
  // Both the free side's and the used side's label points are in the used colour.
  EXPECT_EQ(PieColour(kPieUsedTop), PieAt(full, 80, 160));
  EXPECT_EQ(PieColour(kPieUsedTop), PieAt(full, 320, 160));
  // Nothing used: no used slice at all, not a whole disc of it.
  w().pie.SetSpace(2000 * 1024, 2000 * 1024);
  const Picture unused(h);
  EXPECT_EQ(PieColour(kPieFreeTop), PieAt(unused, 320, 160));
  // With free equal to total, not a single pixel of the used top colour is drawn.
  EXPECT_EQ(0, unused.Count(PieColour(kPieUsedTop)));
}

TEST_F(SkinControls, PieReadsTheWatchedFolderDrive) {
  w().pie.SetFolder(L"C:\\");
  EXPECT_FALSE(w().pie.hasData());
  // The drive is read after SetFolder returns, so hasData becomes true only while messages are
  // pumped.
  ASSERT_TRUE(PumpUntil([this] { return w().pie.hasData(); }));
  ULARGE_INTEGER available = {}, total = {}, free = {};
  ASSERT_TRUE(::GetDiskFreeSpaceExW(L"C:\\", &available, &total, &free));
  // The pie's total must match the figure that GetDiskFreeSpaceExW reports for the same root.
  EXPECT_EQ(total.QuadPart, w().pie.totalBytes());
  EXPECT_GT(w().pie.totalBytes(), 0u);
}

TEST_F(SkinControls, PieClickTogglesRotation) {
  CapacityPie& pie = w().pie;
  HWND h = Item(kPie);
  pie.SetSpace(2000 * 1024, 1000 * 1024);
  EXPECT_FALSE(pie.rotating());
  ::SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, At(100, 100));
  ::SendMessageW(h, WM_LBUTTONUP, 0, At(100, 100));
  EXPECT_TRUE(pie.rotating());
  // Rotation lowers the start angle from 90; reaching 88 shows that it turns.
  ASSERT_TRUE(PumpUntil([&] { return pie.startAngle() <= 88.0; }));

  ::SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, At(100, 100));
  ::SendMessageW(h, WM_LBUTTONUP, 0, At(100, 100));
  EXPECT_FALSE(pie.rotating());
  const double stopped = pie.startAngle();
  // Three rotation periods later it has not moved.
  PumpUntil([] { return false; }, 150);
  // An exact comparison, because a stopped pie must leave the angle untouched.
  EXPECT_EQ(stopped, pie.startAngle());
}

TEST_F(SkinControls, PieRightDragTiltsAndTurnsWithinLimits) {
  CapacityPie& pie = w().pie;
  HWND h = Item(kPie);
  pie.SetSpace(2000 * 1024, 1000 * 1024);
  ::SendMessageW(h, WM_RBUTTONDOWN, MK_RBUTTON, At(200, 150));
  struct Move {
    int x, y;
    double tilt, start;
  };
  // The table shows 0.2 degrees of tilt per pixel of upward movement and 0.2 degrees of start
  // angle per pixel of rightward movement, with tilt held between 20 and 90.
  const Move moves[] = {
      {200, 140, 47.0, 90.0},    // up 10: +2
      {210, 140, 47.0, 92.0},    // right 10: +2
      {210, -500, 90.0, 92.0},   // far up: held at 90
      {210, 2000, 20.0, 92.0},   // far down: held at 20
      {1990, 2000, 20.0, 448.0}, // right 1780 pixels: 92 + 356
      {2005, 2000, 20.0, 90.0},  // to 451, past 450: back to 90
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(testing::Message() << m.x << "," << m.y);
    ::SendMessageW(h, WM_MOUSEMOVE, MK_RBUTTON, At(m.x, m.y));
    // Each move is measured from the press at (200, 150), not from the previous move.
    EXPECT_NEAR(m.tilt, pie.tilt(), 1e-9);
    EXPECT_NEAR(m.start, pie.startAngle(), 1e-9);
  }
  ::SendMessageW(h, WM_RBUTTONUP, 0, At(2005, 2000));
  // Moves without the right button change nothing.
  ::SendMessageW(h, WM_MOUSEMOVE, 0, At(0, 0));
  // The tilt stays at the last clamped value after the button is released.
  EXPECT_NEAR(20.0, pie.tilt(), 1e-9);
  // A flat pie: at tilt 20 (h = 156, d = 62) the top spans rows 94 to 182
  // and the side reaches down to row 244.
  const Picture p(h);
  // Row 138 falls inside the top's rows 94 to 182, row 200 inside the side, and row 90 lies above
  // the disc.
  EXPECT_EQ(PieColour(kPieUsedTop), PieAt(p, 300, 138));
  EXPECT_EQ(PieColour(kPieUsedSide), PieAt(p, 300, 200));
  EXPECT_EQ(::GetSysColor(COLOR_BTNFACE), PieAt(p, 300, 90));
}

}  // namespace
}  // namespace cw
