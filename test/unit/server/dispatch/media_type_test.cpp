#include "server/dispatch/media_type.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/dispatch/default_error.hpp"

namespace {

using hearth::dispatch::agrees;
using hearth::dispatch::MediaType;
using hearth::dispatch::parse_media_type;
using hearth::dispatch::preferred_type;
using Parameters = std::vector<std::pair<std::string, std::string>>;

// "top/sub", or "(none)", for readable failures.
std::string shown(const std::optional<MediaType>& type) {
  return type ? type->top + "/" + type->sub : "(none)";
}

TEST(ParseMediaType, ReadsTypeSubtypeAndParameters) {
  const auto type = parse_media_type("Text/HTML ; charset=utf-8;\tq=\"a \\\"b\\\\\"");
  ASSERT_TRUE(type);
  EXPECT_EQ(type->top, "Text");  // kept as sent; comparisons ignore case
  EXPECT_EQ(type->sub, "HTML");
  EXPECT_EQ(type->parameters,
            (Parameters{{"charset", "utf-8"}, {"q", "a \"b\\"}}));  // unquoted, pairs undone
  EXPECT_TRUE(type->is("text", "html"));
  EXPECT_FALSE(type->is("text", "*"));  // `is` is equality, not agreement
}

TEST(ParseMediaType, RefusesTextOutsideTheSyntax) {
  const std::string_view cases[] = {
      "",                        // nothing at all
      "text",                    // no subtype
      "text/",                   // empty subtype
      "/html",                   // empty type
      "text / html",             // no blanks around "/"
      "text/html;",              // ";" without a parameter
      "text/html; charset",      // parameter without "="
      "text/html; charset = x",  // no blanks around "="
      "text/html; charset=",     // empty value
      "text/html; charset=\"x",  // unterminated quoted string
      "text/html, text/plain",   // a list is not one media type
      "text/html x",             // trailing garbage
      "te(xt/html",              // "(" is no token character
      "text/html; a=\"\x01\"",   // control character inside quotes
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_media_type(text));
  }
}

TEST(Agreement, PartsAgreeWithWildcardsOrIgnoringCase) {
  const MediaType json{"application", "json", {}};
  EXPECT_TRUE(agrees(
      json, {"APPLICATION", "Json", {{"charset", "utf-8"}}}));  // case and parameters ignored
  EXPECT_TRUE(agrees(json, {"application", "*", {}}));
  EXPECT_TRUE(agrees({"*", "*", {}}, json));  // either side may hold the wildcard
  EXPECT_FALSE(agrees(json, {"application", "xml", {}}));
  EXPECT_FALSE(agrees(json, {"text", "*", {}}));  // the top-level type must agree as well
}

// Every row of the default document's form table, through the whole road
// from the `Accept` value to the form.
TEST(PreferredType, ChoosesTheDocumentFormForEachAcceptValue) {
  using hearth::dispatch::DocumentForm;
  using hearth::dispatch::form_for;
  struct Case {
    std::optional<std::string_view> accept;  // nothing: no `Accept` header
    DocumentForm form;
  };
  const Case cases[] = {
      {std::nullopt, DocumentForm::html},                       // no preferred type
      {"application/json", DocumentForm::json},                 // the plain case
      {"APPLICATION/JSON", DocumentForm::json},                 // compared ignoring case
      {"application/json; charset=utf-8", DocumentForm::json},  // parameters ignored
      {"text/html, application/json", DocumentForm::html},      // equal standing: first stays
      {"application/json, text/html", DocumentForm::json},      // equal standing: first stays
      {"*/*, application/json", DocumentForm::json},            // more specific wins
      {"text/html;q=0.1, application/json;q=0.9", DocumentForm::json},  // greater weight wins
      {"application/json;q=0.5, text/html", DocumentForm::html},        // no weight beats a weight
      {"application/json;q=2", DocumentForm::html},                     // whole header invalid
      {"application/json;q=0.0001", DocumentForm::json},                // 6 bytes: no weight
      {"application/*", DocumentForm::html},                            // a wildcard is not JSON
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept.value_or("(no Accept)"));
    const std::optional<MediaType> preferred = c.accept ? preferred_type(*c.accept) : std::nullopt;
    EXPECT_EQ(form_for(preferred), c.form) << shown(preferred);
  }
}

TEST(PreferredType, AppliesTheFiveChoiceRulesInOrder) {
  struct Case {
    std::string_view accept;
    std::string_view expected;  // "top/sub"
  };
  const Case cases[] = {
      // rule 1 before rule 2: a range without weight beats even q=1.
      {"a/x;q=1, b/y", "b/y"},
      // rule 1 only when P has a weight: two unweighted ranges fall through.
      {"a/x, b/y", "a/x"},
      // rule 2: an absent weight counts as 0 for R; q=0.6 beats q=0.5.
      {"a/x;q=0.5, b/y;q=0.6", "b/y"},
      // rule 2 needs strictly greater: equal weights fall through to rule 3.
      {"a/*;q=0.5, b/y;q=0.5", "b/y"},
      // rule 2 before rule 3: a less specific range with greater weight wins.
      {"a/x;q=0.5, */*;q=0.9", "*/*"},
      // rule 3 comes after rule 2 only: a more specific range wins even with less weight.
      {"*/*;q=0.9, a/x;q=0.1", "a/x"},
      // rule 3: specificity counts parts that are not "*".
      {"a/*, a/x", "a/x"},
      {"*/*, a/*", "a/*"},
      {"a/x, a/*", "a/x"},  // less specific never replaces
      // rule 4: the same range with more parameters replaces.
      {"a/x, A/X;level=1", "A/X"},
      // rule 4: equal parameter counts keep P.
      {"a/x;l=1, A/X;l=2", "a/x"},
      // rule 4: the weight parameter counts among the parameters.
      {"a/x;q=0.5, a/x;q=0.5;l=1", "a/x"},
      // rule 5: different ranges of equal standing keep P, whatever their parameters.
      {"a/x, b/y;l=1;m=2", "a/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(shown(preferred_type(c.accept)), c.expected);
  }
}

TEST(PreferredType, Rule4NeedsTheSameRangeAndTheSameWeight) {
  struct Case {
    std::string_view accept;
    Parameters expected;
  };
  const Case cases[] = {
      {"a/x;q=0.5, a/x;q=0.5;l=1", {{"q", "0.5"}, {"l", "1"}}},  // the later one, q kept
      {"a/x;q=0.9, a/x;q=0.5;l=1", {{"q", "0.9"}}},              // weights differ: P stays
      {"a/x, a/x;q=1;l=1", {}},                                  // absent is not q=1 here
      {"a/x;l=1, a/y;l=1;m=2", {{"l", "1"}}},                    // another subtype: P stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    const auto type = preferred_type(c.accept);
    ASSERT_TRUE(type);
    EXPECT_EQ(type->parameters, c.expected);
  }
}

TEST(PreferredType, ReadsWeightsOnlyFromAShortFirstQParameter) {
  struct Case {
    std::string_view accept;
    std::string_view expected;
  };
  const Case cases[] = {
      {"a/x;Q=0.5, b/y", "b/y"},            // "Q" is a weight too, so rule 1 lets b/y win
      {"a/x;q=0.5, b/y;l=1;q=0.1", "b/y"},  // q not first: no weight, so rule 1 picks b/y
      {"a/x;q=0.5, b/y;q=0.0001", "b/y"},   // six bytes: no weight, so rule 1 picks b/y
      {"a/x;q=0.5, b/y;q=\"0.9\"", "b/y"},  // a quoted value is read unquoted: 0.9 > 0.5
      {"a/x;q=0.5, b/y;q=0.100", "a/x"},    // five bytes are still a weight: 0.1 loses
      {"a/x;q=0.5, b/y;q=0.50", "a/x"},     // weights compare as numbers: 0.50 is not greater
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(shown(preferred_type(c.accept)), c.expected);
  }
}

TEST(PreferredType, RefusesTheWholeValueOutsideTheSyntax) {
  const std::string_view cases[] = {
      "a/x;q=2",         // weight above 1
      "a/x;q=-0.1",      // weight below 0
      "a/x;q=abc",       // not a number
      "a/x;q=nan",       // not a number either, though a float parser reads it
      "a/x;q=",          // empty value is no parameter
      "a/x;q=\"\"",      // an empty weight is not a number
      "a/x;q=0.5x",      // trailing text after the number
      "b/y, a/x;q=1.5",  // a bad weight later in the list still spoils it
      "text",            // a range without subtype
      "a/x b/y",         // ranges without a comma between them
      "a/x;",            // dangling ";"
      "a/x;l=\"open",    // unterminated quoted string
  };
  for (const std::string_view accept : cases) {
    SCOPED_TRACE(accept);
    EXPECT_FALSE(preferred_type(accept)) << shown(preferred_type(accept));
  }
}

TEST(PreferredType, AllowsBlanksAndEmptyListElements) {
  struct Case {
    std::string_view accept;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", "*/*"},                                 // an empty list
      {" \t", "*/*"},                              // blanks only
      {",,", "*/*"},                               // empty elements only
      {"  text/html\t ;\tq=0.1 ,\ta/b  ", "a/b"},  // OWS around every separator
      {", a/x, , b/y;l=1,", "a/x"},                // empty elements are skipped
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
       "text/html"},  // a browser's value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(shown(preferred_type(c.accept)), c.expected);
  }
}

}  // namespace
