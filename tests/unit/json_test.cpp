// A text as a JSON string literal for a script: escapes, kept characters,
// and text that is not UTF-8.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "text/json.h"
#include "text/utf8.h"

namespace lumora::text {
namespace {

TEST(JsonString, EscapesWhatJsonAndScriptsNeedAndReplacesWhatIsNotUtf8) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("a\0b\x1F\x7F", 5), "\"a\\u0000b\\u001f\x7F\""},
      {"</script>", R"("</script>")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},  // kept: string literals may hold them
      // not UTF-8: one U+FFFD per ill-formed subpart
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xC0\xA2", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // an overlong quote stays no quote
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.text), c.want) << testing::PrintToString(c.text);
}

// Whatever the bytes, the literal parses back to their repaired text.
TEST(JsonString, AnyBytesGiveALiteralThatParsesBack) {
  std::mt19937 random(3);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes(random() % 16, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    std::string literal;
    ASSERT_NO_THROW(literal = json_string(bytes)) << testing::PrintToString(bytes);
    const auto back = nlohmann::json::parse(literal, nullptr, false);
    ASSERT_TRUE(back.is_string()) << literal;
    EXPECT_EQ(back.get<std::string>(), utf8::lossy(bytes)) << testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace lumora::text
