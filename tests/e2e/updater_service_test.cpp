// The updater service against a real HTTPS server (the fixture web app with
// the test certificate): feed checks and package downloads over the network.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "e2e/harness.h"
#include "platform/updater.h"

namespace lumora::platform::updater {
namespace {

using namespace std::chrono_literals;
using e2e::FixtureWebApp;
using e2e::HttpResponse;

std::string base64(std::string_view bytes) {
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = b64;
  g_free(b64);
  return out;
}

// Signs `data` with the real minisign tool and a key of tests/fixtures/minisign.
std::string minisign(std::string_view data, const std::string& key, const std::string& comment) {
  char templ[] = "/tmp/updater-e2e-XXXXXX";
  const std::string dir = mkdtemp(templ);
  e2e::write_file(dir + "/package", data);
  const auto result = e2e::run_command({"minisign", "-S", "-s",
                                        e2e::source_path("tests/fixtures/minisign/" + key + ".key"), "-m",
                                        dir + "/package", "-x", dir + "/package.minisig", "-t", comment});
  EXPECT_EQ(result.status, 0) << result.err;
  std::string signature = e2e::read_file(dir + "/package.minisig");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return signature;
}

Context test_context(bool trust_test_certificate = true) {
  Context context;
  context.package.version = *text::parse_semver("0.3.10");
  context.version_text = "0.3.10";
  context.product_name = "Lumora";
  std::string pubkey = base64(e2e::read_file(e2e::source_path("tests/fixtures/minisign/test.pub")));
  while (pubkey.ends_with('=')) pubkey.pop_back();
  context.plugins["updater"] = {{"endpoints", {FixtureWebApp::url("/desktop/latest.json")}},
                                {"pubkey", pubkey},
                                {"requireSignedVersion", true}};
  if (trust_test_certificate) context.test_trust_pem = e2e::read_file(e2e::source_path("tests/fixtures/tls/cert.pem"));
  return context;
}

Updater make_updater(std::chrono::seconds request_timeout = 30s, bool trust = true) {
  auto made = Updater::make(test_context(trust), request_timeout);
  if (!made) throw std::runtime_error(made.error());
  return *made;
}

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
  std::optional<Result> result;
  int calls = 0;
  std::chrono::milliseconds took{0};
  std::thread::id thread;
};

template <typename Result, typename Start>
Answer<Result> await(Start start, std::chrono::seconds limit = 20s) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    Answer<Result> answer;
  };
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
  shared->cv.wait_for(lock, limit, [&] { return shared->answer.calls > 0; });
  lock.unlock();
  std::this_thread::sleep_for(300ms);
  lock.lock();
  return shared->answer;
}

Answer<CheckResult> check(const Updater& updater) {
  return await<CheckResult>([&](auto done) { updater.check(done); });
}

std::string random_bytes(std::size_t size) {
  std::mt19937 gen(42);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

HttpResponse binary(std::string body) {
  HttpResponse r;
  r.content_type = "application/octet-stream";
  r.body = std::move(body);
  return r;
}

class UpdaterService : public ::testing::Test {
 protected:
  void SetUp() override { app.start(); }
  FixtureWebApp app;
};

TEST_F(UpdaterService, CheckFindsANewerVersionAndDownloadsItsVerifiedPackage) {
  const std::string package = random_bytes(1 << 20);
  app.set_route("/desktop/latest.json", HttpResponse::json(feed("0.4.0", "/packages/lumora-0.4.0",
                                                                 minisign(package, "test", "version:0.4.0"))));
  app.set_route("/packages/lumora-0.4.0", binary(package));
  const Updater updater = make_updater();

  const auto checked = check(updater);
  ASSERT_EQ(checked.calls, 1);
  ASSERT_TRUE(checked.result->has_value()) << checked.result->error();
  ASSERT_TRUE(checked.result->value().has_value()) << "no update found";
  Update update = *checked.result->value();
  EXPECT_EQ(update.version, "0.4.0");
  EXPECT_EQ(update.current_version, "0.3.10");
  EXPECT_EQ(update.target, target());
  EXPECT_EQ(update.download_url, FixtureWebApp::url("/packages/lumora-0.4.0"));
  EXPECT_NE(checked.thread, std::this_thread::get_id());
  ASSERT_EQ(app.request_count("/desktop/latest.json"), 1u);
  EXPECT_EQ(app.requests("/desktop/latest.json")[0].method, "GET");

  update.download_timeout = 1800s;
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
  std::lock_guard lock(m);
  EXPECT_EQ(received, package.size());
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(reported_length, std::optional<std::uint64_t>(package.size()));
  EXPECT_EQ(finished_calls, 1u);
  EXPECT_EQ(progress_after_finish, 0u);
}

TEST_F(UpdaterService, CheckAnswersNothingNewerOrAnError) {
  const std::string signature = minisign("x", "test", "version:0.4.0");
  struct Case {
    std::string name;
    std::optional<HttpResponse> feed;  // nullopt: no route, the fixture's 404
    std::chrono::seconds timeout;
    bool trust;
    std::string error;  // empty: answers that nothing is newer
    std::chrono::milliseconds at_least{0};
  };
  HttpResponse hang;
  hang.hang = true;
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
    if (c.feed) app.set_route("/desktop/latest.json", *c.feed);
    else app.remove_route("/desktop/latest.json");
    const auto answer = check(make_updater(c.timeout, c.trust));
    ASSERT_EQ(answer.calls, 1);
    if (c.error.empty()) {
      ASSERT_TRUE(answer.result->has_value()) << answer.result->error();
      EXPECT_FALSE(answer.result->value().has_value());
    } else {
      ASSERT_FALSE(answer.result->has_value());
      EXPECT_NE(answer.result->error().find(c.error), std::string::npos) << answer.result->error();
      EXPECT_GE(answer.took, c.at_least);
      EXPECT_LT(answer.took, c.at_least + 5s);
    }
  }
}

TEST_F(UpdaterService, DownloadRefusesWhatDoesNotVerifyOrDoesNotArrive) {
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
  const Updater updater = make_updater();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.response) app.set_route("/packages/lumora-0.4.0", *c.response);
    else app.remove_route("/packages/lumora-0.4.0");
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
    EXPECT_EQ(finished.load(), c.finishes ? 1 : 0);
    EXPECT_GE(answer.took, c.at_least);
    EXPECT_LT(answer.took, c.at_least + 5s);
  }
}

}  // namespace
}  // namespace lumora::platform::updater
