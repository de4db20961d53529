/*
 * Turns the built-in defaults, the TOML file and the HEARTH_ variables into tables of values
 * stamped with source and profile, then layers them into one table. File text goes through toml++
 * and `from_toml`; variable texts go through `ValueParser`, with plain text as the fallback
 * instead of an error. `Sources` joins the results by profile name, and `combined` merges default,
 * selected and global in that order, so values stamped global, as the environment's are, override
 * the other two. File trouble comes back as a `ConfigError` or an `UnusableFile`.
 */
#include "server/config/sources.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include "platform/path.hpp"
#include "platform/stdio_file.hpp"
#include "server/config/text.hpp"
#include "server/text/utf8.hpp"

namespace hearth::config {
namespace {

const Source environment_source{.kind = Source::Kind::environment};
constexpr std::string_view global_profile = "global";

// ---------------------------------------------------------------------------
// The value syntax of environment values

bool is_delimiter(char c) { return c == ',' || c == '{' || c == '}' || c == '[' || c == ']'; }

// The characters TOML allows in an unquoted key. The dot is not among them, so a key inside {...}
// is never split into a path.
bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Reads `text` as one number or not at all: from_chars must succeed and stop exactly at the end.
// "12x" fails because it stops at the x, and a number too large for `Number` fails through `ec`
// instead of wrapping.
template <class Number>
std::optional<Number> whole_number(std::string_view text) {
  Number number{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// A bare word: boolean, float, unsigned, signed, or the word itself.
Data classify(std::string_view word) {
  // Only these exact lower-case spellings are booleans; "True" ends up as text.
  if (word == "true") return true;
  if (word == "false") return false;
  // A leading "+" is a sign the number readers below do not take themselves.
  const std::string_view unsigned_word =
      word.size() > 1 && word.front() == '+' && word[1] != '-' && word[1] != '+' ? word.substr(1)
                                                                                 : word;
  // The dot is what admits a float: "1.5" becomes 1.5, while "1e5" has none, fails both integer
  // readers and stays text. "1.2.3" has dots but is not consumed whole, so it falls through to
  // text as well.
  if (word.find('.') != std::string_view::npos) {
    if (const auto number = whole_number<double>(unsigned_word)) return *number;
  }
  // Unsigned comes first so that the range up to 18446744073709551615 is kept; "+5" arrives here
  // as "5". The signed reader then picks up negatives such as "-3". Digits too large for both stay
  // text.
  if (const auto number = whole_number<std::uint64_t>(unsigned_word)) return *number;
  if (const auto number = whole_number<std::int64_t>(word)) return integer_data(*number);
  return std::string(word);
}

// A recursive-descent reader over one text with a single cursor, `at_`, that only moves forward. A
// nested failure returns nothing through every level without restoring the cursor, so one parser
// serves one call of `whole`.
class ValueParser {
 public:
  static constexpr int max_depth = 64;

  explicit ValueParser(std::string_view text) : text_(text) {}

  // The one value `text` holds with nothing but blanks around it.
  std::optional<Value> whole() {
    // Blanks are skipped here and by the containers around each part, so `value` can decide by the
    // first character alone.
    skip_blanks();
    std::optional<Value> parsed = value();
    skip_blanks();
    // Requiring the end of the text is what rejects leftovers: in "a,b" the bare word stops at the
    // comma, so the parse yields nothing and `parse_env_value` keeps "a,b" as text.
    if (!parsed || at_ != text_.size()) return std::nullopt;
    return parsed;
  }

 private:
  // Nested entries and items are stamped as well as the outermost value, so each one still carries
  // its source and profile once it is taken out of its container.
  static Value stamped(Data data) {
    return Value{.data = std::move(data),
                 .source = environment_source,
                 .profile = std::string(global_profile)};
  }

  bool done() const { return at_ >= text_.size(); }
  char peek() const { return text_[at_]; }
  bool take(char c) {
    if (done() || peek() != c) return false;
    ++at_;
    return true;
  }
  void skip_blanks() {
    while (!done() && is_ascii_space(peek())) ++at_;
  }

  std::optional<Value> value() {
    if (done()) return std::nullopt;
    switch (peek()) {
      case '{':
      case '[': {
        // Deeper nesting than any setting needs does not parse (the whole
        // variable becomes text), so no value can exhaust the stack.
        if (depth_ == max_depth) return std::nullopt;
        // Counts open containers, not containers in total: 64 nested brackets are accepted and the
        // 65th is refused, while "[[1],[2]]" never goes above 2 because the count drops again
        // after each one.
        ++depth_;
        std::optional<Value> nested = peek() == '{' ? table() : list();
        --depth_;
        return nested;
      }
      case '"': {
        std::optional<std::string> text = quoted();
        if (!text) return std::nullopt;
        return stamped(std::move(*text));
      }
      case '\'':
        return character();
      default:
        return bare();
    }
  }

  // Reads {key = value, ...} with the cursor on the opening brace. An empty table is accepted only
  // by the check before the loop; after a comma another key is required, so "{a=1,}" does not
  // parse.
  std::optional<Value> table() {
    take('{');
    Table entries;
    skip_blanks();
    if (take('}')) return stamped(std::move(entries));
    while (true) {
      skip_blanks();
      std::optional<std::string> name = key();
      if (!name) return std::nullopt;
      skip_blanks();
      if (!take('=')) return std::nullopt;
      skip_blanks();
      std::optional<Value> entry = value();
      if (!entry) return std::nullopt;
      // A repeated key keeps its last value: "{a=1,a=2}" gives a = 2. Keys in here keep their
      // case, unlike the path taken from a variable's name, which is lower-cased.
      entries.insert_or_assign(std::move(*name), std::move(*entry));
      skip_blanks();
      if (take('}')) return stamped(std::move(entries));
      if (!take(',')) return std::nullopt;
    }
  }

  // Reads [value, ...] by the same scheme as `table`. After a trailing comma, as in "[1,]",
  // `value` reaches `bare` at the closing bracket, finds an empty word and fails the list.
  std::optional<Value> list() {
    take('[');
    List items;
    skip_blanks();
    if (take(']')) return stamped(std::move(items));
    while (true) {
      skip_blanks();
      std::optional<Value> item = value();
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      skip_blanks();
      if (take(']')) return stamped(std::move(items));
      if (!take(',')) return std::nullopt;
    }
  }

  std::optional<std::string> key() {
    if (!done() && peek() == '"') return quoted();
    const std::size_t start = at_;
    while (!done() && is_bare_key_char(peek())) ++at_;
    // No key character at the cursor means no key; an empty name is possible only when written as
    // "".
    if (at_ == start) return std::nullopt;
    return std::string(text_.substr(start, at_ - start));
  }

  // A double-quoted string with the escapes of TOML basic strings.
  std::optional<std::string> quoted() {
    take('"');
    std::string text;
    while (!done()) {
      // Bytes other than the quote and the backslash are copied unchanged, so multi-byte
      // characters and line breaks pass through as they are.
      const char c = text_[at_++];
      if (c == '"') return text;
      if (c != '\\') {
        text += c;
        continue;
      }
      // A backslash as the last character has nothing to escape; without this check the next read
      // would go past the end of the view.
      if (done()) return std::nullopt;
      switch (text_[at_++]) {
        case 'b':
          text += '\b';
          break;
        case 't':
          text += '\t';
          break;
        case 'n':
          text += '\n';
          break;
        case 'f':
          text += '\f';
          break;
        case 'r':
          text += '\r';
          break;
        case '"':
          text += '"';
          break;
        case '\\':
          text += '\\';
          break;
        case 'u':
          if (!unicode_escape(4, text)) return std::nullopt;
          break;
        case 'U':
          if (!unicode_escape(8, text)) return std::nullopt;
          break;
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;  // no closing quote
  }

  bool unicode_escape(std::size_t digits, std::string& text) {
    if (text_.size() - at_ < digits) return false;
    char32_t code = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = text_[at_ + i];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return false;
      code = code * 16 + static_cast<char32_t>(digit);
    }
    // Surrogates and numbers above 0x10ffff are not Unicode characters and have no valid UTF-8
    // form.
    if (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    at_ += digits;
    hearth::text::append_utf8(text, code);
    return true;
  }

  // 'c': exactly one character between single quotes.
  std::optional<Value> character() {
    take('\'');
    if (done()) return std::nullopt;
    const std::size_t length = text::sequence_length(text_.substr(at_));
    // A length of 0 is treated as no readable character here, which ends the parse.
    if (length == 0) return std::nullopt;
    std::string text(text_.substr(at_, length));
    at_ += length;
    if (!take('\'')) return std::nullopt;
    return stamped(Char{std::move(text)});
  }

  // Takes everything up to the next delimiter, so inner blanks, quotes and "=" belong to the word:
  // "two words" stays one text. Trimming drops the blanks before a comma or closing bracket, and
  // an empty word is a failure, not an empty text.
  std::optional<Value> bare() {
    const std::size_t start = at_;
    while (!done() && !is_delimiter(peek())) ++at_;
    const std::string_view word = trim_ascii(text_.substr(start, at_ - start));
    if (word.empty()) return std::nullopt;
    return stamped(classify(word));
  }

  // A view, not a copy: the parsed text must outlive the parser. Results own their strings.
  std::string_view text_;
  int depth_ = 0;
  std::size_t at_ = 0;
};

// ---------------------------------------------------------------------------
// The file

Value from_toml(const toml::node& node, const Source& source, const std::string& profile) {
  // The false is a placeholder; each branch below replaces it. Source and profile are passed down
  // the recursion so that nested values carry them too.
  Value value{.data = false, .source = source, .profile = profile};
  if (const toml::table* table = node.as_table()) {
    Table entries;
    for (const auto& [key, entry] : *table) {
      entries.emplace(std::string(key.str()), from_toml(entry, source, profile));
    }
    value.data = std::move(entries);
  } else if (const toml::array* array = node.as_array()) {
    List items;
    for (const toml::node& item : *array) items.push_back(from_toml(item, source, profile));
    value.data = std::move(items);
  } else if (const auto* text = node.as_string()) {
    value.data = text->get();
  } else if (const auto* integer = node.as_integer()) {
    value.data = integer_data(integer->get());
  } else if (const auto* number = node.as_floating_point()) {
    value.data = number->get();
  } else if (const auto* boolean = node.as_boolean()) {
    value.data = boolean->get();
  } else {
    // Dates and times have no meaning for any key: kept as their TOML text.
    std::ostringstream written;
    node.visit([&](const auto& leaf) { written << leaf; });
    value.data = written.str();
  }
  return value;
}

ConfigError file_error(std::string message, const std::filesystem::path& path) {
  return ConfigError{.kind = ConfigError::Kind::message,
                     .found = std::move(message),
                     .source = Source{.kind = Source::Kind::file, .path = path}};
}

// Shared by both build modes of toml++, thrown error or returned result, so the message reads the
// same in either.
std::string parse_error_text(const toml::parse_error& failure) {
  const toml::source_position begin = failure.source().begin;
  return std::string(failure.description()) + " (line " + std::to_string(begin.line) + ", column " +
         std::to_string(begin.column) + ")";
}

// Lets a unique_ptr close the file on each return path of `read_file`. The pointer does not call
// its deleter when null, so a failed open never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The value of the first variable whose trimmed name is `name` ignoring case.
std::optional<std::string> variable(const Environment& environment, std::string_view name) {
  // The order of the environment decides between names that differ only in case or surrounding
  // blanks: the first match wins, whereas in `read_environment` the last one does.
  for (const auto& [key, value] : environment) {
    if (equals_ignoring_case(trim_ascii(text::replace_invalid_bytes(key)), name))
      return text::replace_invalid_bytes(value);
  }
  return std::nullopt;
}

Value stamped_default(Data data) {
  return Value{.data = std::move(data), .source = {}, .profile = "default"};
}

}  // namespace

// ---------------------------------------------------------------------------

Sources::Sources(std::string selected, const std::vector<Profile>& profiles,
                 std::optional<ConfigError> error, std::optional<UnusableFile> unusable_file)
    : selected_(std::move(selected)),
      error_(std::move(error)),
      unusable_file_(std::move(unusable_file)) {
  // Folds the incoming profiles into one entry per name, so order matters: with "debug" from one
  // source and "Debug" from a later one, the entry keeps the name "debug" and the later values are
  // merged over the earlier.
  for (const Profile& profile : profiles) {
    auto known = std::find_if(profiles_.begin(), profiles_.end(), [&](const Profile& p) {
      return equals_ignoring_case(p.name, profile.name);
    });
    if (known == profiles_.end()) {
      profiles_.push_back(profile);
    } else {
      merge_into(known->values, profile.values);
    }
  }
}

const Profile* Sources::find(std::string_view name) const {
  for (const Profile& profile : profiles_) {
    // Points into `profiles_`, so the result is valid only while this object lives and is not
    // assigned to.
    if (equals_ignoring_case(profile.name, name)) return &profile;
  }
  return nullptr;
}

Table Sources::combined() const {
  Table values;
  if (const Profile* base = find("default")) merge_into(values, base->values);
  // These two names have their own merge steps before and after, so selecting one of them adds no
  // middle layer.
  if (!equals_ignoring_case(selected_, "default") && !equals_ignoring_case(selected_, "global")) {
    if (const Profile* chosen = find(selected_)) merge_into(values, chosen->values);
  }
  // Merged last on purpose: with port 8000 in the selected profile and HEARTH_PORT=9000 stored
  // under global, the result is 9000.
  if (const Profile* global = find(global_profile)) merge_into(values, global->values);
  return values;
}

std::string select_profile(const Environment& environment) {
  return variable(environment, profile_variable).value_or(std::string(default_profile));
}

FileSearch search_file(const Environment& environment,
                       const std::filesystem::path& working_directory) {
  using Reason = UnusableFile::Reason;
  const std::optional<std::string> named = variable(environment, file_variable);
  const std::filesystem::path path =
      platform::path_from_utf8(named ? trim_ascii(*named) : std::string_view(default_file_name));
  // Only a path the operator named is worth a warning; a missing Hearth.toml is normal.
  const auto unusable = [&](Reason reason) {
    // Both fields stay empty when the default name was searched for, which callers can tell apart
    // from a named file that failed.
    FileSearch search;
    if (named) search.unusable = UnusableFile{.named = path, .reason = reason};
    return search;
  };
  // Passing an error code selects the filesystem overloads that do not throw; a candidate that
  // cannot be examined simply does not count as a regular file.
  std::error_code ignored;
  if (path.is_absolute()) {
    const std::filesystem::file_status status = std::filesystem::status(path, ignored);
    if (std::filesystem::is_regular_file(status)) return FileSearch{.file = path};
    return unusable(status.type() == std::filesystem::file_type::not_found ? Reason::missing
                                                                           : Reason::not_regular);
  }
  // From /srv/app the candidates are /srv/app/Hearth.toml, /srv/Hearth.toml and /Hearth.toml.
  for (std::filesystem::path directory = working_directory;;) {
    const std::filesystem::path candidate = directory / path;
    if (std::filesystem::is_regular_file(candidate, ignored)) return FileSearch{.file = candidate};
    std::filesystem::path parent = directory.parent_path();
    // Ends the climb: the root is its own parent, and a relative directory such as "app" has an
    // empty one. Without both tests the loop could run forever.
    if (parent.empty() || parent == directory) return unusable(Reason::not_found);
    directory = std::move(parent);
  }
}

std::optional<std::filesystem::path> locate_file(const Environment& environment,
                                                 const std::filesystem::path& working_directory) {
  return search_file(environment, working_directory).file;
}

ConfigResult<std::vector<Profile>> parse_file(std::string_view text,
                                              const std::filesystem::path& path) {
  toml::table document;
#if TOML_EXCEPTIONS
  // toml++ either throws or returns its error depending on how it is built; both branches leave
  // `document` filled or return the same kind of `ConfigError`.
  try {
    document = toml::parse(text, platform::utf8_from_path(path));
  } catch (const toml::parse_error& failure) {
    return file_error(parse_error_text(failure), path);
  }
#else
  toml::parse_result parsed = toml::parse(text, platform::utf8_from_path(path));
  if (!parsed) return file_error(parse_error_text(parsed.error()), path);
  document = std::move(parsed).table();
#endif

  const Source source{.kind = Source::Kind::file, .path = path};
  std::vector<Profile> profiles;
  for (const auto& [key, node] : document) {
    const std::string name(key.str());
    Value value = from_toml(node, source, name);
    if (!value.is_table()) {
      // A value outside any table belongs to no profile: the whole file is refused.
      value.profile.clear();
      return ConfigError{.kind = ConfigError::Kind::invalid_type,
                         .found = describe(value),
                         .expected = "a profile table",
                         .key = name,
                         .source = source};
    }
    // The check above guarantees that the value holds a table, which std::get needs in order not
    // to throw. TOML keys are case-sensitive, so [debug] and [Debug] give two profiles here;
    // `Sources` joins them later.
    profiles.push_back(Profile{.name = name, .values = std::move(std::get<Table>(value.data))});
  }
  return profiles;
}

ConfigResult<std::vector<Profile>> read_file(const std::filesystem::path& path) {
  // Cleared so that a failure below does not report an error number left over from an earlier
  // call.
  errno = 0;
  const std::unique_ptr<std::FILE, FileCloser> file(platform::open_for_reading(path));
  if (!file) return file_error(std::generic_category().message(errno), path);
  std::string text;
  char buffer[8192];
  while (true) {
    const std::size_t count = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, count);
    // A short read means either the end or an error, and ferror below tells which. A 10000-byte
    // file arrives as 8192 and then 1808 bytes; one of exactly 8192 bytes needs a second read that
    // returns 0.
    if (count < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return file_error(std::generic_category().message(errno), path);
  return parse_file(text, path);
}

Table read_environment(const Environment& environment) {
  Table values;
  for (const auto& [raw_name, raw_value] : environment) {
    const std::string name = text::replace_invalid_bytes(raw_name);
    if (!starts_with_ignoring_case(name, env_prefix)) continue;
    // A view into `name`, which therefore has to stay alive until `remainder` has been copied out
    // of it.
    const std::string_view untrimmed = std::string_view(name).substr(env_prefix.size());
    if (equals_ignoring_case(untrimmed, "PROFILE")) continue;
    const std::string remainder = to_ascii_lower(trim_ascii(untrimmed));
    if (remainder.empty()) continue;

    std::vector<std::string> path;
    for (std::size_t start = 0;;) {
      const std::size_t dot = remainder.find('.', start);
      // For "limits.json" this yields "limits" with the dot at 6, then "json" from 7 on. When no
      // dot is left, the count is still larger than the remaining text, and substr cuts it at the
      // end.
      path.push_back(remainder.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // Names such as "a..b", ".a" or "a." produce an empty piece; the whole variable is dropped.
    if (std::find(path.begin(), path.end(), std::string()) != path.end()) continue;

    // Tables are created on the way; a value standing where a table is needed
    // is replaced, as a later variable wins over an earlier one.
    Table* table = &values;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      // Creates the entry when it is missing, so a path needs no earlier variable for its parent.
      Value& step = (*table)[path[i]];
      if (!step.is_table()) {
        step = Value{
            .data = Table{}, .source = environment_source, .profile = std::string(global_profile)};
      }
      table = &std::get<Table>(step.data);
    }
    // Replaces whatever is at the last piece, whole tables included. HEARTH_LIMITS=5 followed by
    // HEARTH_LIMITS.JSON=7 leaves a table with json = 7; in the opposite order only the 5 remains.
    table->insert_or_assign(path.back(), parse_env_value(text::replace_invalid_bytes(raw_value)));
  }
  return values;
}

Value parse_env_value(std::string_view text) {
  if (std::optional<Value> parsed = ValueParser(text).whole()) return std::move(*parsed);
  return Value{.data = std::string(text),
               .source = environment_source,
               .profile = std::string(global_profile)};
}

Table default_values(const Config& defaults) {
  Table limits;
  // Each limit is stored as its plain byte count, not as a text with a unit.
  for (const auto& [name, bytes] : defaults.limits) limits.emplace(name, stamped_default(bytes));
  const Table shutdown = {
      {"ctrlc", stamped_default(defaults.shutdown.ctrlc)},
      {"force", stamped_default(defaults.shutdown.force)},
      {"grace", stamped_default(std::uint64_t{defaults.shutdown.grace})},
      {"mercy", stamped_default(std::uint64_t{defaults.shutdown.mercy})},
  };
  // Numeric settings are widened to std::uint64_t, the type `classify` gives unsigned numbers, and
  // the braces make the compiler refuse a narrowing conversion.
  Table values = {
      {"address", stamped_default(defaults.address)},
      {"port", stamped_default(std::uint64_t{defaults.port})},
      {"workers", stamped_default(std::uint64_t{defaults.workers})},
      {"keep_alive", stamped_default(std::uint64_t{defaults.keep_alive})},
      {"limits", stamped_default(std::move(limits))},
      {"temp_dir", stamped_default(platform::utf8_from_path(defaults.temp_dir))},
      {"log_level", stamped_default(std::string(log_level_name(defaults.log_level)))},
      {"shutdown", stamped_default(shutdown)},
      {"cli_colors", stamped_default(defaults.cli_colors)},
  };
  if (defaults.ident) {
    values.emplace("ident", stamped_default(*defaults.ident));
  } else {
    // An absent ident is written as false, so the key is present in the defaults either way.
    values.emplace("ident", stamped_default(false));
  }
  return values;
}

}  // namespace hearth::config
