#include "server/dispatch/media_type.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

namespace hearth::dispatch {
namespace {

constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool parts_agree(std::string_view a, std::string_view b) noexcept {
  return a == "*" || b == "*" || same_ignoring_case(a, b);
}

// tchar of RFC 7230 section 3.2.6.
constexpr bool is_token_char(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view others = "!#$%&'*+-.^_`|~";
  return others.find(c) != std::string_view::npos;
}

constexpr bool is_ows(char c) noexcept { return c == ' ' || c == '\t'; }

// qdtext of RFC 7230 section 3.2.6, obs-text included.
constexpr bool is_quoted_text(unsigned char c) noexcept {
  return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E) || c >= 0x80;
}

// What may follow a backslash in a quoted-pair: HTAB, SP, VCHAR, obs-text.
constexpr bool is_quotable(unsigned char c) noexcept {
  return c == '\t' || (c >= 0x20 && c != 0x7F);
}

// A read position in a header value. Each reader either consumes what it
// recognises and succeeds, or fails; callers give up on the whole value then.
class Cursor {
 public:
  explicit Cursor(std::string_view text) noexcept : text_(text) {}

  bool at_end() const noexcept { return position_ == text_.size(); }
  std::size_t position() const noexcept { return position_; }
  void rewind_to(std::size_t position) noexcept { position_ = position; }

  bool consume(char c) noexcept {
    if (at_end() || text_[position_] != c) return false;
    ++position_;
    return true;
  }

  void skip_ows() noexcept {
    while (!at_end() && is_ows(text_[position_])) ++position_;
  }

  // One or more token characters; nothing when none is there.
  std::optional<std::string_view> token() noexcept {
    const std::size_t start = position_;
    while (!at_end() && is_token_char(text_[position_])) ++position_;
    if (position_ == start) return std::nullopt;
    return text_.substr(start, position_ - start);
  }

  // A quoted string, returned without its quotes and with quoted pairs undone.
  std::optional<std::string> quoted_string() {
    if (!consume('"')) return std::nullopt;
    std::string value;
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(text_[position_++]);
      if (c == '"') return value;
      if (c == '\\') {
        if (at_end() || !is_quotable(static_cast<unsigned char>(text_[position_])))
          return std::nullopt;
        value.push_back(text_[position_++]);
      } else if (is_quoted_text(c)) {
        value.push_back(static_cast<char>(c));
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;  // no closing quote
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

// type "/" subtype *( OWS ";" OWS parameter ), parameter = token "=" ( token / quoted-string ).
// Stops before the blanks that follow the last parameter, so that the caller
// sees the next separator.
std::optional<MediaType> read_media_type(Cursor& in) {
  const auto top = in.token();
  if (!top || !in.consume('/')) return std::nullopt;
  const auto sub = in.token();
  if (!sub) return std::nullopt;

  MediaType type{std::string(*top), std::string(*sub), {}};
  for (;;) {
    const std::size_t before = in.position();
    in.skip_ows();
    if (!in.consume(';')) {
      in.rewind_to(before);
      return type;
    }
    in.skip_ows();
    const auto name = in.token();
    if (!name || !in.consume('=')) return std::nullopt;
    std::optional<std::string> value;
    if (const auto plain = in.token()) {
      value = std::string(*plain);
    } else {
      value = in.quoted_string();
    }
    if (!value) return std::nullopt;
    type.parameters.emplace_back(std::string(*name), std::move(*value));
  }
}

struct Range {
  MediaType type;
  std::optional<double> weight;
};

// The weight of a range, or the news that it makes the whole header invalid.
struct Weight {
  bool valid = true;
  std::optional<double> value;
};

// Only a first parameter named q whose value is at most five bytes long
// carries a weight; such a value that is no number in [0, 1] is invalid.
Weight weight_of(const MediaType& type) {
  if (type.parameters.empty()) return {};
  const auto& [name, value] = type.parameters.front();
  if (!same_ignoring_case(name, "q") || value.size() > 5) return {};

  double weight = 0;
  const char* const end = value.data() + value.size();
  const auto [stop, failure] = std::from_chars(value.data(), end, weight);
  if (failure != std::errc{} || stop != end || std::isnan(weight) || weight < 0 || weight > 1) {
    return {.valid = false, .value = std::nullopt};
  }
  return {.valid = true, .value = weight};
}

int specificity(const MediaType& type) noexcept {
  return (type.top != "*" ? 1 : 0) + (type.sub != "*" ? 1 : 0);
}

// Whether the later range `r` takes the place of the preferred range `p`:
// the first of the five rules that holds decides.
bool replaces(const Range& r, const Range& p) noexcept {
  if (!r.weight && p.weight) return true;
  if (r.weight.value_or(0) > p.weight.value_or(1)) return true;
  if (specificity(r.type) > specificity(p.type)) return true;
  const bool equal = same_ignoring_case(r.type.top, p.type.top) &&
                     same_ignoring_case(r.type.sub, p.type.sub) && r.weight == p.weight;
  if (equal) return r.type.parameters.size() > p.type.parameters.size();
  return false;
}

}  // namespace

bool MediaType::is(std::string_view top_type, std::string_view sub_type) const noexcept {
  return same_ignoring_case(top, top_type) && same_ignoring_case(sub, sub_type);
}

std::optional<MediaType> parse_media_type(std::string_view text) {
  Cursor in(text);
  in.skip_ows();
  auto type = read_media_type(in);
  in.skip_ows();
  if (!type || !in.at_end()) return std::nullopt;
  return type;
}

std::optional<MediaType> preferred_type(std::string_view accept_value) {
  Cursor in(accept_value);
  std::optional<Range> preferred;

  // #( media-range [ accept-params ] ): empty list elements are allowed, as
  // every HTTP list, so "a/b, , c/d" and a value of blanks are well formed.
  in.skip_ows();
  while (!in.at_end()) {
    if (in.consume(',')) {
      in.skip_ows();
      continue;
    }
    auto type = read_media_type(in);
    if (!type) return std::nullopt;
    const Weight weight = weight_of(*type);
    if (!weight.valid) return std::nullopt;

    Range range{std::move(*type), weight.value};
    if (!preferred || replaces(range, *preferred)) preferred = std::move(range);

    in.skip_ows();
    if (in.at_end()) break;
    if (!in.consume(',')) return std::nullopt;
    in.skip_ows();
  }

  if (!preferred) return MediaType{"*", "*", {}};
  return std::move(preferred->type);
}

bool agrees(const MediaType& a, const MediaType& b) noexcept {
  return parts_agree(a.top, b.top) && parts_agree(a.sub, b.sub);
}

}  // namespace hearth::dispatch
