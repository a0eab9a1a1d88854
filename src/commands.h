// The command table: the seventeen commands that the web app calls.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/engine/invoke.h"

namespace lumora {

// The command handler installed on the builder. Takes over a call whose name
// is one of the table's (exact bytes, case-sensitive) and answers it exactly
// once; gives false, without answering, for any other name.
bool dispatch_command(platform::Invocation call);

}  // namespace lumora

namespace lumora::commands {

// The names of the table's seventeen commands, in the table's order, which is
// the order in which the capability grants them. The permissions and the
// capability are made from this list.
std::span<const std::string_view> names();

// Reading one argument from the call's argument object by its key. A missing
// key, or a value without the required JSON form, gives the argument error,
// which names the key and the command. Keys are matched exactly.
using Args = nlohmann::json;

std::expected<std::string, std::string> text(const Args& args, std::string_view key, std::string_view command);
std::expected<bool, std::string> boolean(const Args& args, std::string_view key, std::string_view command);
// A JSON number that is a whole number from 0 to 2^64 - 1 ("3", "3.0", "3e0").
std::expected<std::uint64_t, std::string> u64(const Args& args, std::string_view key, std::string_view command);
// Optional forms: the key missing or null gives none.
std::expected<std::optional<std::string>, std::string> optional_text(const Args& args, std::string_view key,
                                                                     std::string_view command);
std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const Args& args, std::string_view key,
                                                                      std::string_view command);

}  // namespace lumora::commands
