/*
 * Shows a small modal-style dialog in its own window and reports which button was chosen. open
 * moves the request to the main thread, closes any earlier dialog windows and builds a new hidden
 * window. It sizes the window from the message's row count and places it over window "main" when
 * there is one. The page answers by navigating to dialog.html?choice=primary or choice=secondary.
 * The navigation hook records that choice and destroys the window, and the window's Destroyed
 * event calls finish, which hands the recorded choice to the caller's callback once.
 */
#include "dialog.h"

#include <algorithm>

#include "base/report.h"
#include "base/try.h"
#include "compose.h"
#include "platform/app/main_thread.h"
#include "platform/app/runtime.h"
#include "text/json.h"
#include "text/utf8.h"

namespace lumora::dialog {

// A process-wide counter that makes each dialog window label unique ("dialog-0", "dialog-1", and
// so on).
std::atomic<std::uint32_t> NEXT_LABEL{0};

namespace {

// Sizes of the page's layout (pages/dialog.css); the two change together.
constexpr double WIDTH = 320;
constexpr std::size_t HEADLINE_CHARS = 34;
constexpr double HEADLINE_ROW = 21;
constexpr std::size_t DETAIL_CHARS = 40;
constexpr double DETAIL_ROW = 19;
constexpr double DETAIL_GAP = 8;
// The height parts are added in height_for. For example, a one-row headline with no detail and one
// button gives 21 + 162 + 38 = 221.
constexpr double FIXED = 162;  // paddings, icon and the space above headline and buttons
constexpr double ONE_BUTTON = 38;
constexpr double TWO_BUTTONS = 84;
constexpr double MAX_HEIGHT = 480;

constexpr std::string_view LABEL_PREFIX = "dialog-";

// Rows the text takes at `width` characters a row: each line at least one.
std::size_t rows(std::string_view text, std::size_t width) {
  std::size_t total = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // A ceiling division over UTF-8 characters. For example, 70 characters at width 34 give (70 +
    // 33) / 34 = 3 rows, and an empty line still counts as 1. A trailing "\n" adds no row because
    // the loop stops once the text is empty.
    total += std::max<std::size_t>(1, (text::utf8::count(line) + width - 1) / width);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return total;
}

std::string json_text_or_null(const std::optional<std::string>& value) { return value ? text::json_string(*value) : "null"; }

void page_load(platform::Window& window, platform::PageLoadEvent event) {
  // Dialog windows are built hidden and are shown and focused only once the page has finished
  // loading.
  if (event != platform::PageLoadEvent::Finished) return;
  (void)window.show();
  (void)window.set_focus();
}

bool navigation(const platform::App& app, const std::string& label, std::atomic<bool>& choice, const text::Url& url) {
  // An answer URL records the choice, and the window is destroyed from a worker. false is returned
  // for it, and true only for bundled pages and about: URLs.
  if (auto answer = answer_of(url)) {
    choice.store(*answer);
    if (auto window = app.window(label)) platform::runtime::spawn([window] { window->destroy(); });
    return false;
  }
  return compose::is_bundled_page(url) || url.scheme == "about";
}

}  // namespace

Message split_message(std::string_view message) {
  const auto blank = message.find("\n\n");
  if (blank == std::string_view::npos) return {std::string(message), std::nullopt};
  // The first blank line separates the headline from the detail. "A\n\nB\n\nC" gives headline "A"
  // and detail "B\n\nC".
  return {std::string(message.substr(0, blank)), std::string(message.substr(blank + 2))};
}

double height_for(std::string_view headline, const std::optional<std::string>& detail, bool secondary_given) {
  const double h = static_cast<double>(rows(headline, HEADLINE_CHARS));
  // A detail adds its rows at 19 each plus an 8 gap. For example, a two-row detail adds 46.
  const double d = detail ? DETAIL_ROW * static_cast<double>(rows(*detail, DETAIL_CHARS)) + DETAIL_GAP : 0.0;
  const double s = secondary_given ? TWO_BUTTONS : ONE_BUTTON;
  // The height is capped at MAX_HEIGHT, 480.
  return std::min(((HEADLINE_ROW * h + FIXED) + d) + s, MAX_HEIGHT);
}

std::string payload(const Message& message, std::string_view primary, const std::optional<std::string>& secondary) {
  return "{\"detail\":" + json_text_or_null(message.detail) + ",\"headline\":" + text::json_string(message.headline) +
         ",\"primary\":" + text::json_string(primary) + ",\"secondary\":" + json_text_or_null(secondary) + "}";
}

std::string init_script(std::string_view payload) {
  return "window.__LUMORA_DIALOG__ = " + std::string(payload) + ";";
}

platform::Position place_over(double scale, platform::Position outer_position, platform::Size outer_size,
                              double height) {
  // Converts the main window's physical position and size to logical units with `scale`, then
  // centers the WIDTH-wide dialog. For example, scale 2, position (200, 100), size (1600, 1200)
  // and height 221 give (340, 239.5).
  return {outer_position.x / scale + (outer_size.width / scale - WIDTH) * 0.5,
          outer_position.y / scale + (outer_size.height / scale - height) * 0.5};
}

std::optional<bool> answer_of(const text::Url& url) {
  // Both the path ending and the exact query must match. A query such as "choice=primary&x=1"
  // gives none.
  if (!url.pathname().ends_with("/dialog.html") || !url.query) return std::nullopt;
  if (*url.query == "choice=primary") return true;
  if (*url.query == "choice=secondary") return false;
  return std::nullopt;
}

void finish(const std::shared_ptr<AnswerSlot>& slot, bool choice) {
  std::lock_guard lock(slot->mutex);
  // The callback is taken under the lock and then cleared, so only the first finish for a slot
  // calls it, and any later call returns here.
  if (!slot->on_answer) return;
  auto on_answer = std::make_shared<OnAnswer>(std::move(*slot->on_answer));
  slot->on_answer.reset();
  // The callback is moved into a shared_ptr so the spawned task owns it, and it runs off this
  // thread.
  platform::runtime::spawn_blocking([on_answer, choice] { (*on_answer)(choice); });
}

std::expected<void, std::string> build(const platform::App& app, std::string_view message, std::string_view primary,
                                       const std::optional<std::string>& secondary,
                                       std::shared_ptr<AnswerSlot> slot) {
  const Message parts = split_message(message);
  const double height = height_for(parts.headline, parts.detail, secondary.has_value());
  const std::string script = init_script(payload(parts, primary, secondary));
  const std::string label = std::string(LABEL_PREFIX) + std::to_string(NEXT_LABEL.fetch_add(1));
  // The choice starts as false, so a window destroyed without an answer URL reports the secondary
  // choice.
  auto choice = std::make_shared<std::atomic<bool>>(false);

  platform::WindowOptions options;
  options.label = label;
  options.page = "dialog.html";
  options.title = "Lumora";
  options.inner_size = {WIDTH, height};
  options.resizable = false;
  options.minimizable = false;
  options.maximizable = false;
  options.decorations = false;
  options.skip_taskbar = true;
  options.visible = false;
  options.shows_app_menu = false;
  options.init_script = script;
  options.on_navigation = [app, label, choice](const text::Url& url) { return navigation(app, label, *choice, url); };
  options.on_page_load = [](platform::Window& window, const text::Url&, platform::PageLoadEvent event) {
    page_load(window, event);
  };

  if (auto main = app.window("main")) {
    // If the main window's scale, position or size cannot be read, the build fails with that error
    // before any window is created.
    LUMORA_TRY(scale, main->scale_factor());
    LUMORA_TRY(position, main->outer_position());
    LUMORA_TRY(size, main->outer_size());
    options.parent = main;
    options.position = place_over(scale, position, size, height);
  } else {
    options.center = true;  // on the primary monitor's work area
  }

  LUMORA_TRY(window, app.create_window(std::move(options)));
  window->listen([slot = std::move(slot), choice](const platform::WindowEvent& event) {
    // Answers the slot with whatever choice was recorded by the time the window is destroyed.
    if (event.kind == platform::WindowEventKind::Destroyed) finish(slot, choice->load());
  });
  return {};
}

void open(const platform::App& app, std::string message, std::string primary, std::optional<std::string> secondary,
          OnAnswer on_answer) {
  struct Request {
    std::string message, primary;
    std::optional<std::string> secondary;
    OnAnswer on_answer;
  };
  // The request is put in a shared_ptr so the main-thread closure can carry the move-only data and
  // pass it on.
  auto request = std::make_shared<Request>(
      Request{std::move(message), std::move(primary), std::move(secondary), std::move(on_answer)});
  (void)platform::run_on_main([app, request] {
    auto slot = std::make_shared<AnswerSlot>();
    slot->on_answer = std::move(request->on_answer);
    // Every window whose label starts with "dialog-" is destroyed before the new dialog is built.
    for (const auto& window : app.windows())
      if (window->label().starts_with(LABEL_PREFIX)) window->destroy();
    if (auto built = build(app, request->message, request->primary, request->secondary, slot); !built) {
      report("could not open a dialog", built.error());
      // On a failed build the caller still gets exactly one answer, false.
      finish(slot, false);
    }
  });
}

void tell(const platform::App& app, std::string message) {
  // A single "OK" button with no secondary, and the answer is ignored.
  open(app, std::move(message), "OK", std::nullopt, [](bool) {});
}

}  // namespace lumora::dialog
