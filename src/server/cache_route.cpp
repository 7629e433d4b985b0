/*
 * Decides for one chat request whether a stored answer may be replayed, and carries that decision
 * in a CacheTicket through the rest of the request. open_cache_ticket screens the request and then
 * derives the key, so it has to come before a lookup. A lookup turns the stored entry into a whole
 * body or an event stream, whichever the request asks for. After a miss, keep stores an upstream
 * 200 answer and remember_similar links the question to the same key. Lookups work on their own
 * copy of the ticket, so the caller's key and status stay as opened.
 */
#include "server/cache_route.hpp"

#include <charconv>

#include "cache/entry.hpp"
#include "cache/key.hpp"
#include "log/log.hpp"
#include "server/cache_convert.hpp"
#include "server/cache_tee.hpp"
#include "server/fixed_answer.hpp"
#include "server/forward.hpp"
#include "server/service_handlers.hpp"
#include "types/chat_codec.hpp"
#include "text/ascii.hpp"

namespace quorvane::server {
namespace {

constexpr std::string_view kStreamOptions = "stream_options";

// Spaces and tabs, as HTTP's optional whitespace.
constexpr std::string_view kOws = " \t";

// A replayed answer: the stored events, each one whole, in order.
class ReplayStream final : public http::BodyStream {
 public:
  explicit ReplayStream(std::vector<std::string> events) : events_(std::move(events)) {}
  boost::asio::awaitable<http::Chunk> next() override {
    // next_ stays at the size once all events are given, so further calls answer End again.
    if (next_ == events_.size()) co_return http::Chunk{http::Chunk::Kind::End, {}};
    // The text is moved out, so events() is complete only until the first read; token counting on
    // a hit relies on that order.
    co_return http::Chunk{http::Chunk::Kind::Data, std::move(events_[next_++])};
  }
  bool ready() const override { return true; }
  const std::vector<std::string>& events() const { return events_; }

 private:
  std::vector<std::string> events_;
  std::size_t next_ = 0;
};

http::Response stream_response(std::vector<std::string> events) {
  http::Response response;
  response.headers = event_stream_headers();
  response.body = std::make_shared<ReplayStream>(std::move(events));
  return response;
}

// The stored entry in the request's delivery.
std::optional<http::Response> deliver(cache::Entry entry, const CacheTicket& ticket) {
  using Kind = cache::Entry::Kind;
  // Only a mismatch between the stored kind and the requested delivery needs a conversion; a
  // matching entry goes out as stored.
  if (!ticket.stream) {
    if (entry.kind == Kind::Whole) return json_response(200, std::move(entry.body));
    auto body = assemble_completion(entry.events);
    if (!body) return std::nullopt;
    return json_response(200, std::move(*body));
  }
  if (entry.kind == Kind::Whole) {
    auto events = render_chunks(entry.body, ticket.include_usage);
    if (!events) return std::nullopt;
    return stream_response(std::move(*events));
  }
  // Recorded for a client that asked for usage: another that did not gets the same
  // events without the usage chunk.
  if (!ticket.include_usage) std::erase_if(entry.events, [](const std::string& e) { return is_usage_event(e); });
  return stream_response(std::move(entry.events));
}

}  // namespace

// Splits at commas and compares without regard to case; unknown directives are skipped and a
// missing header gives the defaults. A later valid max-age replaces an earlier one. For No-Cache,
// max-age="60" the result is no_cache set and max_age at 60 seconds.
CacheControl parse_cache_control(std::optional<std::string_view> value) {
  CacheControl control;
  std::string_view rest = value.value_or("");
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view directive = text::trim(rest.substr(0, comma), kOws);
    // The last directive has no comma after it, so the whole rest is consumed; this is what ends
    // the loop.
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    if (text::iequals(directive, "no-cache")) control.no_cache = true;
    if (text::iequals(directive, "no-store")) control.no_store = true;
    const auto equals = directive.find('=');
    if (equals == std::string_view::npos || !text::iequals(text::trim(directive.substr(0, equals), kOws), "max-age")) continue;
    std::string_view number = text::trim(directive.substr(equals + 1), kOws);
    // Two characters are required so that a lone quote is not taken for both the opening and the
    // closing one.
    if (number.size() >= 2 && number.front() == '"' && number.back() == '"') number = number.substr(1, number.size() - 2);
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    // The number must fill the whole text: 60s stops before the end and -5 is below zero, so both
    // leave max_age as it was.
    if (error == std::errc() && end == number.data() + number.size() && seconds >= 0) {
      control.max_age = std::chrono::seconds(seconds);
    } else if (error == std::errc::result_out_of_range) {
      control.max_age.reset();  // larger than any age: no limit
    }
  }
  return control;
}

std::string keyed_request_text(types::ChatCompletionRequest& request, bool& include_usage) {
  // Taken out for the encoding and put back: no copy of the messages.
  const auto stream = std::exchange(request.stream, std::nullopt);
  // Read while stream_options is still among the extra members; the search below moves it out.
  include_usage = asks_for_usage(request);
  std::optional<types::RawMember> options;
  std::size_t options_at = 0;
  for (; options_at < request.extra.size(); ++options_at) {
    if (request.extra[options_at].name == kStreamOptions) {
      options = std::move(request.extra[options_at]);
      request.extra.erase(request.extra.begin() + static_cast<std::ptrdiff_t>(options_at));
      break;
    }
  }
  std::string text = types::encode_request(request);
  request.stream = stream;
  // Back at its old index, so the extra members are forwarded in the order they came.
  if (options) request.extra.insert(request.extra.begin() + static_cast<std::ptrdiff_t>(options_at), std::move(*options));
  return text;
}

// A default ticket has status bypass, and with a null cache label adds nothing, so this also fits
// a server with the cache off.
http::Response label_bypass(const AppState& state, http::Response response) {
  CacheTicket ticket;
  ticket.cache = state.response_cache;
  return ticket.label(std::move(response));
}

CacheTicket open_cache_ticket(const AppState& state, types::ChatCompletionRequest& request,
                              const http::Headers& headers) {
  CacheTicket ticket;
  ticket.cache = state.response_cache;
  if (!ticket.cache || !ticket.cache->backend) return ticket;  // off, or enabled: false (bypass)
  const CacheControl control = parse_cache_control(http::find_header(headers, "cache-control"));
  // Leaves before the guard has run: screened stays false, which leaves the scan to forwarding.
  if (control.no_store) return ticket;
  // Has to precede the key, since screening may rewrite the messages. A refusal leaves read and
  // store off and the status at bypass.
  if (auto refusal = screen_outgoing(state, request)) {
    ticket.refusal = std::move(refusal);
    return ticket;
  }
  ticket.screened = true;
  ticket.status = cache::CacheStatus::Miss;
  ticket.read = !control.no_cache;
  ticket.store = true;
  ticket.stream = request.stream.value_or(false);
  ticket.max_age = control.max_age;
  ticket.tenant = cache::tenant_of(http::find_header(headers, "authorization"));
  // The upstream URL and the tenant go into the key beside the text, to keep answers of different
  // upstreams and authorization values apart.
  ticket.key = cache::make_key(state.config.server.upstream_url, ticket.tenant,
                               keyed_request_text(request, ticket.include_usage));
  return ticket;
}

// Each failed step gives nothing, which the caller treats as a miss. The ticket is a copy, so the
// Hit status set here does not reach the caller.
boost::asio::awaitable<std::optional<http::Response>> answer_from_cache(CacheTicket ticket) {
  if (!ticket.read) co_return std::nullopt;
  auto stored = co_await ticket.cache->backend->lookup(ticket.key);
  if (!stored) co_return std::nullopt;
  // With max-age=60 an entry aged 60.9 seconds counts as 60 and is accepted, while one aged 61 is
  // not. If the clock was set back since storing, the age is negative: the entry passes the limit
  // and the log shows 0.
  const auto age = ticket.cache->clock() - stored->stored_at;
  // Ages in whole seconds, as HTTP counts them.
  if (ticket.max_age && std::chrono::floor<std::chrono::seconds>(age) > *ticket.max_age) co_return std::nullopt;
  auto entry = cache::decode_entry(std::move(stored->value));
  if (!entry) co_return std::nullopt;
  auto response = deliver(std::move(*entry), ticket);
  if (!response) co_return std::nullopt;
  log::info(log::kServer, "Route: cached (stored {}s ago)",
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(age).count()));
  ticket.status = cache::CacheStatus::Hit;
  co_return ticket.label(std::move(*response));
}

// Errors and statuses other than 200 pass through untouched. A whole body is stored at once; a
// stream body is replaced by a recording one that stores only when the client has read it to its
// end.
std::expected<http::Response, Error> CacheTicket::keep(std::expected<http::Response, Error> outcome) const {
  if (!store || !outcome || outcome->status != 200) return outcome;
  // The sink holds its own key and a share of the backend, because a recorded stream lives on
  // after this call and may outlive the ticket.
  CacheSink sink{cache->backend, key, cache->ttl};
  if (auto* body = std::get_if<std::string>(&outcome->body)) {
    store_whole_answer(sink, *body);
  } else if (auto* stream_body = std::get_if<std::shared_ptr<http::BodyStream>>(&outcome->body)) {
    *stream_body = recording_stream(std::move(*stream_body), std::move(sink));
  }
  return outcome;
}

// Appends without looking for an earlier cache header, so a response must be labelled once; a hit
// is labelled in answer_from_cache and the handler passes it on as it is.
http::Response CacheTicket::label(http::Response response) const {
  if (active()) response.headers.push_back({std::string(kCacheHeader), std::string(cache::to_string(status))});
  return response;
}

boost::asio::awaitable<std::optional<http::Response>> answer_from_cache_or_similar(
    std::shared_ptr<const AppState> state, CacheTicket ticket, const types::ChatCompletionRequest* request,
    RequestMetrics* measured) {
  if (!ticket.active() || !ticket.read) co_return std::nullopt;
  auto hit = co_await answer_from_cache(ticket);
  if (!hit && state->semantic_cache) {
    if (auto similar = co_await state->semantic_cache->find(*request, ticket.tenant)) {
      // The similar key takes the same lookup, so max-age and delivery apply to it too. Only this
      // copy of the ticket changes, and a fresh answer is still stored under the request's own
      // key.
      ticket.key = std::move(*similar);
      hit = co_await answer_from_cache(ticket);
    }
  }
  if (!hit) co_return std::nullopt;
  if (state->metrics != nullptr) {
    state->metrics->cache_lookup(metrics::CacheResult::Hit);
    measured->route(metrics::Route::Cached);
    if (const auto* body = std::get_if<std::string>(&hit->body)) {
      count_answer_tokens(state->metrics, metrics::AnsweredBy::Cache, *body);
    } else if (const auto* stream = std::get_if<std::shared_ptr<http::BodyStream>>(&hit->body)) {
      // Not yet replayed: every event is still there to read.
      if (const auto* replay = dynamic_cast<const ReplayStream*>(stream->get())) {
        count_event_tokens(state->metrics, metrics::AnsweredBy::Cache, replay->events());
      }
    }
  }
  co_return hit;
}

// A no-cache request counts as a miss although no lookup was made, because its ticket was opened
// with status Miss.
void count_cache_lookup(metrics::Shard* shard, const CacheTicket& ticket) {
  if (shard == nullptr || !ticket.active()) return;
  shard->cache_lookup(ticket.status == cache::CacheStatus::Bypass ? metrics::CacheResult::Bypass
                                                                  : metrics::CacheResult::Miss);
}

void remember_similar(const AppState& state, const CacheTicket& ticket, const types::ChatCompletionRequest& request,
                      const std::expected<http::Response, Error>& outcome) {
  if (!state.semantic_cache || !ticket.active() || !ticket.store || !outcome || outcome->status != 200) return;
  state.semantic_cache->remember(request, ticket.tenant, ticket.key);
}

}  // namespace quorvane::server
