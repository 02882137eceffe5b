#include "find_file_dialog.h"

#include <commctrl.h>

#include <cwchar>
#include <string>
#include <utility>

#include "resource.h"
#include "resources.h"
#include "wide.h"

namespace cw {
namespace {

// The controls below the first separator: shown only in the long form.
constexpr int kConditionControls[] = {
    IDC_FIND_DATE_CHECK, IDC_FIND_CREATED,   IDC_FIND_ACCESSED, IDC_FIND_MODIFIED,  IDC_FIND_DATE,
    IDC_FIND_BEFORE,     IDC_FIND_AFTER,     IDC_FIND_SIZE_CHECK, IDC_FIND_MORE,    IDC_FIND_LESS,
    IDC_FIND_SIZE,       IDC_FIND_SIZE_SPIN, IDC_FIND_SIZE_UNIT, IDC_FIND_LOWER_SEPARATOR};
// Enabled only while "Check date :" is checked.
constexpr int kDateControls[] = {IDC_FIND_CREATED, IDC_FIND_ACCESSED, IDC_FIND_MODIFIED,
                                 IDC_FIND_DATE,    IDC_FIND_BEFORE,   IDC_FIND_AFTER};
// Enabled only while "File size :" is checked.
constexpr int kSizeControls[] = {IDC_FIND_MORE, IDC_FIND_LESS, IDC_FIND_SIZE, IDC_FIND_SIZE_SPIN};

constexpr int kSizeMaxChars = 5;
// The template's width in dialog units.
constexpr int kTemplateWidth = 250;

// The bottom edge of a control in the window's client coordinates.
int BottomOf(HWND window, HWND control) {
  RECT r = {};
  ::GetWindowRect(control, &r);
  ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
  return r.bottom;
}

}  // namespace

CW_BEGIN_MESSAGE_MAP(FindFileDialog, SkinDialog)
  CW_ON_CONTROL(BN_CLICKED, IDC_FIND_ADVANCED, OnToggle)
  CW_ON_CONTROL(BN_CLICKED, IDC_FIND_DATE_CHECK, OnDateCheck)
  CW_ON_CONTROL(BN_CLICKED, IDC_FIND_SIZE_CHECK, OnSizeCheck)
CW_END_MESSAGE_MAP()

FindFileDialog::FindFileDialog(HWND owner, SearchCriteria initial)
    : SkinDialog(IDD_FIND_FILE, owner), criteria_(std::move(initial)) {
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_UPDOWN_CLASS | ICC_DATE_CLASSES};
  ::InitCommonControlsEx(&controls);
}

std::optional<SearchCriteria> FindFileDialog::Run() {
  if (DoModal() != IDOK) return std::nullopt;
  return criteria_;
}

bool FindFileDialog::OnInitDialog() {
  SkinDialog::OnInitDialog();
  SetText(fw::LoadStrOr(IDS_FIND_TITLE, L"Find File"));
  ::SendMessageW(Item(IDC_FIND_SIZE), EM_LIMITTEXT, kSizeMaxChars, 0);
  ::SendMessageW(Item(IDC_FIND_SIZE_SPIN), UDM_SETRANGE32, 0, kSearchSizeMaxKb);
  Fill();

  // The window has no system frame once skinned: it is as wide as the
  // template, and as high as the form shown. Centred over its owner, or
  // over the work area without one.
  RECT width = {0, 0, kTemplateWidth, 0};
  ::MapDialogRect(hwnd_, &width);
  ::SetWindowPos(hwnd_, nullptr, 0, 0, width.right, 1, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ShowForm(false);
  RECT window = {}, over = {};
  ::GetWindowRect(hwnd_, &window);
  if (parent_ == nullptr || !::GetWindowRect(parent_, &over)) ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &over, 0);
  const int w = window.right - window.left;
  const int h = window.bottom - window.top;
  ::SetWindowPos(hwnd_, nullptr, over.left + ((over.right - over.left) - w) / 2,
                 over.top + ((over.bottom - over.top) - h) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  FocusItem(IDC_FIND_PATTERN);
  ::SendMessageW(Item(IDC_FIND_PATTERN), EM_SETSEL, 0, -1);
  return false;  // the focus is set
}

void FindFileDialog::Fill() {
  SetItemText(IDC_FIND_PATTERN, ToWide(criteria_.pattern));
  ::CheckDlgButton(hwnd_, IDC_FIND_DATE_CHECK, criteria_.dateCheck ? BST_CHECKED : BST_UNCHECKED);
  CheckRadio(IDC_FIND_CREATED, IDC_FIND_MODIFIED, IDC_FIND_CREATED + static_cast<int>(criteria_.dateKind));
  CheckRadio(IDC_FIND_BEFORE, IDC_FIND_AFTER, IDC_FIND_BEFORE + static_cast<int>(criteria_.dateDirection));
  // The picker shows the chosen day; any moment of it stands for the day.
  const LocalDay day = LocalDayOf(criteria_.date);
  SYSTEMTIME shown = {};
  shown.wYear = static_cast<WORD>(day.year);
  shown.wMonth = static_cast<WORD>(day.month);
  shown.wDay = static_cast<WORD>(day.day);
  ::SendMessageW(Item(IDC_FIND_DATE), DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&shown));
  ::CheckDlgButton(hwnd_, IDC_FIND_SIZE_CHECK, criteria_.sizeCheck ? BST_CHECKED : BST_UNCHECKED);
  CheckRadio(IDC_FIND_MORE, IDC_FIND_LESS, IDC_FIND_MORE + static_cast<int>(criteria_.sizeDirection));
  const std::uint32_t kb = criteria_.sizeKb > kSearchSizeMaxKb ? kSearchSizeMaxKb : criteria_.sizeKb;
  ::SendMessageW(Item(IDC_FIND_SIZE_SPIN), UDM_SETPOS32, 0, static_cast<LPARAM>(kb));
  SetItemText(IDC_FIND_SIZE, std::to_wstring(kb));
  EnableConditions();
}

SearchCriteria FindFileDialog::Entered() const {
  SearchCriteria c = criteria_;
  c.pattern = ToU16(GetItemText(IDC_FIND_PATTERN));
  c.dateCheck = Checked(IDC_FIND_DATE_CHECK);
  c.dateKind = Checked(IDC_FIND_ACCESSED)   ? SearchDateKind::kAccessed
               : Checked(IDC_FIND_MODIFIED) ? SearchDateKind::kModified
                                            : SearchDateKind::kCreated;
  c.dateDirection = Checked(IDC_FIND_AFTER) ? SearchDateDirection::kAfter : SearchDateDirection::kBefore;
  SYSTEMTIME picked = {};
  if (::SendMessageW(Item(IDC_FIND_DATE), DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&picked)) == GDT_VALID) {
    c.date = LocalMidnight({picked.wYear, picked.wMonth, picked.wDay});
  }
  c.sizeCheck = Checked(IDC_FIND_SIZE_CHECK);
  c.sizeDirection = Checked(IDC_FIND_LESS) ? SearchSizeDirection::kLessThan : SearchSizeDirection::kMoreThan;
  // The box takes digits only; an empty one is 0 and a typed number above
  // the spin's range is taken as its top.
  const long typed = std::wcstol(GetItemText(IDC_FIND_SIZE).c_str(), nullptr, 10);
  c.sizeKb = typed <= 0 ? 0 : typed > static_cast<long>(kSearchSizeMaxKb) ? kSearchSizeMaxKb
                                                                          : static_cast<std::uint32_t>(typed);
  return c;
}

bool FindFileDialog::OnOK() {
  criteria_ = Entered();
  return false;  // ends with IDOK
}

void FindFileDialog::OnToggle() { ShowForm(!advanced_); }

void FindFileDialog::ShowForm(bool advanced) {
  advanced_ = advanced;
  // Leaving the long form with the focus on a condition would leave it on
  // a hidden control.
  HWND focus = ::GetFocus();
  for (int id : kConditionControls) {
    if (!advanced && Item(id) == focus) FocusItem(IDC_FIND_ADVANCED);
    ShowItem(id, advanced);
  }
  SetItemText(IDC_FIND_ADVANCED, fw::LoadStrOr(IDS_FIND_ADVANCED, L"Advanced") + (advanced ? L" <<" : L" >>"));
  // The cut lies at the separator's lower edge; the skin's bottom border
  // is drawn below it.
  const int cut = BottomOf(hwnd_, Item(advanced ? IDC_FIND_LOWER_SEPARATOR : IDC_FIND_SEPARATOR));
  RECT window = {};
  ::GetWindowRect(hwnd_, &window);
  ::SetWindowPos(hwnd_, nullptr, 0, 0, window.right - window.left, cut + SkinBand::kFrame,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::InvalidateRect(hwnd_, nullptr, TRUE);
  ::UpdateWindow(hwnd_);
}

void FindFileDialog::OnDateCheck() { EnableConditions(); }

void FindFileDialog::OnSizeCheck() { EnableConditions(); }

void FindFileDialog::EnableConditions() {
  const bool date = Checked(IDC_FIND_DATE_CHECK);
  for (int id : kDateControls) EnableItem(id, date);
  const bool size = Checked(IDC_FIND_SIZE_CHECK);
  for (int id : kSizeControls) EnableItem(id, size);
}

void FindFileDialog::CheckRadio(int first, int last, int chosen) {
  ::CheckRadioButton(hwnd_, first, last, chosen >= first && chosen <= last ? chosen : first);
}

bool FindFileDialog::Checked(int id) const { return ::IsDlgButtonChecked(hwnd_, id) == BST_CHECKED; }

std::optional<SearchCriteria> ShowFindFileDialog(HWND owner, const SearchCriteria& initial) {
  FindFileDialog dialog(owner, initial);
  return dialog.Run();
}

}  // namespace cw
