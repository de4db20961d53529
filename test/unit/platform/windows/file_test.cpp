// The Windows side of opening files: only a disk file, under the very name
// that was asked for, is ever opened. Windows resolves names that the site's
// segment rules alone do not stop (devices, trimmed names, 8.3 aliases);
// each of them is tried here against a file that really exists under the
// name Windows would reach.
#include "platform/file.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/text.hpp"

namespace platform = hearth::platform;
using hearth::platform::windows::utf8_from_wide;
using hearth::platform::windows::wide_from_utf8;

namespace {

// A fresh directory under the system's temporary directory, made the working
// directory for the test (Hearth opens its site relative to it); the old
// working directory comes back and the tree goes away at the end.
class SiteDirectory {
 public:
  SiteDirectory() {
    std::array<wchar_t, MAX_PATH + 1> temp{};
    const DWORD length = ::GetTempPathW(static_cast<DWORD>(temp.size()), temp.data());
    static int counter = 0;
    root_ = std::wstring(temp.data(), length) + L"hearth-file-test-" +
            std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
    std::array<wchar_t, 4096> saved{};
    saved_.assign(saved.data(),
                  ::GetCurrentDirectoryW(static_cast<DWORD>(saved.size()), saved.data()));
    EXPECT_NE(::CreateDirectoryW(system_form(L"").c_str(), nullptr), 0);
    EXPECT_NE(::SetCurrentDirectoryW(root_.c_str()), 0);
  }
  ~SiteDirectory() {
    ::SetCurrentDirectoryW(saved_.c_str());
    remove_tree(system_form(L""));
  }
  SiteDirectory(const SiteDirectory&) = delete;
  SiteDirectory& operator=(const SiteDirectory&) = delete;

  // The "\\?\" form of `relative` (with "\" separators): Windows takes it
  // literally, so that files named like devices or with trailing dots can be
  // made as fixtures.
  std::wstring system_form(std::wstring_view relative) const {
    std::wstring path = L"\\\\?\\" + root_;
    if (!relative.empty()) path += L"\\" + std::wstring(relative);
    return path;
  }

  void make_directory(std::wstring_view relative) const {
    ASSERT_NE(::CreateDirectoryW(system_form(relative).c_str(), nullptr), 0)
        << utf8_from_wide(relative);
  }

  void write(std::wstring_view relative, std::string_view content) const {
    const HANDLE file = ::CreateFileW(system_form(relative).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << utf8_from_wide(relative);
    DWORD written = 0;
    ASSERT_NE(
        ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr),
        0);
    ::CloseHandle(file);
    ASSERT_EQ(written, content.size());
  }

  // The 8.3 short name that Windows (or Wine) gives the last component of
  // `relative`, which must differ from the long name.
  std::wstring short_name(std::wstring_view relative) const {
    std::array<wchar_t, 4096> buffer{};
    const std::wstring path = system_form(relative);
    const DWORD length =
        ::GetShortPathNameW(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    EXPECT_GT(length, 0u) << utf8_from_wide(relative);
    std::wstring alias(buffer.data(), length);
    alias = alias.substr(alias.find_last_of(L'\\') + 1);
    const std::wstring_view long_name = relative.substr(relative.find_last_of(L'\\') + 1);
    EXPECT_NE(alias, long_name) << "no short alias for " << utf8_from_wide(relative);
    return alias;
  }

 private:
  static void remove_tree(const std::wstring& path) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring child = path + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          remove_tree(child);
        } else {
          ::DeleteFileW(child.c_str());
        }
      } while (::FindNextFileW(search, &found) != 0);
      ::FindClose(search);
    }
    ::RemoveDirectoryW(path.c_str());
  }

  std::wstring root_;
  std::wstring saved_;
};

// All the bytes of `file` from its position, read as the dispatcher reads them.
std::string read_all(platform::File& file) {
  std::string content;
  std::array<char, 3 * 4096> buffer{};
  for (int rounds = 0; rounds < 1000; ++rounds) {
    std::error_code error;
    bool would_block = true;
    const std::size_t got =
        file.read_chunks(buffer, 4096, error, platform::Wait::allowed, would_block);
    EXPECT_FALSE(error) << error.message();
    EXPECT_FALSE(would_block);
    if (got == 0 || error) break;
    content.append(buffer.data(), got);
  }
  return content;
}

// The site every test starts from: www/static with a few files and the
// dot-file and dot-directory that the segment rules keep out.
void make_site(const SiteDirectory& site) {
  site.make_directory(L"www");
  site.make_directory(L"www\\static");
  site.make_directory(L"www\\static\\docs");
  site.make_directory(L"www\\static\\.git");
  site.write(L"www\\static\\secret.txt", "secret");
  site.write(L"www\\static\\index.html", "<p>home</p>");
  site.write(L"www\\static\\docs\\index.html", "<p>docs</p>");
  site.write(L"www\\static\\.env", "PASSWORD=1");
  site.write(L"www\\static\\.git\\config", "[core]");
}

TEST(WindowsFileNames, NamesThatWindowsReinterpretsOpenNothing) {
  const SiteDirectory site;
  make_site(site);
  // Files named like devices exist too (only the "\\?\" form can make them):
  // an open that did not refuse device names outright would find them.
  const std::vector<std::wstring> device_files = {L"con",      L"con.txt", L"nul",      L"aux.html",
                                                  L"prn",      L"com1",    L"COM9.txt", L"lpt1",
                                                  L"LPT9.log", L"conin$",  L"conout$"};
  for (const std::wstring& name : device_files) site.write(L"www\\static\\" + name, "device");
  site.write(L"www\\static\\docs\\nul", "device");
  // So do files whose names end in "." or " ", which Windows trims elsewhere.
  site.write(L"www\\static\\literal.txt.", "trimmed");
  site.write(L"www\\static\\literal.txt ", "trimmed");
  site.write(L"www\\static\\docs\\Con.txt  ", "device");

  const std::string env_alias = utf8_from_wide(site.short_name(L"www\\static\\.env"));
  const std::string git_alias = utf8_from_wide(site.short_name(L"www\\static\\.git"));
  // The aliases do reach the dot-file and the dot-directory when opened
  // without Hearth's check: otherwise the cases below would prove nothing.
  for (const std::wstring& alias :
       {site.system_form(L"www\\static\\" + wide_from_utf8(env_alias)),
        site.system_form(L"www\\static\\" + wide_from_utf8(git_alias) + L"\\config")}) {
    const HANDLE raw = ::CreateFileW(alias.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(raw, INVALID_HANDLE_VALUE) << utf8_from_wide(alias);
    ::CloseHandle(raw);
  }

  const std::vector<std::string> names = {
      // Devices, with extensions, trailing spaces, in other directories, in any case.
      "con", "CON", "con.txt", "Con.txt  ", "con ", "nul", "NUL.html", "docs/nul", "docs/Con.txt  ",
      "aux", "aux.html", "prn", "prn.log", "com1", "COM1", "com9.txt", "COM9.txt", "com1 ", "lpt1",
      "LPT9", "LPT9.log", "conin$", "CONOUT$", "com\u00b9",
      // Names Windows trims to "secret.txt" or "docs".
      "secret.txt.", "secret.txt ", "secret.txt...", "secret.txt. .", "docs./index.html",
      "docs /index.html", "literal.txt.", "literal.txt ",
      // Alternate data streams, drives and the "\\?\" form inside a path.
      "secret.txt::$DATA", "secret.txt:stream", "C:/Windows/win.ini", "Z:/tmp", "//?/C:/x",
      "\\\\?\\C:\\Windows\\win.ini", "docs/C:secret.txt",
      // 8.3 short aliases of a dot-file and a dot-directory.
      env_alias, git_alias + "/config",
      // Nothing there at all.
      "missing.txt"};
  for (const std::string& name : names) {
    const std::string path = "www/static/" + name;
    const platform::Opened opened = platform::File::open_utf8(path, platform::Wait::allowed);
    EXPECT_FALSE(opened.file.has_value()) << path;
    EXPECT_FALSE(opened.directory) << path;
    EXPECT_FALSE(opened.would_block) << path;
  }
}

TEST(WindowsFileNames, ARegularFileOpensUnderItsOwnName) {
  const SiteDirectory site;
  make_site(site);
  site.write(L"www\\static\\caf\u00e9.html", "caf\xc3\xa9");
  site.make_directory(L"www\\static\\\u65e5\u672c");
  site.write(L"www\\static\\\u65e5\u672c\\page.txt", "nihon");
  site.write(L"www\\static\\Photo.PNG", "png");

  struct Case {
    std::string path;     // UTF-8, "/" separators, as the site joins it
    std::string content;  // of the file that must open
  };
  const std::vector<Case> cases = {
      {"www/static/secret.txt", "secret"},
      {"www/static/index.html", "<p>home</p>"},
      {"www/static/docs/index.html", "<p>docs</p>"},
      {"www/static/caf\xc3\xa9.html", "caf\xc3\xa9"},
      {"www/static/\xe6\x97\xa5\xe6\x9c\xac/page.txt", "nihon"},
      {"www/static/docs/../secret.txt", "secret"},
      {"www/static/./docs/./index.html", "<p>docs</p>"},
      {"www//static///secret.txt", "secret"},
      // Windows finds names ignoring case, and so does Hearth on Windows.
      {"www/static/INDEX.HTML", "<p>home</p>"},
      {"www/static/photo.png", "png"},
  };
  for (const Case& c : cases) {
    platform::Opened opened = platform::File::open_utf8(c.path, platform::Wait::allowed);
    ASSERT_TRUE(opened.file.has_value()) << c.path;
    EXPECT_FALSE(opened.directory) << c.path;
    EXPECT_EQ(opened.file->remaining(), c.content.size()) << c.path;
    EXPECT_EQ(read_all(*opened.file), c.content) << c.path;
  }
  // A path object holds the wide form: the same file opens through it.
  platform::Opened through_path = platform::File::open(
      std::filesystem::path(L"www\\static\\caf\u00e9.html"), platform::Wait::allowed);
  ASSERT_TRUE(through_path.file.has_value());
  EXPECT_EQ(read_all(*through_path.file), "caf\xc3\xa9");
}

TEST(WindowsFileNames, APathPastMaxPathOpensWhenItsFinalNameCanBeRead) {
  const SiteDirectory site;
  make_site(site);
  // Past MAX_PATH (260 characters): the "\\?\" form has no such limit.
  std::wstring deep = L"www\\static";
  std::string deep_utf8 = "www/static";
  for (int level = 0; level < 6; ++level) {
    const std::wstring name(50, static_cast<wchar_t>(L'a' + level));
    deep += L"\\" + name;
    deep_utf8 += "/" + utf8_from_wide(name);
    site.make_directory(deep);
  }
  site.write(deep + L"\\deep.txt", "deep");
  const std::wstring system_form = site.system_form(deep + L"\\deep.txt");
  ASSERT_GT(system_form.size(), std::size_t{MAX_PATH});

  // Windows gives the final name of such a file; Wine 8 fails with
  // ERROR_MORE_DATA whatever the buffer. Without a final name to compare,
  // Hearth opens nothing: the check fails closed.
  const HANDLE raw = ::CreateFileW(system_form.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE);
  std::wstring final_name(4096, L'\0');
  const DWORD length = ::GetFinalPathNameByHandleW(raw, final_name.data(), 4096,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
  ::CloseHandle(raw);

  platform::Opened opened =
      platform::File::open_utf8(deep_utf8 + "/deep.txt", platform::Wait::allowed);
  if (length == 0) {
    EXPECT_FALSE(opened.file.has_value());
  } else {
    ASSERT_TRUE(opened.file.has_value());
    EXPECT_EQ(read_all(*opened.file), "deep");
  }
}

TEST(WindowsFileNames, ADirectoryIsADirectoryOnlyUnderItsOwnName) {
  const SiteDirectory site;
  make_site(site);
  const std::string git_alias = utf8_from_wide(site.short_name(L"www\\static\\.git"));
  for (const std::string path :
       {"www/static/docs", "www/static/docs/", "www/static", "www/static/DOCS"}) {
    const platform::Opened opened = platform::File::open_utf8(path, platform::Wait::allowed);
    EXPECT_TRUE(opened.directory) << path;
    EXPECT_FALSE(opened.file.has_value()) << path;
  }
  for (const std::string& path : std::vector<std::string>{"www/static/docs.", "www/static/docs ",
                                                          "www/static/" + git_alias}) {
    const platform::Opened opened = platform::File::open_utf8(path, platform::Wait::allowed);
    EXPECT_FALSE(opened.directory) << path;
    EXPECT_FALSE(opened.file.has_value()) << path;
  }
  EXPECT_TRUE(platform::is_directory("www/static"));
  EXPECT_TRUE(platform::is_directory(std::filesystem::path(L"www\\static\\docs")));
  EXPECT_FALSE(platform::is_directory("www/static/secret.txt"));
  EXPECT_FALSE(platform::is_directory("www/missing"));
  EXPECT_FALSE(platform::is_directory("nul"));
}

TEST(WindowsFiles, WaitNeverGivesUpBeforeTouchingTheFile) {
  const SiteDirectory site;
  make_site(site);
  const platform::Opened early =
      platform::File::open_utf8("www/static/secret.txt", platform::Wait::never);
  EXPECT_TRUE(early.would_block);
  EXPECT_FALSE(early.file.has_value());
  EXPECT_TRUE(
      platform::File::open(std::filesystem::path(L"www\\static\\secret.txt"), platform::Wait::never)
          .would_block);

  platform::Opened opened =
      platform::File::open_utf8("www/static/secret.txt", platform::Wait::allowed);
  ASSERT_TRUE(opened.file.has_value());
  std::array<char, 16> buffer{};
  std::error_code error;
  bool would_block = false;
  EXPECT_EQ(opened.file->read_chunks(buffer, 4096, error, platform::Wait::never, would_block), 0u);
  EXPECT_TRUE(would_block);
  EXPECT_FALSE(error);
  EXPECT_EQ(opened.file->read(buffer, error, platform::Wait::never, would_block), 0u);
  EXPECT_TRUE(would_block);
  // Nothing was read: the position is still at the start.
  EXPECT_EQ(read_all(*opened.file), "secret");
}

TEST(WindowsFiles, ReadsInChunksAndMeasuresBySeeking) {
  const SiteDirectory site;
  make_site(site);
  std::string content(10000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  site.write(L"www\\static\\big.bin", content);
  site.write(L"www\\static\\empty.txt", "");

  platform::Opened opened =
      platform::File::open_utf8("www/static/big.bin", platform::Wait::allowed);
  ASSERT_TRUE(opened.file.has_value());
  EXPECT_EQ(opened.file->remaining(), 10000u);
  std::string into(8192 + 100, '\0');
  std::error_code error;
  bool would_block = true;
  EXPECT_EQ(opened.file->read_chunks(into, 4096, error, platform::Wait::allowed, would_block),
            8292u);
  EXPECT_FALSE(would_block);
  EXPECT_EQ(into, content.substr(0, 8292));
  EXPECT_EQ(opened.file->remaining(), 10000u - 8292u);  // measured from the position, by seeking
  EXPECT_EQ(read_all(*opened.file), content.substr(8292));
  EXPECT_EQ(opened.file->remaining(), 0u);
  EXPECT_FALSE(error);

  platform::Opened empty =
      platform::File::open_utf8("www/static/empty.txt", platform::Wait::allowed);
  ASSERT_TRUE(empty.file.has_value());
  EXPECT_EQ(empty.file->remaining(), 0u);
  EXPECT_EQ(read_all(*empty.file), "");
}

TEST(WindowsFiles, TheAuthorMayWriteRenameAndDeleteAFileWhileItIsServed) {
  const SiteDirectory site;
  make_site(site);
  platform::Opened served =
      platform::File::open_utf8("www/static/secret.txt", platform::Wait::allowed);
  ASSERT_TRUE(served.file.has_value());

  // An editor saving in place: write access, sharing only reading.
  const HANDLE editor =
      ::CreateFileW(site.system_form(L"www\\static\\secret.txt").c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(editor, INVALID_HANDLE_VALUE) << "error " << ::GetLastError();
  DWORD written = 0;
  EXPECT_NE(::WriteFile(editor, "SECRET", 6, &written, nullptr), 0);
  ::CloseHandle(editor);

  EXPECT_NE(::MoveFileExW(site.system_form(L"www\\static\\secret.txt").c_str(),
                          site.system_form(L"www\\static\\renamed.txt").c_str(), 0),
            0)
      << "error " << ::GetLastError();
  EXPECT_NE(::DeleteFileW(site.system_form(L"www\\static\\renamed.txt").c_str()), 0)
      << "error " << ::GetLastError();
  // The open handle still reads the file, with what the editor wrote.
  EXPECT_EQ(read_all(*served.file), "SECRET");
}

}  // namespace
