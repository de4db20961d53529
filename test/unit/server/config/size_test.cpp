#include "server/config/size.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace {

using hearth::config::ConfigError;
using hearth::config::parse_size;
using hearth::config::show_size;
using hearth::config::size_from;
using hearth::config::Value;

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

TEST(SizeText, ReadsUnitsAndRefusesWhatBreaksTheScanningRules) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> bytes;
  };
  const std::string long_fraction = "1." + std::string(130, '0') + "1KiB";
  const Case cases[] = {
      {"10 MiB", 10485760},            // spaces before the unit; binary unit
      {"1.5kb", 1500},                 // unit case ignored, decimal fraction
      {"1.5 KiB", 1536},               // fraction of a binary unit
      {"512", 512},                    // no unit means bytes
      {"3KIB", 3072},                  // KIB is KiB
      {"7b", 7},                       // the unit B in lower case
      {"1.999 kB", 1999},              // fraction digits read exactly, not through a float
      {"0.0001 kB", 0},                // cut to whole bytes, not rounded
      {"2 EiB", 2305843009213693952},  // the largest units
      {"1.5", std::nullopt},           // a fraction needs a unit other than B
      {"1.5 B", std::nullopt},         // ... and B has no fraction
      {" 1", std::nullopt},            // a leading space begins the unit before any digit
      {"kB", std::nullopt},            // no digits at all
      {".5kB", std::nullopt},          // a leading "."
      {"1 XB", std::nullopt},          // a letter that no unit has
      {long_fraction,
       1024},  // a fraction too fine for 128 bits adds nothing (once: a division by zero)
      {"1 KB B", std::nullopt},   // unit letters that spell no unit
      {"1.2.3kB", std::nullopt},  // a second "."
      {"1.kB", std::nullopt},     // a "." without fraction digits
      {"1kB5", std::nullopt},     // digits after the unit began
      {"-5", std::nullopt},       // a sign is no digit (negative integers are values, not text)
      {"", std::nullopt},         // empty
      {"18446744073709551616", std::nullopt},  // whole part past 64 bits
      {"1.4294967296 kB", std::nullopt},       // fraction past 32 bits
      {"1.4294967295 kB", 1429},               // the largest fraction still taken
      {"18446744073709551615 EiB", max_u64},   // multiplication stops at the largest size
      {"18446744073709551615.5 kB", max_u64},  // ... and so does the addition of the fraction
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_size(c.text), c.bytes);
  }
}

TEST(SizeValue, IntegersAreBytesAndOtherTypesAreRefusedWithTheirTexts) {
  EXPECT_EQ(*size_from(Value{.data = std::uint64_t{4096}}), 4096u);
  EXPECT_EQ(*size_from(Value{.data = std::int64_t{-5}}), 0u);  // negative counts give 0
  EXPECT_EQ(*size_from(Value{.data = std::string("2 MiB")}), 2097152u);

  const auto bad_text = size_from(Value{.data = std::string("1.5")});
  ASSERT_TRUE(bad_text.has_error());
  EXPECT_EQ(bad_text.error().kind, ConfigError::Kind::invalid_value);
  EXPECT_EQ(bad_text.error().found, "string \"1.5\"");
  EXPECT_EQ(bad_text.error().expected, "byte unit string");

  const auto a_float = size_from(Value{.data = 1.5});
  ASSERT_TRUE(a_float.has_error());
  EXPECT_EQ(a_float.error().kind, ConfigError::Kind::invalid_type);
  EXPECT_EQ(a_float.error().found, "float `1.5`");
  EXPECT_EQ(a_float.error().expected, "a byte unit as an integer or string");
}

TEST(SizeDisplay, ChoosesTheUnitThatDividesBestAndShowsHundredths) {
  struct Case {
    std::uint64_t bytes;
    std::string_view shown;
  };
  const Case cases[] = {
      {0, "0B"},
      {512, "512B"},
      {999, "999B"},     // the last size in plain bytes
      {1000, "1kB"},     // the first size with a unit
      {1023, "1.02kB"},  // remainder 23 < 24: decimal
      {1024, "1KiB"},    // remainder 24 is not below 24: binary
      {3000, "3kB"},
      {32768, "32KiB"},
      {8192, "8KiB"},
      {1500, "1.46KiB"},  // 476/1024 = 0.4648 rounds down
      {1010, "1.01kB"},   // one hundredth written with two digits
      {1536, "1.50KiB"},  // trailing zero kept
      {2047, "2.00KiB"},  // 0.999 rounds to a whole unit: the carry goes into the whole part
      {2097152, "2MiB"},
      {999999, "976.56KiB"},  // below 10^6 the kB pair
      {1048575, "1.05MB"},    // remainder 48575 < 48576: decimal
      {1048576, "1MiB"},      // remainder 48576: binary
      {1000000, "1MB"},
      {1000000000000000, "1000TB"},   // no PB pair: 10^15 stays in TB
      {1125899906842624, "1024TiB"},  // 1 PiB also stays in the TB pair
      {1000000000000000000, "1EB"},   // from 10^18 the EB pair
      {1152921504606846976, "1EiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(show_size(c.bytes), c.shown);
  }
}

TEST(SizeDisplay, ReadsBackWhatIsShownForExactSizes) {
  // A size shown without hundredths reads back as the same number of bytes.
  for (const std::uint64_t bytes : {512ull, 8192ull, 3000ull, 1048576ull, 1000000000000000ull}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(parse_size(show_size(bytes)), bytes);
  }
}

}  // namespace
