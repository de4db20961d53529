/*
 * Runs the configuration loader from input to result: the text of a Hearth.toml and a list of
 * environment pairs go through read_sources, and take turns what was gathered into a Config or a
 * single ConfigError. The helper taken() does this in a directory of its own for each call, so
 * most tests are tables of inputs beside the port, field or error they must give. The tests that
 * need a second directory, or a file that must not be used, call read_sources themselves. Built-in
 * values come from defaults(), which also reads TMPDIR from the process, so the test that changes
 * that variable restores it after each case.
 */
#include "server/config/load.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "support.hpp"

namespace {

using hearth::config::Config;
using hearth::config::ConfigError;
using hearth::config::ConfigResult;
using hearth::config::defaults;
using hearth::config::Environment;
using hearth::config::read_sources;
using hearth::config::Source;
using hearth::config::take;
using hearth::config::Tls;
using hearth::config::testing::TempDir;
using Kind = ConfigError::Kind;

// The record taken with `file` as Hearth.toml (none when empty) and `environment`.
ConfigResult<Config> taken(std::string_view file, const Environment& environment = {}) {
  // A fresh directory for each call keeps one case's file from reaching the next. It is a local,
  // so it outlives both the reading and the taking in the return statement.
  const TempDir site;
  // Empty text writes no file at all, so the cases with "" cover an absent Hearth.toml, not an
  // empty one.
  if (!file.empty()) site.write("Hearth.toml", file);
  return take(read_sources(environment, site.path()));
}

// Each source in turn is set against the ones below it. With default = 1, debug = 2 and global = 3
// the port is 3, though debug is the selected profile; HEARTH_PORT then beats global too and gives
// 8080.
TEST(Precedence, EnvironmentOverGlobalOverProfileOverDefaultOverBuiltIn) {
  struct Case {
    std::string_view file;
    Environment environment;
    // 8000 stands for "no source gave a port", so the cases never use it as a value that is set: a
    // source wrongly ignored cannot pass unnoticed.
    std::uint16_t port;
  };
  const Case cases[] = {
      {"", {}, 8000},                                       // built-in default
      {"[default]\nport = 1\n", {}, 1},                     // file's default table
      {"[default]\nport = 1\n[debug]\nport = 2\n", {}, 2},  // selected profile
      {"[debug]\nport = 2\n[default]\nport = 1\n", {}, 2},  // order in the file is no rank
      {"[default]\nport = 1\n[debug]\nport = 2\n[global]\nport = 3\n", {}, 3},       // global
      {"[global]\nport = 3\n[debug]\nport = 2\n", {{"HEARTH_PORT", "8080"}}, 8080},  // environment
      {"[global]\nport = 3\n", {{"hearth_port", "8080"}}, 8080},       // variable in lower case
      {"[debug]\nport = 2\n", {{"HEARTH_PROFILE", "release"}}, 8000},  // debug not selected
      {"[Release]\nport = 4\n", {{"HEARTH_PROFILE", "release"}}, 4},   // profile case ignored
      {"[DEBUG]\nport = 2\n", {}, 2},  // ... for the default one too
      {"[development]\nport = 5\n", {{"HEARTH_PROFILE", "development"}}, 5},  // an ordinary profile
  };
  // The profile decides which table counts: under HEARTH_PROFILE=release the 2 in [debug] is
  // passed over, and as nothing else sets a port the result is 8000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto config = taken(c.file, c.environment);
    // Leaves the whole test at the first case that gives an error, because the next line reads the
    // value. The error's text is only asked for when the check fails.
    ASSERT_TRUE(config.has_value()) << config.error().found;
    EXPECT_EQ(config->port, c.port);
  }
}

// Tables are merged field by field. If a source's table replaced the one below it, setting grace
// alone would lose mercy, ctrlc and force.
TEST(Precedence, OneShutdownFieldOrOneLimitChangesAlone) {
  // The dot in the variable's name leads into the table: SHUTDOWN.GRACE sets shutdown.grace to 9
  // and leaves mercy at its built-in 3.
  const auto grace = taken("", {{"HEARTH_SHUTDOWN.GRACE", "9"}});
  ASSERT_TRUE(grace.has_value());
  EXPECT_EQ(grace->shutdown.grace, 9u);
  EXPECT_EQ(grace->shutdown.mercy, 3u);
  EXPECT_TRUE(grace->shutdown.ctrlc);
  EXPECT_TRUE(grace->shutdown.force);

  const auto json = taken("[default.limits]\njson = \"2 MiB\"\n");
  ASSERT_TRUE(json.has_value());
  // The whole map is compared, so a limit that was lost, added or changed beside json fails the
  // test as well.
  auto expected_limits = defaults().limits;
  expected_limits["json"] = 2 * 1024 * 1024;
  EXPECT_EQ(json->limits, expected_limits);

  // A table from the environment and one from the file combine with the defaults.
  const auto both = taken("[global.shutdown]\nforce = false\n[debug.limits]\nExtra = 7\n",
                          {{"HEARTH_SHUTDOWN", "{mercy = 7}"}, {"HEARTH_LIMITS.JSON", "2 MiB"}});
  // Three sources meet in one table here: force comes from the file's [global.shutdown], mercy = 7
  // from the environment, and grace keeps the built-in 2.
  ASSERT_TRUE(both.has_value());
  EXPECT_FALSE(both->shutdown.force);
  EXPECT_EQ(both->shutdown.mercy, 7u);
  EXPECT_EQ(both->shutdown.grace, 2u);
  EXPECT_EQ(both->limits.at("json"), 2097152u);
  EXPECT_EQ(both->limits.at("Extra"), 7u);  // a new limit keeps its case
  // The seven built-in limits and Extra make eight. A ninth would mean that JSON from the variable
  // was added beside json instead of replacing its value.
  EXPECT_EQ(both->limits.size(), 8u);
}

TEST(Record, DefaultsFillEveryKeyButTls) {
  const auto config = taken("");
  ASSERT_TRUE(config.has_value());
  const Config built_in = defaults();
  EXPECT_EQ(config->profile, "debug");
  EXPECT_EQ(config->address, "127.0.0.1");
  EXPECT_EQ(config->port, 8000);
  // The number of workers is compared with defaults() instead of a literal; the next line adds the
  // rule that it is at least one.
  EXPECT_EQ(config->workers, built_in.workers);
  EXPECT_GE(config->workers, 1u);
  EXPECT_EQ(config->keep_alive, 5u);
  EXPECT_EQ(config->limits, built_in.limits);
  EXPECT_EQ(config->limits.size(), 7u);
  EXPECT_FALSE(config->tls.has_value());
  EXPECT_EQ(config->ident, "Hearth");
  // Holds when the process's own TMPDIR is unset or names an existing directory by an absolute
  // path; for other values defaults() answers /tmp, as the next test shows.
  EXPECT_EQ(config->temp_dir, std::filesystem::temp_directory_path());
  EXPECT_EQ(config->log_level, hearth::log::Setting::normal);
  EXPECT_TRUE(config->cli_colors);
}

// Sets TMPDIR for one test and puts back what it was.
class TmpdirSet {
 public:
  explicit TmpdirSet(const std::string& value) {
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // no longer be valid once the variable is changed.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  // A copy would restore TMPDIR a second time when it is destroyed, perhaps after another object
  // has set it.
  TmpdirSet(const TmpdirSet&) = delete;
  TmpdirSet& operator=(const TmpdirSet&) = delete;
  ~TmpdirSet() {
    // A variable that was not set is removed again rather than left empty, because an empty TMPDIR
    // is a different state from an absent one.
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Holds no value when TMPDIR was not set at all; an empty string means it was set to nothing.
  std::optional<std::string> old_;
};

TEST(Record, TempDirFallsBackToTheSystemsDirectoryWhenTmpdirIsUnusable) {
  const TempDir site;  // made before TMPDIR changes
  const std::filesystem::path file = site.write("plain-file", "x");
  const std::filesystem::path usable = site.make_dir("tmp");
  struct Case {
    std::string tmpdir;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {(site.path() / "missing").string(), "/tmp"},  // names nothing
      {file.string(), "/tmp"},                       // not a directory
      {".", "/tmp"},                                 // relative, though it exists
      {"", "/tmp"},                                  // empty
      {usable.string(), usable},                     // a usable one is taken as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("TMPDIR=" + c.tmpdir);
    // Lives for one pass of the loop, so TMPDIR is back to its old value before the next case
    // starts. The call to defaults() must come while this object exists.
    const TmpdirSet tmpdir(c.tmpdir);
    EXPECT_EQ(defaults().temp_dir, c.expected);
  }
}

// Also holds entries that must do no harm: a profile key inside the file does not select the
// profile, an unknown key is passed over, and HEARTH_CONFIG2 is not mistaken for HEARTH_CONFIG.
TEST(Record, AcceptsEveryFormTheRulesAllow) {
  const auto config = taken(
      "[default]\nlog_level = \"DEBUG\"\nident = \"My Server\\t2\"\naddress = \"0:0::1\"\n"
      "keep_alive = 0\ntemp_dir = \"/var/tmp\"\ncli_colors = false\nprofile = \"x\"\nunknown = "
      "[1]\n"
      "[default.tls]\ncerts = \"cert.pem\"\nkey = [1, 2, 255]\n"
      "[Release]\nworkers = 3\n",
      {{"HEARTH_PROFILE", "Release"}, {"HEARTH_IDENT", "false"}, {"HEARTH_CONFIG2", "x"}});
  ASSERT_TRUE(config.has_value()) << config.error().found;
  EXPECT_EQ(config->profile, "Release");  // as written in the variable
  EXPECT_EQ(config->log_level, hearth::log::Setting::debug);
  EXPECT_EQ(config->ident, std::nullopt);  // false from the environment wins
  EXPECT_EQ(config->address, "::1");       // kept in its usual form
  EXPECT_EQ(config->keep_alive, 0u);
  EXPECT_EQ(config->temp_dir, "/var/tmp");
  EXPECT_FALSE(config->cli_colors);
  EXPECT_EQ(config->workers, 3u);
  // Each of the two TLS fields holds either a path or a list of bytes. std::get throws if the
  // other form is held, so these lines check the form as well as the content. The path stays as
  // written and is not joined to the directory of the file.
  ASSERT_TRUE(config->tls.has_value());
  EXPECT_EQ(std::get<std::filesystem::path>(config->tls->certs), "cert.pem");
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(config->tls->key),
            (std::vector<std::uint8_t>{1, 2, 255}));

  // The ident in the file above was overridden by HEARTH_IDENT=false, so its text is taken once
  // more without that variable.
  const auto spaced = taken("[default]\nident = \"My Server\\t2\"\n");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->ident, "My Server\t2");  // blanks and tabs after the first character
}

// The kind separates a wrong type from a wrong value of an accepted type. Port 70000 is an integer
// but above 65535, so it is invalid_value, while the string "80 80" is invalid_type. In the same
// way true is an invalid_value for ident, since false is accepted there, and 5 is an invalid_type.
TEST(Record, RefusesEachKeyWithItsKindAndExpectedText) {
  struct Case {
    std::string_view file;
    Environment environment;
    Kind kind;
    // For a message, found is the whole text; for a missing field it is the field's name, and key
    // is the table that lacks it. Otherwise found describes the offending value. A key from a file
    // starts with its profile, as in debug.address; one from the environment is the variable's
    // name without HEARTH_.
    std::string_view found, expected, key;
    Source::Kind source;
  };
  const auto env = Source::Kind::environment;
  const auto file = Source::Kind::file;
  const Case cases[] = {
      {"",
       {{"HEARTH_ADDRESS", "localhost"}},
       Kind::message,
       "invalid IP address syntax",
       "",
       "ADDRESS",
       env},
      {"[debug]\naddress = 5\n",
       {},
       Kind::invalid_type,
       "unsigned int `5`",
       "IP address",
       "debug.address",
       file},
      {"[default]\nport = 70000\n",
       {},
       Kind::invalid_value,
       "unsigned int `70000`",
       "u16",
       "default.port",
       file},
      {"[default]\nport = -1\n",
       {},
       Kind::invalid_value,
       "signed int `-1`",
       "u16",
       "default.port",
       file},
      {"", {{"HEARTH_PORT", "80 80"}}, Kind::invalid_type, "string \"80 80\"", "u16", "PORT", env},
      {"[global]\nworkers = -1\n",
       {},
       Kind::invalid_value,
       "signed int `-1`",
       "usize",
       "global.workers",
       file},
      {"", {{"HEARTH_WORKERS", "1.5"}}, Kind::invalid_type, "float `1.5`", "usize", "WORKERS", env},
      {"",
       {{"HEARTH_KEEP_ALIVE", "4294967296"}},
       Kind::invalid_value,
       "unsigned int `4294967296`",
       "u32",
       "KEEP_ALIVE",
       env},
      {"",
       {{"HEARTH_SHUTDOWN.GRACE", "true"}},
       Kind::invalid_type,
       "bool true",
       "u32",
       "SHUTDOWN.GRACE",
       env},
      {"[debug.shutdown]\nmercy = 1.0\n",
       {},
       Kind::invalid_type,
       "float `1`",
       "u32",
       "debug.shutdown.mercy",
       file},
      {"[debug.shutdown]\nctrlc = 1\n",
       {},
       Kind::invalid_type,
       "unsigned int `1`",
       "a boolean",
       "debug.shutdown.ctrlc",
       file},
      {"[default]\nshutdown = 5\n",
       {},
       Kind::invalid_type,
       "unsigned int `5`",
       "a map",
       "default.shutdown",
       file},
      {"[default]\nlimits = [1]\n",
       {},
       Kind::invalid_type,
       "sequence",
       "a map",
       "default.limits",
       file},
      {"[default.limits]\njson = \"1.5\"\n",
       {},
       Kind::invalid_value,
       "string \"1.5\"",
       "byte unit string",
       "default.limits.json",
       file},
      {"",
       {{"HEARTH_LIMITS.JSON", "true"}},
       Kind::invalid_type,
       "bool true",
       "a byte unit as an integer or string",
       "LIMITS.JSON",
       env},
      {"",
       {{"HEARTH_IDENT", "true"}},
       Kind::invalid_value,
       "bool true",
       "a server ident string or `false`",
       "IDENT",
       env},
      {"[debug]\nident = \"\"\n",
       {},
       Kind::invalid_value,
       "string \"\"",
       "a server ident string or `false`",
       "debug.ident",
       file},
      {"[debug]\nident = \" x\"\n",
       {},
       Kind::invalid_value,
       "string \" x\"",
       "a server ident string or `false`",
       "debug.ident",
       file},
      // a trailing blank cannot stand at the end of a header value
      {"[debug]\nident = \"x \"\n",
       {},
       Kind::invalid_value,
       "string \"x \"",
       "a server ident string or `false`",
       "debug.ident",
       file},
      // nor a trailing tab, here after a blank as an operator typed it
      {"",
       {{"HEARTH_IDENT", "\"X\\t \""}},
       Kind::invalid_value,
       "string \"X\\t \"",
       "a server ident string or `false`",
       "IDENT",
       env},
      {"[debug]\nident = \"a\\nb\"\n",
       {},
       Kind::invalid_value,
       "string \"a\\nb\"",
       "a server ident string or `false`",
       "debug.ident",
       file},
      {"[debug]\nident = 5\n",
       {},
       Kind::invalid_type,
       "unsigned int `5`",
       "a server ident string or `false`",
       "debug.ident",
       file},
      {"[debug]\ntemp_dir = 5\n",
       {},
       Kind::invalid_type,
       "unsigned int `5`",
       "path string",
       "debug.temp_dir",
       file},
      {"[default]\nlog_level = \"verbose\"\n",
       {},
       Kind::invalid_value,
       "string \"verbose\"",
       "one of `critical`, `normal`, `debug`, `off`",
       "default.log_level",
       file},
      {"",
       {{"HEARTH_LOG_LEVEL", "[1]"}},
       Kind::invalid_type,
       "sequence",
       "a string",
       "LOG_LEVEL",
       env},
      {"[default]\ncli_colors = \"true\"\n",
       {},
       Kind::invalid_type,
       "string \"true\"",
       "a boolean",
       "default.cli_colors",
       file},
      {"[default.tls]\ncerts = \"c.pem\"\n",
       {},
       Kind::missing_field,
       "key",
       "",
       "default.tls",
       file},
      {"", {{"HEARTH_TLS", "{key = \"k.pem\"}"}}, Kind::missing_field, "certs", "", "TLS", env},
      {"[default]\ntls = \"x\"\n",
       {},
       Kind::invalid_type,
       "string \"x\"",
       "a map",
       "default.tls",
       file},
      {"[default.tls]\ncerts = 5\nkey = \"k\"\n",
       {},
       Kind::invalid_type,
       "unsigned int `5`",
       "a path string or a list of bytes",
       "default.tls.certs",
       file},
      {"[default.tls]\ncerts = [1, 300]\nkey = \"k\"\n",
       {},
       Kind::invalid_value,
       "unsigned int `300`",
       "u8",
       "default.tls.certs",
       file},
  };
  for (const Case& c : cases) {
    // Names the case by its file text and its first variable; no case here has more than one. The
    // test for an empty list must come first, as element 0 would not exist.
    SCOPED_TRACE(
        std::string(c.file) +
        (c.environment.empty() ? "" : c.environment[0].first + "=" + c.environment[0].second));
    const auto config = taken(c.file, c.environment);
    ASSERT_TRUE(config.has_error());
    const ConfigError& error = config.error();
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.found, c.found);
    EXPECT_EQ(error.expected, c.expected);
    EXPECT_EQ(error.key, c.key);
    ASSERT_TRUE(error.source.has_value());
    EXPECT_EQ(error.source->kind, c.source);
  }
}

// Where a case has two bad entries they are written in the reverse of the expected order, so a
// loader that went by the order given would report the wrong one. For {mercy = x, grace = x} the
// key is SHUTDOWN.GRACE, since g comes before m.
TEST(Record, TakingStopsAtTheFirstRefusalInByteOrder) {
  struct Case {
    Environment environment;
    std::string_view key;
  };
  const Case cases[] = {
      {{{"HEARTH_PORT", "x"}, {"HEARTH_ADDRESS", "x"}}, "ADDRESS"},       // address before port
      {{{"HEARTH_WORKERS", "x"}, {"HEARTH_PORT", "x"}}, "PORT"},          // port before workers
      {{{"HEARTH_KEEP_ALIVE", "x"}, {"HEARTH_IDENT", "true"}}, "IDENT"},  // ident before keep_alive
      {{{"HEARTH_SHUTDOWN", "{mercy = x, grace = x}"}}, "SHUTDOWN.GRACE"},  // entries in order too
      {{{"HEARTH_LIMITS", "{b = x, a = x}"}}, "LIMITS.A"},
      {{{"HEARTH_TLS", "{}"}}, "TLS"},  // certs missing, reported first
  };
  for (const Case& c : cases) {
    const auto config = taken("", c.environment);
    ASSERT_TRUE(config.has_error());
    EXPECT_EQ(config.error().key, c.key);
  }
  // For the empty table the key is just TLS, which does not tell which field was missed first;
  // found does, and certs comes before key.
  const auto tls = taken("", {{"HEARTH_TLS", "{}"}});
  EXPECT_EQ(tls.error().found, "certs");
}

// Both sources are bad: the table header is not closed, and the address alone would be refused
// too. Only the file's error may come out.
TEST(Record, AFileErrorComesBeforeAnyValueIsJudged) {
  const auto config = taken("[debug\nport = 1\n", {{"HEARTH_ADDRESS", "localhost"}});
  ASSERT_TRUE(config.has_error());
  EXPECT_EQ(config.error().kind, Kind::message);
  // Both errors are of kind message, so only the text tells them apart. The parser's own wording
  // is not fixed here.
  EXPECT_NE(config.error().found, "invalid IP address syntax");
  EXPECT_FALSE(config.error().key.has_value());
  EXPECT_EQ(config.error().source->kind, Source::Kind::file);
}

// A value outside a profile table makes the file unusable even though [default] holds a valid
// port. The key is plain "port", with no profile before it.
TEST(Record, ATopLevelPortRefusesTheFile) {
  const auto config = taken("port = 8000\n[default]\nport = 1\n");
  ASSERT_TRUE(config.has_error());
  EXPECT_EQ(config.error().kind, Kind::invalid_type);
  EXPECT_EQ(config.error().found, "unsigned int `8000`");
  EXPECT_EQ(config.error().key, "port");
}

TEST(Record, AnAbsoluteFileVariableThatNamesNothingUsesNoFile) {
  const TempDir site;
  site.write("Hearth.toml", "[default]\nport = 1\n");
  // A missing file is not an error for take: the record is still made, from the built-in values.
  // An absolute name is not looked for elsewhere either.
  const auto config =
      take(read_sources({{"HEARTH_CONFIG", (site.path() / "missing.toml").string()}}, site.path()));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->port, 8000);  // not the Hearth.toml beside it
}

TEST(Record, AFileInAParentDirectoryIsUsed) {
  const TempDir site;
  site.write("Hearth.toml", "[default]\nport = 1\n");
  // The start is two levels below the file, so the search has to climb past www before it finds
  // Hearth.toml.
  const auto config = take(read_sources({}, site.make_dir("www/static")));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->port, 1);
}

}  // namespace
