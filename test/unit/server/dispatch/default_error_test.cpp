/*
 * Pins the built-in 500 document byte for byte in its HTML and JSON forms, together with the rule
 * that picks between them. form_for turns an optional preferred media type into a DocumentForm,
 * and document_body and document_content_type turn that form into the text and its content type.
 * The expected texts are spelled out here, so a change of wording or indentation in the document
 * must be repeated here. The tests share only these constants and can run in any order.
 */
#include "server/dispatch/default_error.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

using hearth::dispatch::document_body;
using hearth::dispatch::document_content_type;
using hearth::dispatch::DocumentForm;
using hearth::dispatch::form_for;
using hearth::dispatch::MediaType;

// Compared as raw bytes, so indentation counts and no newline may follow the closing tag.
constexpr std::string_view expected_html =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "    <meta charset=\"utf-8\">\n"
    "    <title>500 Internal Server Error</title>\n"
    "</head>\n"
    "<body align=\"center\">\n"
    "    <div role=\"main\" align=\"center\">\n"
    "        <h1>500: Internal Server Error</h1>\n"
    "        <p>The server encountered an internal error while processing this request.</p>\n"
    "        <hr />\n"
    "    </div>\n"
    "    <div role=\"contentinfo\" align=\"center\">\n"
    "        <small>Hearth</small>\n"
    "    </div>\n"
    "</body>\n"
    "</html>";

// The description spans two adjacent literals that join into one line, since a raw line break
// inside a JSON string would be invalid.
constexpr std::string_view expected_json =
    "{\n"
    "  \"error\": {\n"
    "    \"code\": 500,\n"
    "    \"reason\": \"Internal Server Error\",\n"
    "    \"description\": \"The server encountered an internal error while processing this "
    "request.\"\n"
    "  }\n"
    "}";

TEST(DefaultErrorDocument, HtmlFormIsExactlyTheDocument) {
  const std::string_view body = document_body(DocumentForm::html);
  EXPECT_EQ(body, expected_html);
  EXPECT_EQ(body.size(), 436u);  // 430 bytes and the six of "Hearth"
  // The server name appears once, in the footer line only.
  const auto name = body.find("Hearth");
  // Must stop the test here: npos + 1 wraps to 0, so the next search would start over from the
  // beginning.
  ASSERT_NE(name, std::string_view::npos);
  EXPECT_EQ(body.find("Hearth", name + 1), std::string_view::npos);
  EXPECT_EQ(document_content_type(DocumentForm::html), "text/html; charset=utf-8");
}

TEST(DefaultErrorDocument, JsonFormIsExactlyTheDocument) {
  const std::string_view body = document_body(DocumentForm::json);
  EXPECT_EQ(body, expected_json);
  EXPECT_EQ(body.size(), 169u);
  EXPECT_EQ(body.find("Hearth"), std::string_view::npos);
  EXPECT_EQ(document_content_type(DocumentForm::json), "application/json");
}

TEST(DefaultErrorDocument, JsonOnlyForApplicationJson) {
  struct Case {
    std::optional<MediaType> preferred;
    DocumentForm form;
  };
  const Case cases[] = {
      {std::nullopt, DocumentForm::html},  // no preferred type
      {MediaType{"application", "json", {}}, DocumentForm::json},
      {MediaType{"Application", "JSON", {{"charset", "utf-8"}}},
       DocumentForm::json},                                     // case, parameters
      {MediaType{"application", "*", {}}, DocumentForm::html},  // a wildcard never picks JSON
      {MediaType{"*", "json", {}}, DocumentForm::html},
      {MediaType{"*", "*", {}}, DocumentForm::html},
      {MediaType{"application", "json5", {}}, DocumentForm::html},  // no prefix match
      {MediaType{"text", "json", {}}, DocumentForm::html},
  };
  for (const Case& c : cases) {
    // Names the failing row by its media type, since the loop reports the same source line for
    // each case.
    SCOPED_TRACE(c.preferred ? c.preferred->top + "/" + c.preferred->sub : "(none)");
    EXPECT_EQ(form_for(c.preferred), c.form);
  }
}

}  // namespace
