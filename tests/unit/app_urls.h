// Helpers shared by the link-routing tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config.h"
#include "text/url.h"

namespace lumora::link_tests {

// The web app's origin followed by `rest`.
inline std::string app_url(std::string_view rest) { return std::string(config::APP_ORIGIN) + std::string(rest); }

// `text` parsed as an absolute URL; a failure fails the test.
inline text::Url parsed(const std::string& text) {
  auto url = text::parse_url(text);
  if (!url) ADD_FAILURE() << "does not parse: " << text;
  return url.value_or(text::Url{});
}

}  // namespace lumora::link_tests
