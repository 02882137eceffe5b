// The Find File dialog as the user drives it from a second thread: the
// short and long forms, the toggle, the conditions' enabling, the size
// spin, and what "Find now" and Cancel hand back.
#include "find_file_dialog.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "resource.h"
#include "ui_driver.h"

namespace cw {
namespace {

using fw::testing::ItemText;
using fw::testing::PressButton;

// The long form's controls, lower separator included: every one is hidden in the short form and
// shown in the long one, so the tests check visibility over the whole list in one loop.
constexpr int kConditions[] = {IDC_FIND_DATE_CHECK, IDC_FIND_CREATED,   IDC_FIND_ACCESSED,  IDC_FIND_MODIFIED,
                               IDC_FIND_DATE,       IDC_FIND_BEFORE,    IDC_FIND_AFTER,     IDC_FIND_SIZE_CHECK,
                               IDC_FIND_MORE,       IDC_FIND_LESS,      IDC_FIND_SIZE,      IDC_FIND_SIZE_SPIN,
                               IDC_FIND_SIZE_UNIT,  IDC_FIND_LOWER_SEPARATOR};

// Shows the dialog while `drive` works it from another thread; what the
// dialog handed back.
std::optional<SearchCriteria> RunDialog(const std::function<void(HWND dialog)>& drive,
                                        const SearchCriteria& initial = {}) {
  // The driver thread captures `drive` by reference. That is sound only because the join below
  // comes before RunDialog returns. Run blocks this thread in the dialog's modal loop while the
  // driver works the window.
  std::thread driver([&] {
    HWND w = fw::testing::WaitForWindow(L"#32770", L"Find File");
    // When no dialog window turns up, `drive` is skipped, so none of its expectations run.
    if (w == nullptr) return;
    // Polls up to 500 times at 10 ms, about five seconds, so `drive` starts on a dialog that is
    // already on screen.
    for (int i = 0; i < 500 && !::IsWindowVisible(w); ++i) ::Sleep(10);
    drive(w);
    // Closes a dialog that `drive` left open, so that Run returns and the join can finish.
    // PressButton only posts, so a "Find now" posted by `drive` is still queued ahead of this
    // Cancel, and the dialog ends with OK.
    if (::IsWindow(w) && ::IsWindowVisible(w)) PressButton(w, IDCANCEL);
  });
  // Made only after the driver has started; the driver finds it by class and title. With no owner,
  // the dialog is a top-level window.
  FindFileDialog dialog(nullptr, initial);
  std::optional<SearchCriteria> result = dialog.Run();
  // Joined before the result is returned, so anything the driver wrote through captured references
  // is complete once RunDialog returns.
  driver.join();
  return result;
}

// A click on a button, done when this returns (PressButton only posts it).
void Click(HWND dialog, int id) { ::SendMessageW(::GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

// `!= FALSE` turns the BOOL into a bool that EXPECT_TRUE and EXPECT_FALSE can take.
bool Visible(HWND dialog, int id) { return ::IsWindowVisible(::GetDlgItem(dialog, id)) != FALSE; }
bool Enabled(HWND dialog, int id) { return ::IsWindowEnabled(::GetDlgItem(dialog, id)) != FALSE; }

// The client rectangle's top is always 0, so its bottom is the client height.
int ClientHeight(HWND dialog) {
  RECT r = {};
  ::GetClientRect(dialog, &r);
  return r.bottom;
}

// Puts one layout fault on each line. An empty result means no faults, and a failed comparison
// with an empty string prints them all.
std::wstring Faults(HWND dialog) {
  std::wstring all;
  for (const std::wstring& f : fw::testing::LayoutFaults(dialog)) all += f + L"\n";
  return all;
}

// The time fields stay zero. GDT_VALID makes the picker hold this day rather than no date.
void SetDate(HWND dialog, WORD y, WORD m, WORD d) {
  SYSTEMTIME day = {};
  day.wYear = y;
  day.wMonth = m;
  day.wDay = d;
  ::SendMessageW(::GetDlgItem(dialog, IDC_FIND_DATE), DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&day));
}

TEST(FindFileDialog, OpensInTheShortFormWithPatternAndButtonsOnly) {
  RunDialog([](HWND w) {
    EXPECT_EQ(L"Find File", fw::testing::WindowText(w));
    EXPECT_EQ(L"Enter the name of the file you want to find. If you do not know the full file name, you can use "
              L"Windows wildcards such as the question mark (?) and asterisk (* ).",
              ItemText(w, IDC_FIND_PROMPT));
    EXPECT_EQ(L"*.*", ItemText(w, IDC_FIND_PATTERN));
    EXPECT_EQ(L"Find now", ItemText(w, IDOK));
    EXPECT_EQ(L"Cancel", ItemText(w, IDCANCEL));
    EXPECT_EQ(L"Advanced >>", ItemText(w, IDC_FIND_ADVANCED));
    // Cut at the first separator's lower edge, with the skin's border below.
    const RECT separator = fw::testing::ItemRect(w, IDC_FIND_SEPARATOR);
    // The cut lies 3 pixels below the separator: a separator whose bottom is at 100 gives a client
    // height of 103.
    EXPECT_EQ(separator.bottom + 3, ClientHeight(w));
    for (int id : {IDC_FIND_PROMPT, IDC_FIND_PATTERN, IDOK, IDCANCEL, IDC_FIND_ADVANCED}) {
      EXPECT_TRUE(Visible(w, id)) << id;
      // Everything in the short form lies above the separator, so the cut hides none of it.
      EXPECT_LE(fw::testing::ItemRect(w, id).bottom, separator.top) << id;
    }
    for (int id : kConditions) EXPECT_FALSE(Visible(w, id)) << id;
    EXPECT_EQ(L"", Faults(w));
  });
}

TEST(FindFileDialog, ToggleSwitchesBetweenTheFormsAndItsText) {
  RunDialog([](HWND w) {
    // Kept so the second click can be checked to restore exactly this height.
    const int shortHeight = ClientHeight(w);
    Click(w, IDC_FIND_ADVANCED);
    EXPECT_EQ(L"Advanced <<", ItemText(w, IDC_FIND_ADVANCED));
    // The long form is cut the same way, 3 pixels below the lower separator.
    EXPECT_EQ(fw::testing::ItemRect(w, IDC_FIND_LOWER_SEPARATOR).bottom + 3, ClientHeight(w));
    EXPECT_GT(ClientHeight(w), shortHeight);
    for (int id : kConditions) EXPECT_TRUE(Visible(w, id)) << id;
    EXPECT_EQ(L"Check date :", ItemText(w, IDC_FIND_DATE_CHECK));
    EXPECT_EQ(L"File size :", ItemText(w, IDC_FIND_SIZE_CHECK));
    EXPECT_EQ(L"", Faults(w));

    Click(w, IDC_FIND_ADVANCED);
    EXPECT_EQ(L"Advanced >>", ItemText(w, IDC_FIND_ADVANCED));
    EXPECT_EQ(shortHeight, ClientHeight(w));
    for (int id : kConditions) EXPECT_FALSE(Visible(w, id)) << id;
  });
}

TEST(FindFileDialog, ConditionControlsFollowTheirCheckBoxes) {
  // Each case pairs a check box with its own controls and with the other group's, which must stay
  // disabled.
  const struct {
    const char* name;
    int check;
    std::vector<int> own;
    std::vector<int> other;
  } cases[] = {
      {"date",
       IDC_FIND_DATE_CHECK,
       {IDC_FIND_CREATED, IDC_FIND_ACCESSED, IDC_FIND_MODIFIED, IDC_FIND_DATE, IDC_FIND_BEFORE, IDC_FIND_AFTER},
       {IDC_FIND_MORE, IDC_FIND_LESS, IDC_FIND_SIZE, IDC_FIND_SIZE_SPIN}},
      {"size",
       IDC_FIND_SIZE_CHECK,
       {IDC_FIND_MORE, IDC_FIND_LESS, IDC_FIND_SIZE, IDC_FIND_SIZE_SPIN},
       {IDC_FIND_CREATED, IDC_FIND_ACCESSED, IDC_FIND_MODIFIED, IDC_FIND_DATE, IDC_FIND_BEFORE, IDC_FIND_AFTER}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs a fresh dialog, so the other group's check box is never checked there.
    RunDialog([&](HWND w) {
      Click(w, IDC_FIND_ADVANCED);
      // Right after the switch to the long form, the unchecked box keeps its own controls
      // disabled.
      for (int id : c.own) EXPECT_FALSE(Enabled(w, id)) << "before: " << id;
      Click(w, c.check);
      for (int id : c.own) EXPECT_TRUE(Enabled(w, id)) << "checked: " << id;
      for (int id : c.other) EXPECT_FALSE(Enabled(w, id)) << "the other group: " << id;
      Click(w, c.check);
      for (int id : c.own) EXPECT_FALSE(Enabled(w, id)) << "unchecked: " << id;
    });
  }
}

TEST(FindFileDialog, SizeSpinRunsFromZeroTo32760) {
  RunDialog([](HWND w) {
    // The -1 starting values make a query that writes nothing fail both range checks.
    int low = -1, high = -1;
    ::SendMessageW(::GetDlgItem(w, IDC_FIND_SIZE_SPIN), UDM_GETRANGE32, reinterpret_cast<WPARAM>(&low),
                   reinterpret_cast<LPARAM>(&high));
    EXPECT_EQ(0, low);
    EXPECT_EQ(32760, high);
    // The default criteria start the size at 0.
    EXPECT_EQ(L"0", ItemText(w, IDC_FIND_SIZE));
  });
  // A typed number beyond the spin's range is taken as its top.
  const std::optional<SearchCriteria> typed = RunDialog([](HWND w) {
    Click(w, IDC_FIND_ADVANCED);
    Click(w, IDC_FIND_SIZE_CHECK);
    // 99999 is above the top of 32760, so the entered value comes back as 32760.
    fw::testing::SetItemText(w, IDC_FIND_SIZE, L"99999");
    PressButton(w, IDOK);
  });
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(32760u, typed->sizeKb);
}

TEST(FindFileDialog, FindNowReturnsWhatWasEntered) {
  const std::optional<SearchCriteria> found = RunDialog([](HWND w) {
    fw::testing::SetItemText(w, IDC_FIND_PATTERN, L"report?.doc");
    Click(w, IDC_FIND_ADVANCED);
    Click(w, IDC_FIND_DATE_CHECK);
    Click(w, IDC_FIND_MODIFIED);
    Click(w, IDC_FIND_AFTER);
    // Only the day is compared below, through LocalDayOf, so the picker's time of day does not
    // matter.
    SetDate(w, 2026, 3, 5);
    Click(w, IDC_FIND_SIZE_CHECK);
    Click(w, IDC_FIND_LESS);
    fw::testing::SetItemText(w, IDC_FIND_SIZE, L"12");
    PressButton(w, IDOK);
  });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(u"report?.doc", found->pattern);
  EXPECT_TRUE(found->dateCheck);
  EXPECT_EQ(SearchDateKind::kModified, found->dateKind);
  EXPECT_EQ(SearchDateDirection::kAfter, found->dateDirection);
  EXPECT_EQ((LocalDay{2026, 3, 5}), LocalDayOf(found->date));
  EXPECT_TRUE(found->sizeCheck);
  EXPECT_EQ(SearchSizeDirection::kLessThan, found->sizeDirection);
  EXPECT_EQ(12u, found->sizeKb);

  // Untouched, the short form hands back the starting values: no
  // conditions, the whole name range, today's date.
  const SearchCriteria fresh;
  const std::optional<SearchCriteria> plain = RunDialog([](HWND w) { PressButton(w, IDOK); });
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(u"*.*", plain->pattern);
  EXPECT_FALSE(plain->dateCheck);
  EXPECT_FALSE(plain->sizeCheck);
  EXPECT_EQ(0u, plain->sizeKb);
  EXPECT_EQ(LocalDayOf(fresh.date), LocalDayOf(plain->date));
}

TEST(FindFileDialog, StartsFromTheGivenCriteria) {
  SearchCriteria initial;
  initial.pattern = u"*.xls";
  initial.dateCheck = true;
  initial.dateKind = SearchDateKind::kAccessed;
  initial.dateDirection = SearchDateDirection::kAfter;
  initial.date = LocalMidnight({2025, 12, 24});
  initial.sizeCheck = true;
  initial.sizeDirection = SearchSizeDirection::kLessThan;
  initial.sizeKb = 300;
  bool shown = false;
  const std::optional<SearchCriteria> back = RunDialog(
      [&](HWND w) {
        Click(w, IDC_FIND_ADVANCED);
        // Written on the driver thread and read only after RunDialog has joined it.
        shown = ::IsDlgButtonChecked(w, IDC_FIND_ACCESSED) == BST_CHECKED &&
                ::IsDlgButtonChecked(w, IDC_FIND_AFTER) == BST_CHECKED &&
                ::IsDlgButtonChecked(w, IDC_FIND_LESS) == BST_CHECKED && Enabled(w, IDC_FIND_DATE) &&
                Enabled(w, IDC_FIND_SIZE) && ItemText(w, IDC_FIND_SIZE) == L"300";
        PressButton(w, IDOK);
      },
      initial);
  EXPECT_TRUE(shown);
  ASSERT_TRUE(back.has_value());
  // With the controls untouched, the values read back from them must give criteria equal to the
  // starting ones in every field.
  EXPECT_TRUE(initial == *back);
}

TEST(FindFileDialog, CancelAndCloseReturnNothing) {
  // The loop runs the same driving for both buttons.
  for (int button : {IDCANCEL, 1088 /* the skin's close button */}) {
    const std::optional<SearchCriteria> result = RunDialog([button](HWND w) {
      fw::testing::SetItemText(w, IDC_FIND_PATTERN, L"*.txt");
      Click(w, IDC_FIND_ADVANCED);
      Click(w, IDC_FIND_SIZE_CHECK);
      PressButton(w, button);
      // Waits until the dialog is gone, so RunDialog's own closing Cancel finds no window and is
      // not pressed.
      fw::testing::WaitForWindowGone(w);
    });
    // Nothing comes back, even though the pattern and the size check were changed.
    EXPECT_FALSE(result.has_value()) << button;
  }
}

}  // namespace
}  // namespace cw
