// What `notify` makes of the page's fields: cuts, paths, actions and their
// argument forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notifications.h"

namespace lumora::bridge {
namespace {

using nlohmann::json;

// Concatenates piece the given number of times, and zero times gives an empty string; it builds
// multi-byte UTF-8 texts of a known byte length.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A valid path begins with a single slash not followed by another, so it cannot name another host,
// and it is at most 200 bytes long; the limit counts bytes, not characters.
TEST(ValidPath, NamesOnlyPagesOfTheWebApp) {
  const std::pair<std::string, bool> cases[] = {
      {"/", true},
      {"/inbox", true},
      {"/mail/1?x=y#z", true},
      {"/a//b", true},
      {"/" + std::string(199, 'p'), true},  // 200 bytes
      {"/" + std::string(200, 'p'), false},  // 201 bytes
      {"/" + repeat("\xC3\xA9", 99) + "p", true},   // 200 bytes in 101 characters
      {"/" + repeat("\xC3\xA9", 100), false},       // 201 bytes
      {"", false},
      {"//", false},
      {"//evil.example/x", false},
      {"inbox", false},
      {" /inbox", false},
      {"https://evil.example/", false},
  };
  for (const auto& [path, valid] : cases) EXPECT_EQ(valid_path(path), valid) << '"' << path << '"';
}

// clean_actions skips invalid actions and stops once two are kept. Ids of ASCII letters, digits,
// underscores and hyphens up to 40 bytes pass, while a dot, a blank, a non-ASCII letter or
// emptiness rejects one. A title must hold something besides blanks, Unicode blanks included, and
// the path must pass valid_path.
TEST(CleanActions, KeepsAtMostTwoValidActionsInOrder) {
  const Action ok1{"reply", "Reply", "/mail/1/reply"};
  const Action ok2{"archive_2-B", "Archive", "/"};
  const Action ok3{"delete", "Delete", "/mail/1/delete"};
  // This is 50 characters but 99 bytes; the cut keeps the leading blank plus 39 characters, so the
  // title limit counts characters and the blank is not trimmed first.
  const std::string title50 = " " + repeat("\xC3\xA9", 49);  // a leading blank, then 49 two-byte characters
  struct Case {
    const char* what;
    std::vector<Action> in;
    std::vector<Action> want;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"three valid: the first two", {ok1, ok2, ok3}, {ok1, ok2}},
      {"two invalid, then one valid", {{"a.b", "T", "/"}, {"a", " ", "/"}, ok3}, {ok3}},
      {"after the second kept one nothing is looked at", {ok1, {"bad id", "T", "/"}, ok2, ok3}, {ok1, ok2}},
      {"id with a dot", {{"re.ply", "Reply", "/"}}, {}},
      {"id with a blank", {{"re ply", "Reply", "/"}}, {}},
      {"id of 41 bytes", {{std::string(41, 'i'), "Reply", "/"}}, {}},
      {"id of 40 bytes", {{std::string(40, 'i'), "Reply", "/"}}, {{std::string(40, 'i'), "Reply", "/"}}},
      {"empty id", {{"", "Reply", "/"}}, {}},
      {"id with a non-ASCII letter", {{"r\xC3\xA9ply", "Reply", "/"}}, {}},
      {"title of blanks", {{"a", " \t\n ", "/"}}, {}},
      {"title of Unicode blanks", {{"a", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", "/"}}, {}},
      {"empty title", {{"a", "", "/"}}, {}},
      {"title of a zero-width space is not blank", {{"a", "\xE2\x80\x8B", "/"}}, {{"a", "\xE2\x80\x8B", "/"}}},
      {"title of 50 characters, cut to 40 with its blank",
       {{"a", title50, "/x"}},
       {{"a", " " + repeat("\xC3\xA9", 39), "/x"}}},
      {"title with blanks kept when short", {{"a", "  Go  ", "/"}}, {{"a", "  Go  ", "/"}}},
      {"path of another host", {{"a", "Go", "//evil.example"}}, {}},
      {"relative path", {{"a", "Go", "inbox"}}, {}},
      {"empty path", {{"a", "Go", ""}}, {}},
      {"path of 201 bytes", {{"a", "Go", "/" + std::string(200, 'p')}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_actions(c.in), c.want) << c.what;
}

// read_actions only reads. A missing or null actions field gives no actions, objects are matched
// by key in any order with extra keys ignored, and arrays must hold exactly three strings. Neither
// a count limit nor a validity check applies yet, as the three-action and bad-id rows show.
TEST(ReadActions, AcceptsObjectsAndArraysOfThreeTexts) {
  struct Case {
    const char* args;
    std::vector<Action> want;
  };
  const Case cases[] = {
      {R"({})", {}},
      {R"({"actions": null})", {}},
      {R"({"actions": []})", {}},
      {R"({"actions": [{"id": "a", "title": "T", "path": "/p"}]})", {{"a", "T", "/p"}}},
      {R"({"actions": [{"path": "/p", "extra": 1, "title": "T", "id": "a"}]})", {{"a", "T", "/p"}}},
      {R"({"actions": [["a", "T", "/p"]]})", {{"a", "T", "/p"}}},
      // Read as given; cleaning comes later.
      {R"({"actions": [["bad id", "", "x"], {"id": "", "title": "", "path": ""}]})",
       {{"bad id", "", "x"}, {"", "", ""}}},
      {R"({"actions": [["a", "T", "/p"], ["b", "U", "/q"], ["c", "V", "/r"]]})",
       {{"a", "T", "/p"}, {"b", "U", "/q"}, {"c", "V", "/r"}}},
  };
  for (const Case& c : cases) {
    // The second argument is the command name that appears in error texts.
    auto got = read_actions(json::parse(c.args), "notify");
    ASSERT_TRUE(got) << c.args << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.args;
  }
}

// Any other shape, including one bad element among good ones, fails the whole call instead of
// dropping that element.
TEST(ReadActions, OtherFormsFailTheWholeCall) {
  const char* cases[] = {
      R"({"actions": {}})",
      R"({"actions": "a"})",
      R"({"actions": 3})",
      R"({"actions": [["a", "T"]]})",
      R"({"actions": [["a", "T", "/p", "x"]]})",
      R"({"actions": [["a", "T", 3]]})",
      R"({"actions": [["a", null, "/p"]]})",
      R"({"actions": [{"id": "a", "title": "T"}]})",
      R"({"actions": [{"id": "a", "title": "T", "path": null}]})",
      R"({"actions": [{"id": 1, "title": "T", "path": "/p"}]})",
      R"({"actions": [["a", "T", "/p"], "b"]})",
      R"({"actions": [["a", "T", "/p"], null]})",
      R"({"actions": [true]})",
  };
  for (const char* args : cases) {
    auto got = read_actions(json::parse(args), "notify");
    ASSERT_FALSE(got) << args;
    // The error names both the field and the command before the detail.
    EXPECT_TRUE(got.error().starts_with("invalid args `actions` for command `notify`: ")) << got.error();
  }
}

}  // namespace
}  // namespace lumora::bridge
