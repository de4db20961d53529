#include "server/config/sources.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "server/text/utf8.hpp"
#include "support.hpp"

namespace {

using hearth::config::ConfigError;
using hearth::config::Environment;
using hearth::config::locate_file;
using hearth::config::parse_env_value;
using hearth::config::parse_file;
using hearth::config::Profile;
using hearth::config::read_environment;
using hearth::config::read_file;
using hearth::config::search_file;
using hearth::config::select_profile;
using hearth::config::Source;
using hearth::config::Sources;
using hearth::config::Table;
using hearth::config::UnusableFile;
using hearth::config::Value;
using hearth::config::testing::shape;
using hearth::config::testing::TempDir;
using hearth::text::replace_invalid_bytes;

TEST(EnvValueSyntax, ParsesEachFormAndFallsBackToTheWholeText) {
  struct Case {
    std::string_view text;
    std::string_view shape;
  };
  const Case cases[] = {
      {"0.0.0.0", R"(s:"0.0.0.0")"},  // holds "." but is no float: text
      {"8080", "u:8080"},
      {"  8080\t", "u:8080"},  // blanks around the value
      {"-5", "i:-5"},
      {"+5", "u:5"},
      {"1.5", "f:1.5"},
      {"1e3", R"(s:"1e3")"},                               // a float needs a "."
      {"18446744073709551615", "u:18446744073709551615"},  // the whole unsigned range
      {"false", "false"},
      {"true", "true"},
      {"True", R"(s:"True")"},  // only the exact words
      {"trueish", R"(s:"trueish")"},
      {"10 MiB", R"(s:"10 MiB")"},  // inner blanks belong to the word
      {"{json = 2MiB}", R"({json = s:"2MiB"})"},
      {"{ a=1 , \"b c\" = [true, 'x'] }", R"({a = u:1, b c = [true, c:x]})"},
      {"{}", "{}"},
      {"{a = {b = -1}}", "{a = {b = i:-1}}"},  // nested tables
      {"[1, 2.5, \"x\"]", R"([u:1, f:2.5, s:"x"])"},
      {"[]", "[]"},
      {"[[1], []]", "[[u:1], []]"},
      {R"("tab\there \"q\" \\ \u00e9")", "s:\"tab\there \"q\" \\ \xc3\xa9\""},  // TOML escapes
      {R"("\U0001F600")", "s:\"\xf0\x9f\x98\x80\""},
      {R"("a,b")", R"(s:"a,b")"},  // delimiters inside quotes are text
      {"'x'", "c:x"},
      {"'\xc3\xa9'", "c:\xc3\xa9"},  // one character of two bytes
      // Anything not parsing, or followed by garbage, is the whole value as written.
      {"8080 }", R"(s:"8080 }")"},
      {"\"abc\" x", R"(s:""abc" x")"},
      {"[1, 2", R"(s:"[1, 2")"},
      {"{a = }", R"(s:"{a = }")"},
      {"{a 1}", R"(s:"{a 1}")"},
      {"[1,]", R"(s:"[1,]")"},
      {R"("bad \q escape")", R"(s:""bad \q escape"")"},
      {R"("\ud800")", R"(s:""\ud800"")"},  // a surrogate is no character
      {"\"open", R"(s:""open")"},
      {"'xy'", R"(s:"'xy'")"},
      {"a,b", R"(s:"a,b")"},
      {" [1] ", "[u:1]"},
      {" x, ", R"(s:" x, ")"},  // the fallback keeps the blanks as written
      {"", R"(s:"")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shape(parse_env_value(c.text)), c.shape);
  }
}

TEST(EnvValueSyntax, NestingDeeperThanSixtyFourLevelsIsText) {
  // 64 levels still parse; one more is the whole value as text, and a hostile
  // variable of 100,000 brackets cannot exhaust the stack.
  const std::string allowed = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(std::holds_alternative<hearth::config::List>(parse_env_value(allowed).data));
  const std::string deeper = std::string(65, '[') + std::string(65, ']');
  EXPECT_EQ(std::get<std::string>(parse_env_value(deeper).data), deeper);
  const std::string hostile(100'000, '[');
  EXPECT_EQ(std::get<std::string>(parse_env_value(hostile).data), hostile);
}

TEST(EnvValueSyntax, EveryValueIsStampedAsTheEnvironmentsInGlobal) {
  const Value value = parse_env_value("{a = [1]}");
  const Value& inner = std::get<hearth::config::List>(std::get<Table>(value.data).at("a").data)[0];
  for (const Value* v : {&value, &inner}) {
    EXPECT_EQ(v->source.kind, Source::Kind::environment);
    EXPECT_EQ(v->profile, "global");
  }
}

TEST(ProfileSelection, FirstMatchingNameIgnoringCaseAndBlanksValueUnchanged) {
  EXPECT_EQ(select_profile({}), "debug");
  EXPECT_EQ(select_profile({{"HEARTH_PROFILE", "release"}}), "release");
  EXPECT_EQ(select_profile({{" hearth_Profile\t", "Release"}}), "Release");   // name trimmed
  EXPECT_EQ(select_profile({{"HEARTH_PROFILE", " Release "}}), " Release ");  // value as is
  EXPECT_EQ(select_profile({{"HEARTH_PROFILE", "a"}, {"hearth_profile", "b"}}), "a");  // first
  EXPECT_EQ(select_profile({{"XHEARTH_PROFILE", "a"}}), "debug");
}

TEST(Environment, BuildsKeyPathsFromPrefixedNames) {
  const Environment environment = {
      {"HEARTH_PORT", "8080"},
      {"hearth_Address", "0.0.0.0"},    // prefix and key case ignored
      {"HEARTH_LIMITS.JSON", "2 MiB"},  // dots make a key path
      {"HEARTH_limits.Form", "1"},
      {"HEARTH_ profile", "x"},       // trimmed only after the PROFILE test: a key
      {"HEARTH_PROFILE", "release"},  // selects, is no key (else it would replace "x")
      {"HEARTH_", "x"},               // empty remainder
      {"HEARTH_A..B", "x"},           // empty piece
      {"HEARTH_.A", "x"},
      {"HEARTH_CONFIG", "other.toml"},  // becomes the key `config`
      {"PATH", "/bin"},                 // not ours
      {"HEARTH_PORT", "9090"},          // later wins
      {" HEARTH_IDENT", "x"},           // the prefix must open the name
  };
  const Table values = read_environment(environment);
  EXPECT_EQ(
      shape(Value{.data = values}),
      R"({address = s:"0.0.0.0", config = s:"other.toml", limits = {form = u:1, json = s:"2 MiB"}, )"
      R"(port = u:9090, profile = s:"x"})");
}

TEST(Environment, LaterVariablesReplaceWhatStandsOnTheirPath) {
  EXPECT_EQ(
      shape(Value{.data = read_environment({{"HEARTH_LIMITS", "5"}, {"HEARTH_LIMITS.JSON", "1"}})}),
      "{limits = {json = u:1}}");
  EXPECT_EQ(
      shape(Value{.data = read_environment({{"HEARTH_LIMITS.JSON", "1"}, {"HEARTH_LIMITS", "5"}})}),
      "{limits = u:5}");
}

TEST(Environment, InvalidUtf8IsReplaced) {
  EXPECT_EQ(replace_invalid_bytes("a\xff"
                                  "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(replace_invalid_bytes("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(replace_invalid_bytes("\xed\xa0\x80"),
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
  EXPECT_EQ(shape(Value{.data = read_environment({{"HEARTH_IDENT", "x\xc0"}})}),
            "{ident = s:\"x\xef\xbf\xbd\"}");
}

TEST(FileLocation, SearchesTheWorkingDirectoryAndItsParents) {
  const TempDir root;
  const auto deep = root.make_dir("a/b/c");
  EXPECT_EQ(locate_file({}, deep), std::nullopt);  // none anywhere: no file, no error

  const auto top = root.write("a/Hearth.toml", "");
  EXPECT_EQ(locate_file({}, deep), top);  // found two levels up

  const auto nearer = root.write("a/b/Hearth.toml", "");
  EXPECT_EQ(locate_file({}, deep), nearer);  // the nearest wins

  const auto named = root.write("a/conf/site.toml", "");
  // The variable's value is trimmed; a relative path is searched upward too.
  EXPECT_EQ(locate_file({{"HEARTH_CONFIG", " conf/site.toml "}}, root.path() / "a/b"), named);
  EXPECT_EQ(locate_file({{"hearth_config", "conf/site.toml"}}, root.path() / "a"), named);

  // An absolute path is used only when it is an existing regular file.
  EXPECT_EQ(locate_file({{"HEARTH_CONFIG", named.string()}}, deep), named);
  EXPECT_EQ(locate_file({{"HEARTH_CONFIG", (root.path() / "missing.toml").string()}}, deep),
            std::nullopt);
  EXPECT_EQ(locate_file({{"HEARTH_CONFIG", (root.path() / "a").string()}}, deep), std::nullopt);
  // A directory by the file's name is no candidate: the search goes on upward.
  root.make_dir("a/b/c/Hearth.toml");
  EXPECT_EQ(locate_file({}, deep), nearer);
}

TEST(FileLocation, AFileTheVariableNamesButHearthCannotUseIsReported) {
  const TempDir root;
  const auto deep = root.make_dir("a/b");
  root.write("Hearth.toml", "");  // never taken instead of the named file
  const auto named = root.write("a/site.toml", "");
  using Reason = UnusableFile::Reason;
  struct Case {
    std::string_view name;
    Environment environment;
    std::optional<std::filesystem::path> file;
    std::optional<Reason> reason;  // nothing: no warning
  };
  const Case cases[] = {
      // an absolute path to nothing: the typo the warning is for
      {"missing", {{"HEARTH_CONFIG", (root.path() / "a/sit.toml").string()}}, {}, Reason::missing},
      // a directory cannot be read as the file
      {"directory", {{"HEARTH_CONFIG", (root.path() / "a").string()}}, {}, Reason::not_regular},
      // a relative path that no directory up to the root holds
      {"not found", {{"HEARTH_CONFIG", "conf/none.toml"}}, {}, Reason::not_found},
      // a usable file is no warning, named absolutely or found upward
      {"absolute", {{"HEARTH_CONFIG", named.string()}}, named, {}},
      {"relative", {{"HEARTH_CONFIG", "site.toml"}}, named, {}},
      // without the variable a missing Hearth.toml is normal and silent
      {"unset", {}, root.path() / "Hearth.toml", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto search = search_file(c.environment, deep);
    EXPECT_EQ(search.file, c.file);
    ASSERT_EQ(search.unusable.has_value(), c.reason.has_value());
    if (search.unusable) {
      EXPECT_EQ(search.unusable->reason, *c.reason);
      EXPECT_EQ(search.unusable->named.string(), c.environment[0].second);  // as written
    }
  }
  const TempDir empty;  // no Hearth.toml here, yet no warning either
  EXPECT_FALSE(search_file({}, empty.path()).unusable.has_value());
}

TEST(FileReading, EveryTopLevelTableIsAProfile) {
  const auto profiles = parse_file(
      "[default]\nport = 1\nlimits = { json = \"2 MiB\" }\n[Release.shutdown]\ngrace = 4\n"
      "[debug]\nlist = [1, -2, 1.5, true, \"x\"]\nwhen = 1979-05-27\n",
      "/site/Hearth.toml");
  ASSERT_TRUE(profiles.has_value());
  ASSERT_EQ(profiles->size(), 3u);
  std::string seen;
  for (const Profile& profile : *profiles)
    seen += profile.name + " " + shape(Value{.data = profile.values}) + "; ";
  EXPECT_EQ(seen, R"(Release {shutdown = {grace = u:4}}; )"
                  R"(debug {list = [u:1, i:-2, f:1.5, true, s:"x"], when = s:"1979-05-27"}; )"
                  R"(default {limits = {json = s:"2 MiB"}, port = u:1}; )");
  const Value& port = (*profiles)[2].values.at("port");
  EXPECT_EQ(port.source, (Source{.kind = Source::Kind::file, .path = "/site/Hearth.toml"}));
  EXPECT_EQ(port.profile, "default");
}

TEST(FileReading, ATopLevelValueRefusesTheWholeFile) {
  const auto profiles =
      parse_file("port = 8000\n[debug]\naddress = \"::1\"\n", "/site/Hearth.toml");
  ASSERT_TRUE(profiles.has_error());
  const ConfigError& error = profiles.error();
  EXPECT_EQ(error.kind, ConfigError::Kind::invalid_type);
  EXPECT_EQ(error.found, "unsigned int `8000`");
  EXPECT_EQ(error.expected, "a profile table");
  EXPECT_EQ(error.key, "port");
  EXPECT_EQ(error.source, (Source{.kind = Source::Kind::file, .path = "/site/Hearth.toml"}));
}

TEST(FileReading, SyntaxErrorsKeepTheReadersDescriptionWithLineAndColumn) {
  const auto profiles = parse_file("[debug]\nport = = 1\n", "/site/Hearth.toml");
  ASSERT_TRUE(profiles.has_error());
  EXPECT_EQ(profiles.error().kind, ConfigError::Kind::message);
  EXPECT_NE(profiles.error().found.find("(line 2, column "), std::string::npos)
      << profiles.error().found;
  EXPECT_GT(profiles.error().found.find("(line"), 0u);  // a description comes first
  EXPECT_EQ(profiles.error().source->path, "/site/Hearth.toml");
}

// The C library's reason for a failed open of a directory: EISDIR on Linux.
// Windows' C runtime gives EACCES, and its build says so; the test compares
// the description of that code, not any wording of its own.
#ifndef HEARTH_TEST_DIRECTORY_OPEN_ERRNO
#define HEARTH_TEST_DIRECTORY_OPEN_ERRNO EISDIR
#endif

TEST(FileReading, UnreadableFileIsAMessageWithTheSystemsDescription) {
  const TempDir root;
  const auto directory = root.make_dir("Hearth.toml");
  const auto read = read_file(directory);
  ASSERT_TRUE(read.has_error());
  EXPECT_EQ(read.error().kind, ConfigError::Kind::message);
  EXPECT_EQ(read.error().found, std::generic_category().message(HEARTH_TEST_DIRECTORY_OPEN_ERRNO));
  EXPECT_EQ(read.error().source->path, directory);
}

TEST(Combining, ProfilesMergeIgnoringCaseAndTablesEntryByEntry) {
  const auto value = [](std::string_view env) { return parse_env_value(env); };
  const Sources sources(
      "RELEASE",
      {
          Profile{"default", {{"shutdown", value("{grace = 2, mercy = 3}")}, {"port", value("1")}}},
          Profile{"release", {{"shutdown", value("{mercy = {deep = 1}}")}}},
          Profile{"Release", {{"shutdown", value("{mercy = {other = 2}}")}}},
          Profile{"staging", {{"port", value("9")}}}, Profile{"Global", {{"list", value("[1]")}}},
          Profile{"global", {{"list", value("[2, 3]")}}},  // lists replace whole
      });
  EXPECT_EQ(sources.profiles().size(), 4u);
  EXPECT_EQ(sources.find("RELEASE")->name, "release");  // the name as first written
  EXPECT_EQ(shape(Value{.data = sources.combined()}),
            "{list = [u:2, u:3], port = u:1, shutdown = {grace = u:2, mercy = {deep = u:1, other = "
            "u:2}}}");
}

TEST(Combining, SelectingDefaultOrGlobalKeepsTheirRanks) {
  const auto value = [](std::string_view env) { return parse_env_value(env); };
  const std::vector<Profile> profiles = {
      Profile{"default", {{"port", value("1")}, {"b", value("1")}}},
      Profile{"global", {{"port", value("3")}, {"a", value("1")}}}};
  // Selecting `default` does not put it above `global`, nor `global` below `default`.
  EXPECT_EQ(shape(Value{.data = Sources("Default", profiles).combined()}),
            "{a = u:1, b = u:1, port = u:3}");
  EXPECT_EQ(shape(Value{.data = Sources("GLOBAL", profiles).combined()}),
            "{a = u:1, b = u:1, port = u:3}");
  // A selected profile that no source fills changes nothing.
  EXPECT_EQ(shape(Value{.data = Sources("nowhere", {profiles[0]}).combined()}),
            "{b = u:1, port = u:1}");
}

}  // namespace
