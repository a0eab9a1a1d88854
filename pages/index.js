// The start page. It keeps the loading screen up while it probes the web
// app's origin, then replaces itself with the web app. While the origin
// cannot be reached it shows the offline notice and keeps probing. The build
// fills in the values named __LIKE_THIS__ (src/page_values.h).
(() => {
  "use strict";

  const HOME = __APP_ORIGIN__ + "/";
  // Where to go once the origin answers: the web app's page that the shell
  // lost (named by the query "to", when it is an https page of the web app),
  // else home. The origin alone does not say so: a blob: URL carries the
  // origin of the page that made it, and its load would never replace this
  // page once that page is gone.
  const TARGET = (() => {
    const to = new URLSearchParams(location.search).get("to");
    try {
      const url = new URL(to, HOME);
      if (to && url.protocol === "https:" && url.origin === new URL(HOME).origin) return url.href;
    } catch {}
    return HOME;
  })();
  // A probe that has not settled by then counts as a failure.
  const CHECK_TIMEOUT = __START_CHECK_TIMEOUT_MS__;
  // The web app's page must have replaced this one by then. The web view may
  // keep the old page without an error when a load fails, and a load can hang.
  const LOAD_TIMEOUT = 20000;
  const RETRY_DELAY = __START_RETRY_DELAY_MS__;

  const splash = window.__lumoraSplash;

  function retry() {
    splash.offline("Lumora is offline", "Check your connection. Trying again\u2026");
    setTimeout(connect, RETRY_DELAY);
  }

  function connect() {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), CHECK_TIMEOUT);
    // "no-cors": any HTTP answer, an error status too, means the origin is up.
    fetch(HOME, { mode: "no-cors", cache: "no-store", signal: abort.signal }).then(
      () => {
        clearTimeout(timer);
        location.replace(TARGET);
        setTimeout(() => {
          // A load that hangs keeps the web view from loading anything else
          // for this page, the next probes included: give it up first.
          window.stop();
          retry();
        }, LOAD_TIMEOUT);
      },
      () => {
        clearTimeout(timer);
        retry();
      },
    );
  }

  splash.mount(document.documentElement, { fromRest: true });
  connect();
})();
