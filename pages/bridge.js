// Page side of the native bridge. Runs at the start of every document of
// window "main"; acts only in the top frame of the web app's own pages. The
// build fills in the values named __LIKE_THIS__ (src/page_values.h) and puts
// the script into the init script of window "main" (tools/page_texts.h).
(() => {
  "use strict";

  // The guard: nothing at all happens in a frame or on any other origin.
  if (window.top !== window || location.origin !== __APP_ORIGIN__) return;

  // Keep the loading screen over the page until the web app has drawn.
  const holdSplash = () => {
    const splash = window.__lumoraSplash;
    if (!splash) return;

    let done = false;
    let poll = null;
    let steady = 0;
    let limit = null;

    const show = () => {
      const root = document.documentElement;
      const style = document.createElement("style");
      style.textContent = __SPLASH_CSS__;
      root.appendChild(style);
      splash.mount(root);
    };

    const fontsReady = () => {
      const fonts = document.fonts;
      if (!fonts) return Promise.resolve();
      return new Promise((resolve) => {
        const timer = setTimeout(resolve, __SPLASH_FONT_WAIT_MS__);
        const settle = () => {
          clearTimeout(timer);
          resolve();
        };
        Promise.resolve(fonts.ready).then(settle, settle);
      });
    };

    const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

    const release = () => {
      if (done) return;
      done = true;
      if (poll !== null) clearInterval(poll);
      poll = null;
      clearTimeout(limit);
      fontsReady()
        .then(nextFrame)
        .then(nextFrame)
        .then(() => splash.dismiss());
    };

    const MAX_TEXT_NODES = 400;
    const showsText = (root) => {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let seen = 0; seen < MAX_TEXT_NODES; seen++) {
        const node = walker.nextNode();
        if (!node) return false;
        const parent = node.parentElement;
        if (!parent || node.data.trim() === "") continue;
        const box = parent.getBoundingClientRect();
        if (box.width < 4 || box.height < 4) continue;
        if (!(box.bottom > 0 && box.top < window.innerHeight)) continue;
        if (
          typeof parent.checkVisibility === "function" &&
          !parent.checkVisibility({
            checkOpacity: true,
            checkVisibilityCSS: true,
            opacityProperty: true,
            visibilityProperty: true,
          })
        ) {
          continue;
        }
        return true;
      }
      return false;
    };

    const drawn = (root) =>
      !root.querySelector('.loading, .mail-pending, [aria-busy="true"]') && showsText(root);

    const waitForApp = () => {
      if (done) return;
      const root = document.getElementById("root");
      if (!root) {
        release();
        return;
      }
      poll = setInterval(() => {
        steady = drawn(root) ? steady + 1 : 0;
        if (steady >= 2) release();
      }, 150);
    };

    if (document.documentElement) {
      show();
    } else {
      const watcher = new MutationObserver(() => {
        if (!document.documentElement) return;
        watcher.disconnect();
        show();
      });
      watcher.observe(document, { childList: true });
    }

    limit = setTimeout(release, __SPLASH_HOLD_MS__);

    if (document.readyState === "complete") waitForApp();
    else window.addEventListener("load", waitForApp, { once: true });
  };
  holdSplash();

  // Without the platform's invoke function only the hold above takes place.
  const invoke = window.__lumoraInvoke;
  if (typeof invoke !== "function") return;

  // Calls whose outcome nobody waits for.
  const quietly = (cmd, args) => {
    try {
      Promise.resolve(invoke(cmd, args)).catch(() => {});
    } catch (_) {
      // ignored
    }
  };

  // Start-up queries, both sent at once.
  let permission = "default";
  let maxActions = 0;
  const ready = Promise.all([
    invoke("notification_permission").then(
      (answer) => {
        permission = answer;
      },
      () => {},
    ),
    invoke("notification_max_actions").then(
      (answer) => {
        maxActions = Number(answer) || 0;
      },
      () => {},
    ),
  ]).then(() => {});

  // Run now when the document is far enough, else once at DOMContentLoaded.
  const whenParsed = (isReady, fn) => {
    if (isReady()) fn();
    else document.addEventListener("DOMContentLoaded", fn, { once: true });
  };

  // Chrome style: the app's chrome is not selectable text; its editable and
  // content areas are.
  const CHROME_CSS =
    "html{-webkit-user-select:none;user-select:none;-webkit-touch-callout:none;cursor:default}" +
    ":where(input,textarea,[contenteditable]:not([contenteditable=\"false\"]),pre,code,dd," +
    ".thread-sender-address,.thread-email-subject,.mail-code,.note-prose)" +
    "{-webkit-user-select:text;user-select:text;-webkit-touch-callout:default;cursor:auto}";
  whenParsed(
    () => document.documentElement !== null,
    () => {
      const style = document.createElement("style");
      style.textContent = CHROME_CSS;
      (document.head || document.documentElement).appendChild(style);
    },
  );

  // Zoom lock.
  const SCALE_ENTRY = /\s*,?\s*(?:minimum-scale|maximum-scale|user-scalable)\s*=\s*[^,;]*/gi;
  whenParsed(
    () => document.readyState !== "loading",
    () => {
      let meta = document.querySelector('meta[name="viewport"]');
      if (!meta) {
        meta = document.createElement("meta");
        meta.name = "viewport";
        meta.content = "width=device-width, initial-scale=1";
        (document.head || document.documentElement).appendChild(meta);
      }
      const kept = meta.content.replace(SCALE_ENTRY, "").replace(/^[\s,]+/, "");
      meta.content = kept + ", minimum-scale=1, maximum-scale=1, user-scalable=no";
    },
  );
  const cancel = (event) => event.preventDefault();
  for (const type of ["gesturestart", "gesturechange", "gestureend"]) {
    document.addEventListener(type, cancel, { passive: false });
  }
  window.addEventListener(
    "wheel",
    (event) => {
      if (event.ctrlKey) event.preventDefault();
    },
    { passive: false },
  );
  const ZOOM_KEYS = new Set(["+", "=", "-", "_", "0"]);
  window.addEventListener(
    "keydown",
    (event) => {
      if ((event.ctrlKey || event.metaKey) && !event.altKey && ZOOM_KEYS.has(event.key)) {
        event.preventDefault();
      }
    },
    { capture: true },
  );

  // History on the mouse's side buttons and on the keyboard.
  const isMac = /mac/i.test(navigator.platform || navigator.userAgent || "");
  const MOUSE_STEPS = new Map([
    [3, () => history.back()],
    [4, () => history.forward()],
  ]);
  window.addEventListener(
    "mousedown",
    (event) => {
      if (MOUSE_STEPS.has(event.button)) event.preventDefault();
    },
    { capture: true },
  );
  window.addEventListener(
    "mouseup",
    (event) => {
      const step = MOUSE_STEPS.get(event.button);
      if (!step) return;
      event.preventDefault();
      step();
    },
    { capture: true },
  );
  const isEditable = (element) =>
    !!element && (element.isContentEditable || /^(?:input|textarea|select)$/i.test(element.tagName));
  const historyKey = (event) => {
    if (isMac) {
      if (!event.metaKey || event.altKey || event.ctrlKey) return null;
      if (event.key === "[") return () => history.back();
      if (event.key === "]") return () => history.forward();
      return null;
    }
    if (!event.altKey || event.metaKey || event.ctrlKey) return null;
    if (event.key === "ArrowLeft") return () => history.back();
    if (event.key === "ArrowRight") return () => history.forward();
    return null;
  };
  window.addEventListener("keydown", (event) => {
    if (event.defaultPrevented || event.shiftKey) return;
    const step = historyKey(event);
    if (!step || isEditable(document.activeElement)) return;
    event.preventDefault();
    step();
  });

  // The service worker's notifications go through the same native path.
  if (typeof ServiceWorkerRegistration !== "undefined") {
    ServiceWorkerRegistration.prototype.showNotification = function (title, options) {
      new Notification(title, options);
      return Promise.resolve();
    };
  }

  // The sent sound: a successful send request of the web app plays it.
  const SEND_PATH = /^\/v1\/workspace\/[^/]+\/send\/?$/;
  const pageFetch = window.fetch;
  window.fetch = function (...args) {
    const answer = Reflect.apply(pageFetch, this, args);
    try {
      const [input, init] = args;
      const request = typeof Request === "function" && input instanceof Request ? input : null;
      const method = String((init && init.method) || (request && request.method) || "GET").toUpperCase();
      const url = new URL(request ? request.url : String(input), location.href);
      if (method === "POST" && url.origin === location.origin && SEND_PATH.test(url.pathname)) {
        answer.then(
          (response) => {
            if (response && response.ok) quietly("play_sound", { name: "sent" });
          },
          () => {},
        );
      }
    } catch (_) {
      // the page's request is never disturbed
    }
    return answer;
  };

  // Events from native code, and the web app's native interface.
  const listeners = new Map();
  window.__lumoraNativeEmit = (event, payload) => {
    const list = listeners.get(String(event));
    if (!list) return;
    for (const callback of list.slice()) {
      try {
        callback(payload);
      } catch (_) {
        // one failing listener does not keep the others from the event
      }
    }
  };
  const addListener = (event, callback) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(callback);
    if (__IS_MOBILE__) {
      // Phone builds hand the current push token to a new "push.token"
      // listener here; the desktop build has no push service.
    }
    const remove = () => {
      const list = listeners.get(name);
      if (list) listeners.set(name, list.filter((entry) => entry !== callback));
    };
    return Promise.resolve({ remove });
  };
  const native = {
    info: () => invoke("native_info"),
    addListener,
    updateState: () => invoke("update_state"),
    updateRestart: () => invoke("update_restart"),
  };
  if (__IS_MOBILE__) {
    // Phone builds add their push and inbox members here; the desktop build
    // offers exactly the four above.
  }
  if (__IS_ANDROID__) {
    // Android builds define their download hand-over here; the desktop web
    // view saves downloads itself.
  }
  Object.defineProperty(window, "__LUMORA_NATIVE__", {
    value: Object.freeze(native),
    writable: false,
    enumerable: false,
    configurable: false,
  });

  // Notifications, shown natively.
  const fire = (target, type) => {
    const event = new Event(type);
    const handler = target["on" + type];
    if (typeof handler === "function") {
      try {
        handler.call(target, event);
      } catch (error) {
        if (typeof reportError === "function") reportError(error);
      }
    }
    target.dispatchEvent(event);
  };

  const send = (notification, options) => {
    if (permission !== "granted") return;
    const data = options.data;
    const path = data != null && typeof data.url === "string" ? data.url : undefined;
    const paths = data != null && data.actions != null && typeof data.actions === "object" ? data.actions : {};
    const actions = (Array.isArray(options.actions) ? options.actions : [])
      .filter(
        (entry) =>
          entry != null &&
          typeof entry.action === "string" &&
          typeof entry.title === "string" &&
          typeof paths[entry.action] === "string",
      )
      .slice(0, maxActions)
      .map((entry) => ({ id: entry.action, title: entry.title, path: paths[entry.action] }));
    const args = { title: notification.title, body: notification.body, silent: notification.silent };
    if (path !== undefined) args.path = path;
    args.actions = actions;
    invoke("notify", args).then(
      () => fire(notification, "show"),
      () => fire(notification, "error"),
    );
  };

  const asText = (value) => (value == null ? "" : String(value));

  class Notification extends EventTarget {
    static get permission() {
      return permission;
    }

    static get maxActions() {
      return maxActions;
    }

    static async requestPermission(callback) {
      try {
        permission = await invoke("request_notification_permission");
      } catch (_) {
        // the permission keeps its value
      }
      if (typeof callback === "function") callback(permission);
      return permission;
    }

    constructor(title, options) {
      super();
      const settings = options == null ? {} : options;
      this.title = String(title);
      this.body = asText(settings.body);
      this.tag = asText(settings.tag);
      this.silent = Boolean(settings.silent);
      this.data = settings.data;
      this.onshow = null;
      this.onclick = null;
      this.onclose = null;
      this.onerror = null;
      send(this, settings);
    }

    close() {}
  }

  Object.defineProperty(window, "Notification", {
    value: Notification,
    writable: true,
    enumerable: false,
    configurable: true,
  });
  window.__lumoraNotificationsReady = ready;
})();
