#include "platform/engine/invoke.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumora::platform {
namespace {

using nlohmann::json;

TEST(ReadCall, TakesTheCommandKeyAndArguments) {
  struct Case {
    std::string text;
    std::string command;
    std::optional<std::string> key;
    json args;
  };
  const Case cases[] = {
      {R"({"cmd":"play_sound","key":"k1","args":{"name":"ding"}})", "play_sound", "k1", {{"name", "ding"}}},
      {R"({"cmd":"native_info"})", "native_info", std::nullopt, json::object()},
      {R"({"cmd":"","key":7,"args":[1]})", "", std::nullopt, json::array({1})},
      {R"({"key":"k","cmd":"a","args":null,"other":1})", "a", "k", nullptr},
      // The last of a repeated key counts, as in the page's JSON.parse.
      {R"({"cmd":"a","cmd":"b"})", "b", std::nullopt, json::object()},
      // White space may follow the object.
      {"{\"cmd\":\"a\"} \n\t\r", "a", std::nullopt, json::object()},
      // A title cut inside an emoji: the lone half is read as U+FFFD.
      {R"({"cmd":"notify","key":"k","args":{"title":"Re: \ud83d","body":"\ude00 \ud83d\ude00"}})", "notify", "k",
       {{"title", "Re: \xEF\xBF\xBD"}, {"body", "\xEF\xBF\xBD \xF0\x9F\x98\x80"}}},
  };
  for (const auto& c : cases) {
    const auto call = read_call(c.text);
    ASSERT_TRUE(call.has_value()) << c.text;
    EXPECT_EQ(call->command, c.command) << c.text;
    EXPECT_EQ(call->key, c.key) << c.text;
    EXPECT_EQ(call->args, c.args) << c.text;
  }
}

TEST(ReadCall, RefusesWhatNamesNoCommand) {
  using namespace std::string_literals;
  for (const std::string& text :
       {""s, "null"s, "[]"s, R"("cmd")"s, R"({"cmd":1})"s, R"({"cmd":null})"s, R"({"args":{}})"s, R"({"cmd":"a")"s,
        "{\"cmd\":\"\xff\"}"s,
        // Anything after the object but white space, a NUL as any other byte.
        R"({"cmd":"a"} x)"s, "{\"cmd\":\"a\"}\0junk"s, "{\"cmd\":\"a\"} \0"s, "{\"cmd\":\"a\",\"key\":\"k\"}\0"s,
        // Also where a lone surrogate has the text read a second time.
        "{\"cmd\":\"a\",\"args\":\"\\ud83d\"}\0junk"s})
    EXPECT_FALSE(read_call(text).has_value()) << text;
}

}  // namespace
}  // namespace lumora::platform
