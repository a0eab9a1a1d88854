// One running instance per user session, guarded on the session bus.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/app/app.h"

namespace lumora::platform {

// Called in the running instance, on the guard's own thread, with a later
// start's arguments (program path first) and working directory.
using SecondInstanceFn = std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

// The guard owns a bus name derived from the application identifier. A start
// that finds the name taken hands its arguments and working directory to the
// owner and ends with status 0; a failed hand-over fails the build. Without a
// session bus the guard stays inactive. In the running instance the guard
// hands the arguments to the deep-link registrar, then calls `callback`.
Plugin single_instance_plugin(SecondInstanceFn callback);

}  // namespace lumora::platform
