#include "platform/desktop/dialogs.h"

#include <gtk/gtk.h>

#include <thread>

#include "platform/app/main_thread.h"
#include "platform/engine/window_impl.h"

namespace lumora::platform {

namespace {

struct PendingSave {
  GtkFileChooserNative* dialog = nullptr;
  SaveDialogAnswer answer;
};

// Hands the answer to a thread of its own, so that whatever the answer does
// next (such as opening the next dialog) never runs inside GTK's signal.
void answer_on_thread(SaveDialogAnswer answer, std::optional<std::filesystem::path> chosen) {
  std::thread([answer = std::move(answer), chosen = std::move(chosen)] { answer(chosen); }).detach();
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingSave*>(data);
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(file);
      g_free(file);
    }
  }
  SaveDialogAnswer answer = std::move(pending->answer);
  g_object_unref(pending->dialog);
  delete pending;
  answer_on_thread(std::move(answer), std::move(chosen));
}

void show_save_dialog(SaveDialogOptions options, SaveDialogAnswer answer) {
  GtkWindow* parent = nullptr;
  if (options.parent)
    if (GtkWidget* widget = static_cast<const WindowImpl&>(*options.parent).gtk_window()) parent = GTK_WINDOW(widget);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  if (!dialog) {
    answer_on_thread(std::move(answer), std::nullopt);
    return;
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  // The answer moves the file over whatever is at the chosen path: the user
  // must have agreed to replace an existing file there.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  if (options.start_folder)
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options.start_folder->c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), options.suggested_name.c_str());
  auto* pending = new PendingSave{dialog, std::move(answer)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void Dialogs::save_file(SaveDialogOptions options, SaveDialogAnswer answer) const {
  auto shared_answer = std::make_shared<SaveDialogAnswer>(std::move(answer));
  const bool queued = run_on_main([options = std::move(options), shared_answer]() mutable {
    show_save_dialog(std::move(options), std::move(*shared_answer));
  });
  // The event loop has ended: nothing can be shown, the answer is "nothing".
  if (!queued && *shared_answer) answer_on_thread(std::move(*shared_answer), std::nullopt);
}

Plugin dialog_plugin() {
  return {"dialog", [](App& app) -> std::expected<void, std::string> {
            app.state().manage(std::make_shared<Dialogs>());
            return {};
          }};
}

}  // namespace lumora::platform
