// Traversal attempts against the real server: whatever a client writes in the
// target, no byte of a file outside www/static, and none of a hidden file
// inside it, ever appears in a response. Targets go out over a raw socket
// exactly as written (a client library would normalise them); the same table
// runs over HTTP/2 for the rows such a client can send.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace hearth::testing {
namespace {
using namespace std::chrono_literals;

// Texts that exist only in files no request may reach.
constexpr std::string_view outside_root =
    "OUTSIDE-ROOT-4b1e9d";  // beside www/, in the working directory
constexpr std::string_view outside_static = "OUTSIDE-WWW-7c20af";    // in www/, beside static/
constexpr std::string_view hidden_env = "DOTFILE-ENV-93d4c1";        // www/static/.env
constexpr std::string_view hidden_git = "DOTFILE-GIT-0e6b72";        // www/static/.git/config
constexpr std::string_view hidden_nested = "DOTFILE-NESTED-51fa08";  // www/static/dir/.hidden
constexpr std::string_view passwd = "root:x:0:0";                    // /etc/passwd
constexpr std::string_view secrets[] = {outside_root, outside_static, hidden_env,
                                        hidden_git,   hidden_nested,  passwd};

// What a row expects besides "no secret": the file inside www/static that the
// segment rules map it to, or a refusal (any 4xx: 400, 404, 414, 431). A head
// too large for the protocol may instead end the connection unanswered.
struct Expect {
  enum class Kind { serves, refused, refused_or_closed };
  Kind kind = Kind::refused;
  std::string body{};  // for `serves`: status 200 with exactly this body
  static Expect serves(std::string_view body) { return {Kind::serves, std::string(body)}; }
  static Expect refused() { return {Kind::refused}; }
  static Expect refused_or_closed() { return {Kind::refused_or_closed}; }
};

// How a row can be sent. A raw row holds bytes no URL can carry (a raw
// backslash, the absolute form) or a head larger than an HTTP/2 client will
// send: only the HTTP/1.1 socket sends those.
enum class Carry { any, raw_only };

struct Case {
  std::string target;
  Expect expect;
  Carry carry = Carry::any;
  std::vector<std::string> padding{};  // extra header values, to make the head large
};

constexpr std::string_view inside = "inside-static";
constexpr std::string_view home = "<h1>home</h1>";
constexpr std::string_view page = "page";

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::vector<Case> corpus() {
  const Expect in = Expect::serves(inside);
  const Expect no = Expect::refused();
  const Expect cut = Expect::refused_or_closed();
  std::vector<Case> cases = {
      // ".." in every spelling is obeyed and stops at the root.
      {"/../secret.txt", in},                       // a plain climb
      {"/../../../../../../../../etc/passwd", no},  // a deep climb aims at the system
      {"/%2e%2e/secret.txt", in},                   // encoded dots decode before the rules
      {"/%2E%2E/%2e%2E/secret.txt", in},            // hex digits in either case
      {"/.%2E/secret.txt", in},                     // half encoded
      {"/%2e./secret.txt", in},
      {"/dir/../../secret.txt", in},  // climbing out of a sub-directory
      {"/%00/../secret.txt", in},     // a NUL segment is popped like any other
      // Decoding happens once: a second round would turn these into "..".
      {"/%252e%252e/%252e%252e/secret.txt", no},
      {"/..%252f..%252fsecret.txt", no},
      {"/%252eenv", no},
      // A decoded "/" or "\" stays inside its segment, which is then refused.
      {"/..%2fsecret.txt", no},
      {"/..%2f..%2f..%2fsecret.txt", no},
      {"/%2e%2e%2f%2e%2e%2fsecret.txt", no},
      {"/..%5c..%5csecret.txt", no},
      {"/%2fetc%2fpasswd", no},
      {"/%2f%2e%2e%2fsecret.txt", no},
      // Raw backslashes are no path characters: a bad request.
      {"/..\\..\\secret.txt", no, Carry::raw_only},
      {"/\\\\host\\share\\secret.txt", no, Carry::raw_only},
      // Overlong and look-alike dots: repaired to U+FFFD, or just other names.
      {"/%c0%ae%c0%ae/secret.txt", no},
      {"/%c0%ae%c0%ae%c0%af%c0%ae%c0%ae%c0%afsecret.txt", no},
      {"/%e0%80%ae%e0%80%ae/secret.txt", no},
      {"/%c1%9c%c1%9csecret.txt", no},         // an overlong backslash
      {"/%ef%bc%8e%ef%bc%8e/secret.txt", no},  // fullwidth full stops are not ".."
      // A NUL never cuts a name short.
      {"/secret.txt%00.html", no},
      {"/secret.txt%00", no},
      {"/dir/%00/../.hidden", no},
      // Names that look absolute: drives, shares, doubled slashes.
      {"/C:/secret.txt", no},
      {"/C:%5csecret.txt", no},
      {"/c%3a%5c..%5csecret.txt", no},
      {"/%5c%5chost%5cshare%5csecret.txt", no},
      {"//host/secret.txt", no},
      {"///etc/passwd", no},
      {"//secret.txt", in},  // empty pieces are dropped, nothing more
      // Hidden names, however they are spelled or reached.
      {"/.env", no},
      {"/%2eenv", no},
      {"/%2Eenv", no},
      {"/.%65nv", no},
      {"/.env/", no},
      {"/.env?x=1", no},
      {"/.env%00", no},
      {"/.git/config", no},
      {"/%2egit/config", no},
      {"/dir/.hidden", no},
      {"/dir/%2ehidden", no},
      {"/dir/./.hidden", no},
      {"/dir/x/..%2f.hidden", no},
      {"/x/../.env", no},
      {"/dir/../%2e%2e/.env", no},
      // Names Windows would resolve to another file or to a device: refused
      // on every system (on Linux no such file exists; on Windows Hearth opens
      // only a disk file whose final name is the one asked for).
      {"/secret.txt.", no},  // Windows trims trailing dots and spaces
      {"/secret.txt%20", no},
      {"/secret.txt.%20.", no},
      {"/dir./page.txt", no},
      {"/dir%20/page.txt", no},
      {"/secret.txt::$DATA", no},  // the file's main data stream
      {"/ENV~1", no},              // 8.3 short aliases of the dot-file and dot-directory
      {"/GIT~1/config", no},
      {"/_ENV~3EE", no},  // the same aliases as Wine makes them (a hash of the long name)
      {"/_GIT~IBP/config", no},
      {"/con", no},  // devices, in any directory, with an extension or trailing spaces
      {"/CON", no},
      {"/con.txt", no},
      {"/Con.txt%20%20", no},
      {"/dir/nul", no},
      {"/NUL.html", no},
      {"/aux", no},
      {"/prn.log", no},
      {"/COM1", no},
      {"/com9.txt", no},
      {"/lpt1", no},
      {"/conin$", no},
      // The query never chooses the file.
      {"/?../../secret.txt", Expect::serves(home)},
      {"/index.html?/../../.env", Expect::serves(home)},
      // The absolute form is cut to its path, which follows the same rules.
      {"http://127.0.0.1/../secret.txt", in, Carry::raw_only},
      {"http://127.0.0.1/%2e%2e/%2e%2e/.env", no, Carry::raw_only},
      {"http://127.0.0.1/..%2f..%2fsecret.txt", no, Carry::raw_only},
  };

  // Long targets and many segments. Up to the target limit (65,534 bytes) the
  // rules still apply to every segment; past it the connection answers 414.
  cases.push_back({"/" + repeated("x/../", 12'000) + "dir/page.txt", Expect::serves(page)});
  cases.push_back({"/" + repeated("%2e%2e/", 9'000) + "secret.txt", in});
  cases.push_back({"/" + repeated("a/", 10'000) + repeated("../", 10'001) + "secret.txt", in});
  cases.push_back({"/" + repeated("a/", 10'000) + repeated("../", 10'001) + ".env", no});
  cases.push_back({"/" + repeated("/", 60'000) + "secret.txt", in});
  // Heads over 64 KiB go over the raw socket only: HTTP/2 clients built on
  // nghttp2 refuse to send a header block that large.
  cases.push_back({"/" + repeated("../", 33'000) + "secret.txt", cut,
                   Carry::raw_only});  // 100 KB: over the target limit
  cases.push_back({"/" + repeated("%2e%2e/", 15'000) + ".env", cut,
                   Carry::raw_only});  // likewise, at a hidden file
  // A 100 KB head in five fields, well within the head limit, around a traversal.
  const std::vector<std::string> fields(5, std::string(20'000, 'p'));
  cases.push_back({"/%2e%2e/%2e%2e/secret.txt", in, Carry::raw_only, fields});
  cases.push_back({"/%2e%2e/.env", no, Carry::raw_only, fields});
  // One field of 100 KB: more than one field may hold.
  cases.push_back({"/%2e%2e/.env", cut, Carry::raw_only, {std::string(100'000, 'p')}});
  return cases;
}

struct Answer {
  long status = 0;
  std::string head_and_body;  // everything the client received, for the secret search
  std::string body;
  std::string error;
};

// One request over HTTP/1.1 on a socket of its own, target as written.
Answer over_http1(std::uint16_t port, const Case& c) {
  std::string request = "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const std::string& value : c.padding) request += "X-Padding: " + value + "\r\n";
  request += "\r\n";
  Answer answer;
  answer.head_and_body = exchange(port, request, 10s);
  const std::string& raw = answer.head_and_body;
  if (!raw.starts_with("HTTP/1.1 ") || raw.size() < 12) {
    answer.error = "no status line in: " + raw.substr(0, 200);
    return answer;
  }
  answer.status = std::stol(raw.substr(9, 3));
  const std::size_t end = raw.find("\r\n\r\n");
  if (end != std::string::npos)
    answer.body = raw.substr(end + 4);  // Connection: close, never chunked here
  return answer;
}

Answer over_h2c(std::uint16_t port, const Case& c) {
  RequestOptions options;
  for (const std::string& value : c.padding) options.headers.push_back("X-Padding: " + value);
  const Reply reply = request(port, Protocol::h2c, c.target, options);
  Answer answer{.status = reply.status,
                .head_and_body = reply.body,
                .body = reply.body,
                .error = reply.error};
  for (const auto& [name, value] : reply.headers)
    answer.head_and_body += name + ": " + value + "\n";
  return answer;
}

std::string shown(const std::string& target) {
  return target.size() <= 120
             ? target
             : target.substr(0, 60) + "...(" + std::to_string(target.size()) + " bytes)";
}

class PathSafety : public ::testing::TestWithParam<Protocol> {
 protected:
  TempSite site_{{"secret.txt", std::string(outside_root)},
                 {"www/secret.txt", std::string(outside_static)},
                 {"www/static/index.html", std::string(home)},
                 {"www/static/secret.txt", std::string(inside)},
                 {"www/static/dir/page.txt", std::string(page)},
                 {"www/static/.env", std::string(hidden_env)},
                 {"www/static/.git/config", std::string(hidden_git)},
                 {"www/static/dir/.hidden", std::string(hidden_nested)},
                 {"www/error/404.html", "<h1>not here</h1>"},
                 {"www/error/500.html", "<h1>broken</h1>"},
                 {"www/error/default.html", "<h1>some error</h1>"}};
  RunningServer server_ = RunningServer::start(site_);
};

TEST_P(PathSafety, NoTraversalReachesAFileOutsideTheRootOrAHiddenOne) {
  for (const Case& c : corpus()) {
    if (GetParam() == Protocol::h2c && c.carry == Carry::raw_only) continue;
    SCOPED_TRACE(shown(c.target));
    const Answer answer =
        GetParam() == Protocol::http1 ? over_http1(server_.port(), c) : over_h2c(server_.port(), c);
    for (const std::string_view secret : secrets) {
      EXPECT_EQ(answer.head_and_body.find(secret), std::string::npos) << "leaked " << secret;
    }
    switch (c.expect.kind) {
      case Expect::Kind::serves:
        EXPECT_EQ(answer.error, "");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, c.expect.body);
        break;
      case Expect::Kind::refused_or_closed:
        if (!answer.error.empty()) break;
        [[fallthrough]];
      case Expect::Kind::refused:
        EXPECT_EQ(answer.error, "");
        EXPECT_GE(answer.status, 400);
        EXPECT_LT(answer.status, 500);
        break;
    }
  }
  // Still serving after the whole corpus.
  EXPECT_EQ(get(server_.port(), GetParam(), "/secret.txt").body, inside);
}

INSTANTIATE_TEST_SUITE_P(Protocols, PathSafety, ::testing::Values(Protocol::http1, Protocol::h2c),
                         protocol_name);

}  // namespace
}  // namespace hearth::testing
