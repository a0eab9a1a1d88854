// The system's own description of an error number, as command errors and
// report lines carry it ("No such file or directory"). Safe to call from any
// thread, unlike std::strerror.
//
//   if (fd < 0) return std::unexpected(system_error_text(errno));
#pragma once

#include <string>

namespace lumora {

std::string system_error_text(int error);

}  // namespace lumora
