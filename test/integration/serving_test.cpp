// The site's files over HTTP: mapping, index files, HEAD, methods, the
// method override, traversal attempts, and the connection layer's own answers.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace hearth::testing {
namespace {
using namespace std::chrono_literals;

// Each test runs twice, over HTTP/1.1 and over cleartext HTTP/2, because the parameter is passed
// to every request it makes. GoogleTest builds a new fixture object for each run, so each run has
// its own site and server process output, and log searches can't match lines left by another test.
class ServesSite : public ::testing::TestWithParam<Protocol> {
 protected:
  // The contents are chosen so that a body shows which file was read: "inside" and "outside the
  // root" tell the two secret.txt files apart, and each error page has its own text. The dot names
  // really exist on disk, so a 404 for them shows a refusal and not a missing file.
  TempSite site_{{"www/static/index.html", "<h1>home</h1>"},
                 {"www/static/docs/index.html", "<h1>docs</h1>"},
                 {"www/static/style.css", "body { color: red; }"},
                 {"www/static/Photo.PNG", "png bytes"},
                 {"www/static/archive.tar.gz", "gz bytes"},
                 {"www/static/README", "plain"},
                 {"www/static/empty.txt", ""},
                 {"www/static/secret.txt", "inside"},
                 {"www/static/.env", "SECRET=1"},
                 {"www/static/dir/.hidden/x", "hidden"},
                 {"www/secret.txt", "outside the root"},
                 {"www/error/404.html", "<h1>not here</h1>"},
                 {"www/error/500.html", "<h1>broken</h1>"},
                 {"www/error/default.html", "<h1>some error</h1>"}};
  // Must stay declared after site_: members are initialised in declaration order, so the files
  // exist before the server starts, and are destroyed in reverse, so the server goes before its
  // site.
  RunningServer server_ = RunningServer::start(site_);
};

TEST_P(ServesSite, RootIsAnsweredWithIndexHtmlAndTheFourHeaders) {
  const Reply reply = get(server_.port(), GetParam(), "/");
  // A transport error ends the test here, since the checks below would only repeat it as wrong
  // statuses and missing headers.
  ASSERT_EQ(reply.error, "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
  // The byte count of <h1>home</h1>: 4 for the opening tag, 4 for the word and 5 for the closing
  // tag.
  EXPECT_EQ(reply.header("content-length"), "13");
  EXPECT_EQ(reply.header("server"), "Hearth");
  EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(reply.header("x-frame-options"), "SAMEORIGIN");
  EXPECT_EQ(reply.header("permissions-policy"), "interest-cohort=()");
  EXPECT_EQ(reply.body, "<h1>home</h1>");
}

TEST_P(ServesSite, PathsMapToFilesByTheSegmentRules) {
  struct Case {
    std::string_view target;
    long status;
    std::string_view body;
  };
  // For "/a/%2e%2e/secret.txt" the segments decode to "a", "..", "secret.txt"; ".." removes "a"
  // and www/static/secret.txt is left. In "/../../secret.txt" there is nothing to remove, so both
  // climbs do nothing and the body is "inside", not the text of www/secret.txt. A lone "." is not
  // skipped the way ".." is obeyed: "/./secret.txt" is a 404 although secret.txt exists.
  const Case cases[] = {
      {"/docs", 200, "<h1>docs</h1>"},  // a directory without "/" gets its index, no redirect
      {"/docs/", 200, "<h1>docs</h1>"},
      {"/x/..", 200, "<h1>home</h1>"},                // ".." pops the segment before it
      {"/../../secret.txt", 200, "inside"},           // and never climbs above the root
      {"/a/%2e%2e/secret.txt", 200, "inside"},        // decoding comes before the rules
      {"//style.css/", 200, "body { color: red; }"},  // empty pieces are dropped
      {"/secret.txt?x=1", 200, "inside"},             // the query does not choose the file
      {"/.env", 404, "<h1>not here</h1>"},            // hidden names are refused even when present
      {"/dir/.hidden/x", 404, "<h1>not here</h1>"},
      {"/./secret.txt", 404, "<h1>not here</h1>"},
      {"/a%2Fb.txt", 404, "<h1>not here</h1>"},  // a decoded "/" inside one segment
      {"/a%5Cb.txt", 404, "<h1>not here</h1>"},  // a decoded "\" inside one segment
      {"/C:x.txt", 404, "<h1>not here</h1>"},
      {"/missing.html", 404, "<h1>not here</h1>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = get(server_.port(), GetParam(), c.target);
    // This leaves the whole test, not just the row, so a transport error hides the results of
    // later rows; wrong statuses and bodies let the loop go on.
    ASSERT_EQ(reply.error, "");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_P(ServesSite, ContentTypeFollowsTheExtensionIgnoringCase) {
  EXPECT_EQ(get(server_.port(), GetParam(), "/Photo.PNG").header("content-type"), "image/png");
  // Only the last extension counts: ".gz" decides and ".tar" is ignored.
  EXPECT_EQ(get(server_.port(), GetParam(), "/archive.tar.gz").header("content-type"),
            "application/gzip");
  const Reply plain = get(server_.port(), GetParam(), "/README");
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.header("content-type").has_value());  // no fallback type
  // An empty file is still a found file: it must give 200 and an explicit length of 0, not a 404
  // or a missing header.
  const Reply empty = get(server_.port(), GetParam(), "/empty.txt");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("content-length"), "0");
  EXPECT_EQ(empty.body, "");
}

TEST_P(ServesSite, HeadKeepsTheLengthAndSendsNoBody) {
  const Reply reply = request(server_.port(), GetParam(), "/style.css", {.method = "HEAD"});
  ASSERT_EQ(reply.error, "");
  EXPECT_EQ(reply.status, 200);
  // The length of "body { color: red; }", which a GET would send; the empty body below must not
  // turn it into 0.
  EXPECT_EQ(reply.header("content-length"), "20");
  EXPECT_EQ(reply.header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(reply.header("x-frame-options"), "SAMEORIGIN");
  EXPECT_EQ(reply.body, "");
  // Log text travels separately from the response and may arrive after it, so the test waits for
  // it instead of reading the output once.
  EXPECT_TRUE(server_.wait_for_output("Autohandling HEAD request."));
}

TEST_P(ServesSite, OtherMethodsGet404UnlessTheFormOverridesThem) {
  // /index.html exists, so the 404 comes from the method alone; the server does not answer 405.
  const Reply post = request(server_.port(), GetParam(), "/index.html",
                             {.method = "POST", .body = "a=b", .has_body = true});
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.body, "<h1>not here</h1>");
  EXPECT_EQ(request(server_.port(), GetParam(), "/index.html", {.method = "DELETE"}).status, 404);

  // The value must end within the bytes read ahead: the first 14 of this body are
  // "_method=GET&x=", where "&" already closes GET. The content type matters too, as the POST
  // above without it is not overridden.
  const RequestOptions form{.method = "POST",
                            .headers = {"Content-Type: application/x-www-form-urlencoded"},
                            .body = "_method=GET&x=1",
                            .has_body = true};
  const Reply overridden = request(server_.port(), GetParam(), "/index.html", form);
  EXPECT_EQ(overridden.status, 200);
  EXPECT_EQ(overridden.body, "<h1>home</h1>");

  // Only 14 bytes are read ahead, so "options" is cut to "option": no override.
  RequestOptions cut = form;
  // "_method=" takes 8 of the 14 bytes and leaves 6 for the value, one fewer than "options" needs.
  cut.body = "_method=options";
  EXPECT_EQ(request(server_.port(), GetParam(), "/index.html", cut).status, 404);
}

TEST_P(ServesSite, RequestLinesAppearOnTheConsole) {
  get(server_.port(), GetParam(), "/missing.html");
  // The last line of the sequence is awaited before the output is copied; copying earlier could
  // catch the log half written.
  ASSERT_TRUE(server_.wait_for_output("Response succeeded."));
  const std::string out = server_.output();
  // Each search starts where the previous one matched, so the lines must appear in this order, not
  // merely somewhere. A miss gives npos, and a search from npos also misses, so the first failing
  // check below names the line that is absent or out of place.
  const std::size_t line = out.find("GET /missing.html:");
  const std::size_t matched = out.find("Matched: (Static: www/static/) GET /<path..> [10]", line);
  const std::size_t none = out.find("Response was `None`.", matched);
  const std::size_t forward = out.find("Outcome: Forward", none);
  const std::size_t no_match = out.find("No matching routes for GET /missing.html.", forward);
  const std::size_t catcher =
      out.find("Responding with registered (not_found) 404 catcher.", no_match);
  const std::size_t succeeded = out.find("Response succeeded.", catcher);
  EXPECT_NE(line, std::string::npos) << out;
  EXPECT_NE(matched, std::string::npos) << out;
  EXPECT_NE(none, std::string::npos) << out;
  EXPECT_NE(forward, std::string::npos) << out;
  EXPECT_NE(no_match, std::string::npos) << out;
  EXPECT_NE(catcher, std::string::npos) << out;
  EXPECT_NE(succeeded, std::string::npos) << out;
}

// The TEST_P bodies above run only through this instantiation; a protocol added here runs all of
// them.
INSTANTIATE_TEST_SUITE_P(Protocols, ServesSite, ::testing::Values(Protocol::http1, Protocol::h2c),
                         protocol_name);

// ---- HTTP/1.1 specifics, over raw sockets ---------------------------------

class Http1Layer : public ::testing::Test {
 protected:
  // The tests below rely on this site for an index page, style.css, docs/ and the default error
  // page, so changing its texts breaks their body checks.
  TempSite site_{TempSite::standard()};
  RunningServer server_ = RunningServer::start(site_);
};

TEST_F(Http1Layer, ExtensionMethodIsABadRequestAnsweredByDefaultHtml) {
  const std::string reply =
      exchange(server_.port(), "FOO / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
  EXPECT_NE(reply.find("<h1>some error</h1>"), std::string::npos) << reply;
  // The search is case-sensitive and works because this server writes header names in lower case,
  // as HeaderNamesAreLowerCaseWithADate checks; with "Server:" on the wire this check would pass
  // unnoticed.
  EXPECT_EQ(reply.find("server:"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("x-frame-options"), std::string::npos) << reply;
  EXPECT_TRUE(server_.wait_for_output("Bad incoming request: invalid or unrecognized method: FOO"));
}

TEST_F(Http1Layer, TargetOutsideTheOriginFormIsABadRequest) {
  // RFC 3986 allows none of "|", "[" and "{" unencoded in a path. Each target gets its own
  // connection.
  for (std::string_view target : {"/a|b", "/a[b", "/a{b"}) {
    SCOPED_TRACE(target);
    const std::string reply =
        exchange(server_.port(), "GET " + std::string(target) +
                                     " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
  }
}

TEST_F(Http1Layer, OversizedHeadGets431WithoutServerAndTheConnectionCloses) {
  RawClient client(server_.port());
  // The field value alone is longer than the 417,792 bytes a whole head may have.
  const std::string head =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(420'000, 'a') + "\r\n\r\n";
  client.send(head);
  const std::string reply = client.receive(5s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 ")) << reply.substr(0, 200);
  EXPECT_EQ(reply.find("server:"), std::string::npos);
  // The refusal has no error page, unlike the 400 for an unknown method.
  EXPECT_NE(reply.find("content-length: 0\r\n"), std::string::npos);
}

// A request head of exactly `size` bytes (request line, fields and the empty
// line that ends them) of one of three shapes, asking to close after it.
enum class HeadShape { one_huge_field, many_fields, long_target };

// The final X-Pad field makes up whatever is missing. For one_huge_field and 417,792 bytes, the
// lines before it take 44, "X-Pad: " 7 and the ending 4, so the value is 417,737 bytes. The sizes
// are unsigned, so a size too small for the shape would wrap round to a huge padding; long_target
// needs at least 65,588.
std::string head_of(HeadShape shape, std::size_t size) {
  std::string head = "GET /";
  // "/" and "?" are the 2 subtracted, so the target is exactly 65,534 bytes. The filler sits in
  // the query, which leaves the path "/" and lets an accepted head be answered with 200.
  if (shape == HeadShape::long_target)
    head += "?" + std::string(65'534 - 2, 'q');  // 414 only past 65,534
  head += " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  if (shape == HeadShape::many_fields) {
    // Stopping 200 bytes short leaves room for X-Pad: a field here is about 50 bytes, so the last
    // one can't use up the space that the padding line needs.
    for (int i = 0; head.size() < size - 200; ++i)
      head += fmt::format("X-F{}: {}\r\n", i, std::string(40, 'v'));
  }
  const std::string start = "X-Pad: ", end = "\r\n\r\n";
  head += start + std::string(size - head.size() - start.size() - end.size(), 'p') + end;
  // The callers tell sizes apart by a single byte, so a miscount here would otherwise look like a
  // wrong limit in the server.
  EXPECT_EQ(head.size(), size);
  return head;
}

TEST_F(Http1Layer, HeadIsRefusedWith431ExactlyWhenItExceeds417792Bytes) {
  struct Case {
    const char* name;
    HeadShape shape;
  };
  const Case shapes[] = {
      // One field far longer than Beast's fields hold (64 KiB): once 431
      // for any field of 65,534 bytes or more.
      {"one huge field", HeadShape::one_huge_field},
      // Thousands of small fields: the limit is on the head, not per field.
      {"many fields", HeadShape::many_fields},
      // A target at the 414 rule's edge counts towards the same limit.
      {"long target", HeadShape::long_target},
  };
  // All at once, in pieces smaller than a read, and in pieces larger than
  // one: the limit once moved with the size of the first read.
  const std::size_t pieces[] = {0, 1000, 70'001};
  for (const Case& shape : shapes) {
    for (const std::size_t piece : pieces) {
      // The largest accepted head and the smallest refused one; together they pin the limit to the
      // byte for each shape and way of sending.
      for (const auto& [size, status] :
           {std::pair{std::size_t{417'792}, "200"}, std::pair{std::size_t{417'793}, "431"}}) {
        SCOPED_TRACE(fmt::format("{}, {} bytes, pieces of {}", shape.name, size, piece));
        RawClient client(server_.port());
        client.send_in_pieces(head_of(shape.shape, size), piece);
        const std::string reply = client.receive(scaled(5s));
        EXPECT_TRUE(reply.starts_with(fmt::format("HTTP/1.1 {} ", status))) << reply.substr(0, 200);
      }
    }
  }
  EXPECT_EQ(get(server_.port(), Protocol::http1, "/").status, 200) << "the server goes on";
}

TEST_F(Http1Layer, MalformedHeadGets400WithNoBody) {
  // A line without a colon is no header field, so the head never becomes a request. FOO above does
  // parse, which is why it gets the default page and this gets an empty answer.
  const std::string reply = exchange(server_.port(), "GET / HTTP/1.1\r\nBad Header\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
  EXPECT_NE(reply.find("content-length: 0\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("server:"), std::string::npos) << reply;
}

TEST_F(Http1Layer, HeaderNamesAreLowerCaseWithADate) {
  const std::string reply =
      exchange(server_.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The leading line break ties the name to the start of a header line, and the case-sensitive
  // search rejects "Content-Type".
  EXPECT_NE(reply.find("\r\ncontent-type: text/html; charset=utf-8\r\n"), std::string::npos)
      << reply;
  EXPECT_NE(reply.find("\r\ndate: "), std::string::npos) << reply;
  EXPECT_NE(reply.find(" GMT\r\n"), std::string::npos) << reply;
}

TEST_F(Http1Layer, UnreadBodiesDoNotDesynchronisePipelinedRequests) {
  RawClient client(server_.port());
  // All four requests leave in one send, and only the last asks to close. If the first body were
  // left unread, its "hello world" would run into the next request line and spoil it; the third
  // checks the same for a chunked body.
  client.send(
      "POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world"
      "GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
      "GET /docs/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string replies = client.receive(5s);
  // The statuses alternate 404, 200, 404, 200, and each search starts from the previous match, so
  // a lost or misplaced answer breaks the chain.
  const std::size_t first = replies.find("HTTP/1.1 404 ");
  const std::size_t second = replies.find("HTTP/1.1 200 ", first);
  const std::size_t third = replies.find("HTTP/1.1 404 ", second);
  const std::size_t fourth = replies.find("HTTP/1.1 200 ", third);
  ASSERT_NE(first, std::string::npos) << replies;
  ASSERT_NE(second, std::string::npos) << replies;
  EXPECT_NE(replies.find("body { color: red; }", second), std::string::npos);
  ASSERT_NE(third, std::string::npos) << replies;
  ASSERT_NE(fourth, std::string::npos) << replies;
  EXPECT_NE(replies.find("<h1>docs</h1>", fourth), std::string::npos);
}

TEST_F(Http1Layer, InvalidUtf8HeaderIsDroppedWithTwoWarnings) {
  // The bytes FF and FE occur nowhere in valid UTF-8. Only that field is lost: the request itself
  // must still succeed.
  const std::string reply = exchange(
      server_.port(), "GET / HTTP/1.1\r\nHost: x\r\nX-Odd: \xff\xfe\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  EXPECT_TRUE(server_.wait_for_output("Header 'X-Odd' contains invalid UTF-8"));
  EXPECT_TRUE(
      server_.wait_for_output("Hearth only supports UTF-8 header values. Dropping header."));
}

// ---- Start-up -------------------------------------------------------------

TEST(StartUp, MissingOrFileSiteRootEndsWith101BeforeBinding) {
  for (const bool as_file : {false, true}) {
    SCOPED_TRACE(as_file ? "www/static is a file" : "www/static is missing");
    // The one file here creates www/error but not www/static, which is the missing case; writing a
    // plain file at that path makes the other. Both must end with the same messages.
    TempSite site{{"www/error/404.html", "x"}};
    if (as_file) site.write("www/static", "not a directory");
    std::string out, err;
    const Exit exit = RunningServer::run_to_exit(site, {}, &out, &err);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 101);
    EXPECT_NE(out.find("Static path 'www/static' is not a directory."), std::string::npos) << out;
    EXPECT_NE(out.find("Aborting early to prevent inevitable handler failure."), std::string::npos)
        << out;
    // The launch message must be absent, which shows that the check stopped the start-up before
    // that point.
    EXPECT_EQ(out.find("launched"), std::string::npos) << out;
    EXPECT_NE(err.find("bad Static path: refusing to continue"), std::string::npos) << err;
    EXPECT_NE(err.find("'main'"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace hearth::testing
