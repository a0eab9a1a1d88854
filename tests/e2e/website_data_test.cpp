// A sign-in outlives the process, with the real binary: cookies set by a
// response and by script, and the page's storage, are read back by the next
// start with the same data folders; session cookies end with the process.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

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

}  // namespace
}  // namespace lumora::e2e
