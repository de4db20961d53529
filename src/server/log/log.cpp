/*
 * Decides whether a message is shown, turns it into one string with optional escape sequences, and
 * hands that string to the platform. The shorthands fill a Message and pass it to emit, which asks
 * shows first and render second; render gets its colours through paint. Two atomics carry the
 * state between threads: start sets both, while shows and paint read one each. The colour switch
 * acts when a piece is painted, so text that a caller has already styled keeps its sequences
 * whatever start does later.
 */
#include "server/log/log.hpp"

#include <atomic>

#include "platform/console.hpp"

namespace hearth::log {
namespace {

// The only mutable state of the console log, shared by every thread.
// `shown_levels` is the number of levels shown counted from error: 0 before
// the first start and under "off", 5 (all of them) exactly under "debug".
std::atomic<std::uint8_t> shown_levels{0};
std::atomic<bool> colors{true};

// Relies on trace being the last enumerator of Level; a level added after it would not be counted.
constexpr std::uint8_t all_levels = static_cast<std::uint8_t>(Level::trace) + 1;

// Levels are numbered from 0 at error, so the number of the least severe level shown, plus one, is
// the count. Under critical that is 1 + 1 = 2, which lets error (0) and warning (1) pass the "less
// than" test in shows and stops info (2).
constexpr std::uint8_t shown_levels_for(Setting setting) {
  switch (setting) {
    case Setting::off:
      return 0;
    case Setting::critical:
      return static_cast<std::uint8_t>(Level::warning) + 1;
    case Setting::normal:
      return static_cast<std::uint8_t>(Level::info) + 1;
    case Setting::debug:
      return all_levels;
  }
  return 0;
}

constexpr std::string_view reset = "\x1b[0m";

// The second digit of a colour code, which start_sequence puts after "3" for the foreground or "4"
// for the background: red gives 31 or 41, the terminal's default 39 or 49.
char color_digit(Color color) {
  switch (color) {
    case Color::default_:
      return '9';
    case Color::black:
      return '0';
    case Color::red:
      return '1';
    case Color::green:
      return '2';
    case Color::yellow:
      return '3';
    case Color::blue:
      return '4';
    case Color::magenta:
      return '5';
    case Color::cyan:
      return '6';
    case Color::white:
      return '7';
    case Color::unset:
      break;
  }
  return '9';
}

// ESC "[" codes "m" for `style`, which has at least one code.
std::string start_sequence(const Style& style) {
  std::string sequence = "\x1b[";
  const auto add = [&sequence](std::string_view code) {
    // The first two characters are ESC and "[", so a longer sequence already holds a code and
    // needs a separator.
    if (sequence.size() > 2) sequence += ';';
    sequence += code;
  };
  if (style.attributes & Attribute::bold) add("1");
  if (style.attributes & Attribute::italic) add("3");
  if (style.attributes & Attribute::underline) add("4");
  // The braces make a string of these two characters; with parentheses the first would be taken as
  // a repeat count.
  if (style.bg != Color::unset) add(std::string{'4', color_digit(style.bg)});
  if (style.fg != Color::unset) add(std::string{'3', color_digit(style.fg)});
  sequence += 'm';
  return sequence;
}

constexpr Style marker_style{
    .fg = Color::default_, .bg = Color::default_, .attributes = Attribute::bold};

// Wrapping is on because message texts may contain styled pieces, whose reset would otherwise end
// the message colour too early.
Style message_style(Color fg) { return Style{.fg = fg, .wrap = true}; }

void append_debug_form(std::string& line, const Message& message) {
  line += '\n';
  line += colored("-->", Color::blue, Attribute::bold);
  line += ' ';
  if (!message.where.file.empty()) line += colored(message.where.file, Color::blue);
  if (message.where.line != 0) {
    line += ':';
    line += colored(std::to_string(message.where.line), Color::blue);
    line += '\n';
  }
  line += '\t';
  line += message.text;
  line += '\n';
}

}  // namespace

void start(Setting setting, Colors requested) {
  // A terminal is switched to escape sequences even when colours are not
  // requested; only the colour switch depends on how that went.
  const bool terminal = platform::stdout_is_terminal();
  const bool switched = terminal && platform::enable_escape_sequences();
  if (!terminal || !switched || requested == Colors::off) {
    colors.store(false, std::memory_order_relaxed);
  }
  shown_levels.store(shown_levels_for(setting), std::memory_order_relaxed);
}

bool shows(Level level, Launch launch, Origin origin) noexcept {
  // Loaded once, so that all the tests below judge the same value even if another thread calls
  // start meanwhile.
  const std::uint8_t shown = shown_levels.load(std::memory_order_relaxed);
  if (shown == 0) return false;
  if (origin == Origin::http && shown != all_levels) return false;
  return launch == Launch::yes || static_cast<std::uint8_t>(level) < shown;
}

bool colors_on() noexcept { return colors.load(std::memory_order_relaxed); }

std::string paint(std::string_view text, Style style) {
  const bool empty_style =
      style.attributes == Attribute::none && style.fg == Color::unset && style.bg == Color::unset;
  // This also keeps the precondition of start_sequence, which needs at least one code to write.
  if (empty_style || !colors_on()) return std::string(text);

  const std::string start = start_sequence(style);
  std::string result;
  result.reserve(start.size() + text.size() + reset.size());
  result += start;
  if (style.wrap) {
    // Each pass copies the text up to and including the next reset, starts the style again and
    // cuts off what was copied, so the search moves forward and ends. A blue message "a
    // [red]b[reset] c" becomes "[blue]a [red]b[reset][blue] c[reset]".
    for (std::size_t at = text.find(reset); at != std::string_view::npos; at = text.find(reset)) {
      result += text.substr(0, at + reset.size());
      result += start;
      text.remove_prefix(at + reset.size());
    }
  }
  result += text;
  result += reset;
  return result;
}

std::string bold(std::string_view text) {
  return paint(text, Style{.attributes = Attribute::bold});
}

std::string bold_default(std::string_view text) { return paint(text, marker_style); }

std::string colored(std::string_view text, Color fg, std::uint8_t attributes) {
  return paint(text, Style{.fg = fg, .attributes = attributes});
}

std::string render(const Message& message) {
  std::string line;
  line.reserve(message.text.size() + 32);
  const bool sub = message.indent == Indent::sub;
  if (sub) {
    line += "   ";
    line += paint(">>", marker_style);
    line += ' ';
  }
  // Launch messages carry the warning level, so choosing the form by level alone would print them
  // in yellow with "Warning:" in front.
  const Level form = message.launch == Launch::yes ? Level::info : message.level;
  switch (form) {
    case Level::error:
      if (!sub) line += colored("Error:", Color::red, Attribute::bold) + ' ';
      line += paint(message.text, message_style(Color::red));
      break;
    case Level::warning:
      if (!sub) line += colored("Warning:", Color::yellow, Attribute::bold) + ' ';
      line += paint(message.text, message_style(Color::yellow));
      break;
    case Level::info:
      line += paint(message.text, message_style(Color::blue));
      break;
    case Level::trace:
      line += paint(message.text, message_style(Color::magenta));
      break;
    case Level::debug:
      append_debug_form(line, message);
      // The debug form has already ended its line; going on would add a second line break.
      return line;
  }
  line += '\n';
  return line;
}

void emit(const Message& message) {
  if (!shows(message.level, message.launch, message.origin)) return;
  // One write for the whole line: lines of concurrent messages never mix.
  platform::write_stdout(render(message));
}

std::string printable(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20, so
    // UTF-8 text would be escaped. The unsigned value also gives correct table indexes: 0x1b
    // yields 1 and 11, written as "\x1b".
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

void error(std::string_view text, Indent indent) {
  emit(Message{.level = Level::error, .text = text, .indent = indent});
}

void warning(std::string_view text, Indent indent) {
  emit(Message{.level = Level::warning, .text = text, .indent = indent});
}

void info(std::string_view text, Indent indent) {
  emit(Message{.level = Level::info, .text = text, .indent = indent});
}

void debug(std::string_view text, Origin origin, Location where) {
  // The caller's location is handed on explicitly; if left out, the default of Message::where
  // would record this place instead.
  emit(Message{.level = Level::debug, .text = text, .origin = origin, .where = where});
}

void launch(std::string_view text, Indent indent) {
  emit(Message{.level = Level::warning, .text = text, .indent = indent, .launch = Launch::yes});
}

namespace detail {
void force_colors_for_tests(Colors on) noexcept {
  colors.store(on == Colors::on, std::memory_order_relaxed);
}
}  // namespace detail

}  // namespace hearth::log
