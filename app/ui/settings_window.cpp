#include "settings_window.h"

#include <commctrl.h>

#include <utility>

#include "about_page.h"
#include "capacity_page.h"
#include "general_page.h"
#include "log_page.h"
#include "resource.h"
#include "resources.h"

namespace cw {

namespace {

// The skin number in the option flags; every Apply sets it back to 0.
constexpr std::uint8_t kSkinNumberBits = 0x07;

void Place(HWND control, const RECT& r) {
  ::SetWindowPos(control, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

RECT ButtonAt(int left) {
  return {left, SettingsLayout::kButtonTop, left + SettingsLayout::kButtonWidth,
          SettingsLayout::kButtonTop + SettingsLayout::kButtonHeight};
}

}  // namespace

CW_BEGIN_MESSAGE_MAP(SettingsWindow, SkinDialog)
  CW_ON_COMMAND(IDC_SETTINGS_APPLY, OnApply)
CW_END_MESSAGE_MAP()

SettingsWindow::SettingsWindow(HWND owner, SecurityRecord& record, SettingsServices services)
    : SkinDialog(IDD_SETTINGS, owner), record_(record), services_(std::move(services)) {
  // The tree's pages, in the order the user sees them.
  auto changed = [this] { OnPageChanged(); };
  auto general = std::make_unique<GeneralPage>(changed);
  auto password = std::make_unique<PasswordPage>(changed, services_.log);
  auto log = std::make_unique<LogPage>(changed);
  general_ = general.get();
  password_ = password.get();
  log_ = log.get();
  pages_.push_back({IDS_PAGE_GENERAL, L"General", std::move(general)});
  pages_.push_back({IDS_PAGE_PASSWORD, L"Password", std::move(password)});
  pages_.push_back({IDS_PAGE_CAPACITY, L"Capacity",
                    std::make_unique<CapacityPage>(services_.areaDrive, [this] { OnReallocate(); })});
  pages_.push_back({IDS_PAGE_LOGS, L"Cordwain Logs", std::move(log)});
  pages_.push_back({IDS_PAGE_ABOUT, L"About Cordwain", std::make_unique<AboutPage>()});
}

SettingsWindow::~SettingsWindow() = default;

bool SettingsWindow::OnInitDialog() {
  SkinDialog::OnInitDialog();
  SetText(fw::LoadStrOr(IDS_SETTINGS_TITLE, L"Settings"));
  PlaceControls();
  if (!AddPages()) {
    EndDialog(-1);
    return true;
  }
  EnableItem(IDC_SETTINGS_APPLY, false);
  // "General" is selected first; selecting it shows its page.
  ::SendMessageW(Item(IDC_SETTINGS_TREE), TVM_SELECTITEM, TVGN_CARET,
                 reinterpret_cast<LPARAM>(pages_.front().item));
  ShowPage(pages_.front().item);
  return true;
}

void SettingsWindow::PlaceControls() {
  // The window has no system frame once skinned: its window and client
  // sizes are the same.
  RECT frame = {0, 0, SettingsLayout::kWidth, SettingsLayout::kHeight};
  ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongW(hwnd_, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(::GetWindowLongW(hwnd_, GWL_EXSTYLE)));
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  RECT work = {};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  ::SetWindowPos(hwnd_, nullptr, work.left + ((work.right - work.left) - width) / 2,
                 work.top + ((work.bottom - work.top) - height) / 2, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  Place(Item(IDC_SETTINGS_TREE), SettingsLayout::kTree);
  ::SendMessageW(Item(IDC_SETTINGS_TREE), TVM_SETITEMHEIGHT, SettingsLayout::kTreeItemHeight, 0);
  Place(Item(IDOK), ButtonAt(SettingsLayout::kOkLeft));
  Place(Item(IDCANCEL), ButtonAt(SettingsLayout::kCancelLeft));
  Place(Item(IDC_SETTINGS_APPLY), ButtonAt(SettingsLayout::kApplyLeft));
}

bool SettingsWindow::AddPages() {
  HWND tree = Item(IDC_SETTINGS_TREE);
  for (Page& p : pages_) {
    if (!p.page->CreatePage(hwnd_)) return false;
    p.page->Load(record_);
    Place(p.page->hwnd(), SettingsLayout::kPage);
    std::wstring title = fw::LoadStrOr(p.titleId, p.fallbackTitle);
    TVINSERTSTRUCTW insert = {};
    insert.hParent = TVI_ROOT;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT;
    insert.item.pszText = title.data();
    p.item = reinterpret_cast<HTREEITEM>(::SendMessageW(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&insert)));
    if (p.item == nullptr) return false;
  }
  return true;
}

void SettingsWindow::ShowPage(HTREEITEM item) {
  // Hide first, then show, so that two pages are never visible together.
  for (Page& p : pages_) {
    if (p.item != item) ::ShowWindow(p.page->hwnd(), SW_HIDE);
  }
  for (Page& p : pages_) {
    if (p.item == item) ::ShowWindow(p.page->hwnd(), SW_SHOW);
  }
}

bool SettingsWindow::OnMessage(UINT message, WPARAM /*wParam*/, LPARAM lParam, LRESULT& result) {
  if (message != WM_NOTIFY) return false;
  const auto* header = reinterpret_cast<const NMHDR*>(lParam);
  if (header->idFrom != IDC_SETTINGS_TREE || (header->code != TVN_SELCHANGEDW && header->code != TVN_SELCHANGEDA)) {
    return false;
  }
  ShowPage(reinterpret_cast<const NMTREEVIEWW*>(lParam)->itemNew.hItem);
  result = 0;
  return true;
}

void SettingsWindow::OnPageChanged() {
  if (hwnd_ != nullptr) EnableItem(IDC_SETTINGS_APPLY, true);
}

bool SettingsWindow::Apply() {
  // The order matters: the General page writes its option bits and the lock
  // byte, the skin number is cleared, the Logs page writes "Write log",
  // then the Password page its new verifier.
  SecurityRecord updated = record_;
  general_->Store(updated);
  updated.set_options(static_cast<std::uint8_t>(updated.options() & ~kSkinNumberBits));
  log_->Store(updated);
  // A password change shows its page first: its messages and question
  // belong there, and a refusal leaves the user on it.
  if (password_->Requested()) ShowPasswordPage();
  const PasswordPage::Outcome password = password_->ApplyChange(updated);
  if (password == PasswordPage::Outcome::kRefused) return false;
  // The caller's record takes the new settings only once they are saved,
  // so that it never holds what the saved record does not; the same holds
  // for the current password, which must keep matching the record's
  // verifier.
  if (services_.save && !services_.save(updated)) {
    if (password == PasswordPage::Outcome::kChanged) password_->Discard();
    return false;
  }
  record_ = updated;
  if (password == PasswordPage::Outcome::kChanged) password_->Commit(services_.setCurrentPassword);
  EnableItem(IDC_SETTINGS_APPLY, false);
  return true;
}

void SettingsWindow::ShowPasswordPage() {
  for (const Page& p : pages_) {
    if (p.page.get() != password_) continue;
    // Selecting the item shows its page; an item that was selected already
    // sends no notification, so the page is shown here too.
    ::SendMessageW(Item(IDC_SETTINGS_TREE), TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(p.item));
    ShowPage(p.item);
    break;
  }
}

// Nothing unapplied is stored: the area is about to be emptied and created
// anew, and the caller decides what happens next.
void SettingsWindow::OnReallocate() { EndDialog(kSettingsReallocate); }

void SettingsWindow::OnApply() { Apply(); }

bool SettingsWindow::OnOK() {
  // A failed save keeps the window open with Apply enabled.
  return !Apply();
}

INT_PTR ShowSettings(HWND owner, SecurityRecord& record, const SettingsServices& services) {
  SettingsWindow window(owner, record, services);
  return window.DoModal();
}

}  // namespace cw
