#include "capacity_page.h"

#include "file_size_text.h"
#include "palette.h"
#include "resource.h"
#include "resources.h"
#include "wide.h"

namespace cw {
namespace {

// The swatch that shows the same colour as the pie's slice top; 0 when the
// swatch palette lacks it.
int SwatchShowing(std::uint32_t colour) {
  for (int i = 0; i < kPaletteSize; ++i) {
    if (SwatchColour(i) == colour) return i;
  }
  return 0;
}

std::wstring SizeLine(UINT formatId, const wchar_t* fallback, std::uint64_t bytes) {
  return fw::FormatStr(fw::LoadStrOr(formatId, fallback).c_str(), ToWide(FormatFileSize(bytes)).c_str());
}

}  // namespace

CW_BEGIN_MESSAGE_MAP(CapacityPage, SettingsPage)
  CW_ON_CONTROL(BN_CLICKED, IDC_CAPACITY_REALLOCATE, OnReallocate)
CW_END_MESSAGE_MAP()

CapacityPage::CapacityPage(std::wstring drive, std::function<void()> onReallocate)
    : SettingsPage(IDD_CAPACITY_PAGE, nullptr), drive_(std::move(drive)), onReallocate_(std::move(onReallocate)) {}

bool CapacityPage::OnInitDialog() {
  usedSwatch_.AttachItem(hwnd(), IDC_CAPACITY_USED_SWATCH);
  usedSwatch_.SetColour(SwatchShowing(PieColour(kPieUsedTop)));
  freeSwatch_.AttachItem(hwnd(), IDC_CAPACITY_FREE_SWATCH);
  freeSwatch_.SetColour(SwatchShowing(PieColour(kPieFreeTop)));
  pie_.AttachItem(hwnd(), IDC_CAPACITY_PIE);
  pie_.SetOnRead([this] { ShowSizes(); });
  // The pie reads the drive a moment from now and then every 10 seconds;
  // the sizes follow each read.
  if (!drive_.empty()) pie_.SetFolder(drive_);
  return true;
}

void CapacityPage::ShowSizes() {
  SetItemText(IDC_CAPACITY_USED, SizeLine(IDS_CAPACITY_USED, L"Used: %s", pie_.usedBytes()));
  SetItemText(IDC_CAPACITY_FREE, SizeLine(IDS_CAPACITY_FREE, L"Free: %s", pie_.freeBytes()));
  SetItemText(IDC_CAPACITY_TOTAL, SizeLine(IDS_CAPACITY_TOTAL, L"Capacity: %s", pie_.totalBytes()));
}

void CapacityPage::OnReallocate() {
  if (Message(IDS_CAPACITY_REALLOCATE, MB_YESNO | MB_ICONEXCLAMATION) != IDYES) return;
  if (onReallocate_) onReallocate_();
}

}  // namespace cw
