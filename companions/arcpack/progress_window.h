// progress_window.h - the window the library shows while it works: the
// phase, the file at hand, a percent bar and Cancel. The work runs on the
// calling thread; each piece of progress lets the window handle its
// messages, so Cancel is seen between two pieces.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "area_backup.h"
#include "framework.h"

namespace cw::arcpack {

class ProgressWindow : public fw::Dialog, public ProgressSink {
public:
    explicit ProgressWindow(HINSTANCE module);
    ~ProgressWindow() override;

    // Shows the window; false when it could not be created.
    bool Open();
    // A new phase with its own total (bytes).
    void StartPhase(const std::wstring& text, std::uint64_t total);
    void ShowName(const std::wstring& name);
    // Counts bytes done; false once the user asked to cancel.
    bool Advance(std::uint64_t bytes) override;
    // While the area is being changed no cancel is taken.
    void AllowCancel(bool allow);
    bool cancelled() const { return cancelled_; }
    HWND owner() const { return hwnd(); }

protected:
    bool OnCancel() override;
    bool OnOK() override { return true; }

private:
    void Pump();

    HINSTANCE module_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    DWORD lastPump_ = 0;
    bool cancelled_ = false;
    bool registered_ = false;
};

}  // namespace cw::arcpack
