// Shows the dialog that the native side put in __LUMORA_DIALOG__ and answers
// by navigating to this page with the choice in the query.
"use strict";

function choose(choice) {
  location.href = "dialog.html?choice=" + choice;
}

const dialog = window.__LUMORA_DIALOG__;
const hasText = (value) => typeof value === "string" && value !== "";

document.getElementById("headline").textContent = dialog.headline;

const detail = document.getElementById("detail");
if (hasText(dialog.detail)) {
  detail.textContent = dialog.detail;
  detail.hidden = false;
}

const primary = document.getElementById("primary");
primary.textContent = dialog.primary;
primary.addEventListener("click", () => choose("primary"));

const secondary = document.getElementById("secondary");
const hasSecondary = hasText(dialog.secondary);
if (hasSecondary) {
  secondary.textContent = dialog.secondary;
  secondary.hidden = false;
  secondary.addEventListener("click", () => choose("secondary"));
}

primary.focus();

document.addEventListener("keydown", (event) => {
  if (event.key === "Escape") choose(hasSecondary ? "secondary" : "primary");
});
