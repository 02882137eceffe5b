/*
 * Moves the General settings between a SecurityRecord and the dialog's check boxes and minutes
 * box. Load fills the controls, and Store reads them back through Shown and writes both the
 * options and lock-options values. Every click or edit is passed on through ReportChanged. The
 * minutes box is rewritten into plain form while the user types, refilled with the minimum when it
 * is left empty, and enabled together with its spin only while the auto-lock box is checked.
 * OnInitDialog sets the box limit and the spin range before Load brings in stored values.
 */
#include "general_page.h"

#include <commctrl.h>

#include <cwchar>
#include <string>

#include "resource.h"

namespace cw {
namespace {

// Three characters are enough for the three-digit top of the 1 to 100 range.
constexpr int kMinutesMaxChars = 3;

}  // namespace

CW_BEGIN_MESSAGE_MAP(GeneralPage, SettingsPage)
  CW_ON_CONTROL(BN_CLICKED, IDC_GENERAL_MOVE, OnOptionClicked)
  CW_ON_CONTROL(BN_CLICKED, IDC_GENERAL_TOPMOST, OnOptionClicked)
  CW_ON_CONTROL(BN_CLICKED, IDC_GENERAL_SECURE_DELETE, OnOptionClicked)
  CW_ON_CONTROL(BN_CLICKED, IDC_GENERAL_COMPRESS, OnOptionClicked)
  CW_ON_CONTROL(BN_CLICKED, IDC_GENERAL_AUTO_LOCK, OnAutoLockClicked)
  CW_ON_CONTROL(EN_CHANGE, IDC_GENERAL_MINUTES, OnMinutesChanged)
  CW_ON_CONTROL(EN_KILLFOCUS, IDC_GENERAL_MINUTES, OnMinutesLeft)
CW_END_MESSAGE_MAP()

GeneralPage::GeneralPage(std::function<void()> onChanged) : SettingsPage(IDD_GENERAL_PAGE, std::move(onChanged)) {
  // The spin is an up-down control, and its class must be registered before the dialog is built
  // from its template.
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_UPDOWN_CLASS};
  ::InitCommonControlsEx(&controls);
}

bool GeneralPage::OnInitDialog() {
  Loading loading(*this);
  ::SendMessageW(Item(IDC_GENERAL_MINUTES), EM_LIMITTEXT, kMinutesMaxChars, 0);
  ::SendMessageW(Item(IDC_GENERAL_SPIN), UDM_SETRANGE32, kAutoLockMinutesMin, kAutoLockMinutesMax);
  // Starts at the minimum so the box is not empty before Load puts in the stored value.
  ShowMinutes(kAutoLockMinutesMin);
  // Runs after Load and after each auto-lock click, so the box and spin follow the check box.
  EnableMinutes();
  return true;
}

void GeneralPage::Load(const SecurityRecord& record) {
  Loading loading(*this);
  const GeneralSettings s = ReadGeneralSettings(record.options(), record.lock_options());
  SetChecked(IDC_GENERAL_MOVE, s.moveOnImport);
  SetChecked(IDC_GENERAL_SECURE_DELETE, s.secureDelete);
  SetChecked(IDC_GENERAL_COMPRESS, s.compress);
  SetChecked(IDC_GENERAL_TOPMOST, s.topmost);
  SetChecked(IDC_GENERAL_AUTO_LOCK, s.autoLock);
  ShowMinutes(s.minutes);
  EnableMinutes();
}

GeneralSettings GeneralPage::Shown() const {
  GeneralSettings s;
  s.moveOnImport = IsChecked(IDC_GENERAL_MOVE);
  s.secureDelete = IsChecked(IDC_GENERAL_SECURE_DELETE);
  s.compress = IsChecked(IDC_GENERAL_COMPRESS);
  s.topmost = IsChecked(IDC_GENERAL_TOPMOST);
  s.autoLock = IsChecked(IDC_GENERAL_AUTO_LOCK);
  // An empty box counts as 0, which is stored as 1.
  s.minutes = TypedMinutes(static_cast<int>(std::wcstol(GetItemText(IDC_GENERAL_MINUTES).c_str(), nullptr, 10)));
  return s;
}

void GeneralPage::Store(SecurityRecord& record) {
  const GeneralSettings s = Shown();
  record.set_options(StoreGeneralOptions(record.options(), s));
  record.set_lock_options(StoreLockOptions(s));
}

void GeneralPage::OnOptionClicked() { ReportChanged(); }

void GeneralPage::OnAutoLockClicked() {
  EnableMinutes();
  ReportChanged();
}

void GeneralPage::OnMinutesChanged() {
  const std::wstring text = GetItemText(IDC_GENERAL_MINUTES);
  // An empty box is left alone while the user types; it counts as 1.
  if (!text.empty()) {
    const int typed = static_cast<int>(std::wcstol(text.c_str(), nullptr, 10));
    const int minutes = TypedMinutes(typed);
    // Rewrites the box when TypedMinutes changes the value or the text is not in plain form. For
    // example, "007" parses to 7 but differs from "7", so the box becomes the kept value for 7.
    if (minutes != typed || text != std::to_wstring(typed)) {
      // Setting the text notifies again, with a value that stays.
      ShowMinutes(minutes);
      // Puts the caret after the rewritten digits so that typing continues at the end.
      const int end = ::GetWindowTextLengthW(Item(IDC_GENERAL_MINUTES));
      ::SendMessageW(Item(IDC_GENERAL_MINUTES), EM_SETSEL, end, end);
    }
  }
  ReportChanged();
}

void GeneralPage::OnMinutesLeft() {
  // An empty box is allowed only while typing; losing focus fills it with the minimum.
  if (GetItemText(IDC_GENERAL_MINUTES).empty()) ShowMinutes(kAutoLockMinutesMin);
}

void GeneralPage::EnableMinutes() {
  const bool on = IsChecked(IDC_GENERAL_AUTO_LOCK);
  EnableItem(IDC_GENERAL_MINUTES, on);
  EnableItem(IDC_GENERAL_SPIN, on);
}

void GeneralPage::ShowMinutes(int minutes) {
  // The spin writes its position into the box.
  ::SendMessageW(Item(IDC_GENERAL_SPIN), UDM_SETPOS32, 0, minutes);
  SetItemText(IDC_GENERAL_MINUTES, std::to_wstring(minutes));
}

}  // namespace cw
