// A sign-in outlives the process, with the real binary: cookies set by a
// response and by script, and the page's storage, are read back by the next
// start with the same data folders; session cookies end with the process.
// Where the cookie file cannot keep it, the program says so and works on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace lumora::e2e {
namespace {

// The cookies that a request carried, one "name=value" each.
std::set<std::string> cookies_of(const HttpRequest& request) {
  std::set<std::string> out;
  std::istringstream in(request.header("cookie"));
  for (std::string part; std::getline(in, part, ';');) {
    part.erase(0, part.find_first_not_of(' '));
    if (!part.empty()) out.insert(part);
  }
  return out;
}

// The cookies of the last request for `path`.
std::set<std::string> last_cookies(const FixtureWebApp& app, const std::string& path) {
  const auto requests = app.requests(path);
  return requests.empty() ? std::set<std::string>{} : cookies_of(requests.back());
}

const std::string SIGN_IN = R"js((async () => {
  await fetch("/sign-in");
  document.cookie = "script_kept=2; Max-Age=86400; Path=/; Secure";
  document.cookie = "script_session=2; Path=/; Secure";
  await new Promise((done, fail) => {
    const open = indexedDB.open("lumora-test", 1);
    open.onupgradeneeded = () => open.result.createObjectStore("kv");
    open.onerror = () => fail(String(open.error));
    open.onsuccess = () => {
      const tx = open.result.transaction("kv", "readwrite");
      tx.objectStore("kv").put("kept in IndexedDB", "account");
      tx.oncomplete = () => { open.result.close(); done(); };
      tx.onerror = () => fail(String(tx.error));
    };
  });
  await fetch("/check");
  // Stored the moment before the close.
  localStorage.setItem("draft", "kept in local storage");
  return document.cookie.split("; ").sort();
})())js";

const std::string READ_BACK = R"js((async () => {
  const stored = await new Promise((done, fail) => {
    const open = indexedDB.open("lumora-test", 1);
    open.onupgradeneeded = () => open.result.createObjectStore("kv");
    open.onerror = () => fail(String(open.error));
    open.onsuccess = () => {
      const get = open.result.transaction("kv").objectStore("kv").get("account");
      get.onsuccess = () => { open.result.close(); done(get.result ?? null); };
      get.onerror = () => fail(String(get.error));
    };
  });
  await fetch("/check");
  return {cookie: document.cookie.split("; ").filter(Boolean).sort(), local: localStorage.getItem("draft"), indexed: stored};
})())js";

TEST(WebsiteData, PersistentCookiesAndStorageOutliveTheProcessSessionCookiesDoNot) {
  Env env;
  FixtureWebApp app;
  app.set_route("/", HttpResponse::html(FixtureWebApp::page("<div id=\"root\"><p>Inbox</p></div>", "", "Inbox")));
  app.set_route("/sign-in", HttpResponse{.status = 200,
                                         .content_type = "text/plain",
                                         .body = "signed in",
                                         .headers = {{"Set-Cookie", "header_kept=1; Max-Age=86400; Path=/; Secure; HttpOnly"},
                                                     {"Set-Cookie", "header_session=1; Path=/; Secure; HttpOnly"}}});
  app.set_route("/check", HttpResponse::text("ok"));
  app.start();

  const std::set<std::string> kept = {"header_kept=1", "script_kept=2"};
  {
    Shell shell(env);
    auto main = shell.wait_for_window({.title = "Inbox"}, 30s);
    ASSERT_TRUE(main);
    ASSERT_TRUE(app.wait_for_page());
    // Script sees its own cookies only; requests carry all four.
    EXPECT_EQ(app.eval_in_page(SIGN_IN), Json::array({"script_kept=2", "script_session=2"}));
    EXPECT_EQ(last_cookies(app, "/check"),
              (std::set<std::string>{"header_kept=1", "header_session=1", "script_kept=2", "script_session=2"}));
    env.request_close(main->id);
    ASSERT_EQ(shell.wait_exit(15s), 0);
  }
  {
    Shell shell(env);
    ASSERT_TRUE(shell.wait_for_window({.title = "Inbox"}, 30s));
    ASSERT_TRUE(app.wait_for_page(20s, 2));
    EXPECT_EQ(last_cookies(app, "/"), kept);
    EXPECT_EQ(app.eval_in_page(READ_BACK), (Json{{"cookie", Json::array({"script_kept=2"})},
                                                 {"local", "kept in local storage"},
                                                 {"indexed", "kept in IndexedDB"}}));
    EXPECT_EQ(last_cookies(app, "/check"), kept);
  }
}

// Stores what the page keeps for `ending`: IndexedDB at once, local storage
// and a cookie as the page goes away (pagehide), local storage once more
// when it is unloaded.
std::string keep_for(const std::string& ending) {
  return R"js((async () => {
  const ending = )js" + Json(ending).dump() + R"js(;
  addEventListener("pagehide", () => {
    localStorage.setItem("pagehide", ending);
    document.cookie = "pagehide=" + ending + "; Max-Age=86400; Path=/; Secure";
  });
  addEventListener("unload", () => localStorage.setItem("unload", ending));
  await new Promise((done, fail) => {
    const open = indexedDB.open("lumora-endings", 1);
    open.onupgradeneeded = () => open.result.createObjectStore("kv");
    open.onerror = () => fail(String(open.error));
    open.onsuccess = () => {
      const tx = open.result.transaction("kv", "readwrite");
      tx.objectStore("kv").put(ending, "ending");
      tx.oncomplete = () => { open.result.close(); done(); };
      tx.onerror = () => fail(String(tx.error));
    };
  });
  return true;
})())js";
}

const std::string READ_ENDING = R"js((async () => {
  const indexed = await new Promise((done, fail) => {
    const open = indexedDB.open("lumora-endings", 1);
    open.onupgradeneeded = () => open.result.createObjectStore("kv");
    open.onerror = () => fail(String(open.error));
    open.onsuccess = () => {
      const get = open.result.transaction("kv").objectStore("kv").get("ending");
      get.onsuccess = () => { open.result.close(); done(get.result ?? null); };
      get.onerror = () => fail(String(get.error));
    };
  });
  const cookie = document.cookie.split("; ").find((c) => c.startsWith("pagehide="));
  return {pagehide: localStorage.getItem("pagehide"), unload: localStorage.getItem("unload"),
          cookie: cookie ? cookie.slice(9) : null, indexed};
})())js";

// However the program ends, the page goes away as in a browser (its pagehide
// and unload handlers run) and what it stored is there at the next start.
// Signals take the path of a quit and then end the process by the same
// signal, so the status is 128 + its number.
TEST(WebsiteData, EveryEndingLetsThePageGoAwayAndKeepsWhatItStored) {
  struct Ending {
    std::string name;
    int status;
  };
  const Ending endings[] = {{"close", 0}, {"quit", 0}, {"SIGTERM", 128 + SIGTERM}, {"SIGINT", 128 + SIGINT},
                            {"SIGHUP", 128 + SIGHUP}};
  Env env;
  FixtureWebApp app;
  app.set_route("/", HttpResponse::html(FixtureWebApp::page("<div id=\"root\"><p>Inbox</p></div>", "", "Inbox")));
  app.start();
  std::optional<std::string> previous;
  for (std::size_t round = 0; round <= std::size(endings); ++round) {
    Shell shell(env);
    auto main = shell.wait_for_window({.title = "Inbox"}, 30s);
    ASSERT_TRUE(main) << shell.stderr_text();
    ASSERT_TRUE(app.wait_for_page(30s, round + 1));
    if (previous) {
      SCOPED_TRACE("after " + *previous);
      EXPECT_EQ(app.eval_in_page(READ_ENDING),
                (Json{{"pagehide", *previous}, {"unload", *previous}, {"cookie", *previous}, {"indexed", *previous}}));
    }
    if (round == std::size(endings)) break;
    const Ending& ending = endings[round];
    SCOPED_TRACE(ending.name);
    ASSERT_EQ(app.eval_in_page(keep_for(ending.name)), true);
    if (ending.name == "close") {
      env.request_close(main->id);
    } else if (ending.name == "quit") {
      env.key(*main, "ctrl+q");
    } else {
      shell.signal(ending.name == "SIGTERM" ? SIGTERM : ending.name == "SIGINT" ? SIGINT : SIGHUP);
    }
    EXPECT_EQ(shell.wait_exit(15s), ending.status);
    previous = ending.name;
  }
}

// A second signal while the quit runs ends the program at once: here the
// page's pagehide handler never returns, so the quit alone would wait for
// the web engine until its time limit.
TEST(WebsiteData, SecondSignalEndsTheProgramAtOnce) {
  Env env;
  FixtureWebApp app;
  app.set_route("/", HttpResponse::html(FixtureWebApp::page("<div id=\"root\"><p>Inbox</p></div>", "", "Inbox")));
  app.start();
  Shell shell(env);
  auto main = shell.wait_for_window({.title = "Inbox"}, 30s);
  ASSERT_TRUE(main);
  ASSERT_TRUE(app.wait_for_page(30s));
  ASSERT_EQ(app.eval_in_page("addEventListener('pagehide', () => { for (;;) {} }); true"), true);
  shell.signal(SIGTERM);
  // The quit has begun once the window is gone from the screen.
  ASSERT_TRUE(env.wait_for_no_window({.pid = shell.pid()}, 10s));
  const auto second = std::chrono::steady_clock::now();
  shell.signal(SIGINT);
  EXPECT_EQ(shell.wait_exit(10s), 128 + SIGINT);
  EXPECT_LT(std::chrono::steady_clock::now() - second, 1s);
}

// A cookie file in which the engine can keep nothing: one line says that the
// sign-in will not be kept and why, and the program works on, signed in
// until it ends.
class CookieFileThatCannotKeepTheSignIn : public testing::TestWithParam<std::string> {};

TEST_P(CookieFileThatCannotKeepTheSignIn, IsNamedOnceAndTheProgramWorksOn) {
  Env env;
  const std::string data = env.data_home() + "/app.lumora.shell.test";
  const std::string cookies = data + "/cookies.sqlite";
  std::filesystem::create_directories(data);
  ShellOptions options;
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> holder(nullptr, &sqlite3_close);
  std::string reason;
  if (GetParam() == "LinkToDevNull") {
    std::filesystem::create_symlink("/dev/null", cookies);
    reason = cookies + " is not a regular file";
  } else if (GetParam() == "LockedByAnotherProgram") {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(cookies.c_str(), &db), SQLITE_OK);
    holder.reset(db);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE kept (a); BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    reason = "another program holds the cookie database locked";
  } else if (GetParam() == "FullDisk") {
    // The program's own view of the folder is a small file system, filled up.
    const std::string fill_and_run = R"(mount -t tmpfs -o size=256k tmpfs "$1" && { cat /dev/zero > "$1/fill"; exec "$2"; })";
    const std::vector<std::string> mounted = {"unshare", "--mount", "--propagation", "private",
                                              "sh",      "-c",      fill_and_run,    "sh", data};
    std::vector<std::string> probe = mounted;
    probe.push_back("true");
    if (const auto tried = run_command(probe); tried.status != 0)
      GTEST_SKIP() << "no small file system can be mounted here (that needs root): " << tried.err;
    options.program = mounted.front();
    options.args.assign(mounted.begin() + 1, mounted.end());
    options.args.push_back(LUMORA_SHELL_BIN);
    reason = "no room on the disk for the cookie database (No space left on device)";
  }
  FixtureWebApp app;
  app.set_route("/", HttpResponse::html(FixtureWebApp::page("<div id=\"root\"><p>Inbox</p></div>", "", "Inbox")));
  app.set_route("/sign-in", HttpResponse{.status = 200,
                                         .content_type = "text/plain",
                                         .body = "signed in",
                                         .headers = {{"Set-Cookie", "account=7; Max-Age=86400; Path=/; Secure; HttpOnly"}}});
  app.set_route("/check", HttpResponse::text("ok"));
  app.start();

  Shell shell(env, options);
  auto main = shell.wait_for_window({.title = "Inbox"}, 30s);
  ASSERT_TRUE(main);
  ASSERT_TRUE(app.wait_for_page(30s));
  EXPECT_EQ(app.eval_in_page("fetch('/sign-in').then(() => fetch('/check')).then((r) => r.status)"), 200);
  EXPECT_EQ(last_cookies(app, "/check"), (std::set<std::string>{"account=7"}));
  env.request_close(main->id);
  EXPECT_EQ(shell.wait_exit(15s), 0);

  std::vector<std::string> ours;
  for (const auto& line : shell.stderr_lines())
    if (line.starts_with("lumora: ")) ours.push_back(line);
  EXPECT_EQ(ours, std::vector<std::string>{"lumora: the sign-in will not be kept: " + reason});
}

INSTANTIATE_TEST_SUITE_P(WebsiteData, CookieFileThatCannotKeepTheSignIn,
                         testing::Values("LinkToDevNull", "LockedByAnotherProgram", "FullDisk"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace lumora::e2e
