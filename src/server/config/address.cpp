/*
 * Parses an IP address strictly and prints it back in one form, so that different spellings of an
 * address give the same text. A colon anywhere sends the text down the IPv6 path; otherwise it
 * must be dotted decimal. Both paths go through arrays of numbers, and printing sees only those
 * numbers, so nothing of the input's spelling reaches the result. A failed step returns nothing at
 * once, without saying why.
 */
#include "server/config/address.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hearth::config {
namespace {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 parts{};
  std::size_t part = 0;
  std::size_t at = 0;
  while (true) {
    std::size_t digits = 0;
    unsigned value = 0;
    // Stops after a fourth digit: enough to refuse the part as too long, while `value` stays at
    // most 9999 and cannot overflow.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
      ++digits;
    }
    // "01" would read as octal elsewhere: refused rather than guessed.
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    if (digits > 1 && text[at - digits] == '0') return std::nullopt;
    parts[part++] = static_cast<std::uint8_t>(value);
    if (part == 4) break;
    if (at >= text.size() || text[at] != '.') return std::nullopt;
    ++at;
  }
  // Four parts end the loop whatever follows them, so trailing text, as in "1.2.3.4.", is refused
  // here.
  if (at != text.size()) return std::nullopt;
  return parts;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The groups of one side of "::": colon-separated hex groups, the last of
// which may be an IPv4 address (two groups) when `ipv4_allowed`.
std::optional<std::vector<std::uint16_t>> parse_groups(std::string_view text, bool ipv4_allowed) {
  std::vector<std::uint16_t> groups;
  // An empty side is valid: "::1" has an empty head, and "::" has two empty sides. Without "::",
  // the count of eight refuses it.
  if (text.empty()) return groups;
  while (true) {
    const std::size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && ipv4_allowed &&
        group.find('.') != std::string_view::npos) {
      const std::optional<Ipv4> v4 = parse_ipv4(group);
      if (!v4) return std::nullopt;
      // The first byte is the high one: 192.168 becomes 0xc0a8.
      groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return groups;
    }
    // A stray colon leaves an empty group, as in "1:" or ":::". Four digits at most keep `value`
    // within 16 bits.
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (const char c : group) {
      const int digit = hex_digit(c);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return groups;
    text.remove_prefix(colon + 1);
  }
}

std::optional<Ipv6> parse_ipv6(std::string_view text) {
  Ipv6 address{};
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    const auto groups = parse_groups(text, true);
    if (!groups || groups->size() != 8) return std::nullopt;
    std::copy(groups->begin(), groups->end(), address.begin());
    return address;
  }
  const std::string_view head_text = text.substr(0, gap);
  const std::string_view tail_text = text.substr(gap + 2);
  if (tail_text.find("::") != std::string_view::npos) return std::nullopt;
  // An IPv4 part may only end the whole address, and "::" follows the head, so the head may not
  // hold one.
  const auto head = parse_groups(head_text, false);
  const auto tail = parse_groups(tail_text, true);
  // "::" stands for at least one zero group.
  if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
  std::copy(head->begin(), head->end(), address.begin());
  // The tail is aligned to the end, and the groups between keep their initial zeros: "1::2:3"
  // fills groups 0, 6 and 7.
  std::copy(tail->begin(), tail->end(), address.end() - static_cast<std::ptrdiff_t>(tail->size()));
  return address;
}

std::string ipv4_text(std::uint16_t high, std::uint16_t low) {
  return std::to_string(high >> 8) + '.' + std::to_string(high & 0xff) + '.' +
         std::to_string(low >> 8) + '.' + std::to_string(low & 0xff);
}

std::string ipv6_text(const Ipv6& address) {
  const bool mapped = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0 &&
                      address[4] == 0 && address[5] == 0xffff;
  if (mapped) return "::ffff:" + ipv4_text(address[6], address[7]);

  // The longest run of zero groups, the first of equal runs; one alone stays.
  std::size_t best_start = 0;
  std::size_t best_length = 0;
  for (std::size_t i = 0; i < address.size();) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < address.size() && address[end] == 0) ++end;
    // Strictly greater, so the first of equal runs wins: 1:0:0:2:0:0:3:4 becomes "1::2:0:0:3:4".
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }
  if (best_length < 2) best_length = 0;

  constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (best_length != 0 && i == best_start) {
      text += "::";
      // The loop's own ++i takes the last step past the run.
      i += best_length - 1;
      continue;
    }
    // No colon goes first or after "::", which already separates.
    if (!text.empty() && text.back() != ':') text += ':';
    std::string group;
    // Digits come lowest first, without leading zeros: 0x00a0 gives "a0". The test for an empty
    // group makes zero give "0".
    for (std::uint16_t value = address[i]; value != 0 || group.empty(); value >>= 4) {
      group.insert(group.begin(), digits[value & 0xf]);
    }
    text += group;
  }
  return text;
}

}  // namespace

std::optional<std::string> normalized_ip_address(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    const std::optional<Ipv4> v4 = parse_ipv4(text);
    if (!v4) return std::nullopt;
    return ipv4_text(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]),
                     static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
  }
  const std::optional<Ipv6> v6 = parse_ipv6(text);
  if (!v6) return std::nullopt;
  return ipv6_text(*v6);
}

}  // namespace hearth::config
