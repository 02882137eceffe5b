/*
 * Moves file paths in and out of the program as shell file-drop lists. It builds and reads these
 * lists in global memory, puts them on and takes them from the clipboard, and serves them through
 * a one-format data object while rows are dragged out. It also receives drops from other programs.
 * DropTarget holds the work shared by every drop target: hover timing, scrolling at the window
 * edges, the source's drag image and the choice between copy and move. It leaves hit testing,
 * highlighting and hovering to its tree and list subclasses. Accepted drops and pastes go to an
 * import callback with the paths, copy or move, and the target folder.
 */
#include "drag_drop.h"

#include <shlobj.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "app_state.h"
#include "debug_output.h"
#include "drop_list.h"
#include "file_list_view.h"
#include "folder_tree.h"
#include "handles.h"
#include "record_store.h"
#include "wide.h"

namespace cw {
namespace {

// These traits let fw::UniqueResource free a global block with GlobalFree on every early return,
// unless release() hands the block on.
struct GlobalMemTraits {
  using Type = HGLOBAL;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::GlobalFree(h); }
};
using UniqueGlobal = fw::UniqueResource<GlobalMemTraits>;

// Holds a global block locked while it is read or written.
class GlobalLock {
 public:
  // A null block is never locked. data() then stays null, as it does when GlobalLock fails, and
  // the destructor unlocks only what was actually locked.
  explicit GlobalLock(HGLOBAL block) : block_(block), data_(block != nullptr ? ::GlobalLock(block) : nullptr) {}
  ~GlobalLock() {
    if (data_ != nullptr) ::GlobalUnlock(block_);
  }
  GlobalLock(const GlobalLock&) = delete;
  GlobalLock& operator=(const GlobalLock&) = delete;
  void* data() const { return data_; }

 private:
  HGLOBAL block_;
  void* data_;
};

// Holds the clipboard open.
class ClipboardOpen {
 public:
  // Whether OpenClipboard succeeded decides whether the destructor closes the clipboard, so every
  // return path of a caller leaves it closed again.
  explicit ClipboardOpen(HWND owner) : open_(::OpenClipboard(owner) != FALSE) {}
  ~ClipboardOpen() {
    if (open_) ::CloseClipboard();
  }
  ClipboardOpen(const ClipboardOpen&) = delete;
  ClipboardOpen& operator=(const ClipboardOpen&) = delete;
  bool ok() const { return open_; }

 private:
  bool open_;
};

// Converts text with the ANSI code page and is handed to ParseDropList as its converter. The first
// call only measures, so an empty input or a failed conversion (n of 0) yields an empty string.
std::u16string FromCodePage(const std::string& narrow) {
  const int n = ::MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), wide.data(), n);
  return ToU16(wide);
}

// This is the one format offered and read: a file-drop list in global memory, content aspect, with
// lindex -1 for all of the data.
FORMATETC DropListFormat() { return {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}; }

bool OffersFormat(IDataObject* data, CLIPFORMAT format) {
  FORMATETC wanted = {format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  // Only S_OK counts as offered, so S_FALSE also returns false.
  return data->QueryGetData(&wanted) == S_OK;
}

// The bytes a data object offers under `format` in global memory, at most
// `size`; false when it offers fewer.
bool ReadFormat(IDataObject* data, CLIPFORMAT format, void* out, std::size_t size) {
  FORMATETC wanted = {format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium = {};
  if (data->GetData(&wanted, &medium) != S_OK) return false;
  bool ok = false;
  // The medium is released whatever happens. A block held in another medium, or smaller than size,
  // leaves out untouched. Only the first size bytes are copied, so a larger block is accepted.
  if (medium.tymed == TYMED_HGLOBAL && ::GlobalSize(medium.hGlobal) >= size) {
    GlobalLock lock(medium.hGlobal);
    if (lock.data() != nullptr) {
      std::memcpy(out, lock.data(), size);
      ok = true;
    }
  }
  ::ReleaseStgMedium(&medium);
  return ok;
}

bool ShiftOrCtrl(DWORD keyState) { return (keyState & (MK_SHIFT | MK_CONTROL)) != 0; }

// The option is read from the record store on every call, so a change to it applies to the next
// drag or drop.
bool MoveOnImport() { return (Record().record.options() & kOptionMoveOnImport) != 0; }

// ---------------------------------------------------------------------------
// The data object of rows dragged out: the file-drop list only.

class FileDropData final : public ComObject<IDataObject, IID_IDataObject> {
 public:
  // The list bytes are built once, when the object is made, and each GetData hands out a fresh
  // copy of them.
  explicit FileDropData(std::vector<std::uint8_t> block) : block_(std::move(block)) {}

  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (format == nullptr || medium == nullptr) return E_INVALIDARG;
    // GetData goes through QueryGetData so that it refuses exactly the requests QueryGetData
    // refuses, with the same error code.
    const HRESULT offered = QueryGetData(format);
    if (offered != S_OK) return offered;
    UniqueGlobal copy(::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, block_.size()));
    if (!copy) return E_OUTOFMEMORY;
    {
      GlobalLock lock(copy.get());
      if (lock.data() == nullptr) return E_OUTOFMEMORY;
      std::memcpy(lock.data(), block_.data(), block_.size());
    }
    // The receiver owns the returned block: with pUnkForRelease null, ReleaseStgMedium frees it
    // with GlobalFree. Until release(), UniqueGlobal frees the copy on the failure paths.
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = copy.release();
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  // The checks run in the order format, medium, aspect, so a request that fails several of them
  // gets the first error. tymed is a bit mask, so a request naming several media, global memory
  // among them, is served.
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
    if (format == nullptr) return E_INVALIDARG;
    if (format->cfFormat != CF_HDROP) return DV_E_FORMATETC;
    if ((format->tymed & TYMED_HGLOBAL) == 0) return DV_E_TYMED;
    if (format->dwAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    // The interface expects ptd to be cleared even when E_NOTIMPL is returned.
    if (out != nullptr) out->ptd = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  // Only the get direction is enumerated, with the single format of DropListFormat. *out is nulled
  // first, so it is null on the E_NOTIMPL path.
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (direction != DATADIR_GET) return E_NOTIMPL;
    FORMATETC format = DropListFormat();
    return ::SHCreateStdEnumFmtEtc(1, &format, out);
  }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
    return OLE_E_ADVISENOTSUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

 private:
  // The destructor is private, so the object can be destroyed only through its reference count.
  ~FileDropData() override = default;
  std::vector<std::uint8_t> block_;
};

std::vector<std::u16string> ToU16(const std::vector<std::wstring>& paths) {
  std::vector<std::u16string> out;
  out.reserve(paths.size());
  // The call is qualified because, inside this namespace, the name would otherwise find only this
  // vector overload.
  for (const std::wstring& path : paths) out.push_back(cw::ToU16(path));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// File-drop lists and the clipboard

HGLOBAL NewDropListBlock(const std::vector<std::wstring>& paths) {
  // Returns an unlocked block that the caller owns, sized exactly to the built bytes. It returns
  // null when allocation or locking fails, and the block is then freed. On success the lock is
  // released after release(), as the locals go out of scope.
  const std::vector<std::uint8_t> bytes = BuildDropList(ToU16(paths));
  UniqueGlobal block(::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes.size()));
  if (!block) return nullptr;
  GlobalLock lock(block.get());
  if (lock.data() == nullptr) return nullptr;
  std::memcpy(lock.data(), bytes.data(), bytes.size());
  return block.release();
}

// A null block or a failed lock gives an empty list. GlobalSize can be larger than the size asked
// for at allocation.
std::vector<std::wstring> ReadDropListBlock(HGLOBAL block) {
  std::vector<std::wstring> paths;
  if (block == nullptr) return paths;
  GlobalLock lock(block);
  if (lock.data() == nullptr) return paths;
  for (const std::u16string& path :
       ParseDropList(static_cast<const std::uint8_t*>(lock.data()), ::GlobalSize(block), FromCodePage)) {
    paths.push_back(ToWide(path));
  }
  return paths;
}

// Any failure, a null object or a medium other than global memory gives an empty list. The medium
// is released only after the paths have been copied out.
std::vector<std::wstring> DropListOf(IDataObject* data) {
  if (data == nullptr) return {};
  FORMATETC format = DropListFormat();
  STGMEDIUM medium = {};
  if (data->GetData(&format, &medium) != S_OK) return {};
  std::vector<std::wstring> paths;
  if (medium.tymed == TYMED_HGLOBAL) paths = ReadDropListBlock(medium.hGlobal);
  ::ReleaseStgMedium(&medium);
  return paths;
}

// Every failure path frees the block through UniqueGlobal and closes an opened clipboard through
// ClipboardOpen. EmptyClipboard also makes owner the clipboard's owner.
bool CopyToClipboard(HWND owner, const std::vector<std::wstring>& paths) {
  UniqueGlobal block(NewDropListBlock(paths));
  if (!block) {
    Report(L"CopyToClipboard: no memory for %u paths\n", static_cast<unsigned>(paths.size()));
    return false;
  }
  ClipboardOpen clipboard(owner);
  if (!clipboard.ok()) {
    ReportLastError(L"CopyToClipboard: OpenClipboard");
    return false;
  }
  if (!::EmptyClipboard()) {
    ReportLastError(L"CopyToClipboard: EmptyClipboard");
    return false;
  }
  // The clipboard owns the block once it took it.
  if (::SetClipboardData(CF_HDROP, block.get()) == nullptr) {
    ReportLastError(L"CopyToClipboard: SetClipboardData");
    return false;
  }
  block.release();
  return true;
}

bool ClipboardHasDropList() { return ::IsClipboardFormatAvailable(CF_HDROP) != FALSE; }

// Returns false when the clipboard holds no drop list, cannot be opened, yields no paths, or no
// handler is set. Otherwise the paths are imported as a copy into folder.
bool PasteFromClipboard(HWND owner, const std::wstring& folder, const ImportHandler& import) {
  if (!ClipboardHasDropList()) return false;
  std::vector<std::wstring> paths;
  {
    ClipboardOpen clipboard(owner);
    if (!clipboard.ok()) {
      ReportLastError(L"PasteFromClipboard: OpenClipboard");
      return false;
    }
    // The block stays the clipboard's.
    paths = ReadDropListBlock(::GetClipboardData(CF_HDROP));
  }
  // The paths were copied out before the clipboard closed at the end of the block above, so import
  // runs with the clipboard free.
  if (paths.empty() || !import) return false;
  import(paths, kFileOpCopy, folder);
  return true;
}

IDataObject* NewFileDropData(const std::vector<std::wstring>& paths) {
  return new FileDropData(BuildDropList(ToU16(paths)));
}

// ---------------------------------------------------------------------------
// FileDragSource

FileDragSource::FileDragSource() { ::RegisterClipboardFormatW(kFolderFormatName); }

// Runs a modal OLE drag that offers copy or move, and DoDragDrop returns only when the drag ends.
// An effect is returned only for an actual drop, so a cancel or an error gives DROPEFFECT_NONE. An
// empty list starts no drag at all.
DWORD FileDragSource::Run(const std::vector<std::wstring>& paths) {
  if (paths.empty()) return DROPEFFECT_NONE;
  IDataObject* data = NewFileDropData(paths);
  FileDragSource* source = new FileDragSource();
  DWORD effect = DROPEFFECT_NONE;
  const HRESULT hr = ::DoDragDrop(data, source, DROPEFFECT_COPY | DROPEFFECT_MOVE, &effect);
  source->Release();
  data->Release();
  return hr == DRAGDROP_S_DROP ? effect : DROPEFFECT_NONE;
}

// Escape cancels, and releasing the last held mouse button drops, so a drag started with either
// button ends when that button comes up.
HRESULT FileDragSource::QueryContinueDrag(BOOL escapePressed, DWORD keyState) {
  if (escapePressed) return DRAGDROP_S_CANCEL;
  if ((keyState & (MK_LBUTTON | MK_RBUTTON)) == 0) return DRAGDROP_S_DROP;
  return S_OK;
}

// Setting the cursor here and returning S_OK keeps OLE's default drag cursors out. Any copy, move
// or link shows the arrow.
HRESULT FileDragSource::GiveFeedback(DWORD effect) {
  const bool accepted = (effect & (DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK)) != 0;
  ::SetCursor(::LoadCursorW(nullptr, MAKEINTRESOURCEW(accepted ? 32512 : 32648)));  // arrow, not-allowed
  return S_OK;
}

// ---------------------------------------------------------------------------
// DropTarget

DropTarget::~DropTarget() = default;

// Registering twice succeeds without a second call. A failed RegisterDragDrop is reported and
// leaves registered_ false, so a later call tries again.
bool DropTarget::Register() {
  if (registered_) return true;
  const HRESULT hr = ::RegisterDragDrop(hwnd_, this);
  if (FAILED(hr)) {
    Report(L"DropTarget: RegisterDragDrop failed (0x%08lX)\n", static_cast<unsigned long>(hr));
    return false;
  }
  registered_ = true;
  return true;
}

void DropTarget::Revoke() {
  if (!registered_) return;
  ::RevokeDragDrop(hwnd_);
  registered_ = false;
}

// A clock callback, when set, replaces GetTickCount, so the hover and scroll timing can be driven
// from outside.
DWORD DropTarget::Now() const { return clock ? clock() : ::GetTickCount(); }

// Resets the state for each drag. The first path is kept for choosing effects while hovering,
// current_ of 0 means no target yet, and the hover clock starts now.
HRESULT DropTarget::DragEnter(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) {
  if (effect == nullptr) return E_INVALIDARG;
  const std::vector<std::wstring> paths = DropListOf(data);
  firstPath_ = paths.empty() ? std::wstring() : paths.front();
  current_ = 0;
  changedAt_ = Now();
  scrolling_ = false;
  BeginDragImage(data, point);
  *effect = ChooseEffect(keyState, point, *effect);
  return S_OK;
}

HRESULT DropTarget::DragOver(DWORD keyState, POINTL point, DWORD* effect) {
  if (effect == nullptr) return E_INVALIDARG;
  // On entry *effect holds the effects the source allows. It is saved before being overwritten,
  // because near a scrollable edge the scroll effect replaces the target's effect.
  const DWORD allowed = *effect;
  POINT client = {point.x, point.y};
  ::ScreenToClient(hwnd_, &client);
  DWORD scrolled = DROPEFFECT_NONE;
  if (ScrollNearEdge(client, keyState, &scrolled)) {
    *effect = scrolled;
  } else {
    *effect = ChooseEffect(keyState, point, allowed);
  }
  MoveDragImage(point);
  return S_OK;
}

// Leaving without a drop removes the image and the highlight and resets the hover and scroll
// state, so the next DragEnter starts clean.
HRESULT DropTarget::DragLeave() {
  EndDragImage();
  ClearHighlight();
  current_ = 0;
  scrolling_ = false;
  return S_OK;
}

HRESULT DropTarget::Drop(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) {
  if (effect == nullptr) return E_INVALIDARG;
  EndDragImage();
  POINT client = {point.x, point.y};
  ::ScreenToClient(hwnd_, &client);
  // The hit is taken before the highlight is cleared, because HitTest itself highlights the folder
  // under the cursor.
  const Hit hit = HitTest(client);
  ClearHighlight();
  current_ = 0;
  scrolling_ = false;
  const std::vector<std::wstring> paths = DropListOf(data);
  // Here the effect is chosen from the paths of the drop itself, not from firstPath_ kept since
  // DragEnter.
  const DWORD chosen =
      ChooseDropEffect(paths.empty() ? std::u16string() : ToU16(paths.front()), ToU16(hit.folder), MoveOnImport(),
                       ShiftOrCtrl(keyState), *effect);
  *effect = chosen;
  // Any result other than copy or move is reported back, and nothing is imported.
  if (chosen != DROPEFFECT_COPY && chosen != DROPEFFECT_MOVE) return S_OK;
  // Files dropped back on the folder that holds them stay: nothing moves,
  // and the source must not take a move for done and delete its files.
  if (chosen == DROPEFFECT_MOVE && std::all_of(paths.begin(), paths.end(), [&](const std::wstring& path) {
        // With no paths, all_of is true, so a move drop without paths also ends as none.
        return LiesDirectlyIn(ToU16(path), ToU16(hit.folder));
      })) {
    *effect = DROPEFFECT_NONE;
    return S_OK;
  }
  HCURSOR previous = ::SetCursor(::LoadCursorW(nullptr, MAKEINTRESOURCEW(32514)));  // wait
  // The top-level window is brought forward before the import, which runs synchronously under the
  // wait cursor. The previous cursor is restored afterwards.
  if (HWND top = ::GetAncestor(hwnd_, GA_ROOT)) ::SetForegroundWindow(top);
  if (onImport) onImport(paths, chosen == DROPEFFECT_MOVE ? kFileOpMove : kFileOpCopy, hit.folder);
  ::SetCursor(previous);
  return S_OK;
}

// The target under the cursor and the effect of dropping there.
DWORD DropTarget::ChooseEffect(DWORD keyState, POINTL point, DWORD allowed) {
  POINT client = {point.x, point.y};
  ::ScreenToClient(hwnd_, &client);
  const Hit hit = HitTest(client);
  const DWORD now = Now();
  // A new target restarts the hover clock. Staying on the same non-zero target reports how long it
  // has been held: entered at 1000 ms and polled at 1600 ms gives Hover 600. Key 0 means no target
  // and is never hovered.
  if (hit.key != current_) {
    current_ = hit.key;
    changedAt_ = now;
  } else if (hit.key != 0) {
    Hover(hit.key, now - changedAt_);
  }
  return ChooseDropEffect(ToU16(firstPath_), ToU16(hit.folder), MoveOnImport(), ShiftOrCtrl(keyState), allowed);
}

// Near an edge the window can scroll towards, the drag scrolls it one line
// per interval once the delay has passed: true, with the scroll effect.
bool DropTarget::ScrollNearEdge(POINT client, DWORD keyState, DWORD* effect) {
  RECT rc = {};
  ::GetClientRect(hwnd_, &rc);
  // Inset, delay and interval are read from the profile's windows section on every call, with the
  // OLE defaults when the entries are absent.
  const int inset = static_cast<int>(::GetProfileIntW(L"windows", L"DragScrollInset", DD_DEFSCROLLINSET));
  // Leaving the client area stops the scrolling, so the delay starts again on the next approach to
  // an edge.
  if (!::PtInRect(&rc, client)) {
    scrolling_ = false;
    return false;
  }
  // Which way, if any: bar, line request.
  int bar = -1;
  int request = 0;
  const auto canScroll = [this](int which, bool forward) {
    SCROLLINFO info = {};
    info.cbSize = sizeof(info);
    info.fMask = SIF_ALL;
    if ((::GetWindowLongW(hwnd_, GWL_STYLE) & (which == SB_VERT ? WS_VSCROLL : WS_HSCROLL)) == 0) return false;
    if (!::GetScrollInfo(hwnd_, which, &info)) return false;
    // last is the highest position at which a full page still fits. With nMax 99 and nPage 10 it
    // is 90, so forward scrolling stops at nPos 90.
    const int last = info.nMax - static_cast<int>(info.nPage > 0 ? info.nPage - 1 : 0);
    return forward ? info.nPos < last : info.nPos > info.nMin;
  };
  // Top is tried before bottom and vertical before horizontal, so in a corner only one bar
  // scrolls.
  if (client.y < rc.top + inset && canScroll(SB_VERT, false)) {
    bar = SB_VERT, request = SB_LINEUP;
  } else if (client.y >= rc.bottom - inset && canScroll(SB_VERT, true)) {
    bar = SB_VERT, request = SB_LINEDOWN;
  } else if (client.x < rc.left + inset && canScroll(SB_HORZ, false)) {
    bar = SB_HORZ, request = SB_LINELEFT;
  } else if (client.x >= rc.right - inset && canScroll(SB_HORZ, true)) {
    bar = SB_HORZ, request = SB_LINERIGHT;
  }
  if (bar < 0) {
    scrolling_ = false;
    return false;
  }
  const DWORD now = Now();
  // The first call near an edge starts the delay, and lastScroll_ of 0 means no scroll yet during
  // this stay at the edge.
  if (!scrolling_) {
    scrolling_ = true;
    scrollSince_ = now;
    lastScroll_ = 0;
  }
  const DWORD delay = ::GetProfileIntW(L"windows", L"DragScrollDelay", DD_DEFSCROLLDELAY);
  const DWORD interval = ::GetProfileIntW(L"windows", L"DragScrollInterval", DD_DEFSCROLLINTERVAL);
  // The unsigned differences stay correct across a wrap of the tick count. With a delay of 50 and
  // an interval of 50, reaching the edge at 1000 ms scrolls at 1050 and then every 50 ms.
  if (now - scrollSince_ >= delay && (lastScroll_ == 0 || now - lastScroll_ >= interval)) {
    ShowDragImage(false);
    ::SendMessageW(hwnd_, bar == SB_VERT ? WM_VSCROLL : WM_HSCROLL, MAKEWPARAM(request, 0), 0);
    ::UpdateWindow(hwnd_);
    ShowDragImage(true);
    // 0 is reserved for "no scroll yet", so a scroll at tick 0 is stored as 1.
    lastScroll_ = now != 0 ? now : 1;
  }
  // While scrolling, the effect depends only on the keys: Ctrl+Shift gives link, Ctrl gives copy,
  // and otherwise move, each with the scroll bit set.
  const bool control = (keyState & MK_CONTROL) != 0;
  const bool shift = (keyState & MK_SHIFT) != 0;
  *effect = DROPEFFECT_SCROLL | (control && shift ? DROPEFFECT_LINK : control ? DROPEFFECT_COPY : DROPEFFECT_MOVE);
  return true;
}

// A source that offers both image formats brings its drag image: the first
// image of its list, with its hot spot, shown over this window.
void DropTarget::BeginDragImage(IDataObject* data, POINTL point) {
  // Any image left from an earlier drag is ended first.
  EndDragImage();
  if (data == nullptr) return;
  const CLIPFORMAT imageFormat = static_cast<CLIPFORMAT>(::RegisterClipboardFormatW(kDragImageFormatName));
  const CLIPFORMAT hotSpotFormat = static_cast<CLIPFORMAT>(::RegisterClipboardFormatW(kHotSpotFormatName));
  if (!OffersFormat(data, imageFormat) || !OffersFormat(data, hotSpotFormat)) return;
  HIMAGELIST list = nullptr;
  std::int32_t hotSpot[2] = {};
  // The image format is read as one image-list handle and the hot-spot format as two 32-bit
  // coordinates, each by its size alone.
  if (!ReadFormat(data, imageFormat, &list, sizeof list) || !ReadFormat(data, hotSpotFormat, hotSpot, sizeof hotSpot) ||
      list == nullptr) {
    return;
  }
  // Only image 0 of the list is dragged, with the hot spot as its offset.
  if (!::ImageList_BeginDrag(list, 0, hotSpot[0], hotSpot[1])) return;
  dragImage_ = list;
  RECT window = {};
  ::GetWindowRect(hwnd_, &window);
  // ImageList_DragEnter and ImageList_DragMove take coordinates relative to the window rectangle,
  // not the client area. imageShown_ records whether EndDragImage must leave the window.
  imageShown_ = ::ImageList_DragEnter(hwnd_, point.x - window.left, point.y - window.top) != FALSE;
}

void DropTarget::MoveDragImage(POINTL point) {
  if (dragImage_ == nullptr) return;
  RECT window = {};
  ::GetWindowRect(hwnd_, &window);
  ::ImageList_DragMove(point.x - window.left, point.y - window.top);
}

void DropTarget::ShowDragImage(bool show) {
  if (dragImage_ != nullptr) ::ImageList_DragShowNolock(show ? TRUE : FALSE);
}

// The window is left only if the image was entered, while the image drag is ended in every case.
// The list handle is forgotten, not destroyed.
void DropTarget::EndDragImage() {
  if (dragImage_ == nullptr) return;
  if (imageShown_) ::ImageList_DragLeave(hwnd_);
  ::ImageList_EndDrag();
  dragImage_ = nullptr;
  imageShown_ = false;
}

// ---------------------------------------------------------------------------
// FolderTreeDropTarget

FolderTreeDropTarget::FolderTreeDropTarget(FolderTree& tree) : DropTarget(tree.hwnd()), tree_(tree) {}

// Only a hit on the item itself counts; anywhere else the highlight is cleared and an empty hit
// (no folder, key 0) is returned. A hit drop-highlights the item and uses its handle as the key.
DropTarget::Hit FolderTreeDropTarget::HitTest(POINT client) {
  TVHITTESTINFO info = {};
  info.pt = client;
  HTREEITEM item = reinterpret_cast<HTREEITEM>(::SendMessageW(hwnd_, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&info)));
  if (item == nullptr || (info.flags & TVHT_ONITEM) == 0) {
    ClearHighlight();
    return {};
  }
  ::SendMessageW(hwnd_, TVM_SELECTITEM, TVGN_DROPHILITE, reinterpret_cast<LPARAM>(item));
  return {tree_.PathOf(item), reinterpret_cast<LPARAM>(item)};
}

void FolderTreeDropTarget::ClearHighlight() { ::SendMessageW(hwnd_, TVM_SELECTITEM, TVGN_DROPHILITE, 0); }

// A collapsed item with children is expanded once it has been held over for longer than
// kHoverExpandMs. Items that are already expanded or have no children are left alone, and the
// repaint runs with the drag image hidden.
void FolderTreeDropTarget::Hover(LPARAM key, DWORD heldMs) {
  if (heldMs <= kHoverExpandMs) return;
  HTREEITEM item = reinterpret_cast<HTREEITEM>(key);
  TVITEMW tv = {};
  tv.mask = TVIF_STATE | TVIF_CHILDREN;
  tv.hItem = item;
  tv.stateMask = TVIS_EXPANDED;
  // If the item query fails, the tree is left unchanged.
  if (!::SendMessageW(hwnd_, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&tv))) return;
  if ((tv.state & TVIS_EXPANDED) != 0 || tv.cChildren == 0) return;
  ShowDragImage(false);
  ::SendMessageW(hwnd_, TVM_EXPAND, TVE_EXPAND, key);
  ::UpdateWindow(hwnd_);
  ShowDragImage(true);
}

// ---------------------------------------------------------------------------
// FileListDropTarget

FileListDropTarget::FileListDropTarget(FileListView& list) : DropTarget(list.hwnd()), list_(list) {}

// A hit on a folder row targets that folder and highlights it. Anywhere else, including a file
// row, the target is the list's current folder with key 0, so no hover timing runs.
DropTarget::Hit FileListDropTarget::HitTest(POINT client) {
  LVHITTESTINFO info = {};
  info.pt = client;
  const int row = static_cast<int>(::SendMessageW(hwnd_, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&info)));
  const FileItem* item = row >= 0 && (info.flags & LVHT_ONITEM) != 0 ? list_.ItemAt(row) : nullptr;
  if (item == nullptr || !item->isFolder()) {
    ClearHighlight();
    return {list_.currentFolder(), 0};
  }
  // highlighted_ keeps the same row from being highlighted again on every DragOver.
  if (row != highlighted_) {
    list_.SetDropHighlight(row);
    highlighted_ = row;
  }
  // Row numbers start at 0; the key must not be 0 for a row.
  return {ToWide(item->path), static_cast<LPARAM>(row) + 1};
}

// highlighted_ of -1 means no row is highlighted, so the list is told to clear only when a row
// actually is highlighted.
void FileListDropTarget::ClearHighlight() {
  if (highlighted_ >= 0) list_.SetDropHighlight(-1);
  highlighted_ = -1;
}

}  // namespace cw
