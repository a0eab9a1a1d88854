// Test programs move into a network namespace of their own before main, so
// the fixture port is theirs alone (see harness.h). The fixture server of
// `make run` does not link this: the shell it serves must reach it.
#include "e2e/harness.h"

namespace {
[[maybe_unused]] const bool entered = lumora::e2e::detail::enter_private_network();
}
