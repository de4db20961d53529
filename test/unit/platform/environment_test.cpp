/*
 * Round-trips one variable through the process's real environment: the helpers write and remove it
 * with the system's calls, and the test reads it back through environment_variable, unset first,
 * then with each value, then unset again.
 */
#include "platform/environment.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/text.hpp"
#else
#include <stdlib.h>
#endif

namespace platform = hearth::platform;

namespace {

// Sets a variable the way another program's parent would: through the
// system's own call, in its own form of text.
void set_variable(const char* name, const std::string& utf8_value) {
#ifdef _WIN32
  ASSERT_TRUE(
      ::SetEnvironmentVariableW(hearth::platform::windows::wide_from_utf8(name).c_str(),
                                hearth::platform::windows::wide_from_utf8(utf8_value).c_str()));
#else
  // The 1 permits overwriting, which the test needs as it sets one name repeatedly.
  ASSERT_EQ(::setenv(name, utf8_value.c_str(), 1), 0);
#endif
}

// On Windows a null value removes the variable, where an empty string would be a value.
void unset_variable(const char* name) {
#ifdef _WIN32
  ::SetEnvironmentVariableW(hearth::platform::windows::wide_from_utf8(name).c_str(), nullptr);
#else
  ::unsetenv(name);
#endif
}

}  // namespace

TEST(EnvironmentVariable, GivesTheValueAsUtf8OrNothingWhenUnset) {
  constexpr const char* name = "HEARTH_TEST_ENVIRONMENT_VARIABLE";
  unset_variable(name);
  EXPECT_EQ(platform::environment_variable(name), std::nullopt);

  const struct {
    const char* what;
    // The longest value is 303 bytes; its distinct ending exposes a cut-off tail.
    std::string value;
  } cases[] = {
      {"a flag", "1"},
      {"empty", ""},
      {"beyond ASCII", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
      {"longer than a first guess of room", std::string(300, 'x') + "end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_variable(name, c.value);
    // An empty optional never equals a string, so the "empty" case fails if set-but-empty is
    // reported as unset.
    EXPECT_EQ(platform::environment_variable(name), c.value);
  }
  unset_variable(name);
  EXPECT_EQ(platform::environment_variable(name), std::nullopt);
}
