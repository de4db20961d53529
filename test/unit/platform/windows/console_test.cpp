// The Windows side of the console and the environment: what only Windows can
// get wrong (text mode, the ANSI copy of the environment, console handles).
#include "platform/console.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>

#include "platform/backtrace.hpp"
#include "platform/environment.hpp"
#include "platform/system.hpp"
#include "platform/windows/error.hpp"

namespace platform = hearth::platform;

namespace {

// Puts `handle` in the place of standard output (or `which`) until destroyed.
class StdoutReplaced {
 public:
  explicit StdoutReplaced(HANDLE handle, DWORD which = STD_OUTPUT_HANDLE)
      : which_(which), saved_(::GetStdHandle(which)) {
    ::SetStdHandle(which_, handle);
  }
  ~StdoutReplaced() { ::SetStdHandle(which_, saved_); }
  StdoutReplaced(const StdoutReplaced&) = delete;
  StdoutReplaced& operator=(const StdoutReplaced&) = delete;

 private:
  DWORD which_;
  HANDLE saved_;
};

std::string environment_value(const std::string& name) {
  for (const auto& [variable, value] : platform::process_environment()) {
    if (variable == name) return value;
  }
  return "<absent>";
}

}  // namespace

TEST(WindowsConsole, FileGetsTheBytesExactlyAndIsNoTerminal) {
  const std::filesystem::path path =
      platform::temp_directory() / ("hearth-console-" + std::to_string(::GetCurrentProcessId()));
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  bool terminal = true;
  {
    const StdoutReplaced replaced(file);
    terminal = platform::stdout_is_terminal();
    platform::write_stdout("line one\nline two \xc3\xa9\n");  // no "\r\n", no code page conversion
    platform::write_stdout("");
  }
  ::CloseHandle(file);
  std::ifstream in(path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::filesystem::remove(path);
  EXPECT_FALSE(terminal);
  EXPECT_EQ(written, "line one\nline two \xc3\xa9\n");
}

TEST(WindowsConsole, PipeIsNoTerminalAndNoConsoleTakesEscapeSequences) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_NE(::CreatePipe(&read_end, &write_end, nullptr, 0), 0);
  bool terminal = true, escapes = true;
  {
    const StdoutReplaced replaced(write_end);
    terminal = platform::stdout_is_terminal();
    escapes = platform::enable_escape_sequences();  // a pipe has no console mode to set
    platform::write_stdout("x\n");
  }
  char buffer[8] = {};
  DWORD got = 0;
  ::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr);
  ::CloseHandle(read_end);
  ::CloseHandle(write_end);
  EXPECT_FALSE(terminal);
  EXPECT_FALSE(escapes);
  EXPECT_EQ(std::string(buffer, got), "x\n");
}

TEST(WindowsConsole, WriteToAClosedHandleIsDroppedAndKeepsTheCallersError) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_NE(::CreatePipe(&read_end, &write_end, nullptr, 0), 0);
  ::CloseHandle(read_end);  // nobody will ever read
  {
    const StdoutReplaced replaced(write_end);
    ::SetLastError(ERROR_ACCESS_DENIED);
    platform::write_stdout("dropped\n");
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  ::CloseHandle(write_end);
}

TEST(WindowsEnvironment, IsReadInUtf16AndGivenAsUtf8) {
  struct Case {
    const wchar_t* name;
    const wchar_t* value;
    std::string name_utf8, value_utf8;
  };
  const Case cases[] = {
      // Outside every ANSI code page at once: the C runtime's copy loses it.
      {L"HEARTH_TEST_CAF\u00c9", L"caf\u00e9 \u20ac \U0001F600", "HEARTH_TEST_CAF\xc3\x89",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {L"HEARTH_TEST_BROKEN", L"a\xD800z", "HEARTH_TEST_BROKEN", "a\xef\xbf\xbdz"},  // replaced
      {L"HEARTH_TEST_EQUALS", L"x=y", "HEARTH_TEST_EQUALS", "x=y"},  // only the first "=" separates
      {L"HEARTH_TEST_EMPTY", L"", "HEARTH_TEST_EMPTY", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name_utf8);
    ASSERT_NE(::SetEnvironmentVariableW(c.name, c.value), 0);
    EXPECT_EQ(environment_value(c.name_utf8), c.value_utf8);
    ::SetEnvironmentVariableW(c.name, nullptr);
    EXPECT_EQ(environment_value(c.name_utf8), "<absent>");
  }
}

TEST(WindowsSystemErrorText, ComesFromTheSystemWithoutLineBreak) {
  // Wine words its messages differently from Windows: only the shape counts.
  const std::string text = platform::system_error_text(ERROR_ACCESS_DENIED);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_NE(text, platform::system_error_text(ERROR_FILE_NOT_FOUND));
}

// Every system error of the Windows side, and every error of Asio's, reads as
// the system's own text in UTF-8 (the C++ library's category and Boost's by
// default give it in the ANSI code page), and compares with std::errc as the
// library's category does. (Wine has no text for some socket codes, a port in
// use among them: only codes with a text are compared.)
TEST(WindowsSystemErrors, CarryTheSystemsTextAndCompareAsTheLibrarysCategory) {
  const int codes[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
                       WSAECONNRESET};
  for (const int code : codes) {
    SCOPED_TRACE(code);
    const std::string text = platform::system_error_text(code);
    ASSERT_NE(text.find_first_not_of(' '), std::string::npos);
    EXPECT_NE(text.back(), '.') << text;
    EXPECT_EQ(platform::windows::system_error(code).message(), text);
    EXPECT_EQ(boost::system::error_code(code, boost::system::system_category()).message(), text);
    EXPECT_EQ(platform::windows::system_error(code).default_error_condition(),
              std::error_code(code, std::system_category()).default_error_condition());
  }
  EXPECT_EQ(platform::windows::system_error(ERROR_FILE_NOT_FOUND),
            std::errc::no_such_file_or_directory);
  EXPECT_EQ(platform::windows::system_error(ERROR_ACCESS_DENIED), std::errc::permission_denied);
}

TEST(WindowsCallTrace, ListsTheCallersWithTheirModuleAndOffset) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_NE(::CreatePipe(&read_end, &write_end, nullptr, 1 << 16), 0);
  {
    const StdoutReplaced replaced(write_end, STD_ERROR_HANDLE);
    platform::write_backtrace_to_stderr();
  }
  ::CloseHandle(write_end);
  std::string trace;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0)
    trace.append(buffer, got);
  ::CloseHandle(read_end);
  // The first frame is the trace's own caller, inside this test executable.
  EXPECT_TRUE(trace.starts_with("  #0 ")) << trace;
  EXPECT_NE(trace.find("hearth_unit_tests.exe+0x"), std::string::npos) << trace;
  EXPECT_EQ(trace.back(), '\n');
}
