// The loading screen: the bird mark in flight over the app's canvas colour.
// The start page mounts it, and the init script of the main window loads this
// same file on every page so that the bridge can mount it again on the web
// app's page until the app has drawn. Loaded twice in one page, the first
// definition (and the screen it has mounted) stays. The build fills in the
// values named __LIKE_THIS__ (src/page_values.h).
(() => {
  "use strict";

  if (typeof window.__lumoraSplash !== "undefined") return;

  const BEAT = __SPLASH_BEAT_MS__; // one wing beat
  const DRIFT = __SPLASH_DRIFT_MS__; // the bob of the bird and the slide of the bar

  const SVG_NS = "http://www.w3.org/2000/svg";
  // The bird mark in a 100 x 76 box, the same shapes as on the program icon.
  // The wing turns about its shoulder at (60, 56) (see splash.css).
  const WING = "M70 50 C66 30 46 10 4 3 C18 14 26 24 30 32 C22 31 17 31 12 32 C26 44 40 54 54 58 Z";
  const HEAD =
    "M60 50 C68 44 76 37 86 37 C92 37 95 40 96 42 L100 44.5 L95.5 46.5 C94 54 85 60 72 63 " +
    "C56 67 38 69 18 68 C32 62 46 55 60 50 Z";
  const LOWER_WING = "M71 61.5 C63 68 53 73 40 75.5 C46 71 50 67 53 64 Z";

  let mounted = null;

  // Animation delay that keeps a cycle of `period` in step with the wall
  // clock. A negative delay joins the running cycle where the clock stands,
  // so a screen mounted on the next page continues the same beat; a positive
  // one holds the rest pose until the next cycle begins.
  function delay(period, fromRest) {
    const phase = Date.now() % period;
    return (fromRest ? period - phase : -phase) + "ms";
  }

  function path(d, className) {
    const p = document.createElementNS(SVG_NS, "path");
    if (className) p.setAttribute("class", className);
    p.setAttribute("d", d);
    return p;
  }

  function div(className) {
    const el = document.createElement("div");
    el.className = className;
    return el;
  }

  function mount(parent, options) {
    if (mounted) return mounted;
    const fromRest = Boolean(options && options.fromRest);

    const host = document.createElement(__SPLASH_ELEMENT__);
    host.setAttribute("role", "status");
    host.setAttribute("aria-label", "Opening Lumora");
    host.style.setProperty("--lumora-splash-beat", delay(BEAT, fromRest));
    host.style.setProperty("--lumora-splash-drift", delay(DRIFT, fromRest));

    const bird = document.createElementNS(SVG_NS, "svg");
    bird.setAttribute("viewBox", "0 0 100 76");
    bird.setAttribute("aria-hidden", "true");
    bird.append(path(WING, "lumora-splash-wing"), path(HEAD), path(LOWER_WING));

    host.append(bird, div("lumora-splash-bar"), div("lumora-splash-status"));
    parent.appendChild(host);
    mounted = host;
    return host;
  }

  function offline(title, detail) {
    if (!mounted) return;
    const status = mounted.querySelector(".lumora-splash-status");
    const strong = document.createElement("strong");
    strong.textContent = title;
    status.replaceChildren(strong, document.createTextNode(detail ?? ""));
    mounted.setAttribute("aria-label", title);
    mounted.setAttribute("data-offline", "");
  }

  function dismiss() {
    const host = mounted;
    if (!host) return;
    // Forgotten at once: a mount from here on makes a fresh screen, even
    // while this one is still fading out.
    mounted = null;
    let removed = false;
    const remove = () => {
      if (removed) return;
      removed = true;
      host.removeEventListener("transitionend", onEnd);
      host.remove();
    };
    // Only the host's own fade counts, not a transition of the bird inside it.
    const onEnd = (event) => {
      if (event.target === host) remove();
    };
    host.addEventListener("transitionend", onEnd);
    host.setAttribute("data-leaving", "");
    setTimeout(remove, __SPLASH_REMOVE_MS__);
  }

  window.__lumoraSplash = { mount, offline, dismiss };
})();
