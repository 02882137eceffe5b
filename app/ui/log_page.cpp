#include "log_page.h"

#include <commctrl.h>

#include <ctime>
#include <cwchar>
#include <iterator>

#include "activity_log.h"
#include "debug_output.h"
#include "resource.h"
#include "resources.h"
#include "settings_options.h"

namespace cw {
namespace {

constexpr int kIconSize = 16;
constexpr int kIconColumnWidth = 22;
constexpr int kTimeColumnWidth = 128;
constexpr int kTextColumnWidth = 224;
// The icons of the category codes 0 to 3, in that order in the image list.
constexpr UINT kCategoryIcons[] = {IDI_LOG_SESSION, IDI_LOG_ACTION, IDI_LOG_OTHER, IDI_LOG_WRONG};
constexpr wchar_t kTimeFormatFallback[] = L"%b/%d/%Y  %p%I:%M";
constexpr int kTimeTextChars = 128;

// Seconds between 1601-01-01 (the start of FILETIME) and 1970-01-01.
constexpr std::int64_t kUnixEpochSeconds = 11644473600LL;
constexpr std::int64_t kFileTimeTicksPerSecond = 10000000LL;

// An icon loaded from the resources, destroyed on scope exit (the image
// list keeps its own copy).
class IconHolder {
 public:
  explicit IconHolder(HICON icon) : icon_(icon) {}
  IconHolder(const IconHolder&) = delete;
  IconHolder& operator=(const IconHolder&) = delete;
  ~IconHolder() {
    if (icon_ != nullptr) ::DestroyIcon(icon_);
  }
  HICON get() const { return icon_; }

 private:
  HICON icon_;
};

// The image list of the category icons; nullptr when it cannot be made. An
// icon that cannot be loaded leaves its place blank rather than moving the
// ones after it to the wrong codes.
HIMAGELIST MakeCategoryImages() {
  const int count = static_cast<int>(std::size(kCategoryIcons));
  HIMAGELIST images = ::ImageList_Create(kIconSize, kIconSize, ILC_COLOR32 | ILC_MASK, count, 0);
  if (images == nullptr) {
    ReportLastError(L"LogPage ImageList_Create");
    return nullptr;
  }
  ::ImageList_SetImageCount(images, count);
  for (int i = 0; i < count; ++i) {
    const IconHolder loaded(static_cast<HICON>(::LoadImageW(
        fw::ResourceModule(), MAKEINTRESOURCEW(kCategoryIcons[i]), IMAGE_ICON, kIconSize, kIconSize, LR_DEFAULTCOLOR)));
    if (loaded.get() == nullptr || ::ImageList_ReplaceIcon(images, i, loaded.get()) < 0) {
      Report(L"LogPage : icon %u not in the image list\n", kCategoryIcons[i]);
    }
  }
  return images;
}

void AddColumn(HWND list, int index, int width, const std::wstring& title) {
  LVCOLUMNW column = {};
  column.mask = LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
  column.cx = width;
  column.pszText = const_cast<wchar_t*>(title.c_str());
  column.iSubItem = index;
  ::SendMessageW(list, LVM_INSERTCOLUMNW, index, reinterpret_cast<LPARAM>(&column));
}

void SetCell(HWND list, int row, int column, const std::wstring& text) {
  LVITEMW item = {};
  item.iSubItem = column;
  item.pszText = const_cast<wchar_t*>(text.c_str());
  ::SendMessageW(list, LVM_SETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
}

}  // namespace

std::wstring FormatLogTime(std::int32_t time, const std::wstring& format) {
  // Through the system's own conversion, which knows the daylight-saving
  // rules of the record's date and takes times before 1970 as well.
  const std::int64_t ticks = (static_cast<std::int64_t>(time) + kUnixEpochSeconds) * kFileTimeTicksPerSecond;
  FILETIME utc = {static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
  SYSTEMTIME universal = {}, local = {};
  if (!::FileTimeToSystemTime(&utc, &universal) || !::SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
    return {};
  }
  std::tm parts = {};
  parts.tm_year = local.wYear - 1900;
  parts.tm_mon = local.wMonth - 1;
  parts.tm_mday = local.wDay;
  parts.tm_hour = local.wHour;
  parts.tm_min = local.wMinute;
  parts.tm_sec = local.wSecond;
  parts.tm_wday = local.wDayOfWeek;
  parts.tm_isdst = -1;
  wchar_t text[kTimeTextChars] = {};
  if (std::wcsftime(text, kTimeTextChars, format.c_str(), &parts) == 0) return {};
  return text;
}

CW_BEGIN_MESSAGE_MAP(LogPage, SettingsPage)
  CW_ON_CONTROL(BN_CLICKED, IDC_LOG_WRITE, OnWriteLogClicked)
  CW_ON_CONTROL(BN_CLICKED, IDC_LOG_DELETE_ALL, OnDeleteAll)
  CW_ON_TIMER(kLogDeletedTimer, OnDeletedTimer)
CW_END_MESSAGE_MAP()

LogPage::LogPage(std::function<void()> onChanged) : SettingsPage(IDD_LOG_PAGE, std::move(onChanged)) {
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_LISTVIEW_CLASSES};
  ::InitCommonControlsEx(&controls);
}

bool LogPage::OnInitDialog() {
  HWND list = Item(IDC_LOG_LIST);
  ::SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  AddColumn(list, 0, kIconColumnWidth, L"");
  AddColumn(list, 1, kTimeColumnWidth, fw::LoadStrOr(IDS_LOG_TIME_COLUMN, L"Time"));
  AddColumn(list, 2, kTextColumnWidth, fw::LoadStrOr(IDS_LOG_TEXT_COLUMN, L"Log"));
  // The list owns the image list from here on (it is not shared) and
  // destroys it with itself.
  if (HIMAGELIST images = MakeCategoryImages()) {
    ::SendMessageW(list, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(images));
  }
  ShowRecords();
  return true;
}

void LogPage::OnDestroy() { StopTimer(kLogDeletedTimer); }

void LogPage::Load(const SecurityRecord& record) {
  Loading loading(*this);
  SetChecked(IDC_LOG_WRITE, WriteLogOn(record.options()));
}

void LogPage::Store(SecurityRecord& record) {
  record.set_options(StoreWriteLog(record.options(), IsChecked(IDC_LOG_WRITE)));
}

void LogPage::ShowRecords() {
  HWND list = Item(IDC_LOG_LIST);
  const std::wstring format = fw::LoadStrOr(IDS_LOG_TIME_FORMAT, kTimeFormatFallback);
  ::SendMessageW(list, WM_SETREDRAW, FALSE, 0);
  ::SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
  LogReader reader;
  if (reader.Open()) {
    std::wstring text;
    std::int32_t time = 0;
    int code = 0;
    // Each record goes to the top, so the newest comes first.
    while (reader.Next(&text, &time, &code)) {
      LVITEMW item = {};
      item.mask = LVIF_TEXT | LVIF_IMAGE;
      item.iItem = 0;
      item.pszText = const_cast<wchar_t*>(L"");
      item.iImage = code >= 0 && code < static_cast<int>(std::size(kCategoryIcons)) ? code : I_IMAGENONE;
      const int row = static_cast<int>(::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
      if (row < 0) break;
      SetCell(list, row, 1, FormatLogTime(time, format));
      SetCell(list, row, 2, text);
    }
    reader.Close();
  }
  ::SendMessageW(list, WM_SETREDRAW, TRUE, 0);
  ::InvalidateRect(list, nullptr, TRUE);
  EnableItem(IDC_LOG_DELETE_ALL, RecordCount() > 0);
}

int LogPage::RecordCount() const { return static_cast<int>(::SendMessageW(Item(IDC_LOG_LIST), LVM_GETITEMCOUNT, 0, 0)); }

void LogPage::OnWriteLogClicked() { ReportChanged(); }

void LogPage::OnDeleteAll() {
  // Kept on top of every window. MB_SYSTEMMODAL is the documented "modal to
  // the program and topmost" and gives the topmost style where MB_TOPMOST
  // alone does not (under Wine).
  if (Message(IDS_LOG_DELETE_ALL, MB_YESNO | MB_TOPMOST | MB_SYSTEMMODAL) != IDYES) return;
  if (!DeleteLog()) {
    // The file is still there (another program holds it): the list goes on
    // showing what it holds.
    ShowRecords();
    return;
  }
  ::SendMessageW(Item(IDC_LOG_LIST), LVM_DELETEALLITEMS, 0, 0);
  StartTimer(kLogDeletedTimer, kLogDeletedTimerMs);
}

void LogPage::OnDeletedTimer() {
  StopTimer(kLogDeletedTimer);
  if (RecordCount() != 0) return;
  EnableItem(IDC_LOG_DELETE_ALL, false);
  FocusItem(IDC_LOG_LIST);
}

}  // namespace cw
