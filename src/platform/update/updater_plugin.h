// The updater service as a plugin of the application: it reads its settings
// (feed endpoint, public key, options) from the context's "updater" entry.
#pragma once

#include "platform/app/app.h"

namespace lumora::platform {

Plugin updater_plugin();

}  // namespace lumora::platform
