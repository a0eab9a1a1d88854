// Native dialogs: the file-save dialog.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/app/app.h"

namespace lumora::platform {

struct SaveDialogOptions {
  std::string suggested_name;
  std::optional<std::filesystem::path> start_folder;  // the dialog's own default when none
  std::shared_ptr<Window> parent;                     // none: a dialog without a parent
};

// Answered once: the chosen path, or nothing when the dialog was cancelled
// or could not be shown.
using SaveDialogAnswer = std::function<void(std::optional<std::filesystem::path>)>;

class Dialogs {
 public:
  // Opens the save dialog from the main thread (queued there when called
  // elsewhere) and returns at once. The answer runs on a thread of its own.
  // Choosing a file that exists asks first whether to replace it; the answer
  // names it only once the user has agreed.
  void save_file(SaveDialogOptions options, SaveDialogAnswer answer) const;
};

// Registers the dialogs (managed state `Dialogs`).
Plugin dialog_plugin();

}  // namespace lumora::platform
