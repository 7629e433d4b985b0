#pragma once
// The soak driver's HTTP client on libcurl: one request at a time (perform) or many
// at once on one multi handle (run_many), over HTTP/1.1 or h2c with prior knowledge.
// Every transfer has a time limit; run_many also stops at an overall deadline.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::soak {

struct RequestSpec {
  std::string url;
  bool h2 = false;                   // h2c with prior knowledge, else HTTP/1.1
  bool get = false;                  // GET instead of POST
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::size_t abort_after = 0;       // the client hangs up once this many body bytes arrived
  bool count_only = false;           // keep no body: count it and check the filler pattern
  long timeout_ms = 60000;
  bool path_as_is = false;           // send dot segments as written (curl removes them by default)
};

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string content_type;
  std::string request_id;  // x-quorvane-request-id
  std::string body;
  std::size_t body_bytes = 0;
  bool filler_ok = true;   // count_only: every byte matched FakeServer::filler_byte
  bool aborted_by_client = false;
  double seconds = 0;
};

// Describes a reply for failure messages: status, curl result, start of the body.
std::string describe(const Reply& reply);

Reply perform(const RequestSpec& spec);

struct RunFigures {
  std::size_t started = 0;
  std::size_t completed = 0;
  std::size_t failed = 0;
  std::vector<std::string> first_failures;  // up to 20
  double seconds = 0;
  bool deadline_hit = false;
};

// Runs `count` requests made by `make(i)`, at most `concurrency` at once; `check(i, reply)`
// returns a failure text or nothing.
RunFigures run_many(std::size_t count, std::size_t concurrency,
                    const std::function<RequestSpec(std::size_t)>& make,
                    const std::function<std::optional<std::string>(std::size_t, const Reply&)>& check,
                    std::chrono::seconds deadline);

}  // namespace quorvane::soak
