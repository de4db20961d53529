/*
 * Answers questions about a converted request from its headers and path, and renders it as
 * coloured text. The media type shown depends on the method: payload methods use their content
 * type, others what they accept.
 */
#include "server/dispatch/request.hpp"

#include "server/dispatch/uri.hpp"
#include "server/log/log.hpp"

namespace hearth::dispatch {

std::optional<MediaType> Request::preferred_type() const {
  const std::string* accept = headers.find("accept");  // the first field only
  if (accept == nullptr) return std::nullopt;
  // The qualifier is needed because the member of the same name hides the free function.
  return dispatch::preferred_type(*accept);
}

const std::vector<std::string>& Request::segments() const {
  // This fills a mutable cache without a lock, so two threads must not make the first call on one
  // request together.
  if (!segments_) segments_ = path_segments(path);
  return *segments_;
}

std::optional<MediaType> Request::media_type() const {
  if (!is_payload_method(method)) return preferred_type();
  const std::string* content_type = headers.find("content-type");
  if (content_type == nullptr) return std::nullopt;
  return parse_media_type(*content_type);
}

std::string display(const Request& request) {
  std::string uri = request.path;
  if (request.query) {
    uri += '?';
    uri += *request.query;
  }
  std::string text = log::colored(name_of(request.method), log::Color::green);
  text += ' ';
  text += log::colored(uri, log::Color::blue);
  if (const auto type = request.media_type(); type && !(type->top == "*" && type->sub == "*")) {
    text += ' ';
    text += log::colored(type->top + "/" + type->sub, log::Color::yellow);
  }
  return text;
}

}  // namespace hearth::dispatch
