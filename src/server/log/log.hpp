#pragma once

// The console log: the one process-wide logger every message of Hearth goes
// through, its levels and filter, styled pieces and the form of each line.
//
// Owns:     levels, admission, the colour switch, line forms, the wrap rule.
// Not here: message texts (each module owns its own), the launch report's
//           blocks (launch_report.hpp), the terminal test (platform/console.hpp).
// Threads:  every function may be called from any thread. The maximum level and
//           the colour switch are atomics; each message is written with one
//           write of its whole text, so concurrent messages never interleave.

#include <cstdint>
#include <source_location>  // declares std::source_location only where the compiler supports it
#include <string>
#include <string_view>
#include <utility>

namespace hearth::log {

// The fixed display name of the server software, printed wherever a message
// names the server (the launch line among them).
inline constexpr std::string_view server_name = "Hearth";

// Most severe first; a message passes when its level is the maximum level or
// more severe.
enum class Level : std::uint8_t { error, warning, info, debug, trace };

// The `log_level` setting.
enum class Setting : std::uint8_t { off, critical, normal, debug };

// Who emitted a message. Messages of the HTTP protocol layer show only under
// the "debug" setting, whatever their level.
enum class Origin : std::uint8_t { hearth, http };

// Whether a message elaborates the one before it (indented, no level word).
enum class Indent : bool { none, sub };

// Whether a message belongs to the launch report: emitted at warning level,
// shown at every setting but "off", printed like an info message.
enum class Launch : bool { no, yes };

enum class Colors : bool { off, on };

enum class Color : std::uint8_t {
  unset,
  default_,
  black,
  red,
  green,
  yellow,
  blue,
  magenta,
  cyan,
  white
};

// Attribute bits of a Style, combined with "|" (Attribute::bold | Attribute::underline).
// The struct keeps the names out of the namespace, where `bold` is a function.
struct Attribute {
  enum : std::uint8_t { none = 0, bold = 1, italic = 2, underline = 4 };
};

struct Style {
  Color fg = Color::unset;
  Color bg = Color::unset;
  std::uint8_t attributes = Attribute::none;
  bool wrap = false;  // the message colour resumes after every inner piece
};

// Where a message was emitted; shown for debug messages only. An empty `file`
// or a `line` of 0 is unknown and left out of the line.
//
// Hearth records locations itself instead of through std::source_location,
// which not every compiler pairs with every standard library (clang with
// libstdc++ lacks the builtin it needs, and the fuzz drivers are built with
// clang). `__builtin_FILE()` and `__builtin_LINE()` as default arguments take
// the values of the call site, just as std::source_location::current() does.
struct Location {
  std::string_view file;
  std::uint_least32_t line = 0;

  constexpr Location() noexcept = default;
  constexpr Location(std::string_view file_path, std::uint_least32_t line_number) noexcept
      : file(file_path), line(line_number) {}

  // The location of the caller: use as a default argument, or as the default
  // member initializer of an aggregate, where it gives the place where the
  // aggregate is built.
  static constexpr Location here(const char* file_path = __builtin_FILE(),
                                 std::uint_least32_t line_number = __builtin_LINE()) noexcept {
    return Location(file_path, line_number);
  }

#ifdef __cpp_lib_source_location
  // Implicit on purpose, for callers that hold a std::source_location.
  constexpr Location(
      const std::source_location& where) noexcept  // NOLINT(google-explicit-constructor)
      : file(where.file_name()), line(where.line()) {}
#endif
};

// Makes the logger print (before the first start nothing is printed), then
// applies the colour rule (standard output must be a terminal that accepts
// escape sequences and `colors` on; once off, colours stay off for the rest of
// the process) and the maximum level of `setting`. Every later start applies
// the two again.
void start(Setting setting, Colors colors);

// Whether a message of `level` would be shown now: false before `start` and
// under "off"; a launch message passes at every other setting; an `http`
// message only under "debug". One relaxed atomic load; emitting sites call it
// before formatting anything.
bool shows(Level level, Launch launch = Launch::no, Origin origin = Origin::hearth) noexcept;

// Whether colours are written. Styled pieces read it when they are rendered.
// On when the process starts (even before `start`), so texts built before the
// first start carry their escape sequences.
bool colors_on() noexcept;

// Renders `text` with `style`: bare text when colours are off or the style has
// no colour and no attribute, else ESC "[" codes "m" text ESC "[0m". The codes
// are the attributes (1 bold, 3 italic, 4 underline), then the background
// ("4" and the colour digit), then the foreground ("3" and the digit). With
// `style.wrap`, every ESC "[0m" already inside `text` is followed by this
// piece's start sequence again, so its colour resumes after inner pieces.
std::string paint(std::string_view text, Style style);

// Shorthands for the pieces Hearth's messages use.
// `bold`: the attribute alone (code 1), in whatever colour surrounds it.
std::string bold(std::string_view text);
// `bold_default`: bold in the terminal's default colours (codes 1, 49, 39).
std::string bold_default(std::string_view text);
std::string colored(std::string_view text, Color fg, std::uint8_t attributes = Attribute::none);

struct Message {
  Level level = Level::info;
  std::string_view text;  // already formatted; may contain styled pieces
  Indent indent = Indent::none;
  Launch launch = Launch::no;
  Origin origin = Origin::hearth;
  Location where = Location::here();  // shown for debug only
};

// Writes `message` if it passes admission, with one write of the whole line.
// Callers that build the text should test `shows` first (or use `lazy`), so
// that a hidden message costs nothing.
void emit(const Message& message);

// Renders a message to the exact bytes `emit` would write (with the colour
// switch as it is now), whether or not it would pass admission. Exposed for
// the tests of the line forms.
std::string render(const Message& message);

// The entry point for ordinary messages: tests admission, then builds the text
// with `make` (a callable returning std::string) and emits it.
template <class Make>
void lazy(Level level, Indent indent, Make&& make, Location where = Location::here()) {
  if (!shows(level)) return;
  const std::string text = std::forward<Make>(make)();
  emit(Message{.level = level, .text = text, .indent = indent, .where = where});
}

// A message of the HTTP protocol layer (connections accepted and closed,
// refused heads, HTTP/2 resets, GOAWAY and PINGs): a debug message shown only
// under "debug". `make` builds the text only then, so under every other
// setting the call costs one relaxed atomic load.
template <class Make>
void protocol(Make&& make, Location where = Location::here()) {
  if (!shows(Level::debug, Launch::no, Origin::http)) return;
  const std::string text = std::forward<Make>(make)();
  emit(Message{.level = Level::debug, .text = text, .origin = Origin::http, .where = where});
}

// `text` from a client, fit for the console: every control character (below
// 0x20, and 0x7f) becomes "\x" and two lower-case hex digits, so no client can
// move the cursor or recolour the terminal. Other bytes pass unchanged.
std::string printable(std::string_view text);

// Plain-text shorthands for fixed messages.
void error(std::string_view text, Indent indent = Indent::none);
void warning(std::string_view text, Indent indent = Indent::none);
void info(std::string_view text, Indent indent = Indent::none);
void debug(std::string_view text, Origin origin = Origin::hearth,
           Location where = Location::here());
// A launch message (the launch report, the launch line).
void launch(std::string_view text, Indent indent = Indent::none);

namespace detail {
// For tests only: sets the colour switch to `colors`, bypassing both the
// terminal test and the rule that colours never come back on, so that the
// coloured forms can be checked while standard output is not a terminal.
// Hearth itself never calls it.
void force_colors_for_tests(Colors colors) noexcept;
}  // namespace detail

}  // namespace hearth::log
