// Drag and drop and the clipboard in the file-manager window: drops on the
// list and the tree through their registered targets (called as OLE calls
// them, and through a real drag loop), rows dragged out to another window,
// and Copy, Cut and Paste through the window's keys and commands. The area
// is a temp folder on C:; files from "another drive" come from Z:.
#include "drag_drop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state.h"
#include "file_manager_window.h"
#include "folder_delete.h"
#include "ole_test_environment.h"
#include "record_store.h"
#include "ui_driver.h"
#include "wide.h"

namespace cw {
namespace {

using fw::testing::MessageBoxSeen;
using fw::testing::MoveMouse;

const ::testing::Environment* const kOle = ::testing::AddGlobalTestEnvironment(new OleTestEnvironment);

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool WriteBytes(const std::wstring& path, std::size_t bytes) {
  fw::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return false;
  const std::string data(bytes, 'd');
  DWORD written = 0;
  return ::WriteFile(file.get(), data.data(), static_cast<DWORD>(bytes), &written, nullptr) && written == bytes;
}

std::wstring TempFolder(const std::wstring& base, const std::wstring& tag) {
  const std::wstring path = base + L"cw_dd_" + tag + L"_" + std::to_wstring(::GetCurrentProcessId());
  DeleteFolderRaw(path);
  return ::CreateDirectoryW(path.c_str(), nullptr) ? path + L"\\" : std::wstring();
}

std::wstring CTemp() {
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  return temp;
}

// Runs functions on the window's thread, where OLE calls the targets and
// the window's commands run.
LRESULT CALLBACK InvokerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_APP) {
    auto* fn = reinterpret_cast<std::function<void()>*>(lParam);
    (*fn)();
    if (wParam != 0) delete fn;  // posted: ours to free
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wParam, lParam);
}

// The screen point at `client` of `hwnd`, as OLE passes it.
POINTL ScreenPoint(HWND hwnd, POINT client) {
  ::ClientToScreen(hwnd, &client);
  return {client.x, client.y};
}

POINT CentreOf(const RECT& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// The centre of the text of tree item `item`, in the tree's client area.
POINT ItemCentre(HWND tree, HTREEITEM item) {
  RECT rc = {};
  TreeView_GetItemRect(tree, item, &rc, TRUE);
  return CentreOf(rc);
}

// Another program's drop target, as a file manager receiving a drag: it
// accepts copies only and copies what is dropped into its folder itself.
class Receiver final : public IDropTarget {
 public:
  explicit Receiver(std::wstring folder) : folder_(std::move(folder)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != IID_IDropTarget) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<IDropTarget*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(::InterlockedDecrement(&refs_)); }
  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject*, DWORD, POINTL, DWORD* effect) override {
    offered = *effect;
    *effect &= DROPEFFECT_COPY;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL, DWORD* effect) override {
    *effect &= DROPEFFECT_COPY;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragLeave() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
    dropped = DropListOf(data);
    for (const std::wstring& path : dropped) {
      ::CopyFileW(path.c_str(), (folder_ + path.substr(path.find_last_of(L'\\') + 1)).c_str(), TRUE);
    }
    *effect &= DROPEFFECT_COPY;
    return S_OK;
  }

  DWORD offered = 0;
  std::vector<std::wstring> dropped;

 private:
  std::wstring folder_;
  LONG refs_ = 1;  // the test's, on its stack
};

// A drag source's data object that brings its own drag image: the file-drop
// list plus the image list's handle and the hot spot.
class ImageDragData final : public IDataObject {
 public:
  ImageDragData(IDataObject* files, HIMAGELIST images, std::int32_t x, std::int32_t y)
      : files_(files), images_(images), hotSpot_{x, y} {}
  ~ImageDragData() { files_->Release(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != IID_IDataObject) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<IDataObject*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }  // lives on the test's stack
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (format->cfFormat == ImageFormat()) {
      bytes = &images_, size = sizeof images_;
    } else if (format->cfFormat == HotSpotFormat()) {
      bytes = hotSpot_, size = sizeof hotSpot_;
    } else {
      return files_->GetData(format, medium);
    }
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, size);
    std::memcpy(::GlobalLock(block), bytes, size);
    ::GlobalUnlock(block);
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = block;
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
    if (format->cfFormat == ImageFormat() || format->cfFormat == HotSpotFormat()) return S_OK;
    return files_->QueryGetData(format);
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

 private:
  static CLIPFORMAT ImageFormat() { return static_cast<CLIPFORMAT>(::RegisterClipboardFormatW(kDragImageFormatName)); }
  static CLIPFORMAT HotSpotFormat() { return static_cast<CLIPFORMAT>(::RegisterClipboardFormatW(kHotSpotFormatName)); }
  IDataObject* files_;
  HIMAGELIST images_;
  std::int32_t hotSpot_[2];
};

class DragDropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App().instanceName = L"Cordwain3.0_DragDropTest";
    Record().record = SecurityRecord::Fresh(0x2468ACE0);
    Record().loaded = true;
    area_ = TempFolder(CTemp(), L"area");
    other_ = TempFolder(L"Z:\\tmp\\", L"src");
    ASSERT_FALSE(area_.empty());
    ASSERT_FALSE(other_.empty()) << "Z: (the machine's root) is the other drive here";
    ASSERT_TRUE(::CreateDirectoryW((area_ + L"Docs").c_str(), nullptr));
    ASSERT_TRUE(WriteBytes(other_ + L"in.txt", 100));
    ASSERT_TRUE(WriteBytes(area_ + L"here.txt", 40));
  }
  void TearDown() override {
    DeleteFolderRaw(area_);
    DeleteFolderRaw(other_);
    ::OpenClipboard(nullptr);
    ::EmptyClipboard();
    ::CloseClipboard();
  }

  // Makes the window on this thread and runs its messages while `drive`
  // works it from another.
  void Run(const std::function<void(FileManagerWindow& w, HWND h)>& drive) {
    FileManagerServices s;
    s.area = [this] { return AreaShown{area_, L"Cordwain"}; };
    s.freeSpace = [this](const std::wstring&) { return std::optional<std::uint64_t>(freeBytes); };
    FileManagerWindow w(nullptr, std::move(s));
    ASSERT_TRUE(w.Create());
    ::ShowWindow(w.hwnd(), SW_SHOW);
    WNDCLASSW cls = {};
    cls.lpfnWndProc = InvokerProc;
    cls.lpszClassName = L"CwDragDropInvoker";
    ::RegisterClassW(&cls);
    invoker_ = ::CreateWindowExW(0, cls.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, invoker_);
    fw::testing::RunWhileDriving([&] { drive(w, w.hwnd()); });
    ::DestroyWindow(invoker_);
    ::DestroyWindow(w.hwnd());
  }

  // Runs `fn` on the window's thread and waits for it.
  void OnUi(std::function<void()> fn) { ::SendMessageW(invoker_, WM_APP, 0, reinterpret_cast<LPARAM>(&fn)); }
  // Starts `fn` there and returns at once (it may show a message box).
  void StartOnUi(std::function<void()> fn) {
    ::PostMessageW(invoker_, WM_APP, 1, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(fn))));
  }

  // Key `key` with Ctrl held, sent to the list on its thread.
  void CtrlKey(FileListView& list, WPARAM key) {
    OnUi([&] {
      BYTE keys[256] = {};
      ::GetKeyboardState(keys);
      keys[VK_CONTROL] = 0x80;
      ::SetKeyboardState(keys);
      ::SendMessageW(list.hwnd(), WM_KEYDOWN, key, 0);
      keys[VK_CONTROL] = 0;
      ::SetKeyboardState(keys);
    });
  }

  // Enter, move and drop at `client` of the target's window, with
  // `keyState`, as the drag loop calls them; the effects seen.
  struct Effects {
    DWORD enter, over, drop;
  };
  Effects DragAndDrop(IDropTarget* target, HWND hwnd, POINT client, DWORD keyState,
                      const std::vector<std::wstring>& paths) {
    Effects seen = {};
    OnUi([&] {
      IDataObject* data = NewFileDropData(paths);
      const POINTL at = ScreenPoint(hwnd, client);
      seen.enter = seen.over = seen.drop = DROPEFFECT_COPY | DROPEFFECT_MOVE;
      target->DragEnter(data, keyState | MK_LBUTTON, at, &seen.enter);
      target->DragOver(keyState | MK_LBUTTON, at, &seen.over);
      target->Drop(data, keyState, at, &seen.drop);
      data->Release();
    });
    return seen;
  }

  std::wstring area_;
  std::wstring other_;
  std::uint64_t freeBytes = std::uint64_t{1} << 40;
  HWND invoker_ = nullptr;
};

// A point of the list below its rows: the list's current folder.
POINT BelowTheRows(HWND list) {
  RECT rc = {};
  ::GetClientRect(list, &rc);
  return {rc.right / 3, rc.bottom - 30};
}

// Moves the real pointer over `list`, below its rows; whether the list is
// what lies under it then.
bool PointerBelowTheRows(HWND list) {
  POINT at = BelowTheRows(list);
  ::ClientToScreen(list, &at);
  MoveMouse(at);
  return ::WindowFromPoint(at) == list;
}

int RowOf(FileListView& list, const std::wstring& path) {
  for (int i = 0; i < list.rowCount(); ++i) {
    const FileItem* item = list.ItemAt(i);
    if (item != nullptr && ToWide(item->path) == path) return i;
  }
  return -1;
}

POINT RowCentre(HWND list, int row) {
  RECT rc = {};
  rc.left = LVIR_LABEL;
  ::SendMessageW(list, LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(&rc));
  return CentreOf(rc);
}

// Onto the list: a file of another drive is copied, moved with the option
// set, copied whenever Ctrl is held; a file of the same drive is moved
// unless Ctrl is held. Dropped on a folder row it lands in that folder,
// elsewhere in the list's folder.
TEST_F(DragDropTest, DropOnTheListCopiesOrMovesAsTheDriveTheOptionAndCtrlSay) {
  const struct {
    const char* what;
    bool fromOtherDrive;
    bool moveOption;
    DWORD keys;
    bool ontoDocsRow;
    DWORD effect;
  } cases[] = {
      {"other drive", true, false, 0, false, DROPEFFECT_COPY},
      {"other drive, option set", true, true, 0, false, DROPEFFECT_MOVE},
      {"other drive, option set, Ctrl", true, true, MK_CONTROL, false, DROPEFFECT_COPY},
      {"other drive onto a folder row", true, false, 0, true, DROPEFFECT_COPY},
      {"same drive", false, false, 0, true, DROPEFFECT_MOVE},
      {"same drive, Shift", false, false, MK_SHIFT, true, DROPEFFECT_COPY},
  };
  const std::wstring sameDrive = TempFolder(CTemp(), L"samesrc");
  ASSERT_FALSE(sameDrive.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring source = (c.fromOtherDrive ? other_ : sameDrive) + L"drop.txt";
    ASSERT_TRUE(WriteBytes(source, 10));
    const std::wstring landed = area_ + (c.ontoDocsRow ? L"Docs\\" : L"") + L"drop.txt";
    std::uint8_t options = Record().record.options() & ~kOptionMoveOnImport;
    Record().record.set_options(c.moveOption ? options | kOptionMoveOnImport : options);
    Run([&](FileManagerWindow& w, HWND) {
      FileListView& list = w.list();
      ASSERT_NE(nullptr, list.dropTarget()) << "the list is no drop target";
      const int docs = RowOf(list, area_ + L"Docs");
      ASSERT_GE(docs, 0);
      const POINT at = c.ontoDocsRow ? RowCentre(list.hwnd(), docs) : BelowTheRows(list.hwnd());
      const Effects seen = DragAndDrop(list.dropTarget(), list.hwnd(), at, c.keys, {source});
      EXPECT_EQ(c.effect, seen.enter);
      EXPECT_EQ(c.effect, seen.over);
      EXPECT_EQ(c.effect, seen.drop);
    });
    EXPECT_TRUE(Exists(landed)) << "not imported";
    EXPECT_EQ(c.effect == DROPEFFECT_COPY, Exists(source)) << "source after the drop";
    ::DeleteFileW(landed.c_str());
    ::DeleteFileW(source.c_str());
  }
  DeleteFolderRaw(sameDrive);
}

// Rows dropped back on the list's own folder stay where they are: a move
// onto the folder that holds them does nothing and says nothing.
TEST_F(DragDropTest, FilesDroppedBackOnTheirOwnFolderStay) {
  Run([&](FileManagerWindow& w, HWND) {
    FileListView& list = w.list();
    MessageBoxSeen said;
    std::thread answer([&] { said = fw::testing::AnswerMessageBox(IDOK, 300); });
    const Effects seen = DragAndDrop(list.dropTarget(), list.hwnd(), BelowTheRows(list.hwnd()), 0, {area_ + L"here.txt"});
    answer.join();
    EXPECT_EQ(static_cast<DWORD>(DROPEFFECT_MOVE), seen.over);
    EXPECT_EQ(static_cast<DWORD>(DROPEFFECT_NONE), seen.drop);
    EXPECT_EQ(nullptr, said.hwnd) << "said: " << std::string(said.text.begin(), said.text.end());
    EXPECT_TRUE(Exists(area_ + L"here.txt"));
  });
}

// Onto the tree: the folder item under the cursor takes the files; a drop
// that does not fit the area is refused with 62323 and copies nothing.
TEST_F(DragDropTest, DropOnATreeFolderImportsThereAndIsRefusedWhenItDoesNotFit) {
  Run([&](FileManagerWindow& w, HWND) {
    FolderTree& tree = w.tree();
    ASSERT_NE(nullptr, tree.dropTarget()) << "the tree is no drop target";
    HTREEITEM docs = nullptr;
    OnUi([&] {
      ASSERT_TRUE(tree.SelectPath(area_ + L"Docs"));
      docs = tree.Selected();
    });
    const POINT at = ItemCentre(tree.hwnd(), docs);

    freeBytes = 99;
    MessageBoxSeen refused;
    std::thread answer([&] { refused = fw::testing::AnswerMessageBox(IDOK); });
    const Effects seen = DragAndDrop(tree.dropTarget(), tree.hwnd(), at, 0, {other_ + L"in.txt"});
    answer.join();
    EXPECT_EQ(static_cast<DWORD>(DROPEFFECT_COPY), seen.drop);
    ASSERT_NE(nullptr, refused.hwnd) << "a drop over the free space was not refused";
    EXPECT_EQ(std::wstring(L"Insufficient disk space to import the file.\nPlease backup the data in Cordwain and "
                           L"allocate   \nmore disk space for Cordwain to import the file."),
              refused.text);
    EXPECT_FALSE(Exists(area_ + L"Docs\\in.txt")) << "copied before the refusal";

    freeBytes = 100;
    DragAndDrop(tree.dropTarget(), tree.hwnd(), at, 0, {other_ + L"in.txt"});
    EXPECT_TRUE(Exists(area_ + L"Docs\\in.txt"));
    EXPECT_TRUE(Exists(other_ + L"in.txt")) << "a copy moved the source";
  });
}

// Held over a collapsed tree folder for more than 800 ms, a drag expands
// it; not before.
TEST_F(DragDropTest, HoveringOverACollapsedTreeFolderExpandsItAfter800Ms) {
  ASSERT_TRUE(::CreateDirectoryW((area_ + L"Docs\\Inner").c_str(), nullptr));
  Run([&](FileManagerWindow& w, HWND) {
    FolderTree& tree = w.tree();
    ASSERT_NE(nullptr, tree.dropTarget());
    HTREEITEM docs = nullptr;
    OnUi([&] {
      ASSERT_TRUE(tree.SelectPath(area_));
      docs = TreeView_GetChild(tree.hwnd(), tree.root());
    });
    ASSERT_NE(nullptr, docs);
    const auto expanded = [&] {
      return (TreeView_GetItemState(tree.hwnd(), docs, TVIS_EXPANDED) & TVIS_EXPANDED) != 0;
    };
    ASSERT_FALSE(expanded());
    const POINTL at = ScreenPoint(tree.hwnd(), ItemCentre(tree.hwnd(), docs));

    DWORD now = 5000;
    auto* target = static_cast<DropTarget*>(tree.dropTarget());
    OnUi([&] {
      target->clock = [&] { return now; };
      IDataObject* data = NewFileDropData({other_ + L"in.txt"});
      DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
      target->DragEnter(data, MK_LBUTTON, at, &effect);
      now += 800;
      effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
      target->DragOver(MK_LBUTTON, at, &effect);
      EXPECT_FALSE(expanded()) << "expanded after 800 ms";
      now += 1;
      target->DragOver(MK_LBUTTON, at, &effect);
      EXPECT_TRUE(expanded()) << "not expanded after 801 ms";
      target->DragLeave();
      target->clock = nullptr;
      data->Release();
    });
    EXPECT_FALSE(Exists(area_ + L"Docs\\in.txt")) << "a drag that left dropped something";
  });
}

// Copy then Paste (Ctrl+C, Ctrl+V) of the selected rows into another folder
// of the area duplicates them; Paste brings the clipboard's files in again
// as copies, so a Cut (the tree's) leaves its source in place.
TEST_F(DragDropTest, CopyThenPasteDuplicatesTheSelectionAndCutLeavesTheSource) {
  ASSERT_TRUE(::CreateDirectoryW((area_ + L"Docs\\Inner").c_str(), nullptr));
  ASSERT_TRUE(WriteBytes(area_ + L"Docs\\Inner\\deep.txt", 5));
  Run([&](FileManagerWindow& w, HWND h) {
    FileListView& list = w.list();
    const int row = RowOf(list, area_ + L"here.txt");
    ASSERT_GE(row, 0);
    ListView_SetItemState(list.hwnd(), row, LVIS_SELECTED, LVIS_SELECTED);
    CtrlKey(list, 'C');
    ASSERT_TRUE(ClipboardHasDropList()) << "Ctrl+C put no file list on the clipboard";
    OnUi([&] { ASSERT_TRUE(w.SelectFolder(area_ + L"Docs")); });
    ASSERT_EQ(area_ + L"Docs", list.currentFolder());
    CtrlKey(list, 'V');
    EXPECT_TRUE(Exists(area_ + L"Docs\\here.txt")) << "Ctrl+V did not paste";
    EXPECT_TRUE(Exists(area_ + L"here.txt"));

    // The tree's Cut of Docs\Inner, pasted into the root.
    OnUi([&] { ASSERT_TRUE(w.SelectFolder(area_ + L"Docs\\Inner")); });
    ::SendMessageW(h, WM_COMMAND, MAKEWPARAM(kCmdCut, 0), reinterpret_cast<LPARAM>(w.tree().hwnd()));
    OnUi([&] { ASSERT_TRUE(w.SelectFolder(area_)); });
    CtrlKey(list, 'V');
    EXPECT_TRUE(Exists(area_ + L"Inner\\deep.txt")) << "the cut folder was not pasted";
    EXPECT_TRUE(Exists(area_ + L"Docs\\Inner\\deep.txt")) << "Cut then Paste moved the source";
  });
}

// With text on the clipboard Paste is off in both menus and Ctrl+V does
// nothing, without a word.
TEST_F(DragDropTest, PasteWithTextOnTheClipboardIsOffAndDoesNothing) {
  Run([&](FileManagerWindow& w, HWND) {
    OnUi([&] {
      ASSERT_TRUE(::OpenClipboard(nullptr));
      ::EmptyClipboard();
      const wchar_t text[] = L"C:\\windows\\win.ini";
      HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, sizeof text);
      std::memcpy(::GlobalLock(block), text, sizeof text);
      ::GlobalUnlock(block);
      ASSERT_NE(nullptr, ::SetClipboardData(CF_UNICODETEXT, block));
      ::CloseClipboard();
    });
    EXPECT_FALSE(ClipboardHasDropList());
    for (const ContextMenuEntry& e : ListContextMenuEntries(true, ClipboardHasDropList(), false)) {
      if (e.command == kCmdPaste) {
        EXPECT_FALSE(e.enabled) << "list menu";
      }
    }
    for (const ContextMenuEntry& e : TreeContextMenuEntries(ClipboardHasDropList())) {
      if (e.command == kCmdPaste) {
        EXPECT_FALSE(e.enabled) << "tree menu";
      }
    }
    OnUi([&] { ASSERT_TRUE(w.SelectFolder(area_ + L"Docs")); });
    CtrlKey(w.list(), 'V');
    EXPECT_EQ(0, w.list().rowCount()) << "something was pasted";
    EXPECT_EQ(nullptr, ::FindWindowW(L"#32770", L"Cordwain")) << "a message came up";
  });
}

// A paste one byte over the area's free space is refused with 62323 before
// anything is copied.
TEST_F(DragDropTest, PasteOneByteOverTheFreeSpaceIsRefused) {
  Run([&](FileManagerWindow& w, HWND) {
    ASSERT_TRUE(CopyToClipboard(nullptr, {other_ + L"in.txt"}));
    OnUi([&] { ASSERT_TRUE(w.SelectFolder(area_ + L"Docs")); });
    freeBytes = 99;
    MessageBoxSeen refused;
    std::thread answer([&] { refused = fw::testing::AnswerMessageBox(IDOK); });
    CtrlKey(w.list(), 'V');
    answer.join();
    ASSERT_NE(nullptr, refused.hwnd) << "not refused";
    EXPECT_EQ(static_cast<UINT>(MB_ICONINFORMATION), refused.icon);
    EXPECT_EQ(std::wstring(L"Insufficient disk space to import the file.\nPlease backup the data in Cordwain and "
                           L"allocate   \nmore disk space for Cordwain to import the file."),
              refused.text);
    EXPECT_FALSE(Exists(area_ + L"Docs\\in.txt")) << "copied although refused";
  });
}

// Near the list's bottom edge a drag scrolls it, one line per interval once
// the delay has passed, reporting the scroll flag with move, copy for Ctrl
// and link for Ctrl+Shift.
TEST_F(DragDropTest, DraggingNearTheListsEdgeScrollsItLineByLine) {
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(WriteBytes(area_ + L"f" + std::to_wstring(i) + L".txt", 1));
  Run([&](FileManagerWindow& w, HWND) {
    FileListView& list = w.list();
    auto* target = static_cast<DropTarget*>(list.dropTarget());
    ASSERT_NE(nullptr, target);
    RECT rc = {};
    ::GetClientRect(list.hwnd(), &rc);
    const POINTL nearBottom = ScreenPoint(list.hwnd(), {rc.right / 3, rc.bottom - 3});
    const auto top = [&] { return static_cast<int>(::SendMessageW(list.hwnd(), LVM_GETTOPINDEX, 0, 0)); };
    DWORD now = 1000;
    OnUi([&] {
      target->clock = [&] { return now; };
      IDataObject* data = NewFileDropData({other_ + L"in.txt"});
      DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
      target->DragEnter(data, MK_LBUTTON, nearBottom, &effect);
      const struct {
        DWORD at;
        DWORD keys;
        int top;
        DWORD effect;
      } steps[] = {
          {1000, 0, 0, DROPEFFECT_SCROLL | DROPEFFECT_MOVE},                          // the delay begins
          {1049, MK_CONTROL, 0, DROPEFFECT_SCROLL | DROPEFFECT_COPY},                 // not yet
          {1050, MK_CONTROL | MK_SHIFT, 1, DROPEFFECT_SCROLL | DROPEFFECT_LINK},      // one line
          {1099, 0, 1, DROPEFFECT_SCROLL | DROPEFFECT_MOVE},                          // within the interval
          {1100, 0, 2, DROPEFFECT_SCROLL | DROPEFFECT_MOVE},                          // the next line
      };
      for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        now = step.at;
        effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
        target->DragOver(MK_LBUTTON | step.keys, nearBottom, &effect);
        EXPECT_EQ(step.effect, effect);
        EXPECT_EQ(step.top, top());
      }
      // Away from the edge the effect is the drop's again.
      effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
      target->DragOver(MK_LBUTTON, ScreenPoint(list.hwnd(), {rc.right / 3, rc.bottom / 2}), &effect);
      EXPECT_EQ(static_cast<DWORD>(DROPEFFECT_COPY), effect);
      target->DragLeave();
      target->clock = nullptr;
      data->Release();
    });
  });
}

// A source offering both image formats gets its first image shown as the
// drag image, with its hot spot, until the drag leaves; without them there
// is none.
TEST_F(DragDropTest, TheSourcesDragImageIsShownWhileOverATarget) {
  Run([&](FileManagerWindow& w, HWND) {
    OnUi([&] {
      HIMAGELIST images = ::ImageList_Create(16, 16, ILC_COLOR24, 1, 0);
      ASSERT_NE(nullptr, images);
      fw::UniqueGdiObject bitmap(::CreateBitmap(16, 16, 1, 32, nullptr));
      ASSERT_EQ(0, ::ImageList_Add(images, static_cast<HBITMAP>(bitmap.get()), nullptr));
      IDropTarget* target = w.list().dropTarget();
      const POINTL at = ScreenPoint(w.list().hwnd(), BelowTheRows(w.list().hwnd()));
      DWORD effect = DROPEFFECT_COPY;

      IDataObject* plain = NewFileDropData({other_ + L"in.txt"});
      target->DragEnter(plain, MK_LBUTTON, at, &effect);
      EXPECT_EQ(nullptr, ::ImageList_GetDragImage(nullptr, nullptr)) << "an image without the formats";
      target->DragLeave();
      plain->Release();

      ImageDragData withImage(NewFileDropData({other_ + L"in.txt"}), images, 3, 5);
      effect = DROPEFFECT_COPY;
      target->DragEnter(&withImage, MK_LBUTTON, at, &effect);
      POINT hotSpot = {};
      EXPECT_NE(nullptr, ::ImageList_GetDragImage(nullptr, &hotSpot)) << "no drag image";
      EXPECT_EQ(3, hotSpot.x);
      EXPECT_EQ(5, hotSpot.y);
      target->DragLeave();
      EXPECT_EQ(nullptr, ::ImageList_GetDragImage(nullptr, nullptr)) << "the image outlived the drag";
      ::ImageList_Destroy(images);
    });
  });
}

// A right click on a folder of the tree selects it and shows Delete,
// Rename, a separator, Copy and Paste (on with files on the clipboard); on
// the root it shows nothing.
TEST_F(DragDropTest, TreeMenuOnAFolderSelectsItFirstAndTheRootHasNone) {
  Run([&](FileManagerWindow& w, HWND h) {
    FolderTree& tree = w.tree();
    HTREEITEM docs = TreeView_GetChild(tree.hwnd(), tree.root());
    ASSERT_NE(nullptr, docs);
    const auto rightClickOn = [&](HTREEITEM item) {
      POINT at = ItemCentre(tree.hwnd(), item);
      ::ClientToScreen(tree.hwnd(), &at);
      MoveMouse(at);
      StartOnUi([&w, h] {
        NMHDR click = {w.tree().hwnd(), static_cast<UINT_PTR>(::GetDlgCtrlID(w.tree().hwnd())),
                       static_cast<UINT>(NM_RCLICK)};
        ::SendMessageW(h, WM_NOTIFY, click.idFrom, reinterpret_cast<LPARAM>(&click));
      });
    };
    // The popup menu once it shows (within `waitMs`), nullptr when none.
    const auto shownMenu = [](DWORD waitMs) {
      const DWORD start = ::GetTickCount();
      for (;;) {
        HWND menu = ::FindWindowW(L"#32768", nullptr);
        if (menu != nullptr && ::IsWindowVisible(menu)) return menu;
        if (::GetTickCount() - start >= waitMs) return static_cast<HWND>(nullptr);
        ::Sleep(20);
      }
    };

    rightClickOn(tree.root());
    OnUi([] {});  // the click has been handled
    if (HWND menu = shownMenu(0)) {
      ::PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
      ADD_FAILURE() << "a menu on the root";
    }

    ASSERT_TRUE(CopyToClipboard(nullptr, {other_ + L"in.txt"}));
    rightClickOn(docs);
    HWND menuWindow = shownMenu(2000);
    ASSERT_NE(nullptr, menuWindow) << "no menu on a folder";
    HMENU menu = reinterpret_cast<HMENU>(::SendMessageW(menuWindow, MN_GETHMENU, 0, 0));
    std::vector<std::wstring> texts;
    for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
      wchar_t text[32] = {};
      ::GetMenuStringW(menu, i, text, 32, MF_BYPOSITION);
      // "|" for a separator, "-" before a disabled entry.
      const UINT state = ::GetMenuState(menu, i, MF_BYPOSITION);
      texts.push_back((state & MF_SEPARATOR) != 0 ? std::wstring(L"|")
                      : (state & MF_GRAYED) != 0  ? std::wstring(L"-") + text
                                                  : std::wstring(text));
    }
    EXPECT_EQ((std::vector<std::wstring>{L"&Delete", L"&Rename", L"|", L"&Copy", L"&Paste"}), texts);
    ::PostMessageW(menuWindow, WM_KEYDOWN, VK_ESCAPE, 0);
    OnUi([] {});
    EXPECT_EQ(docs, tree.Selected()) << "the folder was not selected first";
  });
}

// A list whose drop target cannot be registered (a thread without OLE)
// says "target.Register Error!" and is no drop target.
TEST(FileListDropTarget, FailedRegistrationIsShown) {
  IDropTarget* target = nullptr;
  MessageBoxSeen said;
  std::thread withoutOle([&] {
    HWND parent = ::CreateWindowExW(0, L"STATIC", L"no OLE", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr,
                                    nullptr, nullptr);
    ASSERT_NE(nullptr, parent);
    {
      FileListView list;
      std::thread answer([&] { said = fw::testing::AnswerMessageBox(IDOK); });
      ASSERT_TRUE(list.Create(parent, 100));
      answer.join();
      target = list.dropTarget();
    }
    ::DestroyWindow(parent);
  });
  withoutOle.join();
  ASSERT_NE(nullptr, said.hwnd) << "the failed registration said nothing";
  EXPECT_EQ(std::wstring(L"target.Register Error!"), said.text);
  EXPECT_EQ(nullptr, target);
}

// A real drag loop onto the list: the drag source's file-drop list,
// dropped where the pointer rests, below the rows, lands in the list's
// folder as a copy (it comes from another drive).
TEST_F(DragDropTest, RealDragOfAFileDropListOntoTheListCopiesIt) {
  Run([&](FileManagerWindow& w, HWND) {
    FileListView& list = w.list();
    ASSERT_TRUE(PointerBelowTheRows(list.hwnd())) << "the list is not under the pointer";
    DWORD effect = DROPEFFECT_NONE;
    OnUi([&] { effect = FileDragSource::Run({other_ + L"in.txt"}); });
    EXPECT_EQ(static_cast<DWORD>(DROPEFFECT_COPY), effect);
    EXPECT_TRUE(Exists(area_ + L"in.txt")) << "the drop did not arrive";
    EXPECT_TRUE(Exists(other_ + L"in.txt"));
  });
}

// Another program drags a file of another drive onto the list: it is
// copied into the list's folder, or moved with the option set, and that
// program learns which.
TEST_F(DragDropTest, AFileDraggedFromAnotherProgramOntoTheListIsCopiedOrMoved) {
  for (const bool moveOption : {false, true}) {
    SCOPED_TRACE(moveOption ? "option set" : "option clear");
    ASSERT_TRUE(WriteBytes(other_ + L"far.txt", 10));
    std::uint8_t options = Record().record.options() & ~kOptionMoveOnImport;
    Record().record.set_options(moveOption ? options | kOptionMoveOnImport : options);
    DWORD effect = 0;
    Run([&](FileManagerWindow& w, HWND) {
      FileListView& list = w.list();
      ASSERT_TRUE(PointerBelowTheRows(list.hwnd())) << "the list is not under the pointer";
      std::wstring line = L"\"" CW_DRAG_SOURCE_HELPER L"\" \"" + other_ + L"far.txt\"";
      STARTUPINFOW startup = {};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION process = {};
      ASSERT_TRUE(
          ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
          << ::GetLastError();
      fw::UniqueHandle processHandle(process.hProcess);
      fw::UniqueHandle threadHandle(process.hThread);
      const bool ended = ::WaitForSingleObject(process.hProcess, 20000) == WAIT_OBJECT_0;
      if (!ended) ::TerminateProcess(process.hProcess, 99);
      ASSERT_TRUE(ended) << "the dragging program did not end";
      ::GetExitCodeProcess(process.hProcess, &effect);
    });
    EXPECT_EQ(static_cast<DWORD>(moveOption ? DROPEFFECT_MOVE : DROPEFFECT_COPY), effect);
    EXPECT_TRUE(Exists(area_ + L"far.txt")) << "the drop did not arrive";
    EXPECT_EQ(!moveOption, Exists(other_ + L"far.txt")) << "the source after the drop";
    ::DeleteFileW((area_ + L"far.txt").c_str());
    ::DeleteFileW((other_ + L"far.txt").c_str());
  }
}

// Rows dragged out of the list (its begin-drag) reach another window as a
// file-drop list of the selected paths, in row order, offering copy and
// move; that window's copy lands in its C: folder and the rows stay.
TEST_F(DragDropTest, RowsDraggedOutReachAnotherWindowAsTheirPaths) {
  ASSERT_TRUE(WriteBytes(area_ + L"second.txt", 7));
  const std::wstring outside = TempFolder(CTemp(), L"out");
  ASSERT_FALSE(outside.empty());
  Receiver receiver(outside);
  Run([&](FileManagerWindow& w, HWND) {
    FileListView& list = w.list();
    HWND drop = nullptr;
    OnUi([&] {
      // Not a static control: those let the pointer through to what lies
      // below.
      WNDCLASSW cls = {};
      cls.lpfnWndProc = ::DefWindowProcW;
      cls.lpszClassName = L"CwDropReceiver";
      ::RegisterClassW(&cls);
      drop = ::CreateWindowExW(WS_EX_TOPMOST, cls.lpszClassName, L"receiver", WS_POPUP | WS_VISIBLE, 0, 0, 80, 80, nullptr,
                               nullptr, nullptr, nullptr);
      ASSERT_NE(nullptr, drop);
      ASSERT_EQ(S_OK, ::RegisterDragDrop(drop, &receiver));
    });
    MoveMouse({40, 40});
    ASSERT_EQ(drop, ::WindowFromPoint({40, 40})) << "the receiver is not under the pointer";
    std::vector<std::wstring> selected;
    for (const wchar_t* name : {L"second.txt", L"here.txt"}) {
      ListView_SetItemState(list.hwnd(), RowOf(list, area_ + name), LVIS_SELECTED, LVIS_SELECTED);
    }
    selected = list.SelectedPaths();
    ASSERT_EQ(2u, selected.size());
    NMLISTVIEW begin = {};
    begin.hdr = {list.hwnd(), static_cast<UINT_PTR>(::GetDlgCtrlID(list.hwnd())), LVN_BEGINDRAG};
    begin.iItem = RowOf(list, area_ + L"here.txt");
    OnUi([&] {
      ::SendMessageW(::GetParent(list.hwnd()), WM_NOTIFY, begin.hdr.idFrom, reinterpret_cast<LPARAM>(&begin));
    });
    OnUi([&] {
      ::RevokeDragDrop(drop);
      ::DestroyWindow(drop);
    });
    EXPECT_EQ(selected, receiver.dropped);
    EXPECT_EQ(static_cast<DWORD>(DROPEFFECT_COPY | DROPEFFECT_MOVE), receiver.offered);
    EXPECT_TRUE(Exists(outside + L"here.txt"));
    EXPECT_TRUE(Exists(outside + L"second.txt"));
    EXPECT_TRUE(Exists(area_ + L"here.txt"));
  });
  DeleteFolderRaw(outside);
}

}  // namespace
}  // namespace cw
