/*
 * Starts the program and sets up window "main", its menu and its deep links. run registers
 * plugins, the compose::Compose state and the handlers on a builder, builds the generated context
 * on its own large-stack thread, then builds and runs the app. setup_app, given to the builder as
 * its setup step, creates the hidden main window with its navigation, download, page-load and
 * recovery hooks, colours it by theme, shows it, installs the menu, starts update checks and
 * subscribes to deep links. The hooks share one FailedPageReturn and one RecoveryBackoff through
 * shared_ptr, so page loads, failed connections and ended web processes work on the same state.
 */
#include "app.h"

#include <pthread.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "about.h"
#include "base/report.h"
#include "base/try.h"
#include "commands.h"
#include "compose.h"
#include "dialog.h"
#include "config.h"
#include "downloads.h"
#include "generated.h"
#include "main_window.h"
#include "platform/desktop/deep_link.h"
#include "platform/desktop/dialogs.h"
#include "platform/desktop/notifier.h"
#include "platform/desktop/opener.h"
#include "platform/app/panic.h"
#include "platform/desktop/single_instance.h"
#include "platform/update/updater_plugin.h"
#include "text/url.h"
#include "updater.h"

namespace lumora {

namespace {

// Opaque colours (alpha 0xFF) for the window and webview background; setup_app picks one by the
// window's theme.
constexpr platform::Rgba DARK_BACKGROUND{0x1C, 0x19, 0x18, 0xFF};
constexpr platform::Rgba LIGHT_BACKGROUND{0xF2, 0xF0, 0xEB, 0xFF};

// Builds the application context on a thread with an 8 MiB stack and joins it.
platform::Context build_context_on_startup_thread() {
  // Job lives on this thread's stack and reaches the new thread by pointer; it stays valid because
  // pthread_join below waits for that thread to finish.
  struct Job {
    platform::Context context;
    std::string failure;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto& job = *static_cast<Job*>(data);
        platform::set_thread_name("lumora-context");
        // Exceptions are caught inside the thread, since one leaving the start routine would never
        // reach this caller; only the text travels back, in job.failure.
        try {
          job.context = config::build_context();
        } catch (const std::exception& e) {
          job.failure = e.what();
        } catch (...) {
          // A thrown value that is not a std::exception has no message, so it gets a fixed text.
          job.failure = "unknown error";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns the error number itself rather than setting errno, so strerror(rc)
  // names the cause.
  if (rc != 0) platform::panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.failure.empty()) {
    report_line("building the generated application context panicked: " + job.failure);
    // end_process exits without running exit handlers or static destructors.
    end_process(101);
  }
  return std::move(job.context);
}

}  // namespace

void add_menu_items(platform::Menu& menu, const std::shared_ptr<platform::MenuItem>& about,
                    const std::shared_ptr<platform::MenuItem>& check_for_updates,
                    const std::shared_ptr<platform::MenuItem>& settings,
                    const std::shared_ptr<platform::MenuItem>& test_notification) {
  // The lookup is a lambda so it can be repeated: the second lookup below must see a submenu
  // appended after the first.
  auto help_submenu = [&]() -> std::shared_ptr<platform::Submenu> {
    auto help = menu.get(platform::HELP_SUBMENU_ID);
    // An entry under the help id that is not a submenu counts as no help submenu.
    auto* sub = help ? std::get_if<std::shared_ptr<platform::Submenu>>(&*help) : nullptr;
    return sub ? *sub : nullptr;
  };
  if (auto help = help_submenu()) {
    help->append(test_notification);
  } else {
    // Without a help submenu the program's own "Help" holds the test item.
    auto own = std::make_shared<platform::Submenu>("help", "Help", true);
    own->append(test_notification);
    menu.append(own);
  }
  // The second lookup reaches the "Help" created above only if its id matches HELP_SUBMENU_ID;
  // otherwise about, check-for-updates and settings are left out. With a found submenu the order
  // is test notification, about, updates, settings.
  if (auto help = help_submenu()) {
    help->append(about);
    help->append(check_for_updates);
    help->append(settings);
  }
}

std::vector<std::string> deep_link_payload_urls(const std::string& payload) {
  // Parsing without exceptions: text that is not JSON comes back as a discarded value instead of
  // throwing.
  auto parsed = nlohmann::json::parse(payload, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return {};
  std::vector<std::string> urls;
  for (const auto& element : parsed) {
    // All or nothing: an array holding one URL string and the number 3 yields no URLs at all, and
    // so does one string that does not parse as a URL.
    if (!element.is_string()) return {};
    auto url = text::parse_url(element.get<std::string>());
    if (!url) return {};
    // href() stores the parsed, normalised form, not the raw element text.
    urls.push_back(url->href());
  }
  return urls;
}

void handle_deep_links(const platform::App& app, const std::string& payload) {
  for (const auto& url : deep_link_payload_urls(payload)) compose::open_link(app, url);
}

void handle_window_event(platform::Window& window, const platform::WindowEvent& event) {
  // Only closing window "main" quits, with code 0; a close request on any other window, such as
  // About, does not end the program.
  if (event.kind == platform::WindowEventKind::CloseRequested && window.label() == "main") window.app().quit(0);
}

void ask_to_leave_page(const platform::App& app, std::function<void(bool)> answer) {
  dialog::ask(app, std::string(LEAVE_PAGE_QUESTION), std::string(LEAVE_PAGE), std::string(STAY_ON_PAGE),
              std::move(answer));
}

// The arguments and working directory are not used here.
void handle_second_instance(platform::App& app, const std::vector<std::string>&, const std::string&) {
  // The guard has already handed the arguments to the deep-link registrar.
  compose::reveal(app);
}

std::expected<void, std::string> setup_app(platform::App& app) {
  // 1. The init script, composed when the program was built.
  // 2. Window "main".
  platform::WindowOptions options;
  options.label = "main";
  options.page = "index.html";
  options.init_script = std::string(generated::INIT_SCRIPT);
  options.title = "Lumora";
  // Created hidden so the theme background is set before the window first appears.
  options.visible = false;
  options.inner_size = {1280, 840};
  options.min_inner_size = platform::Size{800, 600};
  options.command_bridge = true;
  options.on_title_changed = main_title_changed;
  options.on_download = downloads::handler();
  options.on_navigation = [app](const text::Url& url) { return main_navigation(app, url); };
  options.on_new_window = [app](const text::Url& url) { return main_new_window(app, url); };
  // One FailedPageReturn is shared by on_page_load and on_connection_failed, so both hooks work on
  // the same record.
  auto returns = std::make_shared<FailedPageReturn>();
  options.on_page_load = [app, returns](platform::Window& w, const text::Url& url, platform::PageLoadEvent event) {
    returns->page_load(url, event);
    main_page_load(app, w, url, event);
  };
  // One backoff is shared by recovery after an ended web process and recovery after a failed load.
  auto backoff = std::make_shared<RecoveryBackoff>();
  options.on_web_process_ended = [app, backoff](platform::Window& w, const text::Url& lost) {
    recover_main_window(app, w, lost, *backoff);
  };
  options.on_connection_failed = [app, backoff, returns](platform::Window& w, const text::Url& failed) {
    // A failed load outside the app origin is not recovered here and the hook answers false; an
    // app-origin failure is recovered and answered true.
    if (!compose::is_app_origin(failed)) return false;
    recover_after_failed_load(app, w, failed, *returns, *backoff);
    return true;
  };
  options.on_leave_question = [app](platform::Window&, std::function<void(bool)> answer) {
    ask_to_leave_page(app, std::move(answer));
  };
  // A failure to create the window ends setup_app with its error; the menu, update checks and deep
  // links are then never set up.
  LUMORA_TRY(window, app.create_window(std::move(options)));
  auto& main = *window;

  // 3-5. Background by theme, then show.
  auto theme = main.theme();
  // An unknown theme (an empty optional) falls back to the light background.
  platform::Rgba background = theme && *theme == platform::Theme::Dark ? DARK_BACKGROUND : LIGHT_BACKGROUND;
  // The webview background is set only when setting the window background succeeded.
  if (main.set_background_color(background)) (void)main.set_webview_background_color(background);
  (void)main.show();

  // 6. The menu.
  auto menu = platform::Menu::default_menu();
  LUMORA_TRY(about, platform::MenuItem::make("about", "About Lumora", true));
  LUMORA_TRY(settings, platform::MenuItem::make("settings", "Settings\u2026", true, "CmdOrCtrl+,"));
  // updater::install provides the check-for-updates item; its failure ends setup like a failed
  // menu item.
  LUMORA_TRY(check_for_updates, updater::install(app));
  LUMORA_TRY(test_notification, platform::MenuItem::make("test-notification", "Send Test Notification", true));
  // The menu is handed to the app only after all four items exist.
  add_menu_items(menu, about, check_for_updates, settings, test_notification);
  LUMORA_TRY_VOID(app.set_menu(menu));

  // 7. Background update checks.
  updater::start(app);

  // 8. Launch links, then 9. later links, in one step: the single-instance
  // thread already serves, and a link handed over between the two would be
  // recorded and never routed.
  app.state<platform::DeepLinks>().take_and_listen(
      [&app](const std::vector<std::string>& links) {
        // Links taken at launch are opened in their order; later link events arrive through the
        // second callback as raw payloads for handle_deep_links.
        for (const auto& link : links) compose::open_link(app, link);
      },
      [app](const std::string& payload) { handle_deep_links(app, payload); });
  return {};
}

void run(int argc, char** argv) {
  platform::Builder builder;
  builder.plugin(platform::notification_plugin())
      .plugin(platform::single_instance_plugin(handle_second_instance))
      .plugin(platform::dialog_plugin())
      .plugin(platform::updater_plugin())
      .plugin(platform::deep_link_plugin())
      .plugin(platform::opener_plugin());
  // The shared compose::Compose state is managed by the builder, so it is registered before build.
  builder.manage(std::make_shared<compose::Compose>());
  builder.invoke_handler([](platform::Invocation call) { dispatch_command(std::move(call)); })
      .on_window_event(handle_window_event)
      .on_menu_event(about::handle_menu_event)
      .setup(setup_app);

  // The context is built and joined before builder.build, which consumes it.
  platform::Context context = build_context_on_startup_thread();

  auto app = builder.build(std::move(context), argc, argv);
  // A failed build panics with the builder's error text.
  if (!app) platform::panic("error while building Lumora: " + app.error());
  platform::run(*app);
}

}  // namespace lumora
