// The Find File dialog ("Find File"): a skinned window that asks for a file
// name pattern and, in its long form, a date condition and a size
// condition. It opens in the short form, cut below the buttons; the
// "Advanced" button switches between the two forms. "Find now" hands back
// what was entered, Cancel nothing.
#pragma once

#include <windows.h>

#include <optional>

#include "search_criteria.h"
#include "skin_dialog.h"

namespace cw {

class FindFileDialog : public SkinDialog {
 public:
  // The dialog's controls start from `initial`.
  explicit FindFileDialog(HWND owner, SearchCriteria initial = {});

  // Runs the dialog modally: the criteria entered when the user pressed
  // "Find now", nothing on Cancel (or when the dialog could not be made).
  std::optional<SearchCriteria> Run();

 protected:
  bool OnInitDialog() override;
  bool OnOK() override;

 private:
  void OnToggle();
  void OnDateCheck();
  void OnSizeCheck();
  void Fill();
  SearchCriteria Entered() const;
  // Cuts the window below the first separator (short form) or the lower
  // one (long form), shows or hides the conditions and names the toggle.
  void ShowForm(bool advanced);
  void EnableConditions();
  void CheckRadio(int first, int last, int chosen);
  bool Checked(int id) const;

  SearchCriteria criteria_;
  bool advanced_ = false;
  CW_DECLARE_MESSAGE_MAP()
};

// Shows the dialog over `owner`; see FindFileDialog::Run.
std::optional<SearchCriteria> ShowFindFileDialog(HWND owner, const SearchCriteria& initial = {});

}  // namespace cw
