#include "platform/system.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <thread>

#include "platform/thread.hpp"

namespace platform = hearth::platform;

TEST(SystemDefaults, ProcessorCountCountsEveryLogicalProcessor) {
  // The standard library's count may be limited to the processors the
  // process may run on (Wine's is, under taskset); Hearth's never is.
  const std::size_t count = platform::processor_count();
  EXPECT_GE(count, 1u);
  EXPECT_GE(count, std::thread::hardware_concurrency());
}

TEST(SystemErrorText, IsOneLineWithoutTrailingBreakAndNamesNoOtherError) {
  // An error every system has: the code differs, the shape of the text does not.
  const int code =
      static_cast<int>(std::make_error_code(std::errc::no_such_file_or_directory).value());
  const std::string text = platform::system_error_text(code);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_NE(text.back(), ' ') << text;
  EXPECT_NE(platform::system_error_text(code), platform::system_error_text(code + 1));
}

TEST(ThreadNames, SystemKeepsAsMuchOfTheFullNameAsItTakes) {
  std::string full, seen_by_system;
  std::thread named([&] {
    platform::name_this_thread("hearth-worker-thread");
    full = platform::this_thread_name();
    seen_by_system = platform::system_thread_name();
  });
  named.join();
  EXPECT_EQ(full, "hearth-worker-thread");  // the safeguard's check reads the full name
  EXPECT_EQ(seen_by_system, full.substr(0, platform::system_thread_name_limit()));
}

TEST(ThreadNames, UnnamedThreadHasNoFullName) {
  std::string full = "unset";
  std::thread unnamed([&] { full = platform::this_thread_name(); });
  unnamed.join();
  EXPECT_EQ(full, "");
}
