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

// Lone surrogate escapes, as JSON.stringify writes a string cut inside a
// pair, become U+FFFD; pairs, other escapes and what only looks like an
// escape stay.
TEST(JsonSurrogates, LoneEscapesBecomeTheReplacementCharacter) {
  struct Case {
    std::string name, json, want;
  };
  const std::string fffd = "\\ufffd";
  const Case cases[] = {
      {"emoji cut after its high half", R"({"title":"Re: \ud83d"})", R"({"title":"Re: )" + fffd + R"("})"},
      {"low half alone", R"(["\ude00x"])", R"([")" + fffd + R"(x"])"},
      {"two high halves", R"(["\uD83D\uD83D\uDE00"])", R"([")" + fffd + R"(\uD83D\uDE00"])"},
      {"high half before another escape", R"(["\ud83d\n"])", R"([")" + fffd + R"(\n"])"},
      {"high half at the end of the text", R"(["\ud83d)", R"([")" + fffd},
      {"in a key", R"({"\udc00":1})", R"({")" + fffd + R"(":1})"},
      {"escaped pair", R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
      {"escaped backslash before u", R"(["\\ud83d"])", R"(["\\ud83d"])"},
      {"escaped quote does not end the string", R"(["\"\ud83d"])", R"(["\")" + fffd + R"("])"},
      {"outside a string", R"(\ud83d)", R"(\ud83d)"},
      {"not a surrogate", R"(["\u00e9\ud7ff\ue000"])", R"(["\u00e9\ud7ff\ue000"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replace_lone_surrogates(c.json), c.want);
  }
  for (const char* without : {R"({"a":"\u00e9"})", R"(["\\"])", "", R"("\u")", R"("\ud8")"})
    EXPECT_FALSE(has_surrogate_escape(without)) << without;
  for (const char* with : {R"(["\ud83d\ude00"])", R"(["\uDFFF"])"}) EXPECT_TRUE(has_surrogate_escape(with)) << with;
  // The repaired text reads as the page's well-formed string would.
  const auto read = nlohmann::json::parse(replace_lone_surrogates(R"(["a\ud83d\ude00\ud83d"])"));
  EXPECT_EQ(read[0].get<std::string>(), "a\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

// A NUL after a value is refused with the reader's own kind of error, placed
// at the NUL; a text without one passes.
TEST(JsonNul, ANulAfterTheValueIsRefused) {
  EXPECT_NO_THROW(refuse_nul_after_value(R"({"a":1} )"));
  try {
    refuse_nul_after_value(std::string("{\"a\":1}\n\0junk", 13));
    ADD_FAILURE() << "a NUL after the value passed";
  } catch (const nlohmann::json::parse_error& e) {
    EXPECT_STREQ(e.what(),
                 "[json.exception.parse_error.101] parse error at line 2, column 1: syntax error while parsing value - "
                 "invalid literal; last read: '<U+0000>'; expected end of input");
  }
}

}  // namespace
}  // namespace lumora::text
