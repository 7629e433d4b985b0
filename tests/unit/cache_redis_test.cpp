/*
 * Checks the Redis URL parser and the entry encoding on their own, then the backend against a
 * RedisServer started by each test. The backend tests run a coroutine through on_loop, and those
 * that need a connection wait for ready() first, since create does not wait for one. insert gives
 * nothing to await, so its effect is seen only through a later lookup. Tests about logging open
 * their Capture before the backend exists, so that messages from the first connection attempt
 * count too.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cache/redis_backend.hpp"
#include "cache/redis_url.hpp"
#include "cache_test_support.hpp"
#include "log/log.hpp"

namespace quorvane::cache {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;
using testing::on_loop;
using testing::pause_for;
using testing::RedisServer;

// One URL and what it must parse to. When ok is false the remaining fields are not compared.
struct UrlCase {
  std::string url;
  bool ok;
  std::string host;
  std::uint16_t port;
  unsigned db;
  std::string user;
  std::string password;
  std::string display;
};

// Without a port or database the defaults are 6379 and 0. A lone name before "@" is the password,
// not the user, and percent escapes are decoded, so "p%40ss" becomes "p@ss". An IPv6 host loses
// its brackets in host and gets them back in display(), which shows any credentials as "***".
TEST(RedisUrl, ReadsHostPortDatabaseAndCredentials) {
  const std::vector<UrlCase> cases{
      {"redis://127.0.0.1:6379/0", true, "127.0.0.1", 6379, 0, "", "", "redis://127.0.0.1:6379/0"},
      {"redis://cache.internal", true, "cache.internal", 6379, 0, "", "", "redis://cache.internal:6379/0"},
      {"redis://h:7000/3", true, "h", 7000, 3, "", "", "redis://h:7000/3"},
      {"redis://:s3cret@h:1/2", true, "h", 1, 2, "", "s3cret", "redis://***@h:1/2"},
      {"redis://app:p%40ss@h/", true, "h", 6379, 0, "app", "p@ss", "redis://***@h:6379/0"},
      {"redis://lonely@h", true, "h", 6379, 0, "", "lonely", "redis://***@h:6379/0"},
      {"redis://[::1]:6380/1", true, "::1", 6380, 1, "", "", "redis://[::1]:6380/1"},
      {"http://h:6379", false, "", 0, 0, "", "", ""},
      {"redis://:pw@", false, "", 0, 0, "", "", ""},
      {"redis://h:0", false, "", 0, 0, "", "", ""},
      {"redis://h:70000", false, "", 0, 0, "", "", ""},
      {"redis://h:port", false, "", 0, 0, "", "", ""},
      {"redis://h/db", false, "", 0, 0, "", "", ""},
      {"redis://:s3cr%4@h", false, "", 0, 0, "", "", ""},
      {"redis://[::1", false, "", 0, 0, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto endpoint = parse_redis_url(c.url);
    ASSERT_EQ(endpoint.has_value(), c.ok);
    if (!c.ok) {
      // One refused URL carries a password that begins with "s3cr"; an error that quoted the URL
      // would put it into logs.
      EXPECT_EQ(endpoint.error().find("s3cr"), std::string::npos) << endpoint.error();
      continue;
    }
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->db, c.db);
    EXPECT_EQ(endpoint->user, c.user);
    EXPECT_EQ(endpoint->password, c.password);
    EXPECT_EQ(endpoint->display(), c.display);
  }
}

TEST(RedisEntry, KeepsTheStoreTimeBesideAnyBytes) {
  // The 123 ms at the end would be lost by an encoding that kept whole seconds only.
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'767'225'600'123));
  // The explicit length keeps the NUL and the byte after it, where a string built from the literal
  // alone would stop.
  const std::string value("data: {\"a\":1}\n\n\0\xff", 18);
  const auto decoded = decode_redis_entry(encode_redis_entry(value, when));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->value, value);
  EXPECT_EQ(decoded->stored_at, when);
  EXPECT_FALSE(decode_redis_entry("short").has_value());
}

// The credentials go into the URL as given, so callers include the punctuation, as in
// ":pw-never-logged@". The short retry delay lets a test see several reconnect attempts in a
// fraction of a second.
RedisOptions options_for(const RedisServer& server, std::string credentials = "") {
  RedisOptions options;
  options.url = server.url(credentials);
  options.lookup_timeout = 500ms;  // generous under sanitizers; the slow case sets its own
  options.retry_delay = 50ms;
  options.connect_timeout = 500ms;
  return options;
}

// Uses EXPECT_TRUE because ASSERT_TRUE returns without a value, which a function with a result
// cannot do.
std::shared_ptr<RedisBackend> make(asio::any_io_executor executor, RedisOptions options) {
  auto backend = RedisBackend::create(std::move(executor), std::move(options));
  EXPECT_TRUE(backend.has_value());
  return backend ? *backend : nullptr;
}

TEST(RedisBackend, StoresLooksUpAndExpiresEntries) {
  RedisServer server;
  // The body is a coroutine, where the plain return inside the ASSERT macros does not compile.
  // Hence EXPECT throughout, and a fallback value wherever a missing hit would otherwise be
  // dereferenced.
  on_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto backend = make(executor, options_for(server));
    EXPECT_TRUE(co_await eventually([&] { return backend->ready(); }, 5s));
    const auto before = std::chrono::system_clock::now();
    // The lookups below find these entries although nothing waits for the inserts: commands of one
    // backend must take effect in the order they were issued.
    backend->insert("k1", "answer one", 60s);
    backend->insert("short", "gone soon", 50ms);
    const auto hit = co_await backend->lookup("k1");
    EXPECT_TRUE(hit.has_value());
    EXPECT_EQ(hit ? hit->value : "", "answer one");
    // The extra millisecond allows for a store time cut to whole milliseconds: an entry stored at
    // 10.7 ms reads back as 10 ms, which is before a start taken at 10.6 ms.
    EXPECT_TRUE(hit && hit->stored_at + 1ms >= before &&
                hit->stored_at <= std::chrono::system_clock::now());
    EXPECT_FALSE((co_await backend->lookup("absent")).has_value());
    EXPECT_TRUE((co_await backend->lookup("short")).has_value());
    // Well past the 50 ms lifetime, so the entry has expired even if storing it took a while.
    co_await pause_for(120ms);
    EXPECT_FALSE((co_await backend->lookup("short")).has_value());
    // A lifetime of zero means the entry is not kept, rather than kept without a limit.
    backend->insert("zero", "never kept", 0ms);
    EXPECT_FALSE((co_await backend->lookup("zero")).has_value());
  });
}

TEST(RedisBackend, TwoProxiesShareOneEntry) {
  RedisServer server;
  on_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto first = make(executor, options_for(server));
    auto second = make(executor, options_for(server));
    EXPECT_TRUE(co_await eventually([&] { return first->ready() && second->ready(); }, 5s));
    first->insert("shared", "stored by the first", 60s);
    // The first's SET travels on its own connection: the second may ask before it lands.
    std::optional<Stored> seen;
    // At most 100 tries with 10 ms between them, so a lost entry fails the test after about a
    // second instead of hanging it.
    for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
      seen = co_await second->lookup("shared");
      if (!seen) co_await pause_for(10ms);
    }
    EXPECT_TRUE(seen.has_value());
    EXPECT_EQ(seen ? seen->value : "", "stored by the first");
  });
}

TEST(RedisBackend, ReachesANamedHostAndKeepsDatabasesApart) {
  RedisServer server;
  on_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto named = options_for(server);
    // Through a host name, so connecting includes resolving it; the other backend uses the numeric
    // address and database 3.
    named.url = server.url("", "localhost", 0);
    auto other = options_for(server);
    other.url = server.url("", "127.0.0.1", 3);
    auto first = make(executor, named);
    auto second = make(executor, other);
    EXPECT_TRUE(co_await eventually([&] { return first->ready() && second->ready(); }, 5s));
    first->insert("k", "in database 0", 60s);
    // The same key on purpose: if the database number were ignored, both backends would write to
    // one entry and could not each read back their own value.
    second->insert("k", "in database 3", 60s);
    const auto zero = co_await first->lookup("k");
    const auto three = co_await second->lookup("k");
    EXPECT_EQ(zero ? zero->value : "", "in database 0");
    EXPECT_EQ(three ? three->value : "", "in database 3");
  });
}

// With maxmemory and the noeviction policy Redis refuses writes once full: the entry
// is not kept, lookups go on, one warning says why.
TEST(RedisBackend, AFullServerRefusesEntriesWithAWarning) {
  // The 40 entries of 256 KiB below come to 10 MiB, far over these 2 MB, so the later ones must be
  // refused. Without eviction the small first entry stays.
  RedisServer server("", {"--maxmemory", "2mb", "--maxmemory-policy", "noeviction"});
  log::Capture capture("quorvane::cache=warn");
  on_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto backend = make(executor, options_for(server));
    EXPECT_TRUE(co_await eventually([&] { return backend->ready(); }, 5s));
    backend->insert("first", "small", 60s);
    const std::string large(256 * 1024, 'x');
    for (int i = 0; i < 40; ++i) backend->insert("large-" + std::to_string(i), large, 60s);
    EXPECT_FALSE((co_await backend->lookup("large-39")).has_value());
    const auto first = co_await backend->lookup("first");
    EXPECT_EQ(first ? first->value : "", "small");
    // A refused write is an answer from a working server and must not count as a lost connection.
    EXPECT_TRUE(backend->ready());
  });
  const auto lines = capture.lines();
  // Many inserts are refused, yet only one line may be written.
  ASSERT_EQ(lines.size(), 1U) << ::testing::PrintToString(lines);
  EXPECT_NE(lines.front().find("refused to store an entry (OOM"), std::string::npos) << lines.front();
}

// Misses while Redis is gone, no failure, one warning; back by itself when Redis is.
TEST(RedisBackend, KilledServerGivesMissesThenReconnects) {
  RedisServer server("pw-never-logged");
  // Captures from info upwards, because the message about the recovery is an INFO line.
  log::Capture capture("quorvane::cache=info");
  on_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto backend = make(executor, options_for(server, ":pw-never-logged@"));
    EXPECT_TRUE(co_await eventually([&] { return backend->ready(); }, 5s));
    backend->insert("before", "kept", 60s);
    EXPECT_TRUE((co_await backend->lookup("before")).has_value());

    server.kill();
    // The loss has to be noticed first; otherwise the loop below could start while the backend
    // still believes it is connected.
    EXPECT_TRUE(co_await eventually([&] { return !backend->ready(); }, 5s));
    // 20 rounds of 20 ms last about 400 ms, several times the retry delay, so repeated failed
    // attempts fall within the single allowed warning.
    for (int i = 0; i < 20; ++i) {  // reconnect attempts run every 50 ms meanwhile
      EXPECT_FALSE((co_await backend->lookup("before")).has_value());
      backend->insert("while-down", "dropped", 60s);
      co_await pause_for(20ms);
    }

    // The server comes back on the port it had, which the backend's fixed URL still names.
    EXPECT_TRUE(server.start());
    EXPECT_TRUE(co_await eventually([&] { return backend->ready(); }, 5s));
    EXPECT_FALSE((co_await backend->lookup("before")).has_value());  // a fresh server
    backend->insert("after", "kept again", 60s);
    const auto after = co_await backend->lookup("after");
    EXPECT_TRUE(after.has_value() && after->value == "kept again");
  });
  const auto lines = capture.lines();
  // Only lines starting with WARN are counted, since the capture also holds the INFO line about
  // the recovery.
  const auto warnings = std::count_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.starts_with("WARN"); });
  EXPECT_EQ(warnings, 1) << ::testing::PrintToString(lines);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l == "INFO quorvane::cache: Redis cache at redis://***@127.0.0.1:" +
                    std::to_string(server.port()) + "/0 is reachable again";
  })) << ::testing::PrintToString(lines);
  for (const auto& line : lines) EXPECT_EQ(line.find("pw-never-logged"), std::string::npos) << line;
}

// A server that accepted the connection and then stops answering: misses, not waits.
TEST(RedisBackend, StalledServerIsAMissAndTheConnectionIsRenewed) {
  RedisServer server;
  on_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto options = options_for(server);
    // The two limits do different work: after 20 ms a single lookup gives up as a miss, and after
    // 300 ms without answers the connection itself is given up. Five lookups take about 100 ms, so
    // they can end as misses before the stall is noticed.
    options.lookup_timeout = 20ms;
    options.stall_limit = 300ms;
    auto backend = make(executor, options);
    EXPECT_TRUE(co_await eventually([&] { return backend->ready(); }, 5s));
    backend->insert("k", "v", 60s);
    server.pause();
    for (int i = 0; i < 5; ++i) EXPECT_FALSE((co_await backend->lookup("k")).has_value());
    EXPECT_TRUE(co_await eventually([&] { return !backend->ready(); }, 5s));  // stall noticed
    server.resume();
    EXPECT_TRUE(co_await eventually([&] { return backend->ready(); }, 5s));
    backend->insert("k2", "v2", 60s);
    std::optional<Stored> hit;  // a 20 ms limit: a loaded machine may need a second try
    for (int attempt = 0; attempt < 50 && !hit; ++attempt) hit = co_await backend->lookup("k2");
    EXPECT_EQ(hit ? hit->value : "", "v2");
  });
}

// While Redis reads slowly, entries waiting to be stored are bounded in bytes: past the
// bound new ones are dropped, not buffered.
TEST(RedisBackend, EntriesWaitingForASlowServerAreBoundedInBytes) {
  RedisServer server;
  on_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto options = options_for(server);
    // Each entry is 1 MiB plus at least its key, so three fit in 4 MiB and a fourth goes just past
    // it. That is why exactly 0, 1 and 2 are kept below.
    options.max_in_flight_bytes = 4 * 1024 * 1024;
    // Far longer than the pause, so the silent server is not taken for a stalled one and the
    // waiting entries survive.
    options.stall_limit = 10s;
    auto backend = make(executor, options);
    EXPECT_TRUE(co_await eventually([&] { return backend->ready(); }, 5s));
    server.pause();
    const std::string mebibyte(1024 * 1024, 'm');
    for (int i = 0; i < 8; ++i) backend->insert("big-" + std::to_string(i), mebibyte, 60s);
    co_await pause_for(50ms);
    server.resume();
    std::vector<int> kept;
    for (int i = 0; i < 8; ++i) {
      if (co_await backend->lookup("big-" + std::to_string(i))) kept.push_back(i);
    }
    // The earliest entries stay and later ones are dropped; a queue that pushed out its oldest
    // entries would keep the last ones instead.
    EXPECT_EQ(kept, (std::vector<int>{0, 1, 2}));
    // Once the server has taken the waiting entries their bytes no longer count against the bound,
    // so a new insert is accepted again.
    backend->insert("after", "room again", 60s);
    EXPECT_TRUE((co_await backend->lookup("after")).has_value());
  });
}

// A request whose client left stops waiting at once and is no failure of Redis's.
TEST(RedisBackend, ACancelledLookupEndsQuietly) {
  RedisServer server;
  log::Capture capture("quorvane::cache=warn");
  on_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto options = options_for(server);
    // Much longer than the 1 s wait below, so only the cancellation can end the lookup in time.
    options.lookup_timeout = 5s;
    auto backend = make(executor, options);
    EXPECT_TRUE(co_await eventually([&] { return backend->ready(); }, 5s));
    server.pause();
    asio::cancellation_signal leave;
    // The slot ties the signal to the spawned coroutine, and the future lets the test poll for the
    // end while the loop keeps running.
    auto lookup = asio::co_spawn(executor, backend->lookup("k"),
                                 asio::bind_cancellation_slot(leave.slot(), asio::use_future));
    co_await pause_for(20ms);
    // Terminal is the kind of cancellation that a coroutine started by co_spawn reacts to by
    // default.
    leave.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await eventually([&] { return lookup.wait_for(0s) == std::future_status::ready; }, 1s));
    server.resume();
    // get() on an unfinished future would block the thread the loop needs, and the test would hang
    // instead of failing.
    if (lookup.wait_for(0s) == std::future_status::ready) {
      EXPECT_FALSE(lookup.get().has_value());
    }
  });
  EXPECT_TRUE(capture.lines().empty()) << ::testing::PrintToString(capture.lines());
}

TEST(RedisBackend, WrongPasswordNeverConnectsAndIsNotLogged) {
  RedisServer server("the-right-one");
  log::Capture capture("quorvane::cache=info");
  on_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto backend = make(executor, options_for(server, ":the-wrong-one@"));
    // A fixed pause, because there is no event to wait for: ready() must stay false through
    // several retry delays of 50 ms.
    co_await pause_for(300ms);
    EXPECT_FALSE(backend->ready());
    EXPECT_FALSE((co_await backend->lookup("k")).has_value());
  });
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  // WRONGPASS is the error code Redis itself returns, so the log gives the server's reason without
  // either password.
  EXPECT_NE(lines.front().find("WRONGPASS"), std::string::npos) << lines.front();
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("the-wrong-one"), std::string::npos) << line;
    EXPECT_EQ(line.find("the-right-one"), std::string::npos) << line;
  }
}

TEST(RedisBackend, NoServerAtAllIsAMissAtOnce) {
  const auto port = test::free_tcp_port();  // nobody listens here
  on_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    RedisOptions options;
    options.url = "redis://127.0.0.1:" + std::to_string(port) + "/0";
    auto backend = make(executor, options);
    co_await pause_for(100ms);
    EXPECT_FALSE(backend->ready());
    EXPECT_FALSE((co_await backend->lookup("k")).has_value());
    // Nothing can be checked afterwards; the insert only has to return without a connection.
    backend->insert("k", "v", 60s);
  });
}

}  // namespace
}  // namespace quorvane::cache
