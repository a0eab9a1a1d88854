// The page-side bridge script in the real shell: the loading-screen hold,
// notifications, the native interface, the sent sound, the zoom lock and the
// history keys, each driven through fixture pages of the fixture web app.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/inspector.h"
#include "generated.h"
#include "page_values.h"
#include "platform/engine/assets.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

// How long the bridge holds the loading screen over a page that has not drawn.
constexpr int HOLD_MS = page_values::SPLASH_HOLD_MS;

std::string js(std::string_view text) { return Json(std::string(text)).dump(); }

// One shell on the fixture web app, with the fake desktop services.
struct Session {
  Env env;
  FakePortal portal;
  FakeNotifications notes;
  FixtureWebApp app;
  std::optional<Shell> shell;
  WindowInfo window;

  Session() : portal(env.bus_address(), 2), notes(env.bus_address()) {
    app.start();
    shell.emplace(env);
    const auto found = shell->wait_for_window({}, 30s);
    if (!found) throw std::runtime_error("no window: " + shell->stderr_text());
    window = *found;
    if (!app.wait_for_page(30s)) throw std::runtime_error("the web app did not load: " + shell->stderr_text());
  }

  // Serves `html` at `path` and navigates the shown page there.
  void open(const std::string& path, const std::string& html) {
    app.set_route(path, HttpResponse::html(html));
    const auto before = app.pages().size();
    app.eval_in_page("setTimeout(() => location.assign(" + js(path) + "), 0), null");
    if (!app.wait_for_page(20s, before + 1)) throw std::runtime_error("did not load " + path);
  }

  Json eval(const std::string& script, Duration timeout = 10s) { return app.eval_in_page(script, timeout); }

  // Waits until `expression` is true in the page.
  bool wait_for(const std::string& expression, Duration timeout) {
    return wait_until(
        [&] {
          auto value = app.try_eval_in_page("!!(" + expression + ")", 5s);
          return value && *value == true;
        },
        timeout, 50ms);
  }
};

// ---------------------------------------------------------------------------
// The loading-screen hold

// Goes into the head of every hold fixture, right after the control script.
// It wraps the page's timer functions, so every timer that the bridge starts
// after this point is seen: the poll (counted, with a hook after each run),
// its end, and whatever is still pending. It also records when the loading
// screen starts to leave and when it is gone.
constexpr const char* kHoldProbe = R"(<script>
(() => {
  const raw = { setInterval, clearInterval, setTimeout, clearTimeout };
  const pending = new Set();
  const intervals = new Set();
  const root = document.documentElement;
  const probe = window.__probe = {
    mountedAtStart: document.querySelectorAll(__SPLASH_ELEMENT__).length,
    styleOnRoot: [...root.children].some((e) => e.tagName === "STYLE" && e.textContent.includes(__SPLASH_ELEMENT__)),
    intervals: 0, polls: 0, clearedAfter: null, clearedAt: null,
    leavingAt: null, goneAt: null, loadAt: null, afterPoll: null, raw,
    pending: () => pending.size,
  };
  window.setInterval = function (fn, ms, ...rest) {
    probe.intervals++;
    const id = raw.setInterval.call(window, () => {
      probe.polls++;
      fn(...rest);
      if (probe.afterPoll) probe.afterPoll(probe.polls);
    }, ms);
    pending.add(id);
    intervals.add(id);
    return id;
  };
  const clear = (id) => {
    if (intervals.has(id) && probe.clearedAfter === null) {
      probe.clearedAfter = probe.polls;
      probe.clearedAt = performance.now();
    }
    pending.delete(id);
    raw.clearTimeout.call(window, id);
  };
  window.clearInterval = clear;
  window.clearTimeout = clear;
  window.setTimeout = function (fn, ms, ...rest) {
    const id = raw.setTimeout.call(window, () => {
      pending.delete(id);
      fn(...rest);
    }, ms);
    pending.add(id);
    return id;
  };
  new MutationObserver(() => {
    const host = document.querySelector(__SPLASH_ELEMENT__);
    if (host && host.hasAttribute("data-leaving") && probe.leavingAt === null) probe.leavingAt = performance.now();
    if (!host && probe.leavingAt !== null && probe.goneAt === null) probe.goneAt = performance.now();
  }).observe(root, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-leaving"] });
  addEventListener("load", () => { probe.loadAt = performance.now(); });
})();
</script>)";

std::string hold_page(const std::string& body) { return FixtureWebApp::page(body, page_script(kHoldProbe)); }

// A root of `count` blank text nodes followed by one visible paragraph.
std::string blank_nodes_then_text(int count) {
  return R"(<div id="root"></div><script>
  const root = document.getElementById("root");
  for (let i = 0; i < )" +
         std::to_string(count) + R"(; i++) root.append(document.createTextNode(" "));
  const p = document.createElement("p");
  p.textContent = "Inbox";
  root.append(p);
</script>)";
}

constexpr const char* kProbeState =
    "({mounted: __probe.mountedAtStart, styleOnRoot: __probe.styleOnRoot, intervals: __probe.intervals,"
    " polls: __probe.polls, clearedAfter: __probe.clearedAfter, clearedAt: __probe.clearedAt,"
    " leavingAt: __probe.leavingAt, goneAt: __probe.goneAt, loadAt: __probe.loadAt, pending: __probe.pending()})";

TEST(BridgeHold, ReleasesTwoPollsAfterTheAppHasDrawn) {
  Session s;
  struct Case {
    const char* name;
    std::string body;
    int release_after;  // polls; 0: released at the load without any poll
  };
  const std::vector<Case> cases = {
      {"drawn at load", R"(<div id="root"><p>Inbox</p></div>)", 2},
      {"drawn after the third poll", R"(<div id="root"><div class="loading">Loading…</div></div>
<script>__probe.afterPoll = (n) => { if (n === 3) document.getElementById("root").innerHTML = "<p>Inbox</p>"; };</script>)",
       5},
      {"one undrawn poll resets the count", R"(<div id="root"><p>Inbox</p></div>
<script>
  __probe.afterPoll = (n) => {
    const root = document.getElementById("root");
    if (n === 1) root.insertAdjacentHTML("beforeend", '<span class="mail-pending"></span>');
    if (n === 2) root.querySelector(".mail-pending").remove();
  };
</script>)",
       4},
      {"text in the 400th text node", blank_nodes_then_text(399), 2},
      {"no #root", R"(<main><p>Inbox</p></main>)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.open(std::string("/hold/") + std::to_string(&c - cases.data()), hold_page(c.body));
    ASSERT_TRUE(s.wait_for("__probe.goneAt !== null", 10s)) << s.eval(kProbeState);
    // The screen may go on its transition's end, before the removal timer
    // (page_values::SPLASH_REMOVE_MS) has run out; once that has, no timer of
    // the bridge is left.
    EXPECT_TRUE(s.wait_for("__probe.pending() === 0", 5s)) << "timers left after the release: " << s.eval(kProbeState);
    const Json st = s.eval(kProbeState);
    EXPECT_EQ(st["mounted"], 1) << st;
    EXPECT_EQ(st["styleOnRoot"], true) << st;
    if (c.release_after == 0) {
      EXPECT_EQ(st["intervals"], 0) << st;
      EXPECT_LT(st["leavingAt"].get<double>() - st["loadAt"].get<double>(), 1000) << st;
    } else {
      EXPECT_EQ(st["intervals"], 1) << st;
      EXPECT_EQ(st["clearedAfter"], c.release_after) << st;
      EXPECT_EQ(st["polls"], c.release_after) << "polling went on after the release: " << st;
      EXPECT_GE(st["leavingAt"].get<double>(), st["clearedAt"].get<double>()) << st;
    }
    EXPECT_EQ(st["pending"], 0) << "timers left after the release: " << st;
  }
}

TEST(BridgeHold, KeepsTheScreenWhileTheAppIsNotDrawn) {
  Session s;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {".loading", R"(<div id="root"><p>Inbox</p><div class="loading"></div></div>)"},
      {".mail-pending", R"(<div id="root"><p>Inbox</p><div><span class="mail-pending"></span></div></div>)"},
      {"aria-busy", R"(<div id="root"><p>Inbox</p><section aria-busy="true"></section></div>)"},
      {"boxes under 4 px",
       R"(<div id="root"><span style="display:inline-block;width:3px;height:30px;overflow:hidden">Inbox</span>
<span style="display:inline-block;width:60px;height:3px;overflow:hidden">Inbox</span></div>)"},
      {"screen-reader box",
       R"html(<div id="root"><span style="position:absolute;width:1px;height:1px;overflow:hidden;clip-path:inset(50%)">Inbox</span></div>)html"},
      {"above the viewport", R"(<div id="root"><p style="position:absolute;top:-200px;margin:0">Inbox</p></div>)"},
      {"below the viewport", R"(<div id="root"><p style="position:absolute;top:5000px">Inbox</p></div>)"},
      {"opacity 0", R"(<div id="root"><p style="opacity:0">Inbox</p></div>)"},
      {"visibility hidden", R"(<div id="root"><p style="visibility:hidden">Inbox</p></div>)"},
      {"blank text only", "<div id=\"root\"><p>  \n\t </p></div>"},
      {"text after 400 text nodes", blank_nodes_then_text(400)},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    s.open(std::string("/kept/") + std::to_string(&body - &cases[0].second), hold_page(body));
    // A drawn page goes with the second poll; six polls leave no doubt.
    ASSERT_TRUE(s.wait_for("__probe.polls >= 6", 10s)) << s.eval(kProbeState);
    const Json st = s.eval(kProbeState);
    EXPECT_EQ(st["clearedAfter"], nullptr) << st;
    EXPECT_EQ(st["leavingAt"], nullptr) << st;
  }
}

TEST(BridgeHold, ReleasesFifteenSecondsAfterTheScriptStarted) {
  Session s;
  s.open("/busy", hold_page(R"(<div id="root"><p>Inbox</p><div class="loading"></div></div>)"));
  ASSERT_TRUE(s.wait_for("__probe.goneAt !== null", 25s)) << s.eval(kProbeState);
  EXPECT_TRUE(s.wait_for("__probe.pending() === 0", 5s)) << "timers left after the release: " << s.eval(kProbeState);
  const Json st = s.eval(kProbeState);
  // performance.now() counts from the navigation's start, a little before
  // the script's.
  EXPECT_GE(st["clearedAt"].get<double>(), HOLD_MS) << st;
  EXPECT_LT(st["clearedAt"].get<double>(), HOLD_MS + 1000) << st;
  EXPECT_GE(st["polls"].get<int>(), 80) << st;
  EXPECT_EQ(st["pending"], 0) << st;
}

TEST(BridgeHold, ALoadAfterTheLimitStartsNoPolling) {
  Session s;
  s.app.set_route(
      "/slow.png",
      HttpResponse{.content_type = "image/png", .body = "x", .delay = std::chrono::milliseconds(HOLD_MS) + 2s});
  s.open("/late", hold_page(R"(<div id="root"><p>Inbox</p></div><img src="/slow.png" alt="">)"));
  ASSERT_TRUE(s.wait_for("__probe.loadAt !== null", 25s)) << s.eval(kProbeState);
  // The bridge's load listener ran before the probe's; a poll that it had
  // started would still be pending.
  EXPECT_TRUE(s.wait_for("__probe.pending() === 0", 5s)) << "a timer is left: " << s.eval(kProbeState);
  const Json st = s.eval(kProbeState);
  ASSERT_NE(st["leavingAt"], nullptr) << st;
  EXPECT_GE(st["leavingAt"].get<double>(), HOLD_MS) << st;
  EXPECT_LT(st["leavingAt"].get<double>(), st["loadAt"].get<double>()) << st;
  EXPECT_EQ(st["intervals"], 0) << st;
}

// ---------------------------------------------------------------------------
// Where the script acts

TEST(BridgeGuard, LeavesFramesAlone) {
  Session s;
  s.app.set_route("/framed", HttpResponse::html(FixtureWebApp::page(
                                 R"(<p>Framed</p>)", R"(<meta name="viewport" content="width=200, maximum-scale=3">)")));
  s.open("/frame-host", FixtureWebApp::page(R"(<div id="root"><p>Host</p><iframe src="/framed"></iframe></div>)"));
  const std::string state = page_script(
      "({native: typeof __LUMORA_NATIVE__, emit: typeof __lumoraNativeEmit, ready: typeof __lumoraNotificationsReady,"
      " splash: document.querySelectorAll(__SPLASH_ELEMENT__).length,"
      " styles: document.querySelectorAll('style').length,"
      " fetch: String(fetch).includes('[native code]'),"
      " viewport: (document.querySelector('meta[name=viewport]') || {}).content || null})");
  const Json top = s.eval(state);
  EXPECT_EQ(top["native"], "object") << top;
  const auto framed = s.app.try_eval_in_page(state, 10s, /*frame=*/true);
  ASSERT_TRUE(framed) << framed.error();
  EXPECT_EQ(*framed, (Json{{"native", "undefined"},
                           {"emit", "undefined"},
                           {"ready", "undefined"},
                           {"splash", 0},
                           {"styles", 0},
                           {"fetch", true},
                           {"viewport", "width=200, maximum-scale=3"}}));
}

TEST(BridgeGuard, LeavesTheStartPageAlone) {
  // No web app to go to: the start page stays, with its own loading screen.
  Env env;
  FakePortal portal(env.bus_address(), 2);
  Inspector inspector;
  Shell shell(env, {.env = inspector.env()});
  ASSERT_TRUE(shell.wait_for_window({}, 30s)) << shell.stderr_text();
  const std::string start = "lumora-app://";
  ASSERT_TRUE(inspector.wait_for(start, "document.readyState === 'complete'", 20s));
  const auto state = inspector.eval(
      start,
      page_script("({invoke: typeof __lumoraInvoke, native: typeof __LUMORA_NATIVE__, emit: typeof __lumoraNativeEmit,"
                  " splash: document.querySelectorAll(__SPLASH_ELEMENT__).length,"
                  " fetch: String(fetch).includes('[native code]'),"
                  " viewport: document.querySelector('meta[name=viewport]').content})"));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["invoke"], "function") << *state;  // the platform's part is there
  EXPECT_EQ((*state)["native"], "undefined") << *state;
  EXPECT_EQ((*state)["emit"], "undefined") << *state;
  EXPECT_EQ((*state)["splash"], 1) << *state;  // the start page's own screen only
  EXPECT_EQ((*state)["fetch"], true) << *state;
  EXPECT_EQ((*state)["viewport"],
            "width=device-width, initial-scale=1, minimum-scale=1, maximum-scale=1, user-scalable=no, viewport-fit=cover")
      << *state;
}

// ---------------------------------------------------------------------------
// Notifications

// The length of each clip of sounds/, to tell which one was played.
std::string clip_name(const AudioClip& clip) {
  static const std::vector<std::pair<std::string, double>> lengths = [] {
    std::vector<std::pair<std::string, double>> out;
    for (const char* name : {"notification", "quiet-notification", "sent"}) {
      const auto probe = run_command({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                      "default=nw=1:nk=1", source_path(std::string("sounds/") + name + ".mp3")});
      out.emplace_back(name, std::atof(probe.out.c_str()));
    }
    return out;
  }();
  const auto nearest = std::min_element(lengths.begin(), lengths.end(), [&](const auto& a, const auto& b) {
    return std::abs(a.second - clip.seconds()) < std::abs(b.second - clip.seconds());
  });
  return std::abs(nearest->second - clip.seconds()) < 0.15 ? nearest->first : "unknown";
}

// Shows a silent notification from the page and waits for its clip, the
// `played`+1st: a sound that the page asked for before would have been
// played by then, since each notification goes to the daemon before its
// clip plays. Returns the clips played by then.
std::vector<AudioClip> play_marker(Session& s, std::size_t played) {
  const Json shown = s.eval(R"((async () => {
    await window.__lumoraNotificationsReady;
    return await new Promise((done) => {
      const n = new Notification("Marker", { silent: true });
      n.onshow = () => done(true);
      n.onerror = () => done(false);
    });
  })())");
  EXPECT_EQ(shown, true) << "the marker was not shown";
  auto clips = s.env.wait_for_audio_clips(played + 1);
  if (clips.size() > played) EXPECT_EQ(clip_name(clips.back()), "quiet-notification");
  return clips;
}

// The notification fixture. Its first script runs right after the bridge
// script, before the native side can have answered the permission query: the
// notification it makes must be dropped. The helper makes one and reports
// what happened to it.
constexpr const char* kNotifyPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Notify</title>
<script>
  window.__early = { permission: Notification.permission, events: [] };
  {
    const n = new Notification("Early note", { body: "too soon" });
    n.onshow = () => __early.events.push("onshow");
    n.onerror = () => __early.events.push("onerror");
    n.addEventListener("show", () => __early.events.push("show"));
    n.addEventListener("error", () => __early.events.push("error"));
  }
</script>
<script src="/__test/control.js"></script>
<script>
  window.__notify = (title, options) => new Promise((resolve) => {
    const seen = [];
    const n = new Notification(title, options);
    const done = () => resolve({ seen, title: n.title, body: n.body, tag: n.tag, silent: n.silent });
    n.addEventListener("show", () => { seen.push("show listener"); done(); });
    n.addEventListener("error", () => { seen.push("error listener"); done(); });
    n.onshow = function (e) { seen.push(["onshow", this === n, e.type, e.bubbles, e.cancelable]); };
    n.onerror = function (e) { seen.push(["onerror", this === n, e.type, e.bubbles, e.cancelable]); };
    seen.push("returned");
  });
</script>
</head>
<body><div id="root"><p>Inbox</p></div></body>
</html>
)";

TEST(BridgeNotifications, ShowsNativelyOnceThePermissionIsKnown) {
  Session s;
  s.open("/notify", kNotifyPage);
  const Json start = s.eval(
      "__lumoraNotificationsReady.then((v) => ({value: v === undefined, permission: Notification.permission,"
      " max: Notification.maxActions, early: __early.permission}))");
  EXPECT_EQ(start, (Json{{"value", true}, {"permission", "granted"}, {"max", 0}, {"early", "default"}}));

  struct Case {
    const char* name;
    std::string call;  // arguments of __notify
    std::string summary, body, clip;
    std::string tag = "";
  };
  const std::vector<Case> cases = {
      {"title and data.url", R"("Hello", { data: { url: "/inbox/1" } })", "Hello", "", "notification"},
      {"silent", R"("Quiet", { body: "Shh", silent: true })", "Quiet", "Shh", "quiet-notification"},
      {"actions with their paths", R"("Actions", { body: "b",
          actions: [{ action: "reply", title: "Reply" }, { action: "open", title: "Open" }],
          data: { url: "/t/1", actions: { reply: "/t/1/reply", open: "/t/1" } } })",
       "Actions", "b", "notification"},
      {"data.url not a text", R"("Odd", { body: "x", data: { url: 5 } })", "Odd", "x", "notification"},
      {"fields converted", R"(42, { body: null, tag: 7, silent: 1 })", "42", "", "quiet-notification", "7"},
  };
  std::size_t clips = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = s.notes.notifications().size();
    const Json got = s.eval("__notify(" + c.call + ")");
    EXPECT_EQ(got["seen"], (Json{"returned", {"onshow", true, "show", false, false}, "show listener"})) << got;
    EXPECT_EQ(got["title"], c.summary);
    EXPECT_EQ(got["body"], c.body);
    EXPECT_EQ(got["tag"], c.tag);
    EXPECT_EQ(got["silent"], c.clip == "quiet-notification");
    ASSERT_TRUE(s.notes.wait_for_notifications(before + 1));
    const auto shown = s.notes.notifications().back();
    EXPECT_EQ(shown.summary, c.summary);
    EXPECT_EQ(shown.body, c.body);
    const auto played = s.env.wait_for_audio_clips(++clips);
    ASSERT_EQ(played.size(), clips);
    EXPECT_EQ(clip_name(played.back()), c.clip) << played.back().seconds() << " s";
  }

  // The daemon refuses: "error", and no sound.
  s.notes.set_failure("org.freedesktop.Notifications.Error.Refused");
  const Json refused = s.eval(R"(__notify("Refused", { body: "no" }))");
  EXPECT_EQ(refused["seen"], (Json{"returned", {"onerror", true, "error", false, false}, "error listener"}))
      << refused;
  s.notes.set_failure(std::nullopt);

  // The early one was dropped: no call, no event, ever; and the refused one
  // played nothing before the next.
  EXPECT_EQ(play_marker(s, clips).size(), clips + 1);
  EXPECT_EQ(s.eval("__early.events"), Json::array());
  for (const auto& n : s.notes.notifications()) EXPECT_NE(n.summary, "Early note");
}

TEST(BridgeNotifications, PermissionRequestsAndTheServiceWorkerPath) {
  Session s;
  s.open("/permission", FixtureWebApp::page(R"(<div id="root"><p>Inbox</p></div>)"));
  const Json asked = s.eval(
      "(async () => { let got = null; const answer = await Notification.requestPermission((v) => { got = v; });"
      " return {answer, got, now: Notification.permission}; })()");
  EXPECT_EQ(asked, (Json{{"answer", "granted"}, {"got", "granted"}, {"now", "granted"}}));

  const Json descriptor = s.eval(
      "(() => { const d = Object.getOwnPropertyDescriptor(window, 'Notification');"
      " return {w: d.writable, e: d.enumerable, c: d.configurable, base: Notification.prototype instanceof EventTarget}; })()");
  EXPECT_EQ(descriptor, (Json{{"w", true}, {"e", false}, {"c", true}, {"base", true}}));

  ASSERT_EQ(s.eval("typeof ServiceWorkerRegistration"), "function");
  const Json worker = s.eval(
      "(() => { const p = ServiceWorkerRegistration.prototype.showNotification.call(null, 'From the worker',"
      " { body: 'w' }); return p.then((v) => ({promise: true, value: v === undefined})); })()");
  EXPECT_EQ(worker, (Json{{"promise", true}, {"value", true}}));
  ASSERT_TRUE(s.notes.wait_for_notifications(1));
  EXPECT_EQ(s.notes.notifications().back().summary, "From the worker");
  EXPECT_EQ(s.notes.notifications().back().body, "w");
}

// ---------------------------------------------------------------------------
// The native interface

TEST(BridgeNative, ListenersInfoAndTheFrozenInterface) {
  Session s;
  s.open("/native", FixtureWebApp::page(R"(<div id="root"><p>Inbox</p></div>)"));
  const Json shape = s.eval(
      "(() => { const d = Object.getOwnPropertyDescriptor(window, '__LUMORA_NATIVE__');"
      " return {keys: Object.keys(__LUMORA_NATIVE__), frozen: Object.isFrozen(__LUMORA_NATIVE__),"
      " w: d.writable, e: d.enumerable, c: d.configurable}; })()");
  EXPECT_EQ(shape, (Json{{"keys", {"info", "addListener", "updateState", "updateRestart"}},
                         {"frozen", true},
                         {"w", false},
                         {"e", false},
                         {"c", false}}));

  const Json info = s.eval("__LUMORA_NATIVE__.info()");
  EXPECT_EQ(info["bridgeVersion"], 1) << info;
  EXPECT_EQ(info["platform"], "linux") << info;
  EXPECT_EQ(info["capabilities"], (Json{"app-update", "app-return"})) << info;
  EXPECT_TRUE(s.eval("__LUMORA_NATIVE__.updateState().then((v) => v !== null && typeof v === 'object')") == true);

  const Json events = s.eval(R"((async () => {
    const calls = [];
    const twice = (p) => calls.push("twice " + p);
    await __LUMORA_NATIVE__.addListener("update", () => { throw new Error("listener failed"); });
    const first = await __LUMORA_NATIVE__.addListener("update", twice);
    await __LUMORA_NATIVE__.addListener("update", twice);
    await __LUMORA_NATIVE__.addListener("update", (p) => {
      calls.push("last " + p);
      __LUMORA_NATIVE__.addListener("update", () => calls.push("added during delivery"));
    });
    __lumoraNativeEmit("update", 1);
    first.remove();
    __lumoraNativeEmit("update", 2);
    __lumoraNativeEmit("nobody-listens", 3);
    return calls;
  })())");
  EXPECT_EQ(events, (Json{"twice 1", "twice 1", "last 1", "last 2", "added during delivery"}));
}

// ---------------------------------------------------------------------------
// The sent sound

TEST(BridgeSentSound, PlaysAfterASuccessfulSendOfTheWebApp) {
  Session s;
  // Cross-origin reads allowed, so that only the script's origin rule keeps
  // the other origin's send from counting.
  s.app.set_route("/v1/workspace/*", HttpResponse{.content_type = "application/json",
                                                   .body = R"({"ok":true})",
                                                   .headers = {{"Access-Control-Allow-Origin", "*"}}});
  s.app.set_route("/v1/workspace/bad/send", HttpResponse::json({{"ok", false}}, 400));
  s.open("/compose", FixtureWebApp::page(R"(<div id="root"><p>Compose</p></div>)"));

  struct Case {
    const char* name;
    std::string request;  // arguments of fetch
    std::string path;     // where the server sees it
    int status;           // what the page gets
    bool plays;
  };
  const std::string other = "https://127.0.0.1:47443";
  const std::vector<Case> cases = {
      {"POST", R"("/v1/workspace/abc/send", { method: "POST", body: "{}" })", "/v1/workspace/abc/send", 200, true},
      {"final slash", R"("/v1/workspace/abc/send/", { method: "POST" })", "/v1/workspace/abc/send/", 200, true},
      {"lower-case post", R"("/v1/workspace/w1/send", { method: "post" })", "/v1/workspace/w1/send", 200, true},
      {"request object", R"(new Request("/v1/workspace/w2/send?draft=1", { method: "POST" }))",
       "/v1/workspace/w2/send", 200, true},
      {"GET", R"("/v1/workspace/abc/send")", "/v1/workspace/abc/send", 200, false},
      {"answered 400", R"("/v1/workspace/bad/send", { method: "POST" })", "/v1/workspace/bad/send", 400, false},
      {"another origin", "\"" + other + R"(/v1/workspace/abc/send", { method: "POST" })", "/v1/workspace/abc/send",
       200, false},
      {"extra segment", R"("/v1/workspace/abc/send/more", { method: "POST" })", "/v1/workspace/abc/send/more", 200,
       false},
      {"slash in the workspace", R"("/v1/workspace/a/b/send", { method: "POST" })", "/v1/workspace/a/b/send", 200,
       false},
      {"empty workspace", R"("/v1/workspace//send", { method: "POST" })", "/v1/workspace//send", 200, false},
  };
  std::size_t clips = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto requests = s.app.request_count(c.path);
    const Json status = s.eval("fetch(" + c.request + ").then((r) => r.status, (e) => 'failed: ' + e)");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(s.app.request_count(c.path), requests + 1);
    if (c.plays) {
      const auto played = s.env.wait_for_audio_clips(++clips);
      ASSERT_EQ(played.size(), clips);
      EXPECT_EQ(clip_name(played.back()), "sent");
    }
    // No other sound came of the request: the next clip is the marker's.
    EXPECT_EQ(play_marker(s, clips).size(), clips + 1);
    ++clips;
  }

  // A failed request reaches the page as it is.
  EXPECT_EQ(s.eval("fetch('https://localhost:1/v1/workspace/abc/send', { method: 'POST' })"
                   ".then(() => 'answered', (e) => e instanceof TypeError)"),
            true);
}

// ---------------------------------------------------------------------------
// Zoom lock, chrome style and history, with real input

constexpr const char* kInputHead = R"(<script>
  window.__events = [];
  addEventListener("keydown", (e) => __events.push({ key: e.key, prevented: e.defaultPrevented }));
  addEventListener("wheel", (e) => __events.push({ wheel: e.ctrlKey ? "ctrl" : "plain", prevented: e.defaultPrevented }),
                   { passive: true });
  document.addEventListener("keydown", (e) => { if (window.__block) e.preventDefault(); });
</script>
<style>pre.app { user-select: none; -webkit-user-select: none; }</style>)";

constexpr const char* kInputBody = R"(<div id="root">
  <p id="chrome">Inbox</p>
  <input id="field" value="text"> <textarea id="area">text</textarea>
  <select id="choice"><option>a</option><option>b</option></select>
  <div id="editor" contenteditable="true">edit me</div>
  <div id="locked" contenteditable="false">locked</div>
  <pre id="code">code</pre><pre id="apppre" class="app">app pre</pre>
  <span class="note-prose" id="prose">note</span>
  <div style="height:6000px"></div>
</div>)";

TEST(BridgeInput, ZoomKeysAndWheelAreBlockedOthersPass) {
  Session s;
  s.open("/zoom", FixtureWebApp::page(kInputBody, kInputHead));
  struct Case {
    const char* keys;
    const char* key;  // the key of the keydown event to look at
    bool prevented;
  };
  const std::vector<Case> cases = {
      {"ctrl+plus", "+", true},       {"ctrl+0", "0", true},       {"ctrl+minus", "-", true},
      {"ctrl+equal", "=", true},      {"ctrl+underscore", "_", true}, {"ctrl+alt+plus", "+", false},
      {"ctrl+alt+0", "0", false},     {"plus", "+", false},        {"ctrl+9", "9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    s.eval("__events.length = 0, null");
    s.env.key(s.window, c.keys);
    ASSERT_TRUE(s.wait_for("__events.some((e) => e.key === " + js(c.key) + ")", 5s)) << s.eval("__events");
    EXPECT_EQ(s.eval("__events.find((e) => e.key === " + js(c.key) + ").prevented"), c.prevented);
  }

  s.eval("__events.length = 0, null");
  s.env.xdotool({"mousemove", "--window", std::to_string(s.window.id), "400", "400"});
  s.env.xdotool({"keydown", "ctrl", "click", "4", "keyup", "ctrl"});
  ASSERT_TRUE(s.wait_for("__events.some((e) => e.wheel)", 5s));
  EXPECT_EQ(s.eval("__events.filter((e) => e.wheel).every((e) => e.wheel === 'ctrl' && e.prevented)"), true)
      << s.eval("__events");
  s.eval("__events.length = 0, null");
  s.env.xdotool({"click", "--repeat", "3", "5"});
  ASSERT_TRUE(s.wait_for("scrollY > 0", 5s));
  EXPECT_EQ(s.eval("__events.filter((e) => e.wheel).every((e) => e.wheel === 'plain' && !e.prevented)"), true)
      << s.eval("__events");
}

TEST(BridgeInput, ChromeStyleAndViewport) {
  Session s;
  s.open("/style", FixtureWebApp::page(kInputBody, kInputHead));
  const Json select = s.eval(
      "Object.fromEntries(['chrome', 'field', 'area', 'editor', 'locked', 'code', 'apppre', 'prose'].map((id) =>"
      " [id, getComputedStyle(document.getElementById(id)).webkitUserSelect]))");
  EXPECT_EQ(select, (Json{{"chrome", "none"},
                          {"field", "text"},
                          {"area", "text"},
                          {"editor", "text"},
                          {"locked", "none"},
                          {"code", "text"},
                          {"apppre", "none"},  // the web app's own rule wins
                          {"prose", "text"}}));

  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: the page has no viewport meta
    std::string pinned;
  };
  const std::string pins = ", minimum-scale=1, maximum-scale=1, user-scalable=no";
  const std::vector<Case> cases = {
      {"a maximum-scale entry", "width=device-width, maximum-scale=5", "width=device-width" + pins},
      {"no viewport meta", std::nullopt, "width=device-width, initial-scale=1" + pins},
      {"scale keys in any case first", "User-Scalable = yes ,Minimum-Scale=0.5, width=device-width,initial-scale=1",
       "width=device-width,initial-scale=1" + pins},
      {"values up to a semicolon", "width=device-width, maximum-scale=2;x=1", "width=device-width;x=1" + pins},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = c.content ? "<meta name=\"viewport\" content=\"" + *c.content + "\">" : "";
    s.open(std::string("/viewport/") + std::to_string(&c - cases.data()),
           FixtureWebApp::page("<div id=\"root\"><p>Inbox</p></div>", head));
    const Json metas = s.eval("[...document.querySelectorAll('meta[name=viewport]')].map((m) => m.content)");
    EXPECT_EQ(metas, Json::array({c.pinned}));
  }
}

// Gives the page three history entries with the middle one shown, sets the
// focus (an element id, or "" for none) and whether the page prevents key
// defaults, runs `act`, and checks where the page ends up: "back", "forward"
// or "stay". `had_it`: an expression that is true once the page has had the
// input of `act` (keys arrive a moment after they are sent).
void step_through_history(Session& s, const std::string& focus, bool block, const std::string& expect,
                          const std::function<void()>& act, const std::string& had_it = "true") {
  static int n = 0;
  ++n;
  const std::string base = "#a" + std::to_string(n), mid = "#b" + std::to_string(n), top = "#c" + std::to_string(n);
  s.eval("history.pushState(null, '', " + js(base) + "); history.pushState(null, '', " + js(mid) +
         "); history.pushState(null, '', " + js(top) + "); history.back(); null");
  ASSERT_TRUE(s.wait_for("location.hash === " + js(mid), 5s));
  s.eval(std::string("window.__block = ") + (block ? "true" : "false") + "; window.__events = []; " +
         "document.activeElement.blur(); " +
         (focus.empty() ? "" : "document.getElementById(" + js(focus) + ").focus(); ") + "null");
  act();
  const std::string want = expect == "back" ? base : expect == "forward" ? top : mid;
  if (want != mid) {
    EXPECT_TRUE(s.wait_for("location.hash === " + js(want), 3s)) << s.eval("location.hash");
  } else {
    ASSERT_TRUE(s.wait_for(had_it, 5s)) << "the page did not get the input: " << s.eval("__events");
    EXPECT_EQ(s.eval("location.hash"), mid);
    // A step that the input asked for goes before this one, which then
    // would not land on the first entry.
    s.eval("history.back(), null");
    EXPECT_TRUE(s.wait_for("location.hash === " + js(base), 3s)) << "the page moved: " << s.eval("location.hash");
  }
}

TEST(BridgeInput, HistoryKeys) {
  Session s;
  s.open("/history", FixtureWebApp::page(kInputBody, kInputHead));
  struct Case {
    const char* name;
    const char* focus;  // element id, or "" for none
    std::string keys;   // xdotool keys, or "button N"
    bool block;         // the page prevents the key's default action
    const char* expect; // "back", "forward" or "stay"
  };
  const std::vector<Case> cases = {
      {"Alt+Left", "", "alt+Left", false, "back"},
      {"Alt+Right", "", "alt+Right", false, "forward"},
      {"Alt+Left in an input", "field", "alt+Left", false, "stay"},
      {"Alt+Left in a text area", "area", "alt+Left", false, "stay"},
      {"Alt+Left in a select", "choice", "alt+Left", false, "stay"},
      {"Alt+Left in editable content", "editor", "alt+Left", false, "stay"},
      {"Shift+Alt+Left", "", "shift+alt+Left", false, "stay"},
      {"Ctrl+Alt+Left", "", "ctrl+alt+Left", false, "stay"},
      {"Alt+Left prevented by the page", "", "alt+Left", true, "stay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    step_through_history(s, c.focus, c.block, c.expect, [&] { s.env.key(s.window, c.keys); },
                         "__events.some((e) => e.key === 'ArrowLeft' || e.key === 'ArrowRight')");
  }
}

TEST(BridgeInput, MouseSideButtonsMoveThroughHistory) {
  Session s;
  s.open("/mouse", FixtureWebApp::page(kInputBody, kInputHead));
  // The page's side of it: buttons 3 and 4 as the page receives them, with
  // the focus in a text field. Others are left alone.
  struct Case {
    int button;
    const char* expect;
    bool prevented;
  };
  for (const auto& c : std::vector<Case>{{3, "back", true}, {4, "forward", true}, {1, "stay", false}}) {
    SCOPED_TRACE("button " + std::to_string(c.button));
    step_through_history(s, "field", false, c.expect, [&] {
      const Json prevented = s.eval(
          "(() => { const f = document.getElementById('field'); const send = (type) => !f.dispatchEvent(new MouseEvent(type,"
          " { button: " + std::to_string(c.button) + ", bubbles: true, cancelable: true, composed: true }));"
          " return [send('mousedown'), send('mouseup')]; })()");
      EXPECT_EQ(prevented, (Json{c.prevented, c.prevented}));
    });
  }
  // The mouse's own side buttons (X buttons 8 and 9), clicked on the text field.
  for (const auto& [button, expect] : std::vector<std::pair<int, const char*>>{{8, "back"}, {9, "forward"}}) {
    SCOPED_TRACE("X button " + std::to_string(button));
    step_through_history(s, "field", false, expect, [&] {
      const Json at = s.eval(
          "(() => { const r = document.getElementById('field').getBoundingClientRect();"
          " return [r.x + r.width / 2, r.y + r.height / 2, innerHeight]; })()");
      // Anything above the web view (a menu bar) shifts page coordinates.
      const int above = s.window.height - at[2].get<int>();
      s.env.click(s.window, at[0].get<int>(), at[1].get<int>() + above, button);
    });
  }
}

// ---------------------------------------------------------------------------
// The script's cost to the page's load

// Started as this test binary with kLoadBench set: a bare web view that loads
// the URL in kLoadBench again and again, alternately with the init script
// without and with the bridge script, and prints each load event time.
constexpr const char* kLoadBench = "LUMORA_E2E_BRIDGE_LOAD_BENCH";
constexpr int kLoadRounds = 80;

// Answers like the desktop's native side, so that the bridge sets itself up
// in full.
constexpr const char* kInvokeStandIn = R"((() => {
  const answers = { notification_permission: "granted", request_notification_permission: "granted",
                    notification_max_actions: 0 };
  window.__lumoraInvoke = (cmd) => Promise.resolve(cmd in answers ? answers[cmd] : null);
})();)";

struct LoadBench {
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* scripts = nullptr;
  std::string url, without_bridge, with_bridge;
  int done = 0;
  std::vector<double> times[2];

  // 0 without the bridge, 1 with it; the order flips every other pair so
  // that neither side always comes second.
  int mode() const { return (done / 2) % 2 ? 1 - done % 2 : done % 2; }

  void load_next() {
    if (done == 2 * kLoadRounds) {
      Json out = {{"without", times[0]}, {"with", times[1]}};
      std::printf("%s\n", out.dump().c_str());
      gtk_main_quit();
      return;
    }
    webkit_user_content_manager_remove_all_scripts(scripts);
    const std::string& init = mode() ? with_bridge : without_bridge;
    WebKitUserScript* script = webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, script);
    webkit_user_script_unref(script);
    webkit_web_view_load_uri(view, (url + "?round=" + std::to_string(done)).c_str());
  }
};

int run_load_bench(const char* url) {
  gtk_init(nullptr, nullptr);
  GError* err = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_file(source_path("tests/fixtures/tls/cert.pem").c_str(), &err);
  if (!cert) return 2;
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_context_get_default(), cert, "localhost");
  static LoadBench bench;
  bench.url = url;
  const auto splash_js = platform::decompress(*platform::lookup(generated::ASSETS, "/splash.js"));
  const auto splash_css = platform::decompress(*platform::lookup(generated::ASSETS, "/splash.css"));
  // Both sides show the loading screen over the page, so that only the
  // bridge's own work is measured and not the drawing of the screen.
  const std::string screen_only = R"((() => {
  const show = () => {
    const style = document.createElement("style");
    style.textContent = )" + Json(splash_css.value_or("")).dump() + R"(;
    document.documentElement.appendChild(style);
    window.__lumoraSplash.mount(document.documentElement);
  };
  if (document.documentElement) show();
  else new MutationObserver((_, watcher) => {
    if (!document.documentElement) return;
    watcher.disconnect();
    show();
  }).observe(document, { childList: true });
})();)";
  bench.without_bridge = std::string(kInvokeStandIn) + "\n" + splash_js.value_or("") + "\n" + screen_only;
  bench.with_bridge = std::string(kInvokeStandIn) + "\n" + std::string(generated::INIT_SCRIPT);
  bench.scripts = webkit_user_content_manager_new();
  bench.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(bench.scripts));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bench.view));
  g_signal_connect(bench.view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     webkit_web_view_evaluate_javascript(
                         view, "(({ loadEventStart, responseStart }) => loadEventStart - responseStart)(performance.getEntriesByType('navigation')[0])", -1, nullptr, nullptr,
                         nullptr,
                         +[](GObject* source, GAsyncResult* result, gpointer) {
                           JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                                        result, nullptr);
                           const double ms = value ? jsc_value_to_double(value) : -1;
                           bench.times[bench.mode()].push_back(ms);
                           ++bench.done;
                           bench.load_next();
                         },
                         nullptr);
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  bench.load_next();
  gtk_main();
  return 0;
}

[[maybe_unused]] const bool load_bench_mode = [] {
  if (const char* url = std::getenv(kLoadBench)) {
    const int status = run_load_bench(url);
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return false;
}();

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Both sides load the loading screen's script and show the screen, so the
// difference is the bridge's own work at the page's start: it must not grow
// with the page (a walk over every row, an observer on every insertion).
TEST(BridgeLoad, CostsThePageLittleOfItsLoadTime) {
  Env env;
  FixtureWebApp app;
  app.start();
  // An inbox of five hundred rows, all in one document.
  std::string rows;
  for (int i = 0; i < 500; ++i)
    rows += "<li><b>Sender " + std::to_string(i) + "</b> <span>Subject of message " + std::to_string(i) + "</span></li>";
  app.set_route("/inbox", HttpResponse::html("<!doctype html><html><head><meta charset=\"utf-8\"><title>Inbox</title>"
                                             "<style>li { padding: 8px; border-bottom: 1px solid #eee; }</style></head>"
                                             "<body><div id=\"root\"><header>Inbox</header><ul>" + rows +
                                             "</ul></div></body></html>"));
  // The page's clock counts whole milliseconds: one on each reading. The
  // tenth leaves room for a loaded machine; a bridge that works per row costs
  // several times that on five hundred rows, in every measurement. Other
  // programs on the machine (ctest keeps only tests away) can skew one
  // measurement past the bound, so it is measured again, up to three times.
  const auto bound = [](double without) { return without * 1.10 + 2.0; };
  Json times;
  double without = 0, with = 0;
  for (int measurement = 1; measurement <= 3; ++measurement) {
    Shell bench(env, {.env = {{kLoadBench, FixtureWebApp::url("/inbox")}}, .program = fs::read_symlink("/proc/self/exe").string()});
    ASSERT_EQ(bench.wait_exit(120s), 0) << bench.stderr_text();
    times = Json::parse(bench.stdout_text());
    without = median(times["without"].get<std::vector<double>>());
    with = median(times["with"].get<std::vector<double>>());
    std::fprintf(stderr, "load event after the response's start, median of %d: %.1f ms without the bridge, %.1f ms with it\n",
                 kLoadRounds, without, with);
    if (with <= bound(without)) break;
  }
  EXPECT_GT(without, 0);
  EXPECT_LE(with, bound(without)) << times;
}

}  // namespace
}  // namespace lumora::e2e
