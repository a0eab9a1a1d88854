// The dialog's payload: message, primary and optional secondary button texts
// (NUL-separated) from any caller, written as the JSON the page reads before
// its own scripts run. It must stay one JSON object carrying the texts.
#include "dialog.h"
#include "fuzz.h"

namespace dialog = lumora::dialog;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::fields(fuzz::text(data, size), 3);
  const std::string_view primary = parts.size() > 1 ? parts[1] : "OK";
  const std::optional<std::string> secondary =
      parts.size() > 2 ? std::optional<std::string>(parts[2]) : std::nullopt;
  const auto message = dialog::split_message(parts[0]);
  if (message.detail) {
    FUZZ_CHECK(message.headline + "\n\n" + *message.detail == parts[0]);
    FUZZ_CHECK(message.headline.find("\n\n") == std::string::npos);
  } else {
    FUZZ_CHECK(message.headline == parts[0]);
  }
  const auto payload = dialog::payload(message, primary, secondary);
  const json page = json::parse(payload, nullptr, false);
  FUZZ_CHECK(page.is_object() && page.size() == 4);
  if (fuzz::is_utf8(parts[0]) && fuzz::is_utf8(primary) && (!secondary || fuzz::is_utf8(*secondary))) {
    FUZZ_CHECK(page["headline"] == message.headline);
    FUZZ_CHECK(message.detail ? page["detail"] == *message.detail : page["detail"].is_null());
    FUZZ_CHECK(page["primary"] == primary);
    FUZZ_CHECK(secondary ? page["secondary"] == *secondary : page["secondary"].is_null());
  }
  // The script form holds the payload as one statement.
  FUZZ_CHECK(dialog::init_script(payload) == "window.__LUMORA_DIALOG__ = " + payload + ";");
  return 0;
}
