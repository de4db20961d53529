#include "server/dispatch/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <memory>

#include "platform/file_send.hpp"
#include "server/dispatch/default_error.hpp"
#include "server/dispatch/uri.hpp"
#include "server/log/log.hpp"
#include "server/text/utf8.hpp"

namespace hearth::dispatch {
namespace asio = boost::asio;
namespace {

constexpr std::size_t override_peek = 14;     // the length of "_method=delete"
constexpr std::size_t override_minimum = 11;  // the length of "_method=get"

using log::printable;

// Conversion, the one step that can refuse a request: nothing on
// success, the error text otherwise.
std::optional<std::string> convert(const RequestHead& head, Request& request) {
  const std::optional<Method> method = method_on_wire(head.method);
  if (!method) return "invalid or unrecognized method: " + printable(head.method);
  request.method = *method;
  if (head.target.empty() || head.target.front() != '/')
    return "invalid origin URI: " + printable(head.target);
  if (!is_origin_form(head.target)) {
    return "request target failed to parse as an origin URI: " + printable(head.target);
  }
  const std::size_t question = head.target.find('?');
  request.path = std::string(head.target.substr(0, question));
  if (question != std::string_view::npos)
    request.query = std::string(head.target.substr(question + 1));
  request.headers.reserve(head.headers.size());
  for (const RawHeader& field : head.headers) {
    if (!text::is_valid_utf8(field.value)) {
      log::warning("Header '" + printable(field.name) + "' contains invalid UTF-8");
      log::warning(
          std::string(log::server_name) + " only supports UTF-8 header values. Dropping header.",
          log::Indent::sub);
      continue;
    }
    request.headers.add(std::string(field.name), std::string(field.value));
  }
  request.remote = std::string(head.remote);
  return std::nullopt;
}

// The method a urlencoded form asks for in its first field, if any.
std::optional<Method> method_override(const Request& request, std::string_view peeked) {
  if (request.method != Method::post || peeked.size() < override_minimum) return std::nullopt;
  const std::string* content_type = request.headers.find("content-type");
  if (content_type == nullptr) return std::nullopt;
  const auto type = parse_media_type(*content_type);
  if (!type || !type->is("application", "x-www-form-urlencoded")) return std::nullopt;
  if (!text::is_valid_utf8(peeked)) return std::nullopt;
  const std::string_view field = peeked.substr(0, peeked.find('&'));
  const std::size_t equals = field.find('=');
  if (equals == std::string_view::npos || field.substr(0, equals) != "_method") return std::nullopt;
  return method_named(field.substr(equals + 1));
}

void log_abort(const std::optional<std::string>& name) {
  if (!log::shows(log::Level::error)) return;
  log::error(name ? "Handler " + log::colored(*name, log::Color::white) + " aborted."
                  : std::string("A handler aborted."),
             log::Indent::sub);
  static constexpr std::array<std::string_view, 7> lessons = {
      "This is an application bug.",
      "Aborting must only ever be an exceptional event.",
      "It is not an error handling mechanism.",
      "Unwinding after an abort is expensive and degrades performance.",
      "Instead of aborting, a handler should return an absent or an error value.",
      "Both of them can be returned directly:",
      "return a forward for an absent value and a failure with a status for an error.",
  };
  for (std::string_view line : lessons) log::info(line, log::Indent::sub);
  log::warning("The abort is treated as a 500 Internal Server Error.", log::Indent::sub);
}

Response default_document(const Request& request) {
  const DocumentForm form = form_for(request.preferred_type());
  Response response;
  response.status = 500;
  response.headers.set("Content-Type", std::string(document_content_type(form)));
  response.body = ResponseBody::bytes(document_body(form));
  return response;
}

// How much of a file body is looked up in the page cache at once, and
// handed to the sink as one part: one look costs about as much as one send.
constexpr std::uint64_t file_window = 1024 * 1024;
// Smaller file bodies are read and written: for them the copy costs less
// than the extra system calls of a send from the file (a look at the page
// cache, and the head sent apart from the body).
constexpr std::uint64_t file_send_minimum = 16 * 1024;

// What became of a file body offered to the sink as file bytes.
enum class FileBody : unsigned char { declined, sent, failed };

// Sends the `size` bytes of `file` from its position through
// `ResponseSink::write_file`, a window at a time, each found in the page
// cache first; a window that is not is read into it on the blocking pool,
// so that the send never waits for the disk. Gives `declined`, with nothing
// sent, when the system cannot tell what is cached or the sink takes no
// file bytes; `failed`, after calling `failed` with the reason, when the
// body could not be sent whole; `sent` when it was.
template <class Failed>
asio::awaitable<FileBody> send_from_file(platform::File& file, std::uint64_t size,
                                         ResponseSink& sink, const Blocking& blocking,
                                         const Failed& failed) {
  const std::optional<std::uint64_t> start = platform::position(file);
  if (!start) co_return FileBody::declined;
  std::uint64_t offset = *start;
  std::uint64_t left = size;
  bool started = false;
  while (left > 0) {
    const std::uint64_t window = std::min(left, file_window);
    // The file's size was found by its open a moment ago; one that shrinks
    // after it is found out by the send (or by a later look, on HTTP/2).
    const platform::Cached cached =
        platform::cached(file, offset, window, platform::Shrink::ignore);
    if (cached == platform::Cached::unknown && !started) co_return FileBody::declined;
    if (cached == platform::Cached::past_end) {
      failed(file_ended_early().message());
      co_return FileBody::failed;
    }
    if (cached != platform::Cached::yes) {
      std::error_code error;
      std::uint64_t got = 0;
      co_await blocking.run([&] { got = platform::load(file, offset, window, error); });
      if (error) {
        failed(error.message());
        co_return FileBody::failed;
      }
      if (got < window) {
        failed(file_ended_early().message());
        co_return FileBody::failed;
      }
      // Looked at again: what was read may already have been evicted.
      if (cached == platform::Cached::no) continue;
    }
    bool declined = false;
    const std::error_code error = co_await sink.write_file(FilePart{.file = file,
                                                                    .offset = offset,
                                                                    .count = window,
                                                                    .last = window == left,
                                                                    .blocking = blocking},
                                                           declined);
    if (declined) {
      assert(!started && "a sink declines file bytes at the first part or never");
      co_return FileBody::declined;
    }
    started = true;
    if (error) {
      failed(error.message());
      co_return FileBody::failed;
    }
    offset += window;
    left -= window;
  }
  co_return FileBody::sent;
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<const RouteTable> table,
                       std::vector<std::shared_ptr<Hook>> hooks, std::optional<std::string> ident,
                       const Blocking& blocking)
    : table_(std::move(table)),
      hooks_(std::move(hooks)),
      ident_(std::move(ident)),
      blocking_(blocking) {}

asio::awaitable<void> Dispatcher::serve(const RequestHead& head, BodySource* source,
                                        ResponseSink& sink) const {
  // Decided by what the client sent, before anything can change the method:
  // its framing expects no body after a HEAD and a body after anything else,
  // whatever the request becomes here (a bad request's fallback GET, a form
  // overriding a POST to HEAD, a hook).
  const Framing framing =
      method_on_wire(head.method) == Method::head ? Framing::head_only : Framing::full;
  Request request;
  request.blocking = &blocking_;
  if (const std::optional<std::string> refusal = convert(head, request)) {
    log::error("Bad incoming request: " + *refusal);
    Request fallback;
    fallback.blocking = &blocking_;
    fallback.path = "/";
    Response response = co_await handle_error(400, fallback);
    // A bad request never reached the site: no identity, no hooks.
    co_await write(response, framing, sink);
    co_return;
  }

  Body body(source);
  if (!body.exhausted()) {
    if (const std::error_code error = co_await body.peek(override_peek)) {
      log::error("Failed to read into peek buffer: " + error.message() + ".", log::Indent::sub);
    }
  }
  if (const auto method = method_override(request, body.peeked())) request.method = *method;

  for (const auto& hook : hooks_) {
    if (hook->kinds() & HookKind::request) hook->on_request(request);
  }
  log::lazy(log::Level::info, log::Indent::none, [&] { return display(request) + ":"; });

  Response response = co_await route_and_process(request, std::move(body));

  if (ident_ && !response.headers.contains("server")) response.headers.set("Server", *ident_);
  for (const auto& hook : hooks_) {
    if (hook->kinds() & HookKind::response) hook->on_response(request, response);
  }
  co_await write(response, framing, sink);
}

asio::awaitable<Outcome> Dispatcher::route(Request& request, Body body) const {
  const std::vector<std::string>& segments = request.segments();
  const std::vector<const Route*>& candidates = table_->routes_for(request.method);
  // The media type is parsed only when some route asks for a format.
  std::optional<MediaType> media_type;
  if (std::any_of(candidates.begin(), candidates.end(),
                  [](const Route* r) { return r->format.has_value(); })) {
    media_type = request.media_type();
  }
  for (const Route* candidate : candidates) {
    if (!matches(*candidate, request.method, segments, request.query, media_type)) continue;
    log::lazy(log::Level::info, log::Indent::sub,
              [&] { return "Matched: " + display(*candidate); });
    request.route = candidate;
    std::optional<Outcome> outcome;
    try {
      outcome.emplace(co_await candidate->handler->handle(request, std::move(body)));
    } catch (...) {
      // Whatever was thrown, std::exception or not: an abort must never
      // leave the request without an answer.
      log_abort(candidate->name);
      outcome.emplace(Outcome::failure(500));
    }
    log::lazy(log::Level::info, log::Indent::sub,
              [&] { return log::bold("Outcome:") + " " + display(outcome->kind()); });
    if (outcome->kind() != Outcome::Kind::forward) co_return std::move(*outcome);
    body = std::move(outcome->body());
  }
  log::lazy(log::Level::error, log::Indent::sub,
            [&] { return "No matching routes for " + display(request) + "."; });
  co_return Outcome::forward(std::move(body));
}

asio::awaitable<Response> Dispatcher::route_and_process(Request& request, Body body) const {
  Outcome outcome = co_await route(request, std::move(body));
  if (outcome.kind() == Outcome::Kind::forward && request.method == Method::head) {
    log::lazy(log::Level::info, log::Indent::sub,
              [] { return "Autohandling " + log::bold("HEAD") + " request."; });
    request.method = Method::get;
    outcome = co_await route(request, std::move(outcome.body()));
  }
  switch (outcome.kind()) {
    case Outcome::Kind::success:
      co_return std::move(outcome.response());
    case Outcome::Kind::failure:
      co_return co_await handle_error(outcome.status(), request);
    case Outcome::Kind::forward:
      break;
  }
  co_return co_await handle_error(404, request);
}

asio::awaitable<std::optional<Response>> Dispatcher::try_catcher(const Catcher& catcher,
                                                                 std::uint16_t status,
                                                                 const Request& request) const {
  log::lazy(log::Level::warning, log::Indent::sub,
            [&] { return "Responding with registered " + display(catcher) + " catcher."; });
  std::optional<Response> response;
  try {
    response = co_await catcher.handler->handle(status, request);
  } catch (...) {
    log_abort(catcher.name);
    co_return std::nullopt;
  }
  // A response for status S carries S, whatever the handler set.
  if (response) response->status = status;
  co_return response;
}

asio::awaitable<Response> Dispatcher::handle_error(std::uint16_t status,
                                                   const Request& request) const {
  const std::vector<std::string>& segments = request.segments();
  if (const Catcher* catcher = table_->catcher_for(status, segments)) {
    if (auto response = co_await try_catcher(*catcher, status, request))
      co_return std::move(*response);
  }
  if (status != 500) {
    log::error("Catcher failed. Attemping 500 error catcher.", log::Indent::sub);
    if (const Catcher* catcher = table_->catcher_for(500, segments)) {
      if (auto response = co_await try_catcher(*catcher, 500, request))
        co_return std::move(*response);
    }
  }
  log::error("500 catcher failed. Using " + std::string(log::server_name) + " default 500.",
             log::Indent::sub);
  co_return default_document(request);
}

asio::awaitable<void> Dispatcher::write(Response& response, Framing framing,
                                        ResponseSink& sink) const {
  if (framing == Framing::head_only) response.body.strip();
  ResponseHead head;
  head.status = response.status.value_or(200);
  head.headers = &response.headers;
  ResponseBody& body = response.body;
  platform::File* file = body.file();
  std::optional<std::uint64_t> size = body.known_size();
  // Seeking moves a position in memory: it never waits for the disk.
  if (file != nullptr) size = file->remaining();
  // A HEAD answer whose body cannot be measured is an empty body of size 0.
  if (body.stripped() && !size) size = 0;
  head.has_content_length = size.has_value();
  head.content_length = size.value_or(0);

  auto failed = [](std::string_view why) {
    log::lazy(log::Level::error, log::Indent::sub,
              [&] { return "Failed to write response: " + std::string(why) + "."; });
  };
  if (!sink.connected()) {
    failed("client disconnected before the response was started");
    co_return;
  }
  const bool body_follows = !body.stripped() && (!size || *size > 0);
  if (const std::error_code error = co_await sink.write_head(head, body_follows)) {
    failed(error.message());
    co_return;
  }
  if (body_follows && file == nullptr) {
    // Bytes go out in chunks of the same size as a file's.
    std::string_view rest = body.text();
    while (!rest.empty()) {
      const std::string_view chunk = rest.substr(0, ResponseBody::chunk_size);
      rest.remove_prefix(chunk.size());
      if (const std::error_code error = co_await sink.write_body(chunk, rest.empty())) {
        failed(error.message());
        co_return;
      }
    }
  }
  // A file body of known size goes from the file to the socket where the
  // protocol and the system allow it; otherwise it is read as it goes.
  FileBody from_file = FileBody::declined;
  if (body_follows && file != nullptr && size && *size >= file_send_minimum) {
    from_file = co_await send_from_file(*file, *size, sink, blocking_, failed);
    if (from_file == FileBody::failed) co_return;
  }
  if (body_follows && file != nullptr && from_file == FileBody::declined) {
    // The file is read as it goes, in chunks of at most 4096 bytes; up to 16
    // chunks are read by one vectored read and handed to the connection at
    // once, so that a large body goes out in large writes (with Nagle's
    // algorithm on, many small writes would wait for the peer's delayed
    // acknowledgements) and costs few system calls.
    constexpr std::size_t batch_limit = 16 * ResponseBody::chunk_size;
    std::optional<std::uint64_t> left = size;
    const std::size_t capacity =
        left ? static_cast<std::size_t>(std::min<std::uint64_t>(*left, batch_limit)) : batch_limit;
    // Left uninitialised: every byte sent has been read into it first.
    const std::size_t batch_size = std::max<std::size_t>(capacity, 1);
    // Room for the first read before its buffer exists: a connection that
    // has many responses waiting for its socket holds their bytes, not also
    // those of the ones still to be read.
    while (!sink.reserve(batch_size)) co_await sink.wait_for_room();
    const std::unique_ptr<char[]> batch = std::make_unique_for_overwrite<char[]>(batch_size);
    std::size_t filled = 0;
    for (;;) {
      // One vectored read fills what room is left, 4096 bytes to a chunk.
      const std::size_t room = batch_size - filled;
      const std::size_t want =
          left ? static_cast<std::size_t>(std::min<std::uint64_t>(*left, room)) : room;
      std::size_t got = 0;
      std::error_code error;
      const std::span<char> into(batch.get() + filled, want);
      bool would_block = false;
      got = file->read_chunks(into, ResponseBody::chunk_size, error, platform::Wait::never,
                              would_block);
      if (would_block) {
        co_await blocking_.run([&] {
          got = file->read_chunks(into, ResponseBody::chunk_size, error, platform::Wait::allowed,
                                  would_block);
        });
      }
      if (error) {
        failed(error.message());
        co_return;
      }
      if (got == 0 && left) {
        // The file shrank after it was measured: the promised length cannot be kept.
        failed("file ended before its measured length");
        co_return;
      }
      if (left) *left -= got;
      filled += got;
      const bool last = left ? *left == 0 : got == 0;
      if (!last && filled < batch_size) continue;
      if (const std::error_code sent =
              co_await sink.write_body(std::span<const char>(batch.get(), filled), last)) {
        failed(sent.message());
        co_return;
      }
      filled = 0;
      if (last) break;
      while (!sink.reserve(batch_size)) co_await sink.wait_for_room();
    }
  }
  log::lazy(log::Level::info, log::Indent::sub,
            [] { return log::colored("Response succeeded.", log::Color::green); });
}

}  // namespace hearth::dispatch
