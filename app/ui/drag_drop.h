// Drag and drop and the clipboard of the file manager. Files arrive in the
// security area when another program's file-drop list is dropped on the
// folder tree or the file list, or pasted from the clipboard; the targets
// hand them to the window's import, which checks sizes and space first.
// Files leave it as a file-drop list, dragged out of the list or put on the
// clipboard; the receiving program copies or moves them itself.
//
// The COM pieces are plain classes: a data object offering the file-drop
// list, a drop source, and the two drop targets with what they share.
#pragma once

#include <windows.h>
#include <commctrl.h>
#include <ole2.h>

#include <functional>
#include <string>
#include <vector>

namespace cw {

class FileListView;
class FolderTree;

// Registered by every drag source of the program; nothing is ever placed
// under it.
constexpr wchar_t kFolderFormatName[] = L"CordwainFOLDER";
// Offered together by a drag source that brings its own drag image: a
// memory block holding an image-list handle (the first image is shown) and
// two 32-bit integers, the hot spot's x and y.
constexpr wchar_t kDragImageFormatName[] = L"Cordwain DRAG IMG";
constexpr wchar_t kHotSpotFormatName[] = L"Cordwain IMG HOT SPOT";

// Over a collapsed tree folder for longer than this, a drag expands it.
constexpr DWORD kHoverExpandMs = 800;

// Brings `paths` to the target folder `folder`: code 1 moves, 2 copies.
using ImportHandler =
    std::function<void(const std::vector<std::wstring>& paths, int code, const std::wstring& folder)>;

// A movable global block holding the file-drop list of `paths`; the caller
// owns it. nullptr when memory runs out.
HGLOBAL NewDropListBlock(const std::vector<std::wstring>& paths);
// The paths of a file-drop list in global memory; none for nullptr.
std::vector<std::wstring> ReadDropListBlock(HGLOBAL block);
// The file-drop list a data object offers; none when it offers none.
std::vector<std::wstring> DropListOf(IDataObject* data);

// Empties the clipboard and puts the file-drop list of `paths` on it. False
// (reported in the debug output) when the clipboard could not be had.
bool CopyToClipboard(HWND owner, const std::vector<std::wstring>& paths);
// Whether the clipboard offers a file-drop list.
bool ClipboardHasDropList();
// When the clipboard offers a file-drop list, hands its paths to `import`
// with the copy code and `folder`; true when that happened.
bool PasteFromClipboard(HWND owner, const std::wstring& folder, const ImportHandler& import);

// IUnknown for the plain COM classes here: the one interface besides
// IUnknown, a reference count starting at 1 (the creator's), deleted when it
// reaches 0.
template <typename Interface, const IID& kInterfaceId>
class ComObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == kInterfaceId) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = ::InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

 private:
  LONG refs_ = 1;
};

// A data object offering `paths` as a file-drop list and nothing else,
// with one reference for the caller.
IDataObject* NewFileDropData(const std::vector<std::wstring>& paths);

// The drop source of rows dragged out of the list: the normal arrow while
// the receiver accepts the drop, the not-allowed cursor otherwise.
class FileDragSource final : public ComObject<IDropSource, IID_IDropSource> {
 public:
  FileDragSource();
  // Runs the drag loop for `paths`, offering copy and move; the effect the
  // receiver performed (DROPEFFECT_NONE when nothing was dropped).
  static DWORD Run(const std::vector<std::wstring>& paths);

  HRESULT STDMETHODCALLTYPE QueryContinueDrag(BOOL escapePressed, DWORD keyState) override;
  HRESULT STDMETHODCALLTYPE GiveFeedback(DWORD effect) override;

 private:
  ~FileDragSource() override = default;
};

// What the two drop targets share: the drop effect, the drag image, the
// scrolling near the edges, the drop itself. A target lives as long as its
// window is registered; Register and Revoke pair with the window's life.
class DropTarget : public ComObject<IDropTarget, IID_IDropTarget> {
 public:
  // Registers the target for its window: false with the reason reported.
  bool Register();
  // Revokes the registration (before the window is destroyed).
  void Revoke();

  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) override;
  HRESULT STDMETHODCALLTYPE DragOver(DWORD keyState, POINTL point, DWORD* effect) override;
  HRESULT STDMETHODCALLTYPE DragLeave() override;
  HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) override;

  // The time source of the hover and scroll delays (GetTickCount unless a
  // test sets another).
  std::function<DWORD()> clock;
  // Receives what is dropped.
  ImportHandler onImport;

 protected:
  explicit DropTarget(HWND hwnd) : hwnd_(hwnd) {}
  ~DropTarget() override;

  // The folder under `client` (highlighting the item or row that stands
  // for it) and a key naming that item or row, 0 for none.
  struct Hit {
    std::wstring folder;
    LPARAM key = 0;
  };
  virtual Hit HitTest(POINT client) = 0;
  virtual void ClearHighlight() = 0;
  // Called while the cursor stays over the same item for `heldMs`.
  virtual void Hover(LPARAM, DWORD) {}

  HWND hwnd_;  // the tree or list, not owned
  // Hides the drag image while the window repaints.
  void ShowDragImage(bool show);

 private:
  DWORD Now() const;
  DWORD ChooseEffect(DWORD keyState, POINTL point, DWORD allowed);
  bool ScrollNearEdge(POINT client, DWORD keyState, DWORD* effect);
  void BeginDragImage(IDataObject* data, POINTL point);
  void MoveDragImage(POINTL point);
  void EndDragImage();

  bool registered_ = false;
  std::wstring firstPath_;  // the first path of what is dragged
  LPARAM current_ = 0;      // the item or row under the cursor
  DWORD changedAt_ = 0;     // when current_ last changed
  bool scrolling_ = false;
  DWORD scrollSince_ = 0;
  DWORD lastScroll_ = 0;
  HIMAGELIST dragImage_ = nullptr;  // the source's, not owned
  bool imageShown_ = false;
};

// The folder tree's target: the folder item under the cursor; a collapsed
// one held over for more than 800 ms is expanded.
class FolderTreeDropTarget final : public DropTarget {
 public:
  explicit FolderTreeDropTarget(FolderTree& tree);

 protected:
  Hit HitTest(POINT client) override;
  void ClearHighlight() override;
  void Hover(LPARAM item, DWORD heldMs) override;

 private:
  FolderTree& tree_;
};

// The file list's target: a folder row under the cursor, otherwise the
// list's current folder.
class FileListDropTarget final : public DropTarget {
 public:
  explicit FileListDropTarget(FileListView& list);

 protected:
  Hit HitTest(POINT client) override;
  void ClearHighlight() override;

 private:
  FileListView& list_;
  int highlighted_ = -1;
};

}  // namespace cw
