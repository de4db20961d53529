/*
 * Holds the built-in error document in two forms and picks between them. The HTML form is put
 * together at compile time from two fixed pieces with the server name between them; the JSON form
 * is a single literal. A caller chooses a form once and passes that same form to both the body and
 * the content type lookup, so that the two agree.
 */
#include "server/dispatch/default_error.hpp"

#include <array>
#include <cstddef>

#include "server/log/log.hpp"

namespace hearth::dispatch {
namespace {

// The footer shows the software's name, not the configured identity.
constexpr std::string_view server_name = log::server_name;

constexpr std::string_view html_before_name =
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
    "        <small>";

constexpr std::string_view html_after_name =
    "</small>\n"
    "    </div>\n"
    "</body>\n"
    "</html>";

constexpr std::string_view json_document =
    "{\n"
    "  \"error\": {\n"
    "    \"code\": 500,\n"
    "    \"reason\": \"Internal Server Error\",\n"
    "    \"description\": \"The server encountered an internal error while processing this "
    "request.\"\n"
    "  }\n"
    "}";

// `parts` joined at compile time, so that no request ever builds a document.
template <const std::string_view&... parts>
struct Joined {
  // The sum of the parts' lengths, with no room for a terminating zero: the result is read through
  // its size, not as a C string.
  static constexpr std::size_t size = (parts.size() + ...);
  static constexpr std::array<char, size> bytes = [] {
    std::array<char, size> joined{};
    std::size_t at = 0;
    for (const std::string_view part : {parts...}) {
      for (const char c : part) joined[at++] = c;
    }
    return joined;
  }();
  // Views the static array above, so the text handed out stays valid for the whole run and needs
  // no copy.
  static constexpr std::string_view text{bytes.data(), bytes.size()};
};

constexpr std::string_view html_document =
    Joined<html_before_name, server_name, html_after_name>::text;
// Pins the length of the fixed HTML around the name: with a name of 6 bytes the document has 436.
// An edit that changes the length stops the build until the number is changed too.
static_assert(html_document.size() == 430 + server_name.size());
static_assert(json_document.size() == 169);

}  // namespace

DocumentForm form_for(const std::optional<MediaType>& preferred) noexcept {
  // The test for a present value comes first, so an absent type is never dereferenced and falls to
  // HTML.
  return preferred && preferred->is("application", "json") ? DocumentForm::json
                                                           : DocumentForm::html;
}

std::string_view document_body(DocumentForm form) noexcept {
  return form == DocumentForm::json ? json_document : html_document;
}

std::string_view document_content_type(DocumentForm form) noexcept {
  return form == DocumentForm::json ? "application/json" : "text/html; charset=utf-8";
}

}  // namespace hearth::dispatch
