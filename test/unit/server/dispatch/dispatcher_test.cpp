#include "server/dispatch/dispatcher.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/file.hpp"
#include "server/dispatch/default_error.hpp"
#include "server/dispatch/uri.hpp"
#include "server/log/log.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = hearth::log;
using namespace hearth::dispatch;

// ---- Fakes -----------------------------------------------------------------

// A request body that arrives at most `piece` bytes per read, so that the
// read-ahead needs several reads and a handler meets both buffered and
// unbuffered bytes.
class FakeBodySource final : public BodySource {
 public:
  FakeBodySource(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}

  asio::awaitable<std::size_t> read_some(std::span<char> into, std::error_code&) override {
    const std::size_t count = std::min({into.size(), piece_, data_.size() - at_});
    std::copy_n(data_.data() + at_, count, into.data());
    at_ += count;
    co_return count;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// Records what dispatch hands to the connection layer.
class FakeSink final : public ResponseSink {
 public:
  struct Head {
    std::uint16_t status = 0;
    std::vector<Header> headers;
    std::optional<std::uint64_t> content_length;
    bool body_follows = false;

    const std::string* header(std::string_view name) const {
      for (const Header& field : headers) {
        if (iequals(field.name, name)) return &field.value;
      }
      return nullptr;
    }
  };

  bool connected_ = true;
  std::optional<std::error_code> refuse_body;  // given back for every chunk when set
  std::optional<Head> head;
  std::vector<std::string> chunks;
  bool saw_last = false;

  bool connected() const noexcept override { return connected_; }

  asio::awaitable<std::error_code> write_head(const ResponseHead& given,
                                              bool body_follows) override {
    Head copy;
    copy.status = given.status;
    copy.headers = given.headers->fields();
    if (given.has_content_length) copy.content_length = given.content_length;
    copy.body_follows = body_follows;
    head = std::move(copy);
    co_return std::error_code{};
  }

  asio::awaitable<std::error_code> write_body(std::span<const char> chunk, bool last) override {
    if (refuse_body) co_return *refuse_body;
    EXPECT_FALSE(saw_last) << "a chunk after the last one";
    chunks.emplace_back(chunk.data(), chunk.size());
    saw_last = last;
    co_return std::error_code{};
  }

  std::string body() const {
    std::string all;
    for (const std::string& chunk : chunks) all += chunk;
    return all;
  }
};

// Every fake handler writes its name into one journal when it is called, so
// that tests see which ran and in which order.
using Journal = std::vector<std::string>;

enum class Act {
  forward,          // hands the body back unread
  answer_text,      // reads the whole body, answers with `payload` as bytes
  answer_file,      // answers with the file named by `payload`
  fail,             // failure with `status`
  throw_exception,  // throws a std::exception
  throw_other,      // throws something that is no std::exception
};

struct Behaviour {
  Act act = Act::forward;
  std::string payload;
  std::uint16_t status = 0;
};

asio::awaitable<std::string> read_all(Body& body) {
  std::string all;
  std::array<char, 7> buffer{};  // smaller than the read-ahead: it is handed out in pieces
  for (;;) {
    std::error_code error;
    const std::size_t got = co_await body.read_some(buffer, error);
    if (error || got == 0) break;
    all.append(buffer.data(), got);
  }
  co_return all;
}

class FakeHandler final : public Handler {
 public:
  FakeHandler(std::string name, Behaviour behaviour, Journal& journal)
      : name_(std::move(name)), behaviour_(std::move(behaviour)), journal_(journal) {}

  asio::awaitable<Outcome> handle(Request&, Body body) const override {
    journal_.push_back(name_);
    if (behaviour_.act == Act::forward) co_return Outcome::forward(std::move(body));
    if (behaviour_.act == Act::fail) co_return Outcome::failure(behaviour_.status);
    if (behaviour_.act == Act::throw_exception) throw std::runtime_error("the handler broke");
    if (behaviour_.act == Act::throw_other) throw 42;
    Response response;
    response.headers.set("X-Handler", name_);
    if (behaviour_.act == Act::answer_file) {
      std::optional<hearth::platform::File> file =
          hearth::platform::File::open_regular(behaviour_.payload);
      if (!file) throw std::runtime_error("the test's file is missing: " + behaviour_.payload);
      response.body = ResponseBody::file(std::move(*file));
    } else {
      received = co_await read_all(body);
      response.body = ResponseBody::bytes(behaviour_.payload);
    }
    co_return Outcome::success(std::move(response));
  }

  mutable std::string received;  // the body as this handler read it

 private:
  std::string name_;
  Behaviour behaviour_;
  Journal& journal_;
};

enum class CatcherAct { answer, nothing, throw_exception, throw_other };

// Answers with its own name as the body, so the chosen catcher shows in the reply.
class FakeCatcher final : public ErrorHandler {
 public:
  FakeCatcher(std::string name, CatcherAct act, Journal& journal)
      : name_(std::move(name)), act_(act), journal_(journal) {}

  asio::awaitable<std::optional<Response>> handle(std::uint16_t status,
                                                  const Request&) const override {
    journal_.push_back(name_ + " " + std::to_string(status));
    if (act_ == CatcherAct::throw_exception) throw std::runtime_error("the catcher broke");
    if (act_ == CatcherAct::throw_other) throw 42;
    if (act_ == CatcherAct::nothing) co_return std::nullopt;
    Response response;
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    response.body = ResponseBody::bytes(name_);
    co_return response;
  }

 private:
  std::string name_;
  CatcherAct act_;
  Journal& journal_;
};

// Sets the method of every request before routing, as a hook may.
class MethodHook final : public Hook {
 public:
  explicit MethodHook(Method method) : method_(method) {}
  std::string_view name() const noexcept override { return "method"; }
  std::uint8_t kinds() const noexcept override { return HookKind::request; }
  void on_request(Request& request) const override { request.method = method_; }

 private:
  Method method_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether `expected` occur in `lines` in this order (other lines may come between).
::testing::AssertionResult in_order(const std::vector<std::string>& lines,
                                    const std::vector<std::string>& expected) {
  std::size_t at = 0;
  for (const std::string& want : expected) {
    while (at < lines.size() && lines[at] != want) ++at;
    if (at == lines.size()) {
      std::string all;
      for (const std::string& line : lines) all += line + "\n";
      return ::testing::AssertionFailure() << "missing or out of order: \"" << want << "\" in\n"
                                           << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// ---- Fixture ---------------------------------------------------------------

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::start(log::Setting::normal, log::Colors::off);
    log::detail::force_colors_for_tests(log::Colors::off);
  }
  void TearDown() override { log::start(log::Setting::off, log::Colors::off); }

  std::shared_ptr<FakeHandler> handler(std::string name, Behaviour behaviour) {
    return std::make_shared<FakeHandler>(std::move(name), std::move(behaviour), journal_);
  }
  Route route(Method method, std::string_view path, int rank, std::string name,
              Behaviour behaviour) {
    return make_route(method, path, rank, handler(name, std::move(behaviour)), name);
  }
  Catcher catcher(std::string name, std::optional<std::uint16_t> code, std::string base,
                  CatcherAct act = CatcherAct::answer) {
    return Catcher{name, code, std::move(base), std::make_shared<FakeCatcher>(name, act, journal_)};
  }
  // The site's three catchers at "/", each answering with its name.
  std::vector<Catcher> site_catchers(CatcherAct not_found = CatcherAct::answer,
                                     CatcherAct fallback = CatcherAct::answer,
                                     CatcherAct error_500 = CatcherAct::answer) {
    return {catcher("not_found", 404, "/", not_found),
            catcher("default_error", std::nullopt, "/", fallback),
            catcher("error_500", 500, "/", error_500)};
  }
  Dispatcher dispatcher(std::vector<Route> routes, std::vector<Catcher> catchers,
                        std::vector<std::shared_ptr<Hook>> hooks = {}) {
    return Dispatcher(std::make_shared<const RouteTable>(std::move(routes), std::move(catchers)),
                      std::move(hooks), std::string("Hearth"), blocking_);
  }

  struct Served {
    FakeSink sink;
    std::vector<std::string> lines;  // the console lines of this request
  };

  // Serves one request to completion on the test's single thread.
  Served serve(const Dispatcher& dispatcher, std::string_view method, std::string_view target,
               BodySource* body = nullptr, FakeSink sink = {},
               std::span<const RawHeader> headers = {}) {
    Served served{std::move(sink), {}};
    const RequestHead head{method, target, headers, "127.0.0.1"};
    std::exception_ptr escaped;
    ::testing::internal::CaptureStdout();
    asio::co_spawn(io_, dispatcher.serve(head, body, served.sink),
                   [&](std::exception_ptr failure) { escaped = failure; });
    io_.run();
    io_.restart();
    served.lines = lines_of(::testing::internal::GetCapturedStdout());
    EXPECT_FALSE(escaped) << "an exception escaped Dispatcher::serve";
    return served;
  }

  Response handle_error(const Dispatcher& dispatcher, std::uint16_t status, std::string path) {
    Request request;
    request.path = std::move(path);
    request.blocking = &blocking_;
    std::optional<Response> response;
    ::testing::internal::CaptureStdout();
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          response = co_await dispatcher.handle_error(status, request);
        },
        [](std::exception_ptr failure) { EXPECT_FALSE(failure) << "handle_error threw"; });
    io_.run();
    io_.restart();
    ::testing::internal::GetCapturedStdout();
    if (!response) return Response{};
    return std::move(*response);
  }

  // A file of `size` bytes in a fresh temporary place, removed with the fixture.
  std::string temp_file(std::size_t size) {
    const fs::path path =
        fs::temp_directory_path() / ("hearth-dispatch-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(temp_files_.size()) + ".bin");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
    temp_files_.push_back(path);
    return path.string();
  }
  ~DispatcherTest() override {
    for (const fs::path& path : temp_files_) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }

  asio::io_context io_;
  Blocking blocking_{io_.get_executor()};
  Journal journal_;
  std::vector<fs::path> temp_files_;
};

// ---- Routing -----------------------------------------------------------------

TEST_F(DispatcherTest, ForwardHandsTheBodyOnToTheNextRouteInRankOrder) {
  // Added in the opposite of their rank order: the table, not the list, decides.
  std::vector<Route> routes;
  routes.push_back(route(Method::put, "/a", 2, "second", {Act::answer_text, "from second"}));
  routes.push_back(route(Method::put, "/b", 0, "other path", {Act::answer_text, "wrong"}));
  routes.push_back(route(Method::get, "/a", 0, "other method", {Act::answer_text, "wrong"}));
  routes.push_back(route(Method::put, "/a", -1, "first", {Act::forward}));
  const auto second = std::static_pointer_cast<const FakeHandler>(routes[0].handler);
  const Dispatcher d = dispatcher(std::move(routes), site_catchers());

  // 40 bytes, 5 per read: the 14 bytes read ahead take three reads.
  const std::string sent = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  FakeBodySource source(sent, 5);
  const Served served = serve(d, "PUT", "/a", &source);

  EXPECT_EQ(journal_, (Journal{"first", "second"}));
  EXPECT_EQ(second->received, sent);  // read-ahead bytes first, then the rest of the stream
  ASSERT_TRUE(served.sink.head);
  EXPECT_EQ(served.sink.head->status, 200);  // no status set: written as 200
  EXPECT_EQ(served.sink.head->content_length, 11u);
  ASSERT_NE(served.sink.head->header("server"), nullptr);
  EXPECT_EQ(*served.sink.head->header("server"), "Hearth");
  EXPECT_EQ(served.sink.body(), "from second");
  EXPECT_EQ(served.lines, (std::vector<std::string>{
                              "PUT /a:",
                              "   >> Matched: (first) PUT /a",
                              "   >> Outcome: Forward",
                              "   >> Matched: (second) PUT /a [2]",
                              "   >> Outcome: Success",
                              "   >> Response succeeded.",
                          }));
}

TEST_F(DispatcherTest, HandlerAbortBecomes500AnsweredByThe500Catcher) {
  for (const Act act : {Act::throw_exception, Act::throw_other}) {
    SCOPED_TRACE(act == Act::throw_exception ? "std::exception" : "not a std::exception");
    journal_.clear();
    std::vector<Route> routes;
    routes.push_back(route(Method::get, "/<path..>", 1, "breaks", {act}));
    const Served served = serve(dispatcher(std::move(routes), site_catchers()), "GET", "/x");

    EXPECT_EQ(journal_, (Journal{"breaks", "error_500 500"}));
    ASSERT_TRUE(served.sink.head);
    EXPECT_EQ(served.sink.head->status, 500);
    EXPECT_EQ(served.sink.body(), "error_500");
    EXPECT_TRUE(
        in_order(served.lines, {
                                   "GET /x:",
                                   "   >> Matched: (breaks) GET /<path..>",
                                   "   >> Handler breaks aborted.",
                                   "   >> This is an application bug.",
                                   "   >> Outcome: Failure",
                                   "   >> Responding with registered (error_500) 500 catcher.",
                                   "   >> Response succeeded.",
                               }));
  }
}

// ---- The error-status chain ------------------------------------------------

TEST_F(DispatcherTest, ErrorStatusChainFallsThroughToTheBuiltInDocument) {
  using C = CatcherAct;
  struct Case {
    std::string_view why;
    Behaviour raise;  // what the only route does
    C not_found, fallback, error_500;
    std::uint16_t status;
    std::string_view body;  // empty: the built-in HTML document
    Journal catchers_called;
  };
  const Behaviour miss{Act::forward};           // no route answers: 404
  const Behaviour teapot{Act::fail, "", 418};   // failure(418)
  const Behaviour abort{Act::throw_exception};  // an abort: 500
  const std::string_view built_in;              // the built-in HTML document
  // clang-format off
  const Case cases[] = {
       // why                                                raise   not_found           default     error_500           status  body             catchers called
      {"a 404 goes to its own catcher",                      miss,   C::answer,          C::answer,  C::answer,          404,    "not_found",     {"not_found 404"}},
      {"failure(418) takes the default catcher, keeps 418",  teapot, C::answer,          C::answer,  C::answer,          418,    "default_error", {"default_error 418"}},
      {"a throwing catcher is a failed attempt: 500 next",   miss,   C::throw_exception, C::answer,  C::answer,          500,    "error_500",     {"not_found 404", "error_500 500"}},
      {"a default catcher that gives nothing: 500 next",     teapot, C::answer,          C::nothing, C::answer,          500,    "error_500",     {"default_error 418", "error_500 500"}},
      {"both attempts fail: the built-in document",          miss,   C::nothing,         C::answer,  C::throw_exception, 500,    built_in,        {"not_found 404", "error_500 500"}},
      {"a catcher throwing no std::exception fails as well", miss,   C::throw_other,     C::answer,  C::throw_other,     500,    built_in,        {"not_found 404", "error_500 500"}},
      {"a raised 500 is tried once, never twice",            abort,  C::answer,          C::answer,  C::nothing,         500,    built_in,        {"error_500 500"}},
  };
  // clang-format on

  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    journal_.clear();
    std::vector<Route> routes;
    routes.push_back(route(Method::get, "/<path..>", 1, "site", c.raise));
    const Served served =
        serve(dispatcher(std::move(routes), site_catchers(c.not_found, c.fallback, c.error_500)),
              "GET", "/x");
    const Journal called(journal_.begin() + 1, journal_.end());  // without the route itself
    EXPECT_EQ(called, c.catchers_called);
    ASSERT_TRUE(served.sink.head);
    EXPECT_EQ(served.sink.head->status, c.status);
    const std::string_view expected_body =
        c.body.empty() ? document_body(DocumentForm::html) : c.body;
    EXPECT_EQ(served.sink.body(), expected_body);
    EXPECT_EQ(served.sink.head->content_length, expected_body.size());
    if (c.body.empty()) {
      ASSERT_NE(served.sink.head->header("content-type"), nullptr);
      EXPECT_EQ(*served.sink.head->header("content-type"), "text/html; charset=utf-8");
      EXPECT_TRUE(in_order(served.lines, {"   >> 500 catcher failed. Using Hearth default 500."}));
    }
    // Every answer, the built-in one included, passes the identity step.
    EXPECT_NE(served.sink.head->header("server"), nullptr);
  }
}

TEST_F(DispatcherTest, CatcherIsChosenByStatusAndTheDeepestApplicableBase) {
  std::vector<Catcher> catchers = {
      catcher("404 at /a", 404, "/a"),
      catcher("404 at /", 404, "/"),
      catcher("default at /a/b", std::nullopt, "/a/b"),
      catcher("default at /", std::nullopt, "/"),
      catcher("500 at /", 500, "/"),
      catcher("404 at /c", 404, "/c"),
      catcher("default at /c", std::nullopt, "/c"),
  };
  const Dispatcher d = dispatcher({}, std::move(catchers));
  struct Case {
    std::uint16_t status;
    std::string path;
    std::string_view chosen;
  };
  const Case cases[] = {
      {404, "/a/b/c", "default at /a/b"},  // a default with a deeper base beats the 404 catcher
      {404, "/a/x", "404 at /a"},          // /a/b does not apply here
      {404, "/a", "404 at /a"},            // a base applies to its own path
      {404, "/ab", "404 at /"},            // bases compare segments, not characters
      {404, "/x", "404 at /"},             // the deeper 404 catcher does not apply
      {404, "//a/b/", "default at /a/b"},  // empty pieces are no segments
      {404, "/c/d", "404 at /c"},          // equal depth: the catcher for the status
      {500, "/a/b", "default at /a/b"},    // the same rule holds for 500
      {500, "/a/x", "500 at /"},           // the default at / is not deeper than the 500 catcher
      {418, "/a/b/c", "default at /a/b"},  // no catcher for 418: the deepest default
      {418, "/q", "default at /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.path);
    const Response response = handle_error(d, c.status, c.path);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body.text(), c.chosen);
  }
}

// ---- HEAD, lengths and chunks ----------------------------------------------

TEST_F(DispatcherTest, HeadFallsBackToGetAndKeepsTheLengthWithoutTheBytes) {
  const std::string file = temp_file(5000);
  struct Case {
    std::string_view why;
    Behaviour get;
    std::uint16_t status;
    std::uint64_t length;
  };
  const Case cases[] = {
      {"bytes keep their size", {Act::answer_text, "hello"}, 200, 5},
      {"a file keeps its measured size", {Act::answer_file, file}, 200, 5000},
      {"GET forwards too: the 404 answer's size", {Act::forward}, 404, 9},  // "not_found"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Route> routes;
    routes.push_back(route(Method::get, "/a", 1, "get", c.get));
    const Served served = serve(dispatcher(std::move(routes), site_catchers()), "HEAD", "/a");
    ASSERT_TRUE(served.sink.head);
    EXPECT_EQ(served.sink.head->status, c.status);
    EXPECT_EQ(served.sink.head->content_length, c.length);
    EXPECT_FALSE(served.sink.head->body_follows);
    EXPECT_TRUE(served.sink.chunks.empty());
    EXPECT_TRUE(in_order(served.lines, {
                                           "HEAD /a:",
                                           "   >> No matching routes for HEAD /a.",
                                           "   >> Autohandling HEAD request.",
                                           "   >> Matched: (get) GET /a",
                                           "   >> Response succeeded.",
                                       }));
  }
}

TEST_F(DispatcherTest, BodyBytesFollowTheMethodTheClientSent) {
  // The client's framing expects no body after HEAD and the announced body
  // after anything else, whatever the request became inside dispatch.
  const RawHeader form[] = {{"Content-Type", "application/x-www-form-urlencoded"}};
  struct Case {
    std::string_view why;
    std::string_view method;  // as sent
    std::string_view target;
    std::string_view form;       // the body of a form POST; empty: no body
    std::optional<Method> hook;  // what a request hook sets the method to
    std::uint16_t status;
    std::string_view body;  // what the GET's answer would carry
    bool sent;              // whether its bytes go on the wire
    std::string_view request_line;
  };
  // clang-format off
  const Case cases[] = {
      // why                                     sent    target   form            hook          status body             sent   request line
      {"HEAD of a bad target: the 400's length", "HEAD", "/a|b",  "",             std::nullopt, 400, "default_error", false, ""},
      {"lower-case head is no HEAD: a 400",      "head", "/a",    "",             std::nullopt, 400, "default_error", true,  ""},
      {"lower-case get is no GET: a 400",        "get",  "/a",    "",             std::nullopt, 400, "default_error", true,  ""},
      {"HEAD of a file",                         "HEAD", "/a",    "",             std::nullopt, 200, "hello",         false, "HEAD /a:"},
      {"HEAD of a missing file",                 "HEAD", "/b",    "",             std::nullopt, 404, "not_found",     false, "HEAD /b:"},
      {"a POST overridden to HEAD",              "POST", "/a",    "_method=head", std::nullopt, 200, "hello",         true,  "HEAD /a:"},
      {"a POST overridden to HEAD, missing",     "POST", "/b",    "_method=HEAD", std::nullopt, 404, "not_found",     true,  "HEAD /b:"},
      {"a hook turning GET into HEAD",           "GET",  "/a",    "",             Method::head, 200, "hello",         true,  "HEAD /a:"},
      {"a hook turning HEAD into GET",           "HEAD", "/a",    "",             Method::get,  200, "hello",         false, "GET /a:"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Route> routes;
    routes.push_back(route(Method::get, "/a", 1, "get", {Act::answer_text, "hello"}));
    std::vector<std::shared_ptr<Hook>> hooks;
    if (c.hook) hooks.push_back(std::make_shared<MethodHook>(*c.hook));
    const Dispatcher d = dispatcher(std::move(routes), site_catchers(), std::move(hooks));
    FakeBodySource source{std::string(c.form), 4};
    const Served served = serve(d, c.method, c.target, c.form.empty() ? nullptr : &source, {},
                                c.form.empty() ? std::span<const RawHeader>() : form);
    ASSERT_TRUE(served.sink.head);
    EXPECT_EQ(served.sink.head->status, c.status);
    EXPECT_EQ(served.sink.head->content_length, c.body.size());  // the GET's, either way
    EXPECT_EQ(served.sink.head->body_follows, c.sent);
    EXPECT_EQ(served.sink.body(), c.sent ? c.body : "");
    ASSERT_FALSE(served.lines.empty());
    if (c.request_line.empty()) {
      EXPECT_EQ(served.lines.front().rfind("Error: Bad incoming request: ", 0), 0u)
          << served.lines.front();
    } else {
      EXPECT_EQ(served.lines.front(), c.request_line);
    }
    EXPECT_EQ(served.lines.back(), "   >> Response succeeded.");
  }
}

TEST_F(DispatcherTest, BodiesGoOutInBoundedPieces) {
  // Fixed bytes go out in 4096-byte chunks. A file is read 4096 bytes at a
  // time and handed over in batches of at most 16 such chunks, so that large
  // bodies leave in large writes and memory per response stays bounded.
  struct Case {
    Behaviour behaviour;
    std::size_t length;
    std::vector<std::size_t> pieces;
  };
  const std::string small_file = temp_file(10'000);
  const std::string large_file = temp_file(150'000);
  const std::string text(10'000, 't');
  const Case cases[] = {
      {Behaviour{Act::answer_text, text}, 10'000, {4096, 4096, 1808}},
      {Behaviour{Act::answer_file, small_file}, 10'000, {10'000}},
      {Behaviour{Act::answer_file, large_file}, 150'000, {65'536, 65'536, 18'928}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<Route> routes;
    routes.push_back(route(Method::get, "/a", 1, "big", c.behaviour));
    const Served served = serve(dispatcher(std::move(routes), site_catchers()), "GET", "/a");
    ASSERT_TRUE(served.sink.head);
    EXPECT_EQ(served.sink.head->content_length, c.length);
    std::vector<std::size_t> sizes;
    for (const std::string& chunk : served.sink.chunks) sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, c.pieces);
    EXPECT_TRUE(served.sink.saw_last);
    EXPECT_EQ(served.sink.body().size(), c.length);
    std::string expected = text;
    if (c.behaviour.act == Act::answer_file) {
      std::ifstream in(c.behaviour.payload, std::ios::binary);
      expected.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(served.sink.body(), expected);
  }
}

TEST_F(DispatcherTest, BodyThatCannotBeMeasuredGetsNoContentLength) {
  // A file of /proc is a regular file that cannot seek to its end.
  const std::string unmeasurable = "/proc/version";
  std::optional<hearth::platform::File> probe = hearth::platform::File::open_regular(unmeasurable);
  if (!probe || probe->remaining())
    GTEST_SKIP() << unmeasurable << " is missing or can be measured here";
  std::string expected;
  {
    std::ifstream in(unmeasurable, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    expected = all.str();
  }

  std::vector<Route> routes;
  routes.push_back(route(Method::get, "/a", 1, "proc", {Act::answer_file, unmeasurable}));
  const Dispatcher d = dispatcher(std::move(routes), site_catchers());

  const Served get = serve(d, "GET", "/a");
  ASSERT_TRUE(get.sink.head);
  EXPECT_EQ(get.sink.head->content_length, std::nullopt);
  EXPECT_TRUE(get.sink.head->body_follows);
  EXPECT_TRUE(get.sink.saw_last);
  EXPECT_EQ(get.sink.body(), expected);  // read to its end without a length

  // HEAD: a body that cannot be measured becomes an empty body of size 0.
  const Served head = serve(d, "HEAD", "/a");
  ASSERT_TRUE(head.sink.head);
  EXPECT_EQ(head.sink.head->content_length, 0u);
  EXPECT_FALSE(head.sink.head->body_follows);
  EXPECT_TRUE(head.sink.chunks.empty());
}

// ---- Writing failures ------------------------------------------------------

TEST_F(DispatcherTest, ClientGoneBeforeTheHeadGetsNothingAndIsLogged) {
  std::vector<Route> routes;
  routes.push_back(route(Method::get, "/a", 1, "a", {Act::answer_text, "hello"}));
  const Dispatcher d = dispatcher(std::move(routes), site_catchers());

  FakeSink gone;
  gone.connected_ = false;
  const Served served = serve(d, "GET", "/a", nullptr, std::move(gone));
  EXPECT_FALSE(served.sink.head);
  EXPECT_TRUE(served.sink.chunks.empty());
  ASSERT_FALSE(served.lines.empty());
  EXPECT_EQ(served.lines.back(),
            "   >> Failed to write response: client disconnected before the response was started.");
  EXPECT_FALSE(in_order(served.lines, {"   >> Response succeeded."}));

  // A chunk the connection layer refuses ends the writing with its error.
  FakeSink refusing;
  refusing.refuse_body = std::make_error_code(std::errc::broken_pipe);
  const Served refused = serve(d, "GET", "/a", nullptr, std::move(refusing));
  ASSERT_FALSE(refused.lines.empty());
  EXPECT_EQ(refused.lines.back(), "   >> Failed to write response: " +
                                      std::make_error_code(std::errc::broken_pipe).message() + ".");
}

}  // namespace
