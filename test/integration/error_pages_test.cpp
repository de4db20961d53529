// The site's error pages and the built-in document as a client and the
// operator see them: which page answers which status, the fallback chain and
// its console lines, the two forms of the built-in document, pages changed
// while the server runs, HEAD on errors, and the headers of error answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace hearth::testing {
namespace {
using namespace std::chrono_literals;

// The bodies differ from one another and from the built-in document, so the body of a reply alone
// shows which file answered. Their sizes also serve as the expected content-length values.
constexpr std::string_view page_404 = "<h1>not here</h1>\n";
constexpr std::string_view page_500 = "<h1>broken</h1>\n";
constexpr std::string_view page_default = "<h1>some error</h1>\n";

// The built-in document for 500, byte for byte.
constexpr std::string_view document_html =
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
// The description is split over two literals only in the source; the compiler joins them, so the
// sent line has no break there. The text ends at the last brace, without a newline, and one more
// byte would fail both the body and the length checks.
constexpr std::string_view document_json =
    "{\n"
    "  \"error\": {\n"
    "    \"code\": 500,\n"
    "    \"reason\": \"Internal Server Error\",\n"
    "    \"description\": \"The server encountered an internal error while processing this "
    "request.\"\n"
    "  }\n"
    "}";

// ---- A raw HTTP/1.1 exchange and the console lines it caused ---------------

struct RawReply {
  // Stays 0 when the bytes could not be parsed as a reply, which no expected status equals, so a
  // broken or empty answer fails the caller's check.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent (lower case)
  std::string body;                                          // every byte after the head
  // The whole reply as received, filled in even when parsing gives up, so that a failed
  // expectation can print what really came.
  std::string raw;

  // Takes the first field of that name and compares exactly, without folding case. An absent field
  // gives nullopt, which stays distinct from a value that is present; comparing the result with a
  // string simply fails when the field is missing.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

// Needs a complete head: without the HTTP/1.1 prefix or the blank line, the reply comes back with
// status 0, no headers and no body, but with raw set.
RawReply parse_reply(std::string raw) {
  RawReply reply;
  reply.raw = raw;
  const std::size_t end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos) return reply;
  // "HTTP/1.1 " is nine characters long, so the three digits of the status start at offset 9. For
  // "HTTP/1.1 404 Not Found" this reads 404.
  reply.status = std::stoi(raw.substr(9, 3));
  std::size_t at = raw.find("\r\n") + 2;
  // `end` is where the CRLF of the last header line begins, so that line is still read with
  // line_end equal to end. The step after it puts `at` at end + 2 and stops the loop. A head of a
  // status line alone starts at end + 2 and yields no fields.
  while (at < end) {
    const std::size_t line_end = raw.find("\r\n", at);
    const std::string line = raw.substr(at, line_end - at);
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos)
      reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    at = line_end + 2;
  }
  // The body is not cut to the content-length, so surplus bytes from the server show up in the
  // comparison. The HEAD test depends on this to notice a body that should not be there.
  reply.body = raw.substr(end + 4);
  return reply;
}

// Method and target go out unchecked, which lets the tests send the method FOO or the target
// "/a|b". Extra fields keep their order and are given without a line end. "Connection: close"
// makes the server end the connection, which is what marks the end of the reply for send_logged.
std::string http_request(std::string_view method, std::string_view target,
                         const std::vector<std::string>& headers = {}) {
  std::string bytes =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& header : headers) bytes += header + "\r\n";
  bytes += "Connection: close\r\n\r\n";
  return bytes;
}

struct Logged {
  RawReply reply;
  std::vector<std::string> lines;  // the console lines written for this request
};

// Sends one request on a new connection, reads the reply until the server
// closes, and waits (bounded) for the request's last console line.
Logged send_logged(const RunningServer& server, std::string_view bytes) {
  // Everything printed up to here belongs to startup or to earlier requests. The mark is a plain
  // length, so requests to one server must run one after another; two at once would mix their
  // lines.
  const std::size_t before = server.output().size();
  Logged logged;
  {
    // The client lives only in this block, so it is gone before the wait for the console begins.
    RawClient client(server.port());
    EXPECT_TRUE(client.send(bytes));
    logged.reply = parse_reply(client.receive(5s));
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string fresh;
  for (;;) {
    fresh = server.output().substr(before);
    // Either text ends a request's output: the reply was written, or writing it failed. The reply
    // can reach the client before its last line is printed, hence the polling. At the deadline the
    // loop leaves with the lines so far, and the caller's comparison fails instead of the test
    // hanging.
    if (fresh.find("Response succeeded.") != std::string::npos ||
        fresh.find("Failed to write response") != std::string::npos ||
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  logged.lines = lines_of(fresh);
  return logged;
}

// Puts the lines back into one text, both to print on failure and to search for a phrase without
// knowing its line.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The identity and the three security headers, present or all absent.
void expect_site_headers(const RawReply& reply, bool present) {
  // The names are in lower case because RawReply::header compares them exactly as sent.
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"server", "Hearth"},
      {"x-content-type-options", "nosniff"},
      {"x-frame-options", "SAMEORIGIN"},
      {"permissions-policy", "interest-cohort=()"},
  };
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    if (present) {
      EXPECT_EQ(reply.header(std::string(name)), std::string(value)) << reply.raw;
    } else {
      EXPECT_EQ(reply.header(std::string(name)), std::nullopt) << reply.raw;
    }
  }
}

// All flags default to false, so `{}` means a site without a single error page.
struct Pages {
  bool not_found = false, internal = false, fallback = false;
};

// A site root with an index and the chosen error pages.
void lay_out(const TempSite& site, Pages pages) {
  // The index is there in each layout, so FOO on /index.html names an existing file, and the
  // resulting 400 can come only from the method.
  site.write("www/static/index.html", "<h1>home</h1>");
  // A cleared flag leaves the file absent rather than empty. The two are different cases: an
  // absent page makes its catcher fail, an empty one is served.
  if (pages.not_found) site.write("www/error/404.html", page_404);
  if (pages.internal) site.write("www/error/500.html", page_500);
  if (pages.fallback) site.write("www/error/default.html", page_default);
}

// ---- The resulting answers, row by row -------------------------------------

TEST(ErrorPages, EachStatusEndsInItsPageOrTheNextStepOfTheChain) {
  enum class Raise { missing_file, extension_method, bad_target };
  // These fragments are compared with the console letter by letter, so their spelling and leading
  // spaces must stay as the server prints them.
  const std::vector<std::string> tried_404 = {
      "   >> Responding with registered (not_found) 404 catcher."};
  const std::vector<std::string> tried_default = {
      "   >> Responding with registered (default_error) default catcher."};
  const std::vector<std::string> none = {"   >> Response was `None`."};
  const std::vector<std::string> then_500 = {
      "   >> Catcher failed. Attemping 500 error catcher.",
      "   >> Responding with registered (error_500) 500 catcher."};
  const std::vector<std::string> built_in = {"   >> 500 catcher failed. Using Hearth default 500."};
  // Joins the fragments in order and adds the closing line, which a 500 gets too, since it reports
  // the sending of the reply. For chain({tried_404, none, then_500, none, built_in}) that is 1 + 1
  // + 2 + 1 + 1 lines and the closing one, seven in all.
  auto chain = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    all.push_back("   >> Response succeeded.");
    return all;
  };

  struct Row {
    std::string_view why;
    Pages pages;
    Raise raise;
    // The status the client finally sees, not the one first raised: once the first catcher fails,
    // a 404 or 400 turns into 500.
    int status;
    std::string_view body;
    std::vector<std::string> catcher_lines;
  };
  // Which pages are there: 404.html, 500.html, default.html.
  const Pages all{true, true, true};
  const Pages no_404{false, true, true};
  const Pages only_default{false, false, true};
  const Pages no_default{true, true, false};
  const Pages only_404{true, false, false};
  const auto missing = Raise::missing_file;
  const auto foo = Raise::extension_method;  // the method FOO
  const auto pipe = Raise::bad_target;       // the target "/a|b"
  // clang-format off
  const Row rows[] = {
      // 500.html and default.html are there too: the 404 page must win.
      {"404 with 404.html",     all,          missing, 404, page_404,      chain({tried_404})},
      // default.html is there: a failed 404 goes to 500, never to the default page.
      {"404 without 404.html",  no_404,       missing, 500, page_500,      chain({tried_404, none, then_500})},
      {"404 with neither",      only_default, missing, 500, document_html, chain({tried_404, none, then_500, none, built_in})},
      // 404.html and 500.html are there: any other status takes default.html.
      {"400 with default.html", all,          foo,     400, page_default,  chain({tried_default})},
      {"400 by target",         only_default, pipe,    400, page_default,  chain({tried_default})},
      {"400 without default",   no_default,   foo,     500, page_500,      chain({tried_default, none, then_500})},
      {"400 with neither",      only_404,     pipe,    500, document_html, chain({tried_default, none, then_500, none, built_in})},
  };
  // clang-format on

  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // A fresh site and server for each row, so no page or console line of one row can leak into
    // the next.
    TempSite site;
    lay_out(site, row.pages);
    RunningServer server = RunningServer::start(site);

    std::vector<std::string> expected;
    Logged logged;
    switch (row.raise) {
      case Raise::missing_file:
        logged = send_logged(server, http_request("GET", "/missing.html"));
        // Here the request is routed first: the Static handler finds no file and forwards, and no
        // other route is left. The `None` line among these is the handler's, not a catcher's.
        expected = {"GET /missing.html:", "   >> Matched: (Static: www/static/) GET /<path..> [10]",
                    "   >> Response was `None`.", "   >> Outcome: Forward",
                    "   >> No matching routes for GET /missing.html."};
        break;
      case Raise::extension_method:
        logged = send_logged(server, http_request("FOO", "/index.html"));
        // The request is refused before routing, so there is no request line and no match, and the
        // catcher lines follow directly.
        expected = {"Error: Bad incoming request: invalid or unrecognized method: FOO"};
        break;
      case Raise::bad_target:
        logged = send_logged(server, http_request("GET", "/a|b"));
        expected = {
            "Error: Bad incoming request: request target failed to parse as an origin URI: /a|b"};
        break;
    }
    expected.insert(expected.end(), row.catcher_lines.begin(), row.catcher_lines.end());

    const RawReply& reply = logged.reply;
    EXPECT_EQ(reply.status, row.status) << reply.raw;
    EXPECT_EQ(reply.body, row.body);
    EXPECT_EQ(reply.header("content-length"), std::to_string(row.body.size()));
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
    // Compares the whole list, so an extra, missing or reordered line fails the row.
    EXPECT_EQ(logged.lines, expected) << joined(logged.lines);
    // Only the answer to a bad incoming request skips identity and Shield.
    expect_site_headers(reply, row.raise == Raise::missing_file);
  }
}

// ---- The built-in document -------------------------------------------------

TEST(ErrorPages, BuiltInDocumentFormFollowsTheFirstAcceptField) {
  TempSite site;
  // With no pages, the missing file runs through the failed 404 and 500 catchers to the built-in
  // document, hence status 500 in all cases below. One server can serve them all because nothing
  // on disk changes.
  lay_out(site, {});  // no error page at all
  RunningServer server = RunningServer::start(site);
  struct Case {
    std::string_view why;
    std::vector<std::string> headers;
    std::string_view content_type;
    std::string_view body;
  };
  const Case cases[] = {
      {"JSON asked for", {"Accept: application/json"}, "application/json", document_json},
      {"no Accept: HTML", {}, "text/html; charset=utf-8", document_html},
      {"*/* is no JSON", {"Accept: */*"}, "text/html; charset=utf-8", document_html},
      // Of two fields only the first counts, whichever it is.
      {"first field HTML",
       {"Accept: text/html", "Accept: application/json"},
       "text/html; charset=utf-8",
       document_html},
      {"first field JSON",
       {"Accept: application/json", "Accept: text/html"},
       "application/json",
       document_json},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const RawReply reply =
        send_logged(server, http_request("GET", "/missing.html", c.headers)).reply;
    EXPECT_EQ(reply.status, 500) << reply.raw;
    EXPECT_EQ(reply.header("content-type"), std::string(c.content_type));
    EXPECT_EQ(reply.header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(reply.body, c.body);
    expect_site_headers(reply, true);
  }
  // The loop compares the server with the constants; these two lines pin the constants themselves,
  // so an accidental edit to either text is noticed. 430 bytes plus the six of "Hearth" make 436.
  EXPECT_EQ(document_json.size(), 169u);
  EXPECT_EQ(document_html.size(), 436u);  // 430 bytes and the server name
}

TEST(ErrorPages, RequestLineShowsThePreferredTypeOfAccept) {
  TempSite site;
  lay_out(site, {true, true, true});
  RunningServer server = RunningServer::start(site);
  struct Case {
    std::vector<std::string> headers;
    std::string_view line;
  };
  const Case cases[] = {
      {{"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
       "GET / text/html:"},
      {{"Accept: */*"}, "GET /:"},  // */* is not shown
      {{}, "GET /:"},               // nor is an absent Accept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Logged logged = send_logged(server, http_request("GET", "/", c.headers));
    EXPECT_EQ(logged.reply.status, 200);
    // Must stop the test here, since front() on an empty vector is undefined.
    ASSERT_FALSE(logged.lines.empty());
    EXPECT_EQ(logged.lines.front(), c.line) << joined(logged.lines);
  }
}

// ---- Pages as files ----------------------------------------------------------

TEST(ErrorPages, PagesChangedWhileRunningTakeEffectAtTheNextError) {
  TempSite site;
  lay_out(site, {true, true, true});
  RunningServer server = RunningServer::start(site);
  // Returns only after the reply is read and the request's last console line has come, or the wait
  // has run out, so a page is normally changed between requests and not during one.
  auto missing = [&] { return send_logged(server, http_request("GET", "/missing.html")).reply; };

  RawReply reply = missing();
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, page_404);

  const std::string edited = "<p>a longer page, edited while the server runs</p>";
  // The new page has 50 bytes against 18 before, so a length remembered from the first request
  // would show in the header or cut the body.
  site.write("www/error/404.html", edited);
  reply = missing();
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, edited);
  EXPECT_EQ(reply.header("content-length"), std::to_string(edited.size()));

  // default.html is still on disk here and after the next removal, yet neither answer may use it.
  site.remove("www/error/404.html");
  reply = missing();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, page_500);

  site.remove("www/error/500.html");
  reply = missing();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, document_html);

  // The page was found missing twice just before, so this also shows that its absence is not
  // remembered.
  site.write("www/error/404.html", "back");
  reply = missing();
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "back");
}

TEST(ErrorPages, EmptyPageIsAPresentPage) {
  TempSite site;
  // 500.html is present on purpose: if an empty page were taken for a missing one, the answer
  // would be 500 with that body instead of the empty 404 or 400.
  lay_out(site, {false, true, false});
  site.write("www/error/404.html", "");
  site.write("www/error/default.html", "");
  RunningServer server = RunningServer::start(site);
  for (const auto& [bytes, status] : {std::pair{http_request("GET", "/missing.html"), 404},
                                      std::pair{http_request("FOO", "/"), 400}}) {
    SCOPED_TRACE(status);
    const Logged logged = send_logged(server, bytes);
    EXPECT_EQ(logged.reply.status, status) << logged.reply.raw;
    EXPECT_EQ(logged.reply.header("content-length"), "0");
    EXPECT_EQ(logged.reply.body, "");
    // Present: no "Response was `None`." after the catcher, no fallback to 500.
    const std::string console = joined(logged.lines);
    EXPECT_EQ(console.find("Catcher failed."), std::string::npos) << console;
    // A 404 passes the Static handler, which prints the line once; the 400 for FOO reaches no
    // handler and prints none. One more than this would come from a catcher that took the empty
    // page for missing.
    EXPECT_EQ(std::count(logged.lines.begin(), logged.lines.end(), "   >> Response was `None`."),
              status == 404 ? 1 : 0)  // the one of the Static handler's own miss
        << console;
  }
}

TEST(ErrorPages, HeadOnAMissingFileGetsTheErrorLengthWithoutItsBytes) {
  struct Case {
    std::string_view why;
    Pages pages;
    int status;
    std::size_t length;
  };
  const Case cases[] = {
      {"the 404 page", {true, true, true}, 404, page_404.size()},
      {"the built-in document", {}, 500, document_html.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempSite site;
    lay_out(site, c.pages);
    RunningServer server = RunningServer::start(site);
    const Logged logged = send_logged(server, http_request("HEAD", "/missing.html"));
    EXPECT_EQ(logged.reply.status, c.status) << logged.reply.raw;
    // The length is the one a GET would get, 18 bytes for the 404 page, although none of them
    // follow.
    EXPECT_EQ(logged.reply.header("content-length"), std::to_string(c.length));
    EXPECT_EQ(logged.reply.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(logged.reply.body, "");  // the server closed without sending a byte of it
    expect_site_headers(logged.reply, true);
    const std::string console = joined(logged.lines);
    EXPECT_NE(console.find("No matching routes for HEAD /missing.html."), std::string::npos)
        << console;
    // HEAD is routed as itself first; when that finds nothing, the request is handled again as a
    // GET, which misses too. That is why "No matching routes" is expected for both methods. These
    // checks look for the lines' presence, not their order.
    EXPECT_NE(console.find("Autohandling HEAD request."), std::string::npos) << console;
    EXPECT_NE(console.find("No matching routes for GET /missing.html."), std::string::npos)
        << console;
  }
}

}  // namespace
}  // namespace hearth::testing
