// The one way a "lumora: …" line reaches standard error.
//
//   report("update check failed", error);   // lumora: update check failed: <error>\n
//
// The whole line goes out in a single write(2), so lines written by several
// threads at once never interleave inside a line (std::cerr and stdio may
// split a line into several writes). Safe to call from any thread.
#pragma once

#include <string_view>

namespace lumora {

// Writes "lumora: " + what + ": " + detail + "\n" to standard error. A write
// that fails (standard error closed, a full disk) is dropped: there is nowhere
// else to say so.
void report(std::string_view what, std::string_view detail);

}  // namespace lumora
