#pragma once

// The default error document: the built-in answer that ends the error
// fallback chain when no error page of the site could be served.
//
// Owns:     the document for status 500 in its HTML and JSON forms, and the
//           choice between them by the preferred type of `Accept`.
// Not here: the error page chain and its files (site/error_pages.hpp),
//           building the response (response.hpp).
// Threads:  fixed text, built once and shared read-only.

#include <cstdint>
#include <optional>
#include <string_view>

#include "server/dispatch/media_type.hpp"

namespace hearth::dispatch {

// The chain only reaches the document after the attempt for 500 failed, so
// there is one document, for this status.
inline constexpr std::uint16_t document_status = 500;

enum class DocumentForm { html, json };

// JSON only when `preferred` is application/json (ignoring case and
// parameters); a wildcard such as "application/*", or no preferred type at
// all (no `Accept`, or one that does not parse), gives HTML.
DocumentForm form_for(const std::optional<MediaType>& preferred) noexcept;

// The document's bytes: lines joined by a single line feed, none after the
// last. The HTML form names the server in its footer; the JSON form never.
std::string_view document_body(DocumentForm form) noexcept;

// "text/html; charset=utf-8" or "application/json".
std::string_view document_content_type(DocumentForm form) noexcept;

}  // namespace hearth::dispatch
