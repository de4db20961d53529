// Paths and their text: UTF-8 in, UTF-8 with "/" out, on every system.
#include "platform/path.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using hearth::platform::path_from_utf8;
using hearth::platform::utf8_from_path;

TEST(PathText, Utf8TextComesBackAsItWent) {
  const std::string_view texts[] = {
      "Hearth.toml",
      "www/static/caf\xC3\xA9.html",
      "\xE6\x97\xA5\xE6\x9C\xAC/\xE3\x83\x9A\xE3\x83\xBC\xE3\x82\xB8.txt",
      "/etc/hearth/Hearth.toml",
      "../Hearth.toml",
      "emoji \xF0\x9F\x94\xA5.txt",  // outside the Basic Multilingual Plane: a surrogate pair in
                                     // UTF-16
  };
  for (const std::string_view text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(utf8_from_path(path_from_utf8(text)), text);
  }
}

TEST(PathText, ComponentsAreTheUtf8NamesAndJoinWithASlash) {
  const std::filesystem::path page = path_from_utf8("www/static/caf\xC3\xA9.html");
  EXPECT_EQ(utf8_from_path(page.filename()), "caf\xC3\xA9.html");
  EXPECT_EQ(utf8_from_path(page.parent_path()), "www/static");
  EXPECT_EQ(utf8_from_path(page.extension()), ".html");
  // A path joined by the system's own rule is shown with "/" all the same.
  const std::filesystem::path joined =
      path_from_utf8("www") / path_from_utf8("\xC3\xA9t\xC3\xA9") / "index.html";
  EXPECT_EQ(utf8_from_path(joined), "www/\xC3\xA9t\xC3\xA9/index.html");
  EXPECT_EQ(utf8_from_path(joined.lexically_relative(path_from_utf8("www"))),
            "\xC3\xA9t\xC3\xA9/index.html");
}

}  // namespace
