// A GLib error becomes its message and is released in the same step.
#include <gtest/gtest.h>

#include "platform/app/gerror.h"

namespace lumora::platform {
namespace {

TEST(TakeErrorMessage, ReadsTheMessageOrTheFallbackAndReleasesTheError) {
  struct Case {
    GError* error;
    const char* fallback;  // null: the default
    std::string want;
  };
  GError* no_message = g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_NOENT, "");
  g_free(no_message->message);
  no_message->message = nullptr;
  const Case cases[] = {
      {g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_NOENT, "No such file"), nullptr, "No such file"},
      {g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_NOENT, "No such file"), "ignored", "No such file"},
      {nullptr, nullptr, "unknown error"},
      {nullptr, "the notification could not be shown", "the notification could not be shown"},
      {no_message, "no text", "no text"},
  };
  for (auto c : cases) {
    const std::string got = c.fallback ? take_error_message(c.error, c.fallback) : take_error_message(c.error);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(c.error, nullptr) << c.want;  // freed and cleared: a second g_clear_error is harmless
  }
}

}  // namespace
}  // namespace lumora::platform
