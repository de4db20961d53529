/*
 * Checks how configuration results are put into words: a ConfigError becomes a report, a Config
 * becomes the block shown at launch, and Sources give warnings about outdated names or a file that
 * could not be used. These functions return ReportLine values with text, level, indentation and a
 * launch mark, and the log's renderer turns them into console lines. Most tests compare that final
 * text with colours removed through rendered(), while others read the fields directly. The fixture
 * WithColors changes the log's colour switch, which all tests in the process share, and the last
 * test captures standard output to check what is really printed and in what order.
 */
#include "server/config/report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/path.hpp"
#include "server/config/load.hpp"
#include "support.hpp"

namespace {

using hearth::config::Config;
using hearth::config::ConfigError;
using hearth::config::configuration_block;
using hearth::config::defaults;
using hearth::config::deprecation_warnings;
using hearth::config::Environment;
using hearth::config::error_report;
using hearth::config::kind_text;
using hearth::config::name_list;
using hearth::config::read_sources;
using hearth::config::ReportLine;
using hearth::config::shown_path;
using hearth::config::Source;
using hearth::config::Sources;
using hearth::config::take;
using hearth::config::unusable_file_warning;
using hearth::config::testing::plain;
using hearth::config::testing::TempDir;
using hearth::platform::utf8_from_path;
using Kind = ConfigError::Kind;
namespace log = hearth::log;

// The lines as the console shows them with colours off.
std::vector<std::string> rendered(const std::vector<ReportLine>& lines) {
  std::vector<std::string> out;
  // The log's own renderer is used, so the expected strings carry what it adds: "Error: " or
  // "Warning: " before a heading, "   >> " before a sub-line, and the line break at the end.
  for (const ReportLine& line : lines) {
    out.push_back(plain(log::render(log::Message{
        .level = line.level, .text = line.text, .indent = line.indent, .launch = line.launch})));
  }
  return out;
}

using Lines = std::vector<std::string>;

// The errors are built by hand, which also reaches kinds that no configuration in these tests
// leads to, such as invalid_length or duplicate_field.
TEST(ErrorKinds, EveryKindHasItsText) {
  struct Case {
    ConfigError error;
    std::string_view text;
  };
  // For the two unknown kinds the list of names stands inside a further pair of backquotes. With a
  // and b, which bring their own, the quotes double at both ends; with an empty list the word none
  // stands between the single pair.
  const Case cases[] = {
      {{.kind = Kind::message, .found = "invalid IP address syntax"}, "invalid IP address syntax"},
      {{.kind = Kind::invalid_type, .found = "bool true", .expected = "u16"},
       "invalid type: found bool true, expected u16"},
      {{.kind = Kind::invalid_value, .found = "signed int `-1`", .expected = "u16"},
       "invalid value signed int `-1`, expected u16"},
      {{.kind = Kind::invalid_length, .found = "3", .expected = "2"},
       "invalid length 3, expected 2"},
      {{.kind = Kind::unknown_variant, .found = "x", .listed = {"a", "b"}},
       "unknown variant: found `x`, expected ``a` or `b``"},
      {{.kind = Kind::unknown_field, .found = "x", .listed = {}},
       "unknown field: found `x`, expected `none`"},
      {{.kind = Kind::missing_field, .found = "key"}, "missing field `key`"},
      {{.kind = Kind::duplicate_field, .found = "key"}, "duplicate field `key`"},
      {{.kind = Kind::signed_out_of_range, .found = "-9"}, "signed integer `-9` is out of range"},
      {{.kind = Kind::unsigned_out_of_range, .found = "9"}, "unsigned integer `9` is out of range"},
      {{.kind = Kind::unsupported_type, .found = "map"}, "unsupported type `map`"},
      {{.kind = Kind::unsupported_key_type, .found = "map", .expected = "string"},
       "unsupported type `map` for key: must be `string`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Colours are removed here so that the table can hold plain text; the check after the loop
    // covers the colouring of an inserted value.
    EXPECT_EQ(plain(kind_text(c.error)), c.text);
  }
  // Inserted values are white pieces: the same text the log would paint.
  EXPECT_EQ(kind_text({.kind = Kind::missing_field, .found = "key"}),
            "missing field `" + log::colored("key", log::Color::white) + "`");
}

// The wording changes at each of the counts 0, 1, 2 and 3: two names are joined by "or", and three
// are the first to take "one of" with commas.
TEST(ErrorKinds, NameListsFollowTheirCount) {
  EXPECT_EQ(name_list({}), "none");
  EXPECT_EQ(name_list({"a"}), "`a`");
  EXPECT_EQ(name_list({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(name_list({"a", "b", "c"}), "one of `a`, `b`, `c`");
}

// The length that counts is the number of path parts, not of characters, and a tie keeps the
// absolute path. The root is a part too: /Hearth.toml has 2 against the 3 of ../../Hearth.toml.
TEST(ErrorReport, ShowsPathsRelativeOnlyWhenThatIsShorter) {
  struct Case {
    std::string_view path, working_directory, shown;
  };
  // The last case has nothing in common with the working directory but the root: going up twice
  // and down again takes 5 parts, against 4 for the absolute path.
  const Case cases[] = {
      {"/site/Hearth.toml", "/site", "Hearth.toml"},
      {"/site/Hearth.toml", "/site/www/static",
       "/site/Hearth.toml"},                         // ../../Hearth.toml: 3 parts, not fewer
      {"/a/Hearth.toml", "/a/b", "../Hearth.toml"},  // 2 parts against 3
      {"/Hearth.toml", "/x/y", "/Hearth.toml"},      // ../../Hearth.toml is longer
      {"/etc/hearth/Hearth.toml", "/home/me", "/etc/hearth/Hearth.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shown_path(c.path, c.working_directory), c.shown);
  }
}

// One report per kind Hearth produces, taken from real sources.
TEST(ErrorReport, RendersEachKindHearthProducesWithKeyAndSource) {
  struct Case {
    std::string_view file;
    Environment environment;
    // The complete report in order: heading, what was wrong, key, source. The whole list is
    // compared, so a missing or additional line fails.
    Lines lines;
  };
  const std::string heading = "Error: Hearth configuration extraction from provider failed.\n";
  // Keys appear as the source wrote them: a table named [Debug] gives Debug.cli_colors, though the
  // selected profile is debug. For the environment the last line names only the prefix, so it is
  // the key line that tells which variable was meant.
  const Case cases[] = {
      {"",
       {{"HEARTH_ADDRESS", "localhost"}},
       {heading, "   >> invalid IP address syntax\n", "   >> for key ADDRESS\n",
        "   >> in `HEARTH_` environment variable(s)\n"}},
      {"[default]\nlog_level = \"verbose\"\n",
       {},
       {heading,
        "   >> invalid value string \"verbose\", expected one of `critical`, `normal`, `debug`, "
        "`off`\n",
        "   >> for key default.log_level\n", "   >> in Hearth.toml TOML file\n"}},
      {"[Debug]\ncli_colors = \"true\"\n",
       {},
       {heading, "   >> invalid type: found string \"true\", expected a boolean\n",
        "   >> for key Debug.cli_colors\n", "   >> in Hearth.toml TOML file\n"}},
      {"[debug.tls]\ncerts = \"c.pem\"\n",
       {},
       {heading, "   >> missing field `key`\n", "   >> for key debug.tls\n",
        "   >> in Hearth.toml TOML file\n"}},
      {"",
       {{"HEARTH_LIMITS.JSON", "1.5"}},
       // 1.5 in the environment is a float, so its type is refused, not its text
       {heading,
        "   >> invalid type: found float `1.5`, expected a byte unit as an integer or string\n",
        "   >> for key LIMITS.JSON\n", "   >> in `HEARTH_` environment variable(s)\n"}},
      {"port = 8000\n",
       {},
       {heading, "   >> invalid type: found unsigned int `8000`, expected a profile table\n",
        "   >> for key port\n", "   >> in Hearth.toml TOML file\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const TempDir site;
    if (!c.file.empty()) site.write("Hearth.toml", c.file);
    const auto config = take(read_sources(c.environment, site.path()));
    ASSERT_TRUE(config.has_error());
    // The directory of the file is passed as the working directory, which is why the reports say
    // just Hearth.toml and not a path that changes with each run.
    EXPECT_EQ(rendered(error_report(config.error(), site.path())), c.lines);
  }
}

TEST(ErrorReport, ASyntaxErrorNamesOnlyTheFile) {
  const TempDir site;
  site.write("Hearth.toml", "[debug\n");
  // The reading starts in www and finds the file one level up. The report below is given the same
  // directory, so the path comes out as ../Hearth.toml.
  const auto config = take(read_sources({}, site.make_dir("www")));
  ASSERT_TRUE(config.has_error());
  const Lines lines = rendered(error_report(config.error(), site.path() / "www"));
  // Stops here if the count is wrong, since the lines after it index into the list.
  ASSERT_EQ(lines.size(), 3u);  // no key line
  // The parser's message is taken from the error itself, so the test does not depend on its
  // wording.
  EXPECT_EQ(lines[1], "   >> " + config.error().found + "\n");
  EXPECT_EQ(lines[2], "   >> in ../Hearth.toml TOML file\n");
}

TEST(ErrorReport, LevelsAndIndentation) {
  // An environment source has no path, so the working directory given at the end has no effect on
  // the text.
  const auto lines = error_report({.kind = Kind::missing_field,
                                   .found = "key",
                                   .key = "TLS",
                                   .source = Source{.kind = Source::Kind::environment}},
                                  "/");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, log::Level::error);
  EXPECT_EQ(lines[0].indent, log::Indent::none);
  EXPECT_EQ(lines[1].level, log::Level::error);
  EXPECT_EQ(lines[1].indent, log::Indent::sub);
  // Only the heading and the reason are errors; the key and source lines that follow them are
  // informational.
  for (const std::size_t i : {2u, 3u}) {
    EXPECT_EQ(lines[i].level, log::Level::info);
    EXPECT_EQ(lines[i].indent, log::Indent::sub);
  }
  for (const ReportLine& line : lines) EXPECT_EQ(line.launch, log::Launch::no);
  // The raw text has neither the ">>" prefix nor a line break, as both are added in rendering.
  EXPECT_EQ(lines[3].text,
            "in " + log::colored("`HEARTH_` environment variable(s)", log::Color::white));
}

TEST(ConfigurationBlock, TheDefaultBlockReadsInFull) {
  const TempDir site;
  // Kept in a variable because both take and, at the end, deprecation_warnings read it.
  const Sources sources = read_sources({}, site.path());
  const auto config = take(sources);
  ASSERT_TRUE(config.has_value());
  // Supplies the number of workers for the expected block. That number and the temporary directory
  // are worked out at run time; the other values are literals.
  const Config built_in = defaults();
  const Lines expected = {
      "Configured for debug.\n",
      "   >> address: 127.0.0.1\n",
      "   >> port: 8000\n",
      "   >> workers: " + std::to_string(built_in.workers) + "\n",
      "   >> ident: Hearth\n",
      "   >> keep-alive: 5s\n",
      "   >> limits: bytes = 8KiB, data-form = 2MiB, file = 1MiB, form = 32KiB, json = 1MiB, "
      "msgpack = 1MiB, string = 8KiB\n",
      "   >> tls: disabled\n",
      "   >> temp dir: " + utf8_from_path(std::filesystem::temp_directory_path()) + "\n",
      "   >> log level: normal\n",
      "   >> cli colors: true\n",
      "   >> shutdown: ctrlc = true, force = true, grace = 2s, mercy = 3s\n",
  };
  // The block is kept unrendered as well, since level, launch mark and indentation cannot be read
  // from the plain text.
  const auto block = configuration_block(*config);
  EXPECT_EQ(rendered(block), expected);
  for (const ReportLine& line : block) {
    EXPECT_EQ(line.launch, log::Launch::yes);
    EXPECT_EQ(line.level, log::Level::warning);  // launch messages are emitted at warning
  }
  EXPECT_EQ(block[0].indent, log::Indent::none);
  EXPECT_EQ(block[1].indent, log::Indent::sub);
  // Only the value is a styled piece; the name before it takes the line's own style when the line
  // is rendered.
  EXPECT_EQ(block[1].text, "address: " + log::bold_default("127.0.0.1"));  // a bold piece
  EXPECT_TRUE(deprecation_warnings(sources, site.path()).empty());
}

TEST(ConfigurationBlock, ShowsChangedValuesInTheirForms) {
  const TempDir site;
  // Zero seconds of keep-alive is shown as "disabled", not as 0s, and the long form of the address
  // comes out as ::1.
  site.write("Hearth.toml", "[Release]\nkeep_alive = 0\naddress = \"0:0::0:1\"\n");
  // The two limits show both forms of a size: 2 MiB is a whole number of units and prints as 2MiB,
  // while 1.5 KiB prints with two decimals as 1.50KiB.
  const auto config = take(read_sources({{"HEARTH_PROFILE", "Release"},
                                         {"HEARTH_IDENT", "false"},
                                         {"HEARTH_LIMITS.JSON", "2 MiB"},
                                         {"HEARTH_LIMITS.form", "1.5 KiB"},
                                         {"HEARTH_LOG_LEVEL", "Critical"},
                                         {"HEARTH_CLI_COLORS", "false"},
                                         {"HEARTH_SHUTDOWN", "{force = false, mercy = 9}"}},
                                        site.path()));
  ASSERT_TRUE(config.has_value());
  // The lines keep the order of the default block above, so a fixed index names a setting: 4 is
  // ident, 6 the limits, 11 shutdown. Port, workers, TLS and temporary directory are left at their
  // defaults and not checked again.
  const Lines lines = rendered(configuration_block(*config));
  EXPECT_EQ(lines[0], "Configured for Release.\n");  // the name as written
  EXPECT_EQ(lines[1], "   >> address: ::1\n");
  EXPECT_EQ(lines[4], "   >> ident: disabled\n");
  EXPECT_EQ(lines[5], "   >> keep-alive: disabled\n");
  EXPECT_EQ(lines[6],
            "   >> limits: bytes = 8KiB, data-form = 2MiB, file = 1MiB, form = 1.50KiB, "
            "json = 2MiB, msgpack = 1MiB, string = 8KiB\n");
  EXPECT_EQ(lines[9], "   >> log level: critical\n");
  EXPECT_EQ(lines[10], "   >> cli colors: false\n");
  EXPECT_EQ(lines[11], "   >> shutdown: ctrlc = true, force = false, grace = 2s, mercy = 9s\n");
}

TEST(Deprecations, WarnAboutOutdatedKeysAndProfiles) {
  const TempDir site;
  // The table dEvz is there for the ordering. By bytes it comes before development, since E is
  // below e; ignoring case it comes after, since at the fourth letter z is above e. The expected
  // warnings name development, and none names dEvz.
  site.write("Hearth.toml",
             "[default]\nenv = \"x\"\n[production]\nport = 1\n[dEvz]\nport = "
             "3\n[development]\nport = 2\n");
  const Sources sources = read_sources({{"HEARTH_LOG", "debug"}}, site.path());
  // Works on the sources alone, before any value is taken. Outdated keys come first, the file's
  // before the environment's, and then the profiles.
  const auto lines = deprecation_warnings(sources, site.path());
  EXPECT_EQ(rendered(lines), (Lines{
                                 "Warning: found value for deprecated config key `env`\n",
                                 "   >> in Hearth.toml TOML file\n",
                                 "   >> key has been by replaced by `profile`\n",
                                 // from the environment: no location to name
                                 "Warning: found value for deprecated config key `log`\n",
                                 "   >> key has been by replaced by `log_level`\n",
                                 // the first in order of names ignoring case, not of bytes
                                 "Warning: found set deprecated profile `development`\n",
                                 "   >> profile was replaced by `debug`\n",
                                 "Warning: found set deprecated profile `production`\n",
                                 "   >> profile was replaced by `release`\n",
                             }));
  // The launch mark differs within one warning, so the two lines are checked separately.
  EXPECT_EQ(lines[0].launch, log::Launch::no);   // a warning of its own
  EXPECT_EQ(lines[1].launch, log::Launch::yes);  // its sub-messages belong to the launch report
  EXPECT_EQ(lines[0].text, "found value for deprecated config key `" +
                               log::colored("env", log::Color::white) + "`");

  // A selected development profile still gives its values.
  const auto config = take(read_sources({{"HEARTH_PROFILE", "development"}}, site.path()));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->port, 2);
}

TEST(UnusableFile, TheWarningNamesTheVariableThePathAndWhatHearthDid) {
  const TempDir site;
  // Left empty on purpose: it serves as a path that is no regular file, and as a directory in
  // which conf/Hearth.toml is not found.
  site.make_dir("conf");
  struct Case {
    // The value of HEARTH_CONFIG, which the warning repeats unchanged, be it absolute or relative.
    std::string named;
    std::string why;
  };
  // The first two names are absolute and are judged where they point. The third is relative and is
  // looked for from the working directory upwards, so its reason speaks of the parents.
  const Case cases[] = {
      {utf8_from_path(site.path() / "Hearth.tml"), "which does not exist"},
      {utf8_from_path(site.path() / "conf"), "which is not a regular file"},
      {"conf/Hearth.toml",
       "which is a regular file neither in the working directory nor in any of its parents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const Sources sources = read_sources({{"HEARTH_CONFIG", c.named}}, site.path());
    // Needs only the sources: they record what became of the named file, and no ConfigError is
    // involved.
    const auto lines = unusable_file_warning(sources);
    EXPECT_EQ(rendered(lines),
              (Lines{"Warning: `HEARTH_CONFIG` names " + c.named + ", " + c.why + ".\n",
                     "   >> no configuration file was read: the built-in defaults and `HEARTH_` "
                     "variables apply\n"}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, log::Level::warning);  // shown under `critical` too
    EXPECT_EQ(lines[1].launch, log::Launch::yes);
  }
  // Having no file at all is no reason to warn; the warning depends on a file having been named.
  EXPECT_TRUE(unusable_file_warning(read_sources({}, site.path())).empty());
}

// The styled pieces as a terminal receives them.
class WithColors : public ::testing::Test {
 protected:
  // By the time this body runs, were_on_ already holds the earlier state, because members are
  // initialised first.
  WithColors() { log::detail::force_colors_for_tests(log::Colors::on); }
  ~WithColors() override {
    // Puts the shared switch back, so tests that run later find colours as they were.
    log::detail::force_colors_for_tests(were_on_ ? log::Colors::on : log::Colors::off);
  }

 private:
  // Must stay an initialiser. Read inside the constructor after the forcing call, it would be true
  // each time and the destructor would leave colours on.
  bool were_on_ = log::colors_on();
};

TEST_F(WithColors, ValuesAreBoldInDefaultColoursAndInsertedValuesWhite) {
  Config config = defaults();
  const auto block = configuration_block(config);
  const ReportLine& address = block[1];
  // The value's closing reset also ends the line's blue, so blue is opened again straight after
  // it. Nothing follows the address, which is why the string ends with an opening code and a reset
  // side by side.
  EXPECT_EQ(
      log::render({.level = address.level,
                   .text = address.text,
                   .indent = address.indent,
                   .launch = address.launch}),
      "   \x1b[1;49;39m>>\x1b[0m \x1b[34maddress: \x1b[1;49;39m127.0.0.1\x1b[0m\x1b[34m\x1b[0m\n");

  // No source is given, as only the reason at index 1 and the key at index 2 are looked at.
  const auto report =
      error_report({.kind = Kind::missing_field, .found = "key", .key = "TLS"}, "/");
  // Unlike the address line above, this is the text before rendering, so it holds just the white
  // piece and its reset, without the line's own colour.
  EXPECT_EQ(report[1].text, "missing field `\x1b[37mkey\x1b[0m`");
  EXPECT_EQ(report[2].text, "for key \x1b[37mTLS\x1b[0m");
}

TEST(Printing, TheReportAndTheBlockGoToStandardOutput) {
  const TempDir site;
  // The error comes from the environment, so no path from this machine gets into the expected
  // output.
  const Sources sources = read_sources({{"HEARTH_ADDRESS", "localhost"}}, site.path());
  const auto config = take(sources);
  ASSERT_TRUE(config.has_error());
  ::testing::internal::CaptureStdout();
  hearth::config::report_error(config.error());  // starts the log itself
  const std::string report = plain(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(report,
            "Error: Hearth configuration extraction from provider failed.\n"
            "   >> invalid IP address syntax\n"
            "   >> for key ADDRESS\n"
            "   >> in `HEARTH_` environment variable(s)\n");

  const Sources fine = read_sources({}, site.path());
  ::testing::internal::CaptureStdout();
  // The record from take is a temporary that lives until the call has returned.
  hearth::config::print_block(*take(fine), fine);
  const std::string block = plain(::testing::internal::GetCapturedStdout());
  // Compares the first line with its line break; find gives the break's position, and the 1 takes
  // it in.
  EXPECT_EQ(block.substr(0, block.find('\n') + 1), "Configured for debug.\n");
  // One heading and eleven settings: twelve lines also prove that no warning was added.
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 12);

  // The warning about an unusable file follows the block's last line.
  const Sources missing =
      read_sources({{"HEARTH_CONFIG", (site.path() / "missing.toml").string()}}, site.path());
  ::testing::internal::CaptureStdout();
  hearth::config::print_block(*take(missing), missing);
  const std::string warned = plain(::testing::internal::GetCapturedStdout());
  // The block's twelve lines and the two of the warning.
  EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 14);
  const std::size_t shutdown = warned.find("   >> shutdown: ");
  // Without this stop a missing shutdown line would go unnoticed: both searches below would start
  // at npos, both would return npos, and the comparison would pass.
  ASSERT_NE(shutdown, std::string::npos);
  // The first line break after the shutdown entry must be the one directly before "Warning:", so
  // nothing can stand between the two.
  EXPECT_EQ(warned.find("\nWarning: `HEARTH_CONFIG` names ", shutdown),
            warned.find('\n', shutdown));
}

}  // namespace
