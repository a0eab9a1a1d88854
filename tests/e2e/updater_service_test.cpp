// The updater service against a real HTTPS server (the fixture web app with
// the test certificate): feed checks and package downloads over the network.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "platform/update/updater.h"

namespace lumora::platform::updater {
namespace {

using namespace std::chrono_literals;
using e2e::FixtureWebApp;
using e2e::HttpResponse;

// Encodes through GLib, copies the text into a std::string and frees GLib's buffer; used for the
// public key and the signatures put in the feed.
std::string base64(std::string_view bytes) {
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = b64;
  g_free(b64);
  return out;
}

// Signs `data` with the real minisign tool and a key of tests/fixtures/minisign.
std::string minisign(std::string_view data, const std::string& key, const std::string& comment) {
  // mkdtemp replaces the XXXXXX in place, so each call signs in a directory of its own.
  char templ[] = "/tmp/updater-e2e-XXXXXX";
  const std::string dir = mkdtemp(templ);
  e2e::write_file(dir + "/package", data);
  // -t sets the trusted comment: the tests pass "version:X" to state the version signed for, or
  // other text to leave it unstated.
  const auto result = e2e::run_command({"minisign", "-S", "-s",
                                        e2e::source_path("tests/fixtures/minisign/" + key + ".key"), "-m",
                                        dir + "/package", "-x", dir + "/package.minisig", "-t", comment});
  // EXPECT, not ASSERT, because GoogleTest's ASSERT macros need a function returning void; a
  // failed signing is still recorded.
  EXPECT_EQ(result.status, 0) << result.err;
  std::string signature = e2e::read_file(dir + "/package.minisig");
  std::error_code ignored;
  // The error_code overload keeps a failed clean-up from throwing out of the helper.
  std::filesystem::remove_all(dir, ignored);
  return signature;
}

// Builds the context for an updater: installed version 0.3.10, one feed endpoint on the fixture
// app, the test public key and requireSignedVersion on; trust_test_certificate false leaves the
// fixture's certificate untrusted, for the case where the fetch must fail.
Context test_context(bool trust_test_certificate = true) {
  Context context;
  context.package.version = *text::parse_semver("0.3.10");
  context.version_text = "0.3.10";
  context.product_name = "Lumora";
  // The whole .pub file is base64-encoded as the pubkey value and its trailing '=' padding
  // stripped, so the key is passed unpadded.
  std::string pubkey = base64(e2e::read_file(e2e::source_path("tests/fixtures/minisign/test.pub")));
  while (pubkey.ends_with('=')) pubkey.pop_back();
  context.plugins["updater"] = {{"endpoints", {FixtureWebApp::url("/desktop/latest.json")}},
                                {"pubkey", pubkey},
                                {"requireSignedVersion", true}};
  if (trust_test_certificate) context.test_trust_pem = e2e::read_file(e2e::source_path("tests/fixtures/tls/cert.pem"));
  return context;
}

// Throws with Updater::make's error text, so a context that fails ends the test with that message.
Updater make_updater(std::chrono::seconds request_timeout = 30s, bool trust = true, Limits limits = {}) {
  auto made = Updater::make(test_context(trust), request_timeout, limits);
  if (!made) throw std::runtime_error(made.error());
  return *made;
}

// One platform entry keyed by target(), so the updater finds its own; the minisig text is
// base64-encoded into "signature" and url points at package_path on the fixture app.
nlohmann::json feed(const std::string& version, const std::string& package_path, const std::string& signature) {
  return {{"version", version},
          {"notes", "Faster start"},
          {"pub_date", "2026-12-01T00:00:00Z"},
          {"platforms", {{target(), {{"url", FixtureWebApp::url(package_path)}, {"signature", base64(signature)}}}}}};
}

// Runs `start` with a `done` that records its answer and the number of calls,
// waits for the first answer, then a little longer to catch a second call.
template <typename Result>
struct Answer {
  // Only the first answer; later calls are counted but not kept.
  std::optional<Result> result;
  // Every call of done; the tests expect exactly 1 after the extra wait.
  int calls = 0;
  // Time from just before start ran to the first answer, so tests can bound a time-out from both
  // sides.
  std::chrono::milliseconds took{0};
  // The thread that gave the first answer, so a test can check that done did not run on its own
  // thread.
  std::thread::id thread;
};

// Calls start with a done that keeps its first argument, waits up to limit for it, then 300 ms
// more to count any second call, and returns a copy of what was recorded. If nothing answers
// within limit, calls is 0 and result is empty, so tests check calls before dereferencing result.
template <typename Result, typename Start>
Answer<Result> await(Start start, std::chrono::seconds limit = 20s) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    Answer<Result> answer;
  };
  // The state lives in a shared_ptr captured by the callback, so a done that runs after await has
  // returned still writes to live memory.
  auto shared = std::make_shared<Shared>();
  const auto began = std::chrono::steady_clock::now();
  start([shared, began](Result r) {
    std::lock_guard lock(shared->m);
    if (++shared->answer.calls == 1) {
      shared->answer.result = std::move(r);
      shared->answer.took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      shared->answer.thread = std::this_thread::get_id();
    }
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->m);
  // The predicate guards against spurious wake-ups and covers an answer given before the wait
  // began.
  shared->cv.wait_for(lock, limit, [&] { return shared->answer.calls > 0; });
  // Unlocked during the sleep so a late done can take the mutex and be counted.
  lock.unlock();
  std::this_thread::sleep_for(300ms);
  lock.lock();
  return shared->answer;
}

// await for a feed check, with the default 20 s limit.
Answer<CheckResult> check(const Updater& updater) {
  return await<CheckResult>([&](auto done) { updater.check(done); });
}

std::string random_bytes(std::size_t size) {
  // A fixed seed gives the same bytes on every run; each char keeps the low byte of a 32-bit draw.
  std::mt19937 gen(42);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

HttpResponse binary(std::string body) {
  HttpResponse r;
  // An ordinary binary response, for packages sent whole.
  r.content_type = "application/octet-stream";
  r.body = std::move(body);
  return r;
}

// Answers written on the connection as they stand, for what a well-behaved
// server never sends.
HttpResponse raw(std::string bytes, bool keep_open = false) {
  HttpResponse r;
  // keep_open holds the connection after the bytes, so the client cannot learn anything from its
  // closing.
  r.raw = HttpResponse::Raw{.bytes = std::move(bytes), .keep_open = keep_open};
  return r;
}
// Announces `length` bytes and then sends nothing, holding the connection.
HttpResponse announced(std::uint64_t length) {
  // Only a status line and headers: the Content-Length alone must be enough to refuse, since
  // waiting for the body would last until the time-out.
  return raw("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                 std::to_string(length) + "\r\n\r\n",
             true);
}
// A chunked body whose first chunk announces `chunk` bytes: `body` is sent
// of it, then the connection closes.
HttpResponse chunk_then_close(const std::string& body, std::size_t chunk) {
  std::ostringstream size;
  // Chunk sizes are hexadecimal in HTTP/1.1 chunked encoding, e.g. chunk = 300 gives "12c";
  // sending fewer bytes than that and closing leaves the chunk unfinished.
  size << std::hex << chunk;
  return raw("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
             size.str() + "\r\n" + body);
}
// A chunked body of 64 KiB chunks that goes on up to `up_to` bytes, far past any limit under test.
HttpResponse endless_chunks(std::size_t up_to = 256u << 20) {
  HttpResponse r = raw("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
  // "10000" is hex for 0x10000, the 65,536 bytes that follow; the chunk is repeated until up_to,
  // 256 << 20 = 268,435,456 bytes by default.
  r.raw->repeat = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  r.raw->repeat_up_to = up_to;
  return r;
}
class UpdaterService : public ::testing::Test {
 protected:
  // The app is started before each test body; routes are set on the running app afterwards.
  void SetUp() override { app.start(); }
  FixtureWebApp app;
};

TEST_F(UpdaterService, CheckFindsANewerVersionAndDownloadsItsVerifiedPackage) {
  // A 1 MiB package, large enough to arrive in several progress calls.
  const std::string package = random_bytes(1 << 20);
  // The feed announces 0.4.0, newer than the context's 0.3.10, with a signature whose trusted
  // comment names that same version.
  app.set_route("/desktop/latest.json", HttpResponse::json(feed("0.4.0", "/packages/lumora-0.4.0",
                                                                 minisign(package, "test", "version:0.4.0"))));
  app.set_route("/packages/lumora-0.4.0", binary(package));
  const Updater updater = make_updater();

  const auto checked = check(updater);
  ASSERT_EQ(checked.calls, 1);
  // The outer result holds an error or an optional update; an empty optional means nothing newer.
  ASSERT_TRUE(checked.result->has_value()) << checked.result->error();
  ASSERT_TRUE(checked.result->value().has_value()) << "no update found";
  Update update = *checked.result->value();
  EXPECT_EQ(update.version, "0.4.0");
  EXPECT_EQ(update.current_version, "0.3.10");
  EXPECT_EQ(update.target, target());
  EXPECT_EQ(update.download_url, FixtureWebApp::url("/packages/lumora-0.4.0"));
  // done runs on another thread than the test's.
  EXPECT_NE(checked.thread, std::this_thread::get_id());
  // The feed is fetched exactly once, with GET.
  ASSERT_EQ(app.request_count("/desktop/latest.json"), 1u);
  EXPECT_EQ(app.requests("/desktop/latest.json")[0].method, "GET");

  // The time-out is set on the update itself before download; 1800 s keeps it out of the way here.
  update.download_timeout = 1800s;
  // The progress and finished callbacks may run off the test thread, so their counters are guarded
  // by m.
  std::mutex m;
  std::size_t received = 0, pieces = 0, finished_calls = 0, progress_after_finish = 0;
  std::optional<std::uint64_t> reported_length;
  const auto downloaded = await<DownloadResult>([&](auto done) {
    updater.download(
        update,
        [&](std::size_t chunk, std::optional<std::uint64_t> length) {
          std::lock_guard lock(m);
          received += chunk;
          ++pieces;
          reported_length = length;
          // Counts progress that arrives after finished; the test expects none.
          if (finished_calls) ++progress_after_finish;
        },
        [&] {
          std::lock_guard lock(m);
          ++finished_calls;
        },
        done);
  });
  ASSERT_EQ(downloaded.calls, 1);
  ASSERT_TRUE(downloaded.result->has_value()) << downloaded.result->error();
  EXPECT_EQ(std::string(downloaded.result->value().begin(), downloaded.result->value().end()), package);
  // Locked for the reads, as the callbacks share these counters.
  std::lock_guard lock(m);
  EXPECT_EQ(received, package.size());
  // More than one progress call shows the body was reported in pieces as it came.
  EXPECT_GT(pieces, 1u);
  // The last length reported is the package's full size.
  EXPECT_EQ(reported_length, std::optional<std::uint64_t>(package.size()));
  EXPECT_EQ(finished_calls, 1u);
  EXPECT_EQ(progress_after_finish, 0u);
}

TEST_F(UpdaterService, CheckAnswersNothingNewerOrAnError) {
  // The package is never fetched in these cases, so a signature over "x" is enough for the feed.
  const std::string signature = minisign("x", "test", "version:0.4.0");
  struct Case {
    std::string name;
    std::optional<HttpResponse> feed;  // nullopt: no route, the fixture's 404
    std::chrono::seconds timeout;
    bool trust;
    std::string error;  // empty: answers that nothing is newer
    // Lower bound on the time to the answer; only the time-out case sets one.
    std::chrono::milliseconds at_least{0};
  };
  // A response that never comes, to drive the feed time-out.
  HttpResponse hang;
  hang.hang = true;
  // Versions equal to or below 0.3.10 count as nothing newer; errors are matched as substrings of
  // the message.
  const Case cases[] = {
      {"same version", HttpResponse::json(feed("0.3.10", "/p", signature)), 30s, true, ""},
      {"older version", HttpResponse::json(feed("0.3.9", "/p", signature)), 30s, true, ""},
      {"no feed", std::nullopt, 30s, true, "the update feed answered HTTP 404"},
      {"server error", HttpResponse::text("down", 503), 30s, true, "the update feed answered HTTP 503"},
      {"not a feed", HttpResponse::html("<html>maintenance</html>"), 30s, true, "not a JSON object"},
      {"never answers", hang, 2s, true, "the update feed timed out after 2 s", 1900ms},
      {"certificate not trusted", HttpResponse::json(feed("0.4.0", "/p", signature)), 30s, false,
       "the update feed could not be fetched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no route the fixture answers 404.
    if (c.feed) app.set_route("/desktop/latest.json", *c.feed);
    else app.remove_route("/desktop/latest.json");
    // A new updater per case, since the time-out and the trusted certificate are fixed when it is
    // made.
    const auto answer = check(make_updater(c.timeout, c.trust));
    ASSERT_EQ(answer.calls, 1);
    if (c.error.empty()) {
      ASSERT_TRUE(answer.result->has_value()) << answer.result->error();
      EXPECT_FALSE(answer.result->value().has_value());
    } else {
      ASSERT_FALSE(answer.result->has_value());
      EXPECT_NE(answer.result->error().find(c.error), std::string::npos) << answer.result->error();
      // For the 2 s time-out the answer must come after at least 1900 ms and within 5 s more;
      // other errors must come within 5 s.
      EXPECT_GE(answer.took, c.at_least);
      EXPECT_LT(answer.took, c.at_least + 5s);
    }
  }
}

TEST_F(UpdaterService, DownloadRefusesWhatDoesNotVerifyOrDoesNotArrive) {
  // A 200,000-byte package, signed differently per case.
  const std::string package = random_bytes(200000);
  HttpResponse hang;
  hang.hang = true;
  struct Case {
    std::string name;
    std::optional<HttpResponse> response;  // nullopt: the fixture's 404
    std::string signature;
    std::chrono::seconds timeout;
    std::string error;
    bool finishes;  // all bytes arrive, so `finished` runs before the answer
    std::chrono::milliseconds at_least{0};
  };
  // The first four cases deliver every byte and fail on the signature; the last two fail before
  // the bytes are complete, so finished never runs.
  const Case cases[] = {
      {"bad signature", binary(package + "tampered"), minisign(package, "test", "version:0.4.0"), 60s,
       "does not match the package", true},
      {"signed with another key", binary(package), minisign(package, "other", "version:0.4.0"), 60s,
       "signed with another key", true},
      {"signed for another version", binary(package), minisign(package, "test", "version:0.3.11"), 60s,
       "The update was signed for version 0.3.11 but the update endpoint announced version 0.4.0. The endpoint "
       "response may have been tampered with to force installing a different release.",
       true},
      {"no signed version", binary(package), minisign(package, "test", "file:lumora-shell"), 60s,
       "does not specify the version it was signed for", true},
      {"missing package", std::nullopt, minisign(package, "test", "version:0.4.0"), 60s,
       "the update package download answered HTTP 404", false},
      {"never answers", hang, minisign(package, "test", "version:0.4.0"), 2s,
       "the update download timed out after 2 s", false, 1900ms},
  };
  // One updater serves every case; only the route and the update passed to download change.
  const Updater updater = make_updater();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.response) app.set_route("/packages/lumora-0.4.0", *c.response);
    else app.remove_route("/packages/lumora-0.4.0");
    // The update is built by hand, so each case supplies its own signature and time-out without a
    // feed check.
    Update update;
    update.version = "0.4.0";
    update.current_version = "0.3.10";
    update.target = target();
    update.download_url = FixtureWebApp::url("/packages/lumora-0.4.0");
    update.signature = c.signature;
    update.download_timeout = c.timeout;
    std::atomic<int> finished{0};
    const auto answer = await<DownloadResult>(
        [&](auto done) { updater.download(update, [](std::size_t, std::optional<std::uint64_t>) {}, [&] { ++finished; }, done); });
    ASSERT_EQ(answer.calls, 1);
    ASSERT_FALSE(answer.result->has_value());
    EXPECT_NE(answer.result->error().find(c.error), std::string::npos) << answer.result->error();
    // finished runs once when every byte has arrived, even if the signature then fails, and never
    // otherwise.
    EXPECT_EQ(finished.load(), c.finishes ? 1 : 0);
    EXPECT_GE(answer.took, c.at_least);
    EXPECT_LT(answer.took, c.at_least + 5s);
  }
}

// The feed is read over https only, whole and within its limit. Every
// refusal comes at once: neither a hostile Content-Length nor a body without
// end holds the check until its time-out.
TEST_F(UpdaterService, CheckReadsTheFeedOverHttpsOnlyWithinItsLimit) {
  const std::string signature = minisign("x", "test", "version:0.4.0");
  const std::string valid = feed("0.4.0", "/p", signature).dump();
  // Padding valid JSON with spaces to kFeedLimit keeps it valid, so this feed must be accepted;
  // over_limit adds one byte and must be refused. The expected messages put that limit at 1048576
  // bytes.
  std::string at_limit = valid;
  at_limit.resize(kFeedLimit, ' ');
  // json(nullptr) supplies a JSON response whose body is then replaced by the padded text.
  HttpResponse at_limit_response = HttpResponse::json(nullptr);
  at_limit_response.body = at_limit;
  HttpResponse over_limit = at_limit_response;
  over_limit.body += ' ';
  // The same path over plain http, the target of every refused redirect.
  const std::string plain = FixtureWebApp::http_url("/feeds/latest.json");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, HttpResponse>> routes;  // the feed's own first
    std::string error;  // empty: the feed offers 0.4.0
  };
  // A redirect to http is refused even after an https hop; the loop case redirects to itself until
  // more than 20 redirects are reached.
  const Case cases[] = {
      {"redirected within https, relative",
       {{"/desktop/latest.json", HttpResponse::redirect("/feeds/latest.json", 301)},
        {"/feeds/latest.json", HttpResponse::json(nlohmann::json::parse(valid))}},
       ""},
      {"redirected twice within https, absolute",
       {{"/desktop/latest.json", HttpResponse::redirect(FixtureWebApp::url("/hop"), 307)},
        {"/hop", HttpResponse::redirect(FixtureWebApp::url("/feeds/latest.json"), 308)},
        {"/feeds/latest.json", HttpResponse::json(nlohmann::json::parse(valid))}},
       ""},
      {"redirected to http",
       {{"/desktop/latest.json", HttpResponse::redirect(plain)}},
       "the update feed was redirected to an address that is not https: " + plain},
      {"redirected within https, then to http",
       {{"/desktop/latest.json", HttpResponse::redirect("/hop", 303)}, {"/hop", HttpResponse::redirect(plain, 301)}},
       "the update feed was redirected to an address that is not https: " + plain},
      {"redirected in a loop",
       {{"/desktop/latest.json", HttpResponse::redirect("/desktop/latest.json")}},
       "the update feed was redirected more than 20 times"},
      {"exactly at its limit", {{"/desktop/latest.json", at_limit_response}}, ""},
      {"one byte over its limit",
       {{"/desktop/latest.json", over_limit}},
       "the update feed is too large: 1048577 bytes announced, at most 1048576 accepted"},
      {"announces 10 GiB and sends nothing",
       {{"/desktop/latest.json", announced(10ull << 30)}},
       "the update feed is too large: 10737418240 bytes announced, at most 1048576 accepted"},
      {"chunked without end",
       {{"/desktop/latest.json", endless_chunks()}},
       "the update feed is too large: more than 1048576 bytes"},
      {"shorter than its Content-Length",
       {{"/desktop/latest.json", HttpResponse::cut_short(valid, valid.size() + 100)}},
       "the update feed was cut short"},
      {"closed within a chunk",
       {{"/desktop/latest.json", chunk_then_close(valid, valid.size() + 100)}},
       "the update feed was cut short"},
  };
  // One updater with a 30 s time-out for all cases, so an answer within 5 s shows each refusal
  // came without waiting for it.
  const Updater updater = make_updater(30s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes and request logs are reset per case, so the counts below belong to this case alone.
    app.reset_routes();
    app.clear_requests();
    for (const auto& [path, response] : c.routes) app.set_route(path, response);
    const auto answer = check(updater);
    ASSERT_EQ(answer.calls, 1);
    EXPECT_LT(answer.took, 5s);
    if (c.error.empty()) {
      ASSERT_TRUE(answer.result->has_value()) << answer.result->error();
      ASSERT_TRUE(answer.result->value().has_value());
      EXPECT_EQ(answer.result->value()->version, "0.4.0");
    } else {
      ASSERT_FALSE(answer.result->has_value());
      // starts_with, not find: the message must begin with the expected text, which may be
      // followed by detail.
      EXPECT_TRUE(answer.result->error().starts_with(c.error)) << answer.result->error();
    }
    // Each address asked for once; a refused one never.
    for (const auto& [path, response] : c.routes) {
      // A route that redirects to its own path is requested many times, so its count is skipped;
      // it is recognised as a response whose only header points back at path.
      const bool loops = response.headers.size() == 1 && response.headers[0].second == path;
      if (!loops) EXPECT_EQ(app.request_count(path), 1u) << path;
    }
    // On any refusal the final feed address is never requested.
    if (!c.error.empty()) EXPECT_EQ(app.request_count("/feeds/latest.json"), 0u);
  }
}

// The package likewise: over https only, redirects included, within its
// limit, and a body that ends early is a failed download, never a package
// handed on to the signature check.
TEST_F(UpdaterService, DownloadFetchesThePackageOverHttpsOnlyWithinItsLimit) {
  // 4u << 20 = 4194304, the figure in the expected "more than" message.
  constexpr std::size_t kSmallLimit = 4u << 20;
  // A 200,000-byte package; at_limit is exactly kSmallLimit bytes.
  const std::string package = random_bytes(200000);
  const std::string at_limit = random_bytes(kSmallLimit);
  // The mirror path over plain http.
  const std::string plain = FixtureWebApp::http_url("/mirror/lumora-0.4.0");
  struct Case {
    std::string name;
    std::string url;  // a path on the fixture, or a whole address
    std::vector<std::pair<std::string, HttpResponse>> routes;
    std::string error;  // empty: the package arrives and verifies
    std::optional<std::size_t> limit;  // the package limit; none: the program's own
    const std::string* bytes = nullptr;  // what is signed; none: `package`
  };
  // The 600000000-byte case runs against the program's own limit, 536870912 bytes (512 MiB) by its
  // message; only the chunked and at-limit cases lower it to 4 MiB.
  const Case cases[] = {
      {"an http address", plain, {}, "the update package URL is not https: " + plain},
      {"another scheme", "ftp://localhost/lumora-0.4.0", {}, "the update package URL is not https: ftp://localhost"},
      {"redirected to http",
       "/packages/lumora-0.4.0",
       {{"/packages/lumora-0.4.0", HttpResponse::redirect(plain)}},
       "the update package was redirected to an address that is not https: " + plain},
      {"redirected within https",
       "/packages/lumora-0.4.0",
       {{"/packages/lumora-0.4.0", HttpResponse::redirect("/mirror/lumora-0.4.0", 308)},
        {"/mirror/lumora-0.4.0", binary(package)}},
       ""},
      {"announces more than 512 MiB and sends nothing",
       "/packages/lumora-0.4.0",
       {{"/packages/lumora-0.4.0", announced(600000000)}},
       "the update package is too large: 600000000 bytes announced, at most 536870912 accepted"},
      {"chunked without end",
       "/packages/lumora-0.4.0",
       {{"/packages/lumora-0.4.0", endless_chunks()}},
       "the update package is too large: more than 4194304 bytes",
       kSmallLimit},
      {"exactly at its limit",
       "/packages/lumora-0.4.0",
       {{"/packages/lumora-0.4.0", binary(at_limit)}},
       "",
       kSmallLimit,
       &at_limit},
      {"shorter than its Content-Length",
       "/packages/lumora-0.4.0",
       {{"/packages/lumora-0.4.0", HttpResponse::cut_short(package.substr(0, 100000), package.size())}},
       "the update package was cut short"},
      {"closed within a chunk",
       "/packages/lumora-0.4.0",
       {{"/packages/lumora-0.4.0", chunk_then_close(package.substr(0, 100000), package.size())}},
       "the update package was cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.reset_routes();
    app.clear_requests();
    for (const auto& [path, response] : c.routes) app.set_route(path, response);
    // The signature covers what the case expects to arrive, so a body that arrives whole verifies.
    const std::string& signed_bytes = c.bytes ? *c.bytes : package;
    // A new updater per case because the package limit is fixed when it is made; kPackageLimit is
    // used when the case sets none.
    const Updater updater = make_updater(30s, true, Limits{.package_bytes = c.limit.value_or(kPackageLimit)});
    Update update;
    update.version = "0.4.0";
    update.current_version = "0.3.10";
    update.target = target();
    // Paths become https addresses on the fixture; whole addresses, as in the http and ftp cases,
    // are used as given.
    update.download_url = c.url.starts_with("/") ? FixtureWebApp::url(c.url) : c.url;
    update.signature = minisign(signed_bytes, "test", "version:0.4.0");
    update.download_timeout = 60s;
    std::atomic<int> finished{0};
    std::atomic<std::size_t> received{0};
    const auto answer = await<DownloadResult>([&](auto done) {
      updater.download(
          update, [&](std::size_t chunk, std::optional<std::uint64_t>) { received += chunk; }, [&] { ++finished; },
          done);
    });
    ASSERT_EQ(answer.calls, 1);
    EXPECT_LT(answer.took, 5s);
    // Progress never reports more bytes than the limit, even for the endless body.
    EXPECT_LE(received.load(), c.limit.value_or(kPackageLimit));
    if (c.error.empty()) {
      ASSERT_TRUE(answer.result->has_value()) << answer.result->error();
      EXPECT_EQ(std::string(answer.result->value().begin(), answer.result->value().end()), signed_bytes);
      EXPECT_EQ(finished.load(), 1);
    } else {
      ASSERT_FALSE(answer.result->has_value());
      EXPECT_TRUE(answer.result->error().starts_with(c.error)) << answer.result->error();
      // finished never runs on a refusal, so nothing cut short or over its limit reaches the
      // signature check.
      EXPECT_EQ(finished.load(), 0);
    }
    // Each route is requested exactly once.
    for (const auto& [path, response] : c.routes) EXPECT_EQ(app.request_count(path), 1u) << path;
    // A refused URL is rejected before any request is made.
    if (c.routes.empty()) EXPECT_EQ(app.request_count(), 0u);
    // The mirror is requested only where the redirect within https is followed.
    if (!c.error.empty()) EXPECT_EQ(app.request_count("/mirror/lumora-0.4.0"), 0u);
  }
}

}  // namespace
}  // namespace lumora::platform::updater
