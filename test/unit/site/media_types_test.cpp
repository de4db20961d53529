#include "site/media_types.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/path.hpp"

namespace {

using hearth::site::extension_in;
using hearth::site::extension_of;
using hearth::site::media_type_for;

TEST(MediaTypes, LookUpExtensionsIgnoringCase) {
  struct Case {
    std::string_view extension;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},  // the second spelling of one type
      {"png", "image/png"},
      {"PNG", "image/png"},  // case is ignored
      {"Png", "image/png"},
      {"txt", "text/plain; charset=utf-8"},  // first row of the table
      {"zip", "application/zip"},            // last row
      {"woff2", "font/woff2"},               // a digit in the name
      {"gz", "application/gzip"},
      {"svg", "image/svg+xml"},
      {"mpeg4", "video/mp4"},
      {"ogv", "video/ogg"},
      {"md", std::nullopt},     // outside the table: no fallback type
      {"", std::nullopt},       // the empty extension matches nothing
      {"htmlx", std::nullopt},  // a longer name is no prefix match
      {"ht", std::nullopt},     // nor a shorter one
      {".png", std::nullopt},   // the "." is not part of the extension
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(media_type_for(c.extension), c.expected);
  }
}

TEST(MediaTypes, ExtensionIsTheTextAfterTheLastDotOfTheName) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"site.min.css", "css"},  // after the last "."
      {"archive.tar.gz", "gz"},
      {"www/static/Photo.PNG", "PNG"},  // only the last component, case kept
      {"a.dir/README", std::nullopt},   // a "." in a directory does not count
      {"README", std::nullopt},         // no "."
      {".htaccess", std::nullopt},      // only a leading "."
      {"dir/.htaccess", std::nullopt},
      {".config.json", "json"},  // a later "." does count
      {"name.", ""},             // a trailing "." gives the empty extension
      {"dir/", std::nullopt},    // no file name at all
      {"", std::nullopt},
      {"a.\xFF", "\xEF\xBF\xBD"},    // invalid bytes replaced
      {"caf\xC3\xA9.html", "html"},  // UTF-8 names, on every system
      {"\xE6\x97\xA5/photo.\xC3\xB1", "\xC3\xB1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(extension_of(hearth::platform::path_from_utf8(c.path)), c.expected);
    // The text form agrees wherever no bytes need repair.
    if (c.path.find('\xFF') == std::string_view::npos) {
      EXPECT_EQ(extension_in(c.path), c.expected);
    }
  }
}

TEST(MediaTypes, ArchiveTarGzIsServedAsGzip) {
  const auto extension = extension_of("archive.tar.gz");
  ASSERT_TRUE(extension);
  EXPECT_EQ(media_type_for(*extension), "application/gzip");
  EXPECT_EQ(media_type_for(extension_of("name.").value()), std::nullopt);
}

}  // namespace
