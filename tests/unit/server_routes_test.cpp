/*
 * Checks the router's fixed answers, its CORS headers and its Host check by handing it requests
 * built in memory, with no socket opened. A bare state made of a config and a request counter goes
 * into a Router, run() drives handle() to its response, and body and headers are compared as exact
 * text. The Host check comes before routing and before the CORS step, so a refused request carries
 * no headers at all, while even a 404 carries the CORS pair. Parsing of bind addresses, and the
 * refusal to create a server on a host name, are tested without a router.
 */
#include <gtest/gtest.h>

#include "server/cors.hpp"
#include "server/router.hpp"
#include "server/server.hpp"
#include "server_test_support.hpp"

namespace quorvane::server {
namespace {

using testing::run;

// The counter is set because the /stats answer reads it; each state gets its own, starting at
// zero.
std::shared_ptr<AppState> service_state(config::Config config = {}) {
  auto state = std::make_shared<AppState>();
  state->config = std::move(config);
  state->request_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  return state;
}

http::Request request(std::string method, std::string path) {
  http::Request r;
  r.method = std::move(method);
  // Copied into the target first, since the following line moves path away.
  r.target = path;
  r.path = std::move(path);
  return r;
}

// Returns a reference into the response, so the response must outlive its use. std::get throws if
// the body is not a plain string.
const std::string& body_of(const http::Response& response) { return std::get<std::string>(response.body); }

// Keeps order and duplicates, so comparing the result with a literal list also fails on an extra,
// missing or moved header.
std::vector<std::pair<std::string, std::string>> headers_of(const http::Response& response) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : response.headers) out.emplace_back(h.name, h.value);
  return out;
}

// The order is part of the expectation: the handler's content-type first, then what the CORS step
// adds.
const std::vector<std::pair<std::string, std::string>> kJsonWithCors{
    {"content-type", "application/json"},
    {"access-control-allow-origin", "*"},
    {"vary", "origin, access-control-request-method, access-control-request-headers"}};

TEST(ServiceRoutes, AnswerExactCompactBodiesForEveryMethod) {
  config::Config config;
  config.llm.model = "tiny-model";
  auto state = service_state(config);
  // Set to a value other than the initial zero, so /stats must really read it. The cases send nine
  // requests in all and the count stays at 2 to the end, so these routes do not add to it.
  state->request_counter->store(2);
  const Router router(state);
  struct Case {
    std::string path;
    std::string body;
  };
  // The members stand in alphabetical order without spaces, and the comparison is on the text, so
  // a change of order or spacing fails as much as a change of value.
  const std::vector<Case> cases{
      {"/health", R"({"service":"quorvane","status":"healthy","version":"0.1.0"})"},
      {"/v1/models",
       R"({"data":[{"created":1700000000,"id":"tiny-model","object":"model","owned_by":"quorvane"}],"object":"list"})"},
      {"/stats",
       R"({"image_pipeline_enabled":true,"local_llm":"http://127.0.0.1:8081/v1/chat/completions","requests_processed":2,"tool_execution_enabled":true,"upstream":")" +
           config.server.upstream_url + R"("})"},
  };
  for (const auto& c : cases) {
    // A path is matched whatever the method, so POST and DELETE get the same body as GET.
    for (const char* method : {"GET", "POST", "DELETE"}) {
      auto response = run(router.handle(request(method, c.path)));
      EXPECT_EQ(response.status, 200) << c.path << " " << method;
      EXPECT_EQ(body_of(response), c.body) << c.path << " " << method;
      EXPECT_EQ(headers_of(response), kJsonWithCors) << c.path;
    }
  }
}

TEST(ServiceRoutes, UnknownPathIs404WithEmptyBodyAndCors) {
  const Router router(service_state());
  // Paths match as a whole: a trailing slash, a prefix of a longer route, or a query left inside
  // the path does not match. "/" is unknown here although a state with metrics on serves a page
  // there.
  for (const char* path : {"/", "/health/", "/v1/chat", "/stats?x=1"}) {
    auto r = request("GET", path);
    auto response = run(router.handle(r));
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(body_of(response), "");
    // An empty body brings no content-type, so the two CORS headers are the complete list.
    EXPECT_EQ(headers_of(response),
              (std::vector<std::pair<std::string, std::string>>{
                  {"access-control-allow-origin", "*"},
                  {"vary", "origin, access-control-request-method, access-control-request-headers"}}));
  }
}

TEST(ServiceRoutes, QueryIsNotPartOfThePath) {
  const Router router(service_state());
  auto r = request("GET", "/health");
  // Changes the target alone; the router matches on path, so whoever builds the request has to
  // split off the query beforehand.
  r.target = "/health?verbose=1";
  EXPECT_EQ(run(router.handle(r)).status, 200);
}

TEST(Cors, OptionsIsAPreflightOnAnyPath) {
  // The chat route has no pipeline here: a preflight must not reach it.
  const Router router(service_state());
  for (const char* path : {"/v1/chat/completions", "/health", "/nowhere"}) {
    auto response = run(router.handle(request("OPTIONS", path)));
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(body_of(response), "");
    auto headers = headers_of(response);
    // Searches instead of comparing the whole list, so a preflight may carry further headers and
    // in any order.
    EXPECT_NE(std::find(headers.begin(), headers.end(),
                        std::pair<std::string, std::string>{"access-control-allow-methods", "GET,POST,OPTIONS"}),
              headers.end());
    EXPECT_NE(std::find(headers.begin(), headers.end(),
                        std::pair<std::string, std::string>{"access-control-allow-headers", "*"}),
              headers.end());
    EXPECT_NE(std::find(headers.begin(), headers.end(),
                        std::pair<std::string, std::string>{"access-control-allow-origin", "*"}),
              headers.end());
  }
}

// An origin set earlier gives way to "*", since a response may carry just one such field. The
// earlier vary stays, and the CORS value is added as a second field of that name, so caches see
// both.
TEST(Cors, AllowOriginReplacesAndVaryIsAppended) {
  http::Response response;
  response.headers = {{"vary", "accept"}, {"access-control-allow-origin", "https://x.example"}};
  apply_cors(response);
  EXPECT_EQ(headers_of(response),
            (std::vector<std::pair<std::string, std::string>>{
                {"vary", "accept"},
                {"access-control-allow-origin", "*"},
                {"vary", "origin, access-control-request-method, access-control-request-headers"}}));
}

TEST(SocketAddress, AcceptsOnlyLiteralAddressesWithPort) {
  struct Case {
    std::string text;
    std::string formatted;  // empty: rejected
  };
  // 65536 is one past the largest 16-bit port and 256 one past the largest IPv4 octet. An IPv6
  // address needs its brackets, or its last group could not be told from the port. Names are not
  // resolved, a missing or empty port gets no default, and leading space is not trimmed.
  const std::vector<Case> cases{
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:8080", "0.0.0.0:8080"},
      {"[::]:8080", "[::]:8080"},
      {"[::1]:9", "[::1]:9"},
      {"localhost:8080", ""},
      {"8080", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:65536", ""},
      {"256.0.0.1:80", ""},
      {"::1:8080", ""},
      {"[::1]8080", ""},
      {"", ""},
      {" 127.0.0.1:8080", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_address(c.text);
    if (c.formatted.empty()) {
      ASSERT_FALSE(parsed) << c.text;
      // All rejected texts give this one message, whichever part was wrong.
      EXPECT_EQ(parsed.error(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(parsed) << c.text;
      // Formatting the parsed address must give back the input, which also shows that the port was
      // read correctly.
      EXPECT_EQ(format_socket_address(*parsed), c.formatted);
    }
  }
}

TEST(ServerCreate, RejectsHostNameBind) {
  config::Config config;
  config.server.bind = "localhost:8080";
  auto server = Server::create(config, nullptr);
  ASSERT_FALSE(server);
  // The parser's message is wrapped in the config validation error, so a bad bind address is
  // reported when the server is created.
  EXPECT_EQ(server.error().debug(), R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
}

// The Host check against DNS rebinding runs before everything else, preflights
// included: a refused request gets an empty 403 and no CORS headers.
TEST(HostCheck, LoopbackBindAnswersOnlyLoopbackNames) {
  config::Config config;
  // The port matters as well as the name: a Host with a port must name 8080, and one without a
  // port is accepted.
  config.server.bind = "127.0.0.1:8080";
  const Router router(service_state(config));
  struct Case {
    std::vector<std::string> hosts;          // the `host` fields sent
    std::optional<std::string> authority;    // HTTP/2 :authority
    int status;
  };
  // Case is ignored and a single trailing dot is allowed, but not two. A missing Host passes while
  // an empty one is refused, as is "localhost:" with nothing after the colon. Names are compared
  // whole, so a loopback name used as the first part of a longer one does not help. Two Host
  // fields are refused even when equal, and a good Host does not make up for a foreign :authority.
  const std::vector<Case> cases{
      {{"127.0.0.1:8080"}, {}, 200},
      {{"127.0.0.1"}, {}, 200},
      {{"localhost:8080"}, {}, 200},
      {{"localhost"}, {}, 200},
      {{"LocalHost:8080"}, {}, 200},
      {{"localhost.:8080"}, {}, 200},
      {{"[::1]:8080"}, {}, 200},
      {{"[::1]"}, {}, 200},
      {{}, {}, 200},  // no Host at all: not a browser
      {{}, {"localhost:8080"}, 200},
      {{"127.0.0.1:8081"}, {}, 403},  // another port: another origin
      {{"rebound.example:8080"}, {}, 403},
      {{"rebound.example"}, {}, 403},
      {{"localhost.rebound.example:8080"}, {}, 403},
      {{"127.0.0.1.nip.example:8080"}, {}, 403},
      {{"127.0.0.2:8080"}, {}, 403},
      {{"[::2]:8080"}, {}, 403},
      {{"[::1"}, {}, 403},
      {{"localhost:"}, {}, 403},
      {{"localhost:80x"}, {}, 403},
      {{"localhost:8080:8080"}, {}, 403},
      {{""}, {}, 403},
      {{"localhost..:8080"}, {}, 403},
      {{"localhost:8080", "rebound.example"}, {}, 403},
      {{"localhost:8080", "localhost:8080"}, {}, 403},  // two Host fields
      {{}, {"rebound.example:8080"}, 403},
      {{"localhost:8080"}, {"rebound.example:8080"}, 403},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "OPTIONS"}) {
      auto r = request(method, "/health");
      for (const auto& host : c.hosts) r.headers.push_back({"host", host});
      // These fields make it a genuine browser preflight, which would be answered with 200 and
      // CORS headers if the Host check came later.
      if (std::string_view(method) == "OPTIONS") {
        r.headers.push_back({"origin", "http://rebound.example:8080"});
        r.headers.push_back({"access-control-request-method", "POST"});
      }
      r.authority = c.authority;
      const auto response = run(router.handle(std::move(r)));
      const std::string label = method + std::string(" ") + (c.hosts.empty() ? "-" : c.hosts[0]) + " / " +
                                c.authority.value_or("-");
      if (c.status == 403) {
        EXPECT_EQ(response.status, 403) << label;
        EXPECT_EQ(body_of(response), "") << label;
        // Without CORS headers the calling page cannot read even the refusal.
        EXPECT_TRUE(response.headers.empty()) << label;
      } else {
        EXPECT_EQ(response.status, 200) << label;
      }
    }
  }
}

TEST(HostCheck, ConfiguredNamesAndBindAddressesDecide) {
  struct Case {
    std::string bind;
    std::vector<std::string> allowed;
    std::string host;
    int status;
  };
  // Without a list, a loopback bind accepts the loopback names and its own address, while any
  // other bind accepts every Host. A list takes the place of that rule: an entry without a port
  // matches the name with the bind port or with none, an entry with a port requires that port even
  // if the bind port differs, and "*" lifts the check. With bind port 0 the real port is not known
  // from the config, so 41234 passes and the name alone decides.
  const std::vector<Case> cases{
      {"0.0.0.0:8080", {}, "rebound.example:8080", 200},  // bound elsewhere: any
      {"192.168.1.5:8080", {}, "rebound.example", 200},
      {"127.0.0.5:9000", {}, "127.0.0.5:9000", 200},  // the bind address itself
      {"127.0.0.5:9000", {}, "127.0.0.1:9000", 200},
      {"127.0.0.5:9000", {}, "127.0.0.5:8080", 403},
      {"[::1]:8080", {}, "[::1]:8080", 200},
      {"[::1]:8080", {}, "localhost:8080", 200},
      {"[::1]:8080", {}, "rebound.example:8080", 403},
      {"127.0.0.1:0", {}, "localhost:41234", 200},  // port chosen at bind time
      {"127.0.0.1:0", {}, "rebound.example:41234", 403},
      {"0.0.0.0:8080", {"proxy.internal"}, "proxy.internal:8080", 200},
      {"0.0.0.0:8080", {"proxy.internal"}, "PROXY.INTERNAL", 200},
      {"0.0.0.0:8080", {"proxy.internal"}, "localhost:8080", 403},  // a list replaces the automatic names
      {"0.0.0.0:8080", {"proxy.internal:9000"}, "proxy.internal:8080", 403},
      {"0.0.0.0:8080", {"proxy.internal:9000"}, "proxy.internal:9000", 200},
      {"127.0.0.1:8080", {"[fd00::1]:8080"}, "[FD00::1]:8080", 200},
      {"127.0.0.1:8080", {"*"}, "rebound.example", 200},
  };
  for (const auto& c : cases) {
    // A fresh config and router per case, so that no allowed name carries over to the next.
    config::Config config;
    config.server.bind = c.bind;
    config.server.allowed_hosts = c.allowed;
    const Router router(service_state(config));
    auto r = request("GET", "/health");
    r.headers.push_back({"host", c.host});
    EXPECT_EQ(run(router.handle(std::move(r))).status, c.status) << c.bind << " " << c.host;
  }
}

}  // namespace
}  // namespace quorvane::server
