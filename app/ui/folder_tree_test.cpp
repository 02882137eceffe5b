// The folder tree over a real folder tree in a temporary folder that stands
// in as the area's root: lazy filling, folders only, the Recycled rule at
// the root, selecting a path, refreshing after changes on disk, renaming
// through label editing, deleting, and the paths rebuilt from the items.
#include "folder_tree.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "drive_table.h"
#include "folder_delete.h"
#include "ui_driver.h"
#include "ole_test_environment.h"

namespace cw {
namespace {

const ::testing::Environment* const kOle = ::testing::AddGlobalTestEnvironment(new OleTestEnvironment);

// A top-level window that hands its tree's notifications to the tree, as
// the file-manager window does.
FolderTree* g_tree = nullptr;

LRESULT CALLBACK HostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NOTIFY && g_tree != nullptr) {
    LRESULT result = 0;
    if (g_tree->OnNotify(reinterpret_cast<const NMHDR*>(lParam), &result)) return result;
  }
  return ::DefWindowProcW(hwnd, message, wParam, lParam);
}

// A visible dialog with button `button`, among a thread's windows.
struct QuestionSearch {
  int button;
  HWND found;
};

BOOL CALLBACK FindQuestion(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<QuestionSearch*>(param);
  wchar_t name[16] = {};
  ::GetClassNameW(hwnd, name, 16);
  if (std::wstring(name) != L"#32770" || !::IsWindowVisible(hwnd) || ::GetDlgItem(hwnd, search->button) == nullptr) {
    return TRUE;
  }
  search->found = hwnd;
  return FALSE;
}

void MakeFolder(const std::wstring& path) { ASSERT_TRUE(::CreateDirectoryW(path.c_str(), nullptr)) << "mkdir"; }

void MakeFile(const std::wstring& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  ::CloseHandle(h);
}

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

class FolderTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    wchar_t name[64] = {};
    std::swprintf(name, 64, L"cw_tree_%lu_%lu", ::GetCurrentProcessId(), ::GetTickCount());
    root_ = std::wstring(temp) + name + L"\\";
    ASSERT_TRUE(::CreateDirectoryW(root_.c_str(), nullptr));

    WNDCLASSW wc = {};
    wc.lpfnWndProc = HostProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"CwFolderTreeHost";
    ::RegisterClassW(&wc);
    host_ = ::CreateWindowExW(0, L"CwFolderTreeHost", L"tree", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 400,
                              nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(nullptr, host_);
    ASSERT_TRUE(tree_.Create(host_, 100));
    ::MoveWindow(tree_.hwnd(), 0, 0, 280, 360, TRUE);
    tree_.set_log([this](const std::wstring& text, int) { log_.push_back(text); });
    g_tree = &tree_;
  }

  void TearDown() override {
    g_tree = nullptr;
    if (host_ != nullptr) ::DestroyWindow(host_);
    DeleteFolderRaw(root_);
  }

  // Makes `relative` folders below the root, in order.
  void Folders(std::initializer_list<const wchar_t*> relative) {
    for (const wchar_t* r : relative) MakeFolder(root_ + r);
  }

  HTREEITEM Show() { return tree_.ShowArea(root_, L"Cordwain", &entry_); }

  std::wstring Text(HTREEITEM item) {
    wchar_t text[MAX_PATH] = {};
    TVITEMW tv = {};
    tv.mask = TVIF_TEXT;
    tv.hItem = item;
    tv.pszText = text;
    tv.cchTextMax = MAX_PATH;
    ::SendMessageW(tree_.hwnd(), TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&tv));
    return text;
  }

  // The texts of the children of `item`; a placeholder shows as "".
  std::vector<std::wstring> Children(HTREEITEM item) {
    std::vector<std::wstring> texts;
    for (HTREEITEM c = TreeView_GetChild(tree_.hwnd(), item); c != nullptr; c = TreeView_GetNextSibling(tree_.hwnd(), c)) {
      texts.push_back(Text(c));
    }
    return texts;
  }

  HTREEITEM ChildNamed(HTREEITEM item, const std::wstring& text) {
    for (HTREEITEM c = TreeView_GetChild(tree_.hwnd(), item); c != nullptr; c = TreeView_GetNextSibling(tree_.hwnd(), c)) {
      if (Text(c) == text) return c;
    }
    return nullptr;
  }

  // The user's expansion and collapse: the keyboard on the selected item.
  void Key(HTREEITEM item, WPARAM key) {
    ::SendMessageW(tree_.hwnd(), TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
    ::SendMessageW(tree_.hwnd(), WM_KEYDOWN, key, 0);
  }

  // Label editing on `item` ended with `text`; whether editing began.
  bool EditLabel(HTREEITEM item, const std::wstring& text) {
    ::SetFocus(tree_.hwnd());
    HWND edit = reinterpret_cast<HWND>(::SendMessageW(tree_.hwnd(), TVM_EDITLABELW, 0, reinterpret_cast<LPARAM>(item)));
    if (edit == nullptr) return false;
    ::SetWindowTextW(edit, text.c_str());
    ::SendMessageW(tree_.hwnd(), TVM_ENDEDITLABELNOW, FALSE, 0);
    return true;
  }

  using Names = std::vector<std::wstring>;
  std::wstring root_;
  HWND host_ = nullptr;
  FolderTree tree_;
  DriveEntry entry_;
  std::vector<std::wstring> log_;
};

// The root shows the area's folders, sorted without regard to case, and no
// files; a folder with subfolders has one placeholder child until it is
// expanded, one without has none. Expanding reads the children, collapsing
// drops them for a placeholder again. The root is recorded in the entry.
TEST_F(FolderTreeTest, FillsFoldersOnlyAndLazilyWithPlaceholders) {
  Folders({L"beta", L"Alpha", L"Alpha\\inner", L"Alpha\\inner\\deep", L"Alpha\\Other", L"gamma"});
  MakeFile(root_ + L"file.txt");
  MakeFile(root_ + L"Alpha\\inside.txt");
  HTREEITEM root = Show();
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(root), entry_.treeItem);
  EXPECT_EQ(root_, entry_.path);
  EXPECT_EQ(L"Cordwain", Text(root));

  EXPECT_EQ((Names{L"Alpha", L"beta", L"gamma"}), Children(root));
  HTREEITEM alpha = ChildNamed(root, L"Alpha");
  EXPECT_EQ((Names{L""}), Children(alpha)) << "a placeholder until expanded";
  EXPECT_EQ(Names{}, Children(ChildNamed(root, L"beta"))) << "no expand button without subfolders";

  Key(alpha, VK_ADD);
  EXPECT_EQ((Names{L"inner", L"Other"}), Children(alpha));
  EXPECT_EQ((Names{L""}), Children(ChildNamed(alpha, L"inner")));
  EXPECT_EQ(Names{}, Children(ChildNamed(alpha, L"Other")));

  Key(alpha, VK_SUBTRACT);
  EXPECT_EQ((Names{L""}), Children(alpha));
}

// "Recycled" directly in the root is never shown: the bin's contents are
// emptied and the folder removed. Deeper down it is an ordinary folder.
TEST_F(FolderTreeTest, RecycledIsHiddenAndRemovedAtTheRootOnly) {
  Folders({L"Recycled", L"Docs", L"Docs\\Recycled"});
  MakeFile(root_ + L"Recycled\\INFO2");
  HTREEITEM root = Show();
  EXPECT_EQ((Names{L"Docs"}), Children(root));
  EXPECT_FALSE(Exists(root_ + L"Recycled")) << "the root's Recycled folder stays on disk";
  Key(ChildNamed(root, L"Docs"), VK_ADD);
  EXPECT_EQ((Names{L"Recycled"}), Children(ChildNamed(root, L"Docs")));
  EXPECT_TRUE(Exists(root_ + L"Docs\\Recycled"));
}

// SelectPath opens every item along the path (written in any case) and
// selects the last; the selected item's path is rebuilt with the folders'
// own spelling. A path outside the area or a folder that does not exist
// changes nothing.
TEST_F(FolderTreeTest, SelectPathOpensThePathAndPathOfRebuildsIt) {
  Folders({L"One", L"One\\Two", L"One\\Two\\Three", L"One\\Two\\Three\\Four", L"Side"});
  HTREEITEM root = Show();
  ASSERT_TRUE(tree_.SelectPath(root_ + L"one\\TWO\\three\\four"));
  HTREEITEM four = tree_.Selected();
  EXPECT_EQ(L"Four", Text(four));
  EXPECT_EQ(root_ + L"One\\Two\\Three\\Four", tree_.PathOf(four));
  EXPECT_EQ(root_, tree_.PathOf(root));
  EXPECT_TRUE(TreeView_GetItemState(tree_.hwnd(), ChildNamed(root, L"One"), TVIS_EXPANDED) & TVIS_EXPANDED);

  struct Refused {
    const char* what;
    std::wstring path;
  };
  const Refused refused[] = {
      {"missing folder", root_ + L"One\\Nothing"},
      {"outside the area", L"C:\\windows"},
      {"too short", L"C"},
  };
  for (const Refused& r : refused) {
    EXPECT_FALSE(tree_.SelectPath(r.path)) << r.what;
    EXPECT_EQ(four, tree_.Selected()) << r.what;
  }

  // Selecting again keeps the items read before and adds what came since.
  HTREEITEM one = ChildNamed(root, L"One");
  HTREEITEM two = ChildNamed(one, L"Two");
  MakeFolder(root_ + L"One\\Added");
  ASSERT_TRUE(tree_.SelectPath(root_ + L"One"));
  EXPECT_EQ(one, tree_.Selected());
  EXPECT_EQ((Names{L"Added", L"Two"}), Children(one));
  EXPECT_EQ(two, ChildNamed(one, L"Two"));
}

// After changes on disk a refresh adds the new folders in their sorted
// places (also in a collapsed, already read folder, and a placeholder for a
// folder that gained its first subfolder) and removes the vanished ones,
// while the selection stays on its item; when the selected folder itself
// vanished its nearest remaining parent is selected.
TEST_F(FolderTreeTest, RefreshDriveFollowsNewAndRemovedFoldersKeepingTheSelection) {
  Folders({L"A", L"A\\A1", L"A\\A3", L"B", L"D"});
  HTREEITEM root = Show();
  ASSERT_TRUE(tree_.SelectPath(root_ + L"A\\A3"));
  HTREEITEM a3 = tree_.Selected();

  Folders({L"C", L"A\\A2", L"D\\D1"});
  ASSERT_TRUE(::RemoveDirectoryW((root_ + L"B").c_str()));
  tree_.RefreshDrive(root_[0]);
  EXPECT_EQ((Names{L"A", L"C", L"D"}), Children(root));
  HTREEITEM a = ChildNamed(root, L"A");
  EXPECT_EQ((Names{L"A1", L"A2", L"A3"}), Children(a));
  EXPECT_EQ((Names{L""}), Children(ChildNamed(root, L"D"))) << "D gained a subfolder";
  EXPECT_EQ(a3, tree_.Selected());

  ASSERT_TRUE(::RemoveDirectoryW((root_ + L"A\\A3").c_str()));
  tree_.RefreshDrive(static_cast<wchar_t>(std::towlower(root_[0])));
  EXPECT_EQ((Names{L"A1", L"A2"}), Children(a));
  EXPECT_EQ(root_ + L"A", tree_.PathOf(tree_.Selected()));

  MakeFolder(root_ + L"E");
  tree_.RefreshDrive(root_[0] == L'Q' ? L'R' : L'Q');
  EXPECT_EQ((Names{L"A", L"C", L"D"}), Children(root)) << "another drive's change";
}

// An area that starts empty shows its first folders at once: the root
// opens when they come.
TEST_F(FolderTreeTest, AnEmptyRootOpensWhenItsFirstFoldersAppear) {
  HTREEITEM root = Show();
  ASSERT_TRUE(tree_.SelectPath(root_));
  Folders({L"First", L"First\\Inner"});
  tree_.RefreshDrive(root_[0]);
  ASSERT_EQ((Names{L"First"}), Children(root));
  EXPECT_NE(0u, TreeView_GetItemState(tree_.hwnd(), root, TVIS_EXPANDED) & TVIS_EXPANDED) << "the root stayed shut";
  EXPECT_EQ(ChildNamed(root, L"First"), TreeView_GetNextVisible(tree_.hwnd(), root));
  EXPECT_EQ((Names{L""}), Children(ChildNamed(root, L"First"))) << "the new folder shows its own button";
}

// Label editing renames the folder on disk and then shows the new name;
// a rename that the folder did not take keeps the old text and the folder.
TEST_F(FolderTreeTest, LabelEditRenamesOnDiskAndARefusedRenameKeepsTheText) {
  Folders({L"Old", L"Old\\Child", L"Taken"});
  HTREEITEM root = Show();
  HTREEITEM old = ChildNamed(root, L"Old");

  struct Refused {
    const char* what;
    std::wstring text;
  };
  const Refused refused[] = {
      {"a sibling's name", L"Taken"},
      {"a path", L"Taken\\Moved"},
      {"a parent", L".."},
  };
  for (const Refused& r : refused) {
    ASSERT_TRUE(EditLabel(old, r.text)) << r.what;
    EXPECT_EQ(L"Old", Text(old)) << r.what;
    EXPECT_TRUE(Exists(root_ + L"Old\\Child")) << r.what;
  }

  ASSERT_TRUE(EditLabel(old, L"New name"));
  EXPECT_EQ(L"New name", Text(old));
  EXPECT_TRUE(Exists(root_ + L"New name\\Child"));
  EXPECT_FALSE(Exists(root_ + L"Old"));
  ASSERT_EQ(1u, log_.size());
  EXPECT_NE(std::wstring::npos, log_[0].find(L"Rename")) << Narrow(log_[0]);
}

// The root cannot be renamed or deleted: editing does not begin, the
// commands refuse.
TEST_F(FolderTreeTest, RootRefusesEditingAndDeleting) {
  Folders({L"Keep"});
  HTREEITEM root = Show();
  ::SendMessageW(tree_.hwnd(), TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(root));
  EXPECT_FALSE(EditLabel(root, L"Other"));
  EXPECT_FALSE(tree_.Rename());
  EXPECT_FALSE(tree_.Delete());
  EXPECT_EQ(L"Cordwain", Text(root));
  EXPECT_TRUE(Exists(root_ + L"Keep"));
}

// The Delete key deletes the selected folder through the shell, which asks
// first: No keeps folder and item, Yes removes both.
TEST_F(FolderTreeTest, DeleteKeyDeletesTheSelectedFolderAfterTheShellsQuestion) {
  Folders({L"Gone", L"Gone\\Below", L"Stay"});
  MakeFile(root_ + L"Gone\\Below\\f.txt");
  HTREEITEM root = Show();
  for (const int answer : {IDNO, IDYES}) {
    HTREEITEM gone = ChildNamed(root, L"Gone");
    ASSERT_NE(nullptr, gone);
    ::SendMessageW(tree_.hwnd(), TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(gone));
    // The shell's question, asked on this thread: a visible dialog with
    // Yes and No.
    auto asked = std::async(std::launch::async, [answer, thread = ::GetCurrentThreadId()] {
      const DWORD start = ::GetTickCount();
      while (::GetTickCount() - start < 5000) {
        QuestionSearch search = {answer, nullptr};
        ::EnumThreadWindows(thread, FindQuestion, reinterpret_cast<LPARAM>(&search));
        if (search.found != nullptr) {
          fw::testing::PressButton(search.found, answer);
          return true;
        }
        ::Sleep(10);
      }
      return false;
    });
    ::SendMessageW(tree_.hwnd(), WM_KEYDOWN, VK_DELETE, 0);
    EXPECT_TRUE(asked.get()) << "no question";
    const bool yes = answer == IDYES;
    EXPECT_EQ(!yes, Exists(root_ + L"Gone")) << answer;
    EXPECT_EQ(yes ? (Names{L"Stay"}) : (Names{L"Gone", L"Stay"}), Children(root)) << answer;
  }
}

}  // namespace
}  // namespace cw
