// The About page: fills in the year range and the values that the About
// window's init script sets before this script runs.
(() => {
  const START_YEAR = 2019;
  const byId = (id) => document.getElementById(id);

  const year = new Date().getFullYear();
  byId("years").textContent = year > START_YEAR ? `${START_YEAR}\u2013${year}` : String(START_YEAR);

  const platform = window.__LUMORA_PLATFORM__;
  if (typeof platform === "string" && platform !== "") {
    byId("platform-name").textContent = platform;
    byId("platform").hidden = false;
    document.title = `About Lumora for ${platform}`;
  }

  const version = window.__LUMORA_VERSION__;
  if (typeof version === "string" && version !== "") byId("version").textContent = `Version ${version}`;

  const commit = window.__LUMORA_COMMIT__;
  if (typeof commit === "string" && commit !== "") {
    byId("commit").textContent = `(${commit})`;
    byId("commit").hidden = false;
  }
})();
