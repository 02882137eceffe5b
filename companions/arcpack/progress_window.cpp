#include "progress_window.h"

#include <commctrl.h>

#include "percent_bar.h"
#include "arcpack_resource.h"

namespace cw::arcpack {

namespace {
// Messages are handled at most this often while pieces stream through.
constexpr DWORD kPumpIntervalMs = 50;
constexpr std::uint32_t kBarSteps = 1000;
}  // namespace

ProgressWindow::ProgressWindow(HINSTANCE module) : fw::Dialog(IDD_ARC_PROGRESS, nullptr, module), module_(module) {}

ProgressWindow::~ProgressWindow() {
    if (IsAlive()) ::DestroyWindow(hwnd());
    // The bar's class points into this library: it must go before the
    // library is unloaded.
    if (registered_) UnregisterPercentBar(module_);
}

bool ProgressWindow::Open() {
    registered_ = RegisterPercentBar(module_);
    if (!registered_ || !Create()) return false;
    ::SendDlgItemMessageW(hwnd(), IDC_ARC_BAR, PBM_SETRANGE32, 0, kBarSteps);
    Pump();
    return true;
}

void ProgressWindow::StartPhase(const std::wstring& text, std::uint64_t total) {
    total_ = total;
    done_ = 0;
    SetItemText(IDC_ARC_PHASE, text);
    SetItemText(IDC_ARC_NAME, L"");
    ::SendDlgItemMessageW(hwnd(), IDC_ARC_BAR, PBM_SETPOS, 0, 0);
    Pump();
}

void ProgressWindow::ShowName(const std::wstring& name) { SetItemText(IDC_ARC_NAME, name); }

bool ProgressWindow::Advance(std::uint64_t bytes) {
    done_ += bytes;
    DWORD now = ::GetTickCount();
    if (now - lastPump_ >= kPumpIntervalMs) {
        std::uint64_t step = total_ == 0 ? kBarSteps : (done_ >= total_ ? kBarSteps : done_ * kBarSteps / total_);
        ::SendDlgItemMessageW(hwnd(), IDC_ARC_BAR, PBM_SETPOS, static_cast<WPARAM>(step), 0);
        Pump();
    }
    return !cancelled_;
}

void ProgressWindow::AllowCancel(bool allow) {
    EnableItem(IDCANCEL, allow);
    Pump();
}

bool ProgressWindow::OnCancel() {
    // Cancel (or the close box) only raises the flag; the work stops at its
    // next piece and closes the window itself.
    if (::IsWindowEnabled(Item(IDCANCEL))) {
        cancelled_ = true;
        EnableItem(IDCANCEL, false);
    }
    return true;
}

void ProgressWindow::Pump() {
    lastPump_ = ::GetTickCount();
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // Not ours to take: put it back for the caller's loop.
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            cancelled_ = true;
            break;
        }
        if (IsAlive() && ::IsDialogMessageW(hwnd(), &msg)) continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

}  // namespace cw::arcpack
