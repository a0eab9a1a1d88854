/*
 * Turns an error number into the system's description through std::system_category.
 */
#include "base/system_error.h"

#include <system_error>

namespace lumora {

std::string system_error_text(int error) { return std::system_category().message(error); }

}  // namespace lumora
