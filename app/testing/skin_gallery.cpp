// Shows the skin and the drawn controls together in one skinned window, for
// looking at them (and for a picture by window_snapshot):
//
//   skin_gallery
//
// The window holds the file-manager window's top band with its picture
// buttons, a row of colour swatches, a link and the capacity pie at 60 %
// used. Closing the window ends the program.
#include <windows.h>

#include <commctrl.h>

#include <memory>
#include <vector>

#include "capacity_pie.h"
#include "colour_swatch.h"
#include "handles.h"
#include "hyper_static_text.h"
#include "picture_button.h"
#include "resource.h"
#include "skin_dialog.h"

namespace {

// A popup dialog of 8-point "MS Shell Dlg" with no controls.
std::vector<WORD> EmptyTemplate(const wchar_t* title) {
  std::vector<WORD> t;
  const DWORD style = WS_POPUP | WS_VISIBLE | DS_SETFONT | DS_CENTER;
  t.insert(t.end(), {LOWORD(style), HIWORD(style), 0, 0, 0, 0, 0, 300, 200, 0, 0});
  for (const wchar_t* c = title; *c != 0; ++c) t.push_back(*c);
  t.push_back(0);
  t.push_back(8);
  for (const wchar_t* c = L"MS Shell Dlg"; *c != 0; ++c) t.push_back(*c);
  t.push_back(0);
  return t;
}

class Gallery : public cw::SkinDialog {
 public:
  explicit Gallery(const DLGTEMPLATE* tmpl) : cw::SkinDialog(tmpl) {}

 protected:
  bool OnInitDialog() override {
    cw::SkinDialog::OnInitDialog();
    const int width = 600;
    ::SetWindowPos(hwnd(), nullptr, 0, 0, width, 430, SWP_NOMOVE | SWP_NOZORDER);
    HFONT font = reinterpret_cast<HFONT>(::SendMessageW(hwnd(), WM_GETFONT, 0, 0));
    int next = 2000;
    auto make = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int h) {
      HWND c = ::CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style, x, y, w, h, hwnd(),
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(next++)), nullptr, nullptr);
      ::SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
      return c;
    };
    // The file-manager window's top band, buttons over it as that window
    // places them (top edges 10 and 13 from the band's top).
    const int bandTop = 36;
    HWND band = make(L"STATIC", L"", SS_BITMAP, 3, bandTop, 0, 0);
    // The static shows the bitmap but does not own it.
    bandPicture_.reset(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDB_FM_TOP), IMAGE_BITMAP, 0, 0, 0));
    ::SendMessageW(band, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bandPicture_.get()));
    const UINT tools[][3] = {{IDB_IMPORT_NORMAL, IDB_IMPORT_HOT, IDB_IMPORT_PRESSED},
                             {IDB_EXPORT_NORMAL, IDB_EXPORT_HOT, IDB_EXPORT_PRESSED},
                             {IDB_VIEW_NORMAL, IDB_VIEW_HOT, IDB_VIEW_PRESSED},
                             {IDB_BACKUP_NORMAL, IDB_BACKUP_HOT, IDB_BACKUP_PRESSED},
                             {IDB_SETTINGS_NORMAL, IDB_SETTINGS_HOT, IDB_SETTINGS_PRESSED},
                             {IDB_FIND_NORMAL, IDB_FIND_HOT, IDB_FIND_PRESSED}};
    for (int i = 0; i < 6; ++i) {
      AddButton(make(L"BUTTON", L"", 0, 3 + 180 - 120 + 45 * i, bandTop + 10, 1, 1), tools[i][0], tools[i][1],
                tools[i][2]);
    }
    // One picture of each look side by side: normal, hot, pressed.
    const UINT title[][3] = {{IDB_LOCK_NORMAL, IDB_LOCK_HOT, IDB_LOCK_PRESSED},
                             {IDB_MINIMIZE_NORMAL, IDB_MINIMIZE_HOT, IDB_MINIMIZE_PRESSED},
                             {IDB_MAXIMIZE_NORMAL, IDB_MAXIMIZE_HOT, IDB_MAXIMIZE_PRESSED},
                             {IDB_RESTORE_NORMAL, IDB_RESTORE_HOT, IDB_RESTORE_PRESSED},
                             {IDB_CLOSE_NORMAL, IDB_CLOSE_HOT, IDB_CLOSE_PRESSED}};
    for (int i = 0; i < 5; ++i) {
      for (int look = 0; look < 3; ++look) {
        // The normal look on the band, the others below it.
        const int y = look == 0 ? bandTop + 13 : bandTop + 43 + 17 * look;
        AddButton(make(L"BUTTON", L"", 0, 420 + 17 * i, y, 1, 1), title[i][look]);
      }
    }
    // Under the buttons.
    ::SetWindowPos(band, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    for (int i = 0; i < 16; ++i) {
      auto swatch = std::make_unique<cw::ColourSwatch>();
      swatch->Attach(make(L"STATIC", L"", 0, 12 + 26 * i, 140, 22, 16));
      swatch->SetColour(i);
      controls_.push_back(std::move(swatch));
    }
    auto link = std::make_unique<cw::CHyperStaticText>();
    link->Attach(make(L"STATIC", L"Cordwain keeps your files enciphered.", 0, 12, 164, 300, 16));
    controls_.push_back(std::move(link));
    auto pie = std::make_unique<cw::CapacityPie>();
    pie->Attach(make(L"STATIC", L"", 0, 12, 188, 300, 225));
    pie->SetSpace(100ull << 20, 40ull << 20);
    controls_.push_back(std::move(pie));
    return true;
  }
 private:
  void AddButton(HWND h, UINT normal, UINT hot = 0, UINT pressed = 0) {
    auto b = std::make_unique<cw::PictureButton>();
    b->Attach(h);
    b->SetImages(normal, hot, pressed);
    controls_.push_back(std::move(b));
  }
  std::vector<std::unique_ptr<cw::SubclassedControl>> controls_;
  fw::UniqueGdiObject bandPicture_;
};

}  // namespace

int wmain() {
  INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_WIN95_CLASSES};
  ::InitCommonControlsEx(&icc);
  std::vector<WORD> tmpl = EmptyTemplate(L"Cordwain skin");
  Gallery gallery(reinterpret_cast<const DLGTEMPLATE*>(tmpl.data()));
  gallery.DoModal();
  return 0;
}
