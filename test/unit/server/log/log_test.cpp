/*
 * Follows a log message from its fields to the bytes on standard output. `paint` and its
 * shorthands style a piece of text, `render` builds the whole line, `shows` decides whether the
 * current setting admits it, and the emitting calls join these steps. The setting and the colour
 * switch are shared by the whole process. `start` replaces the setting each time but can only turn
 * colours off, so tests that need them on use `force_colors_for_tests`, and do so after any
 * `start`.
 */
#include "server/log/log.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace log = hearth::log;
using log::Color;
using log::Colors;
using log::Indent;
using log::Launch;
using log::Level;
using log::Location;
using log::Message;
using log::Origin;
using log::Setting;
using log::Style;

// Every test sets the switches it needs and leaves the colour switch as it found it.
class ConsoleLog : public testing::Test {
 protected:
  void SetUp() override { colors_before_ = log::colors_on() ? Colors::on : Colors::off; }
  // Restoring has to go through the forcing call: `start` cannot turn colours on again once a test
  // has switched them off. The setting is not restored, so a test that depends on it calls `start`
  // itself.
  void TearDown() override { log::detail::force_colors_for_tests(colors_before_); }
  static void colors(Colors on) { log::detail::force_colors_for_tests(on); }

 private:
  Colors colors_before_ = Colors::on;
};

using LineForms = ConsoleLog;
using StyledPieces = ConsoleLog;
using Admission = ConsoleLog;
using ColourRule = ConsoleLog;
using Emitting = ConsoleLog;

// `render` only formats and does not ask the setting, so this test needs no `start` and even trace
// lines come out.
TEST_F(LineForms, EachLevelWithAndWithoutMarker) {
  struct Case {
    Level level;
    Indent indent;
    Launch launch;
    Colors colors;
    std::string_view expected;
  };
  const Case cases[] = {
      // The exact bytes of an error line: "Error:" bold red (1;31), the text red (31).
      {Level::error, Indent::none, Launch::no, Colors::on,
       "\x1b[1;31mError:\x1b[0m \x1b[31mdisk full\x1b[0m\n"},
      // A sub-message: the marker in bold default colours, and no level word.
      {Level::error, Indent::sub, Launch::no, Colors::on,
       "   \x1b[1;49;39m>>\x1b[0m \x1b[31mdisk full\x1b[0m\n"},
      {Level::warning, Indent::none, Launch::no, Colors::on,
       "\x1b[1;33mWarning:\x1b[0m \x1b[33mdisk full\x1b[0m\n"},
      {Level::warning, Indent::sub, Launch::no, Colors::on,
       "   \x1b[1;49;39m>>\x1b[0m \x1b[33mdisk full\x1b[0m\n"},
      {Level::info, Indent::none, Launch::no, Colors::on, "\x1b[34mdisk full\x1b[0m\n"},
      {Level::info, Indent::sub, Launch::no, Colors::on,
       "   \x1b[1;49;39m>>\x1b[0m \x1b[34mdisk full\x1b[0m\n"},
      {Level::trace, Indent::none, Launch::no, Colors::on, "\x1b[35mdisk full\x1b[0m\n"},
      {Level::trace, Indent::sub, Launch::no, Colors::on,
       "   \x1b[1;49;39m>>\x1b[0m \x1b[35mdisk full\x1b[0m\n"},
      // A launch message is emitted at warning level but printed like info: no "Warning:".
      {Level::warning, Indent::none, Launch::yes, Colors::on, "\x1b[34mdisk full\x1b[0m\n"},
      {Level::warning, Indent::sub, Launch::yes, Colors::on,
       "   \x1b[1;49;39m>>\x1b[0m \x1b[34mdisk full\x1b[0m\n"},
      // Colours off: the same words and blanks, no escape character anywhere.
      {Level::error, Indent::none, Launch::no, Colors::off, "Error: disk full\n"},
      {Level::error, Indent::sub, Launch::no, Colors::off, "   >> disk full\n"},
      {Level::warning, Indent::none, Launch::no, Colors::off, "Warning: disk full\n"},
      {Level::warning, Indent::sub, Launch::no, Colors::off, "   >> disk full\n"},
      {Level::info, Indent::none, Launch::no, Colors::off, "disk full\n"},
      {Level::info, Indent::sub, Launch::no, Colors::off, "   >> disk full\n"},
      {Level::trace, Indent::none, Launch::no, Colors::off, "disk full\n"},
      {Level::warning, Indent::none, Launch::yes, Colors::off, "disk full\n"},
      {Level::warning, Indent::sub, Launch::yes, Colors::off, "   >> disk full\n"},
  };
  for (const Case& c : cases) {
    // `testing::Message` must be qualified, because the plain name means the log's own message
    // type here. The enums are written as numbers so that a failing row can be found in the table.
    SCOPED_TRACE(testing::Message()
                 << "level " << int(c.level) << ", sub " << (c.indent == Indent::sub) << ", launch "
                 << (c.launch == Launch::yes) << ", colours " << (c.colors == Colors::on));
    colors(c.colors);
    // `where` is left to its default, the place of this call. That does not disturb the expected
    // text, since only debug lines print a location.
    EXPECT_EQ(log::render(Message{
                  .level = c.level, .text = "disk full", .indent = c.indent, .launch = c.launch}),
              c.expected);
  }
}

TEST_F(LineForms, DebugMessagesShowWhereTheyCameFrom) {
  struct Case {
    Location where;
    Indent indent;
    Colors colors;
    std::string_view expected;
  };
  const Case cases[] = {
      {{"src/a.cpp", 42},
       Indent::none,
       Colors::on,
       "\n\x1b[1;34m-->\x1b[0m \x1b[34msrc/a.cpp\x1b[0m:\x1b[34m42\x1b[0m\n\tbound\n"},
      {{"src/a.cpp", 42}, Indent::none, Colors::off, "\n--> src/a.cpp:42\n\tbound\n"},
      // No line: the ":", the number and their line feed go; the tab follows the path.
      {{"src/a.cpp", 0}, Indent::none, Colors::off, "\n--> src/a.cpp\tbound\n"},
      {{"src/a.cpp", 0},
       Indent::none,
       Colors::on,
       "\n\x1b[1;34m-->\x1b[0m \x1b[34msrc/a.cpp\x1b[0m\tbound\n"},
      // No file: only the path is left out.
      {{"", 42}, Indent::none, Colors::off, "\n--> :42\n\tbound\n"},
      {{}, Indent::none, Colors::off, "\n--> \tbound\n"},
      // A debug sub-message is the marker followed by the same form.
      {{"src/a.cpp", 42}, Indent::sub, Colors::off, "   >> \n--> src/a.cpp:42\n\tbound\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    colors(c.colors);
    // The location is always passed here. An empty `Location{}` prints neither path nor line,
    // which differs from leaving `where` out: then the message would carry this line of the test.
    EXPECT_EQ(log::render(Message{
                  .level = Level::debug, .text = "bound", .indent = c.indent, .where = c.where}),
              c.expected);
  }
}

TEST_F(LineForms, DebugTextIsNotColouredButKeepsItsPieces) {
  // The switch must be on before the text is built, because `colored` reads it when called and
  // would otherwise return a bare "8000". Debug text has no outer colour, so nothing is resumed
  // after the reset behind the port number.
  colors(Colors::on);
  const std::string text = "port " + log::colored("8000", Color::green);
  EXPECT_EQ(
      log::render(Message{.level = Level::debug, .text = text, .where = Location{"f", 1}}),
      "\n\x1b[1;34m-->\x1b[0m \x1b[34mf\x1b[0m:\x1b[34m1\x1b[0m\n\tport \x1b[32m8000\x1b[0m\n");
}

TEST_F(LineForms, LocationDefaultsToWhereTheMessageIsBuilt) {
  colors(Colors::off);
  // The + 1 stands for the next line, where the message is built. The two statements must stay on
  // adjacent lines, or the expected number is wrong.
  const std::uint_least32_t line = std::source_location::current().line() + 1;
  const Message message{.level = Level::debug, .text = "here"};
  // `file_name()` gives a character pointer; the `string_view` makes this a comparison of contents
  // instead of addresses.
  EXPECT_EQ(message.where.file, std::string_view(std::source_location::current().file_name()));
  EXPECT_EQ(message.where.line, line);
}

TEST_F(StyledPieces, CodesComeInTheirFixedOrder) {
  struct Case {
    Style style;
    std::string_view expected;
  };
  // A foreground code is 3 followed by the colour's digit, a background code 4 followed by it.
  // Black (0) on white (7) with three attributes therefore gives 1;3;4, then 47, then 30. The
  // attributes are combined in descending order in that row to show that the output order does not
  // depend on how they were written.
  const Case cases[] = {
      {{}, "x"},              // no colour, no attribute: bare even with colours on
      {{.wrap = true}, "x"},  // the wrap mark alone is no style
      {{.fg = Color::red}, "\x1b[31mx\x1b[0m"},
      {{.bg = Color::green}, "\x1b[42mx\x1b[0m"},
      {{.attributes = log::Attribute::italic}, "\x1b[3mx\x1b[0m"},
      // Attributes ascending, then background, then foreground.
      {{.fg = Color::black,
        .bg = Color::white,
        .attributes = log::Attribute::underline | log::Attribute::italic | log::Attribute::bold},
       "\x1b[1;3;4;47;30mx\x1b[0m"},
      // The default colour is digit 9 in both places: the marker's 1;49;39.
      {{.fg = Color::default_, .bg = Color::default_, .attributes = log::Attribute::bold},
       "\x1b[1;49;39mx\x1b[0m"},
      {{.fg = Color::yellow}, "\x1b[33mx\x1b[0m"},
      {{.fg = Color::blue}, "\x1b[34mx\x1b[0m"},
      {{.fg = Color::magenta}, "\x1b[35mx\x1b[0m"},
      {{.fg = Color::cyan}, "\x1b[36mx\x1b[0m"},
  };
  colors(Colors::on);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(log::paint("x", c.style), c.expected);
  }
}

TEST_F(StyledPieces, ColoursOffWritesBareText) {
  // With the switch off each helper returns its input unchanged, so callers can style text without
  // asking whether colours are on.
  colors(Colors::off);
  EXPECT_EQ(log::paint("x", Style{.fg = Color::red, .attributes = log::Attribute::bold}), "x");
  EXPECT_EQ(log::colored("GET", Color::green), "GET");
  EXPECT_EQ(log::bold("HEAD"), "HEAD");
  EXPECT_EQ(log::bold_default("Hearth"), "Hearth");
}

// `bold` sets only the attribute and names no colour, while `bold_default` also selects the
// default background and foreground (49;39).
TEST_F(StyledPieces, ShorthandsCarryTheirCodes) {
  colors(Colors::on);
  EXPECT_EQ(log::bold("HEAD"), "\x1b[1mHEAD\x1b[0m");
  EXPECT_EQ(log::bold_default("Hearth"), "\x1b[1;49;39mHearth\x1b[0m");
  EXPECT_EQ(log::colored("10", Color::cyan, log::Attribute::bold), "\x1b[1;36m10\x1b[0m");
}

TEST_F(StyledPieces, WrapRuleResumesTheOuterStyleAfterEachInnerPiece) {
  colors(Colors::on);
  const std::string text = "Matched: " + log::colored("GET", Color::green) + " " +
                           log::colored("/<path..>", Color::blue);
  // After GET the inner reset would end the yellow too, so 33 is written again and the following
  // blank is yellow. The text ends with an inner piece, hence the last 33 is followed at once by
  // the outer reset.
  EXPECT_EQ(log::paint(text, Style{.fg = Color::yellow, .wrap = true}),
            "\x1b[33mMatched: \x1b[32mGET\x1b[0m\x1b[33m \x1b[34m/<path..>\x1b[0m\x1b[33m\x1b[0m");
  // Without the wrap mark an inner reset is left alone.
  EXPECT_EQ(log::paint(text, Style{.fg = Color::yellow}),
            "\x1b[33mMatched: \x1b[32mGET\x1b[0m \x1b[34m/<path..>\x1b[0m\x1b[0m");
  // Every message text is wrapped: the red of an error resumes after a bold piece.
  EXPECT_EQ(log::render(Message{.level = Level::error, .text = "a " + log::bold("b") + " c"}),
            "\x1b[1;31mError:\x1b[0m \x1b[31ma \x1b[1mb\x1b[0m\x1b[31m c\x1b[0m\n");
}

// The rows pin down which condition outranks which. "off" refuses everything; an HTTP-layer
// message then needs "debug", even if it is an error or a launch message; a launch message of the
// server itself passes at any level; the rest are compared with the setting's maximum level.
TEST_F(Admission, FollowsSettingLevelLaunchAndOrigin) {
  struct Case {
    Setting setting;
    Level level;
    Launch launch;
    Origin origin;
    bool shown;
  };
  const Case cases[] = {
      {Setting::off, Level::error, Launch::no, Origin::hearth, false},     // "off" hides errors
      {Setting::off, Level::warning, Launch::yes, Origin::hearth, false},  // and launch messages
      {Setting::critical, Level::error, Launch::no, Origin::hearth, true},
      {Setting::critical, Level::warning, Launch::no, Origin::hearth, true},  // the maximum itself
      {Setting::critical, Level::info, Launch::no, Origin::hearth, false},    // one step past it
      {Setting::critical, Level::warning, Launch::yes, Origin::hearth, true},
      {Setting::critical, Level::trace, Launch::yes, Origin::hearth,
       true},  // launch beats the level
      {Setting::normal, Level::info, Launch::no, Origin::hearth, true},
      {Setting::normal, Level::debug, Launch::no, Origin::hearth, false},
      {Setting::normal, Level::trace, Launch::no, Origin::hearth, false},
      {Setting::debug, Level::debug, Launch::no, Origin::hearth, true},
      {Setting::debug, Level::trace, Launch::no, Origin::hearth, true},
      {Setting::normal, Level::error, Launch::no, Origin::http, false},  // HTTP layer: debug only
      {Setting::critical, Level::warning, Launch::yes, Origin::http, false},
      {Setting::debug, Level::trace, Launch::no, Origin::http, true},
      {Setting::off, Level::error, Launch::no, Origin::http, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "setting " << int(c.setting) << ", level " << int(c.level) << ", launch "
                 << (c.launch == Launch::yes) << ", http " << (c.origin == Origin::http));
    // Unlike the colours, the setting can move both ways within one process. The table relies on
    // this when it goes from "debug" back to "normal" and "critical".
    log::start(c.setting, Colors::off);
    EXPECT_EQ(log::shows(c.level, c.launch, c.origin), c.shown);
  }
}

TEST_F(Admission, NothingIsShownBeforeTheFirstStart) {
  // A fresh process is needed: the other tests have started the log already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The "threadsafe" style runs the test binary again for this statement, so the child has not
  // called `start`; `SetUp` runs there too but only reads the colour switch. The child reports
  // through its exit code: 0 when nothing was printed, an error launch message is refused and
  // colours are on, otherwise 1. `_Exit` ends it at once, without the usual exit handlers. The
  // empty pattern accepts any error output.
  EXPECT_EXIT(
      {
        testing::internal::CaptureStdout();
        log::error("too early");
        log::launch("too early");
        const bool silent = testing::internal::GetCapturedStdout().empty() &&
                            !log::shows(Level::error, Launch::yes);
        std::_Exit(silent && log::colors_on() ? 0 : 1);  // and colours start on
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ColourRule, OutputThatIsNoTerminalTurnsColoursOffForGood) {
  // Forcing the switch on first makes sure that a false value below was caused by `start` and not
  // left over from an earlier test.
  colors(Colors::on);
  testing::internal::CaptureStdout();  // standard output is now a file
  log::start(Setting::normal, Colors::on);
  // The result is kept in a variable so that the assertion runs after the capture has ended; a
  // failure report printed before that would land in the captured text.
  const bool after_file = log::colors_on();
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(after_file);
}

TEST_F(ColourRule, ColorsOffIsNeverUndoneByALaterStart) {
  colors(Colors::on);
  log::start(Setting::normal, Colors::off);
  EXPECT_FALSE(log::colors_on());
  // Asking for colours again has no effect: an earlier "off" wins over a later "on".
  log::start(Setting::normal, Colors::on);
  EXPECT_FALSE(log::colors_on());
}

TEST_F(Emitting, WritesAdmittedMessagesOnly) {
  log::start(Setting::normal, Colors::off);
  // Counts how many of the two callbacks below run. Under "normal" the trace one is skipped and
  // the warning one is called, so the count ends at 1.
  int made = 0;
  testing::internal::CaptureStdout();
  log::info("GET /:");
  log::debug("hidden under normal");
  log::error("No matching routes for GET /.", Indent::sub);
  log::lazy(Level::trace, Indent::none, [&made] {
    ++made;
    return std::string("hidden");
  });
  log::lazy(Level::warning, Indent::sub, [&made] {
    ++made;
    return std::string("Response was `None`.");
  });
  log::launch("Routes:");
  log::emit(Message{.level = Level::error, .text = "from http", .origin = Origin::http});
  // Four of the seven calls leave a line, in call order. Debug and trace exceed "normal", and the
  // HTTP message is refused although it is an error. The error and the warning carry no level word
  // because they are sub-messages.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "GET /:\n   >> No matching routes for GET /.\n   >> Response was `None`.\nRoutes:\n");
  EXPECT_EQ(made, 1);  // a hidden message is never formatted
}

TEST_F(Emitting, DebugShorthandShowsTheCallersLine) {
  log::start(Setting::debug, Colors::off);
  testing::internal::CaptureStdout();
  // `here` must stay on the line directly above the `debug` call, since the expected number is its
  // line plus one. The shorthand has to pick up the caller's position; a location taken inside the
  // log's own code would fail this check.
  const std::source_location here = std::source_location::current();
  log::debug("listening");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("\n--> ") + here.file_name() + ":" +
                                                        std::to_string(here.line() + 1) +
                                                        "\n\tlistening\n");
}

// Eight threads write 300 lines each, and the output is then checked in two ways. Every line must
// equal one that a single message can produce, which finds mixed lines, and the total must match,
// which finds lost ones. Neither check could replace the other.
TEST_F(Emitting, ConcurrentMessagesNeverMixWithinALine) {
  log::start(Setting::normal, Colors::off);
  // This has to follow `start`, which has just turned the colours off.
  colors(Colors::on);  // more bytes per line, more chances to mix
  constexpr int threads = 8;
  constexpr int lines_each = 300;
  std::vector<std::string> texts;
  // All texts are stored before the first thread starts. The workers read this vector without a
  // lock, so it must not change while they run.
  for (int t = 0; t < threads; ++t) texts.push_back("thread " + std::to_string(t) + " says hello");

  testing::internal::CaptureStdout();
  {
    // Leaving this block destroys the vector, and each `jthread` joins in its destructor. All
    // writing is therefore finished before the captured output is read.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      // `t` is captured by value because the loop goes on changing it while the thread runs;
      // `texts` can be a reference because it outlives the workers.
      workers.emplace_back([&texts, t] {
        for (int i = 0; i < lines_each; ++i) {
          log::warning(texts[t], i % 2 == 0 ? Indent::sub : Indent::none);
        }
      });
    }
  }
  const std::string output = testing::internal::GetCapturedStdout();

  // Holds the 16 permitted lines: 8 texts, each with and without the marker. They are rendered
  // with colours still on, as the workers' lines were.
  std::set<std::string> whole_lines;
  for (const std::string& text : texts) {
    for (Indent indent : {Indent::sub, Indent::none}) {
      std::string line =
          log::render(Message{.level = Level::warning, .text = text, .indent = indent});
      // `render` ends the line with a line feed, which `getline` removes from the output, so it
      // has to go here as well.
      line.pop_back();
      whole_lines.insert(line);
    }
  }
  std::istringstream lines(output);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(whole_lines.contains(line)) << "a line mixed from several messages: " << line;
  }
  // 8 times 300 gives 2400 lines.
  EXPECT_EQ(count, threads * lines_each);
}

}  // namespace

namespace {

// A plain `TEST` is enough, because this test depends on neither the setting nor the colour
// switch.
TEST(ClientText, ControlCharactersAreEscapedAndEverythingElsePasses) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // Each escaped byte becomes four visible characters: a backslash, "x" and two lower-case hex
  // digits, so a carriage return turns into "\x0d". The NUL row gives its length explicitly, since
  // a view made from the pointer alone would end after "a". The lone 0x80 is not valid UTF-8 and
  // still passes: bytes are judged one by one, not as encoded text.
  const Case cases[] = {
      {"GET", "GET"},                            // plain text is unchanged
      {"\x1b[31mred", "\\x1b[31mred"},           // no client recolours the terminal
      {std::string_view("a\0b", 3), "a\\x00b"},  // NUL included
      {"\r\n\t", "\\x0d\\x0a\\x09"},             // no line of its own
      {"\x7f", "\\x7f"},                         // DEL is a control character too
      {"caf\xc3\xa9 \x80", "caf\xc3\xa9 \x80"},  // bytes above 0x7f pass
      {"", ""},
  };
  for (const Case& c : cases) {
    // The trace shows the expected form, as the raw text holds control bytes that would act on the
    // terminal in a failure report.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(hearth::log::printable(c.text), c.expected);
  }
}

}  // namespace
