// The inbox commands seen from the web app's page, against entries written
// into the app data directory of a running shell.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "e2e/harness.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

// E1 and E1_UPPER are one id in two cases; the manifest carries the capitals while the folder uses
// lower case, so the tests check that listings echo the manifest's id as written and that a read
// by the capitalized id finds no entry.
const std::string E1 = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
const std::string E1_UPPER = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
const std::string F1 = "f0000000-0000-0000-0000-000000000001";

// {"ok": the answer as JSON text} or {"error": the rejection}.
std::string invoke_expression(const std::string& command, const std::string& args_js) {
  // Json(command).dump() yields a quoted, escaped JavaScript string literal; both outcomes become
  // an object, so eval_in_page returns a value either way, and JSON.stringify makes an answer of
  // null arrive as the text "null".
  return "window.__lumoraInvoke(" + Json(command).dump() + ", " + args_js +
         ").then(v => ({ok: JSON.stringify(v)}), e => ({error: e}))";
}
// These build exactly the objects invoke_expression yields, so whole results can be compared with
// EXPECT_EQ.
Json answered(const std::string& json_text) { return Json{{"ok", json_text}}; }
Json refused(const std::string& text) { return Json{{"error", text}}; }

// Milliseconds since the epoch, the unit these tests write into each manifest's createdAt.
std::uint64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Inbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app is started before the shell exists, which is why shell is an optional emplaced here;
    // no test calls into the page until it has loaded.
    app.start();
    shell.emplace(env);
    ASSERT_TRUE(app.wait_for_page());
  }

  Json call(const std::string& command, const std::string& args_js) {
    return app.eval_in_page(invoke_expression(command, args_js));
  }
  // The inbox folder the tests write entries into directly, beside the running shell.
  std::string root() const { return env.data_home() + "/app.lumora.shell.test/incoming"; }

  Env env;
  FixtureWebApp app;
  std::optional<Shell> shell;
};

TEST_F(Inbox, AnEmptyInboxWithoutItsFolder) {
  // The folder starts absent, and the last check shows that no command here, clear included,
  // creates it.
  ASSERT_FALSE(fs::exists(root()));
  const std::pair<std::string, std::string> no_args[] = {{"incoming_pending", "{}"}, {"incoming_pending", "undefined"}};
  for (const auto& [command, args] : no_args) EXPECT_EQ(call(command, args), answered(R"({"entries":[]})"));
  EXPECT_EQ(call("incoming_clear", "{entryId: '" + E1 + "'}"), answered("null"));
  // With a missing entry, length 1048576 fails only on the lookup while 1048577 fails as too
  // large, so the size limit is checked first; entryId 'x' with a 35-character id gives the file
  // id error, so the file id is checked before the entry id.
  EXPECT_EQ(call("incoming_read", "{entryId: '" + E1 + "', id: '" + F1 + "', offset: 0, length: 1048576}"),
            refused("no such entry"));
  EXPECT_EQ(call("incoming_read", "{entryId: 'x', id: '" + F1.substr(0, 35) + "', offset: 0, length: 1}"),
            refused("invalid file id"));
  EXPECT_EQ(call("incoming_read", "{entryId: '" + E1 + "', id: '" + F1 + "', offset: 0, length: 1048577}"),
            refused("read too large"));
  EXPECT_EQ(call("incoming_clear", "{entryId: 'x'}"), refused("invalid entry id"));
  EXPECT_FALSE(fs::exists(root())) << "the commands created the inbox folder";
}

TEST_F(Inbox, ListsReadsSweepsAndClearsEntries) {
  // Taken once so that every createdAt written and every expected answer uses the same instant.
  const std::uint64_t now = now_ms();
  // A loaded entry, its id in capitals in the manifest, with an extra key and a null `to`.
  write_file(root() + "/" + E1 + "/manifest.json",
             R"({"id":")" + E1_UPPER + R"(","createdAt":)" + std::to_string(now - 1000) +
                 R"(,"to":null,"cc":[],"subject":"Hello","extra":1,"items":[{"id":")" + F1 +
                 R"(","filename":"../a.txt","mimeType":"text/plain","byteCount":5}]})");
  // Five bytes, matching the manifest's byteCount of 5.
  write_file(root() + "/" + E1 + "/files/" + F1, "hello");
  // Newer, empty; and older than seven days.
  const std::string e2 = "22222222-2222-2222-2222-222222222222", e3 = "33333333-3333-3333-3333-333333333333";
  write_file(root() + "/" + e2 + "/manifest.json",
             R"({"id":")" + e2 + R"(","createdAt":)" + std::to_string(now) + R"(,"items":[]})");
  // 604'800'001 ms is seven days plus one; the extra minute keeps e3 expired however long the test
  // runs before the listing.
  write_file(root() + "/" + e3 + "/manifest.json",
             R"({"id":")" + e3 + R"(","createdAt":)" + std::to_string(now - 604'800'001 - 60'000) + R"(,"items":[]})");
  // A folder without manifest, two hours old; a broken manifest; an unrelated folder.
  const std::string e4 = "44444444-4444-4444-4444-444444444444", e5 = "55555555-5555-5555-5555-555555555555";
  fs::create_directories(root() + "/" + e4 + "/files");
  // Access and modification times both go two hours back; e4 has no manifest, so only its folder's
  // time can date it.
  const timespec old[2] = {{static_cast<time_t>(now / 1000 - 7200), 0}, {static_cast<time_t>(now / 1000 - 7200), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() + "/" + e4).c_str(), old, 0), 0);
  // createdAt appears twice, so this manifest fails to load (see the duplicate field error below).
  write_file(root() + "/" + e5 + "/manifest.json", R"({"id":")" + e5 + R"(","createdAt":)" + std::to_string(now) +
                                                     R"(,"createdAt":)" + std::to_string(now) + R"(,"items":[]})");
  // As old as e4, but its name is not an entry id, and the listing leaves it alone.
  fs::create_directories(root() + "/keep-me");
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() + "/keep-me").c_str(), old, 0), 0);
  // A whole manifest followed by a NUL and more: no manifest, as with any other byte there.
  const std::string e6 = "66666666-6666-6666-6666-666666666666";
  const std::string e6_object = R"({"id":")" + e6 + R"(","createdAt":)" + std::to_string(now) + R"(,"items":[]})";
  // The length argument keeps the embedded NUL, which the one-argument string constructor would
  // stop at.
  write_file(root() + "/" + e6 + "/manifest.json", e6_object + std::string("\0junk", 5));

  // Only E1 and e2 are listed; the extra key and the null `to` are dropped, the capitalized id is
  // kept, and keys come back sorted.
  EXPECT_EQ(call("incoming_pending", "{}"),
            answered(R"({"entries":[{"cc":[],"createdAt":)" + std::to_string(now - 1000) + R"(,"id":")" + E1_UPPER +
                     R"(","items":[{"byteCount":5,"filename":"../a.txt","id":")" + F1 +
                     R"(","mimeType":"text/plain"}],"subject":"Hello"},{"createdAt":)" + std::to_string(now) +
                     R"(,"id":")" + e2 + R"(","items":[]}]})"));
  // Listing also sweeps: the expired entry and the old folder without manifest go, while fresh
  // entries whose manifests fail to load and foreign folders stay.
  EXPECT_TRUE(fs::exists(root() + "/" + E1));
  EXPECT_TRUE(fs::exists(root() + "/" + e2));
  EXPECT_FALSE(fs::exists(root() + "/" + e3)) << "expired entry kept";
  EXPECT_FALSE(fs::exists(root() + "/" + e4)) << "abandoned folder kept";
  EXPECT_TRUE(fs::exists(root() + "/" + e5)) << "a fresh entry whose manifest does not load is kept";
  EXPECT_TRUE(fs::exists(root() + "/" + e6)) << "a fresh entry whose manifest does not load is kept";
  EXPECT_TRUE(fs::exists(root() + "/keep-me"));

  const std::string read = "{entryId: '" + E1 + "', id: '" + F1 + "', ";
  // A zero-length read at offset 5, the end of the file, is allowed; 4 plus 2 runs past it and is
  // refused.
  const std::pair<std::string, Json> reads[] = {
      {read + "offset: 0, length: 5}", answered(R"({"base64":"aGVsbG8="})")},
      {read + "offset: 1, length: 3}", answered(R"({"base64":"ZWxs"})")},
      {read + "offset: 5, length: 0}", answered(R"({"base64":""})")},
      {read + "offset: 4, length: 2}", refused("range outside the file")},
      // the largest offset a page's number can carry below 2^64
      {read + "offset: 18446744073709549568, length: 1}", refused("range outside the file")},
      {"{entryId: '" + E1_UPPER + "', id: '" + F1 + "', offset: 0, length: 1}", refused("no such entry")},
      {"{entryId: '" + e5 + "', id: '" + F1 + "', offset: 0, length: 1}",
       refused("bad manifest: duplicate field `createdAt`")},
      {"{entryId: '" + e6 + "', id: '" + F1 + "', offset: 0, length: 1}",
       refused("bad manifest: [json.exception.parse_error.101] parse error at line 1, column " +
               std::to_string(e6_object.size() + 1) +
               ": syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input")},
  };
  // The manifest parser's message reaches the page unchanged; for e6 the column is one past the
  // object, where the NUL sits.
  for (const auto& [args, expected] : reads) EXPECT_EQ(call("incoming_read", args), expected) << args;

  // Arguments are read before anything else: wrong forms never reach the inbox.
  const std::pair<std::string, std::string> bad_args[] = {
      {read + "offset: '0', length: 1}", "offset"},
      {read + "offset: -1, length: 1}", "offset"},
      {read + "offset: 0, length: 0.5}", "length"},
      {"{entry_id: '" + E1 + "', id: '" + F1 + "', offset: 0, length: 1}", "entryId"},
  };
  // Each wrong form is refused with a message naming the offending key in backticks, whatever else
  // is wrong with the call.
  for (const auto& [args, key] : bad_args) {
    const Json got = call("incoming_read", args);
    ASSERT_TRUE(got.contains("error")) << args << " gave " << got.dump();
    EXPECT_NE(got["error"].get<std::string>().find("`" + key + "`"), std::string::npos) << got.dump();
  }
  // A clear with the misspelt key is refused and, as the next check shows, removes nothing.
  EXPECT_NE(call("incoming_clear", "{entry_id: '" + e5 + "'}")["error"].get<std::string>().find("`entryId`"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(root() + "/" + e5));

  // Clear removes an entry whose manifest does not load, and answers null as for the empty inbox.
  EXPECT_EQ(call("incoming_clear", "{entryId: '" + e5 + "'}"), answered("null"));
  EXPECT_EQ(call("incoming_clear", "{entryId: '" + E1 + "'}"), answered("null"));
  EXPECT_FALSE(fs::exists(root() + "/" + e5));
  EXPECT_FALSE(fs::exists(root() + "/" + E1));
  // After both clears only e2 is left; the expired entries were already swept by the first
  // listing.
  EXPECT_EQ(call("incoming_pending", "{}"),
            answered(R"({"entries":[{"createdAt":)" + std::to_string(now) + R"(,"id":")" + e2 + R"(","items":[]}]})"));
  EXPECT_TRUE(fs::exists(root() + "/keep-me"));
}

TEST_F(Inbox, AFifoInTheInboxHoldsNoCommand) {
  // FIFOs where a manifest and a file belong: opening one for reading would
  // wait for a writer that never comes.
  const std::string fifo_manifest = "0f0f0f0f-0000-0000-0000-000000000001";
  // A readable manifest whose one file is a FIFO, beside the entry above whose manifest itself is
  // a FIFO.
  const std::string fifo_file = "0f0f0f0f-0000-0000-0000-000000000002";
  fs::create_directories(root() + "/" + fifo_manifest);
  ASSERT_EQ(::mkfifo((root() + "/" + fifo_manifest + "/manifest.json").c_str(), 0600), 0);
  const std::string created = std::to_string(now_ms());
  write_file(root() + "/" + fifo_file + "/manifest.json",
             R"({"id":")" + fifo_file + R"(","createdAt":)" + created + R"(,"items":[{"id":")" + F1 +
                 R"(","filename":"f","mimeType":"text/plain","byteCount":0}]})");
  fs::create_directories(root() + "/" + fifo_file + "/files");
  // Both FIFOs are created with no writer, so they hold no data.
  ASSERT_EQ(::mkfifo((root() + "/" + fifo_file + "/files/" + F1).c_str(), 0600), 0);

  // More calls at once than the runtime has workers, then a task command
  // that needs a free worker.
  const std::string pending = invoke_expression("incoming_pending", "{}");
  const std::string read_manifest =
      invoke_expression("incoming_read", "{entryId: '" + fifo_manifest + "', id: '" + F1 + "', offset: 0, length: 0}");
  const std::string read_fifo =
      invoke_expression("incoming_read", "{entryId: '" + fifo_file + "', id: '" + F1 + "', offset: 0, length: 0}");
  // All six calls are in flight together; notification_permission runs only after all of them
  // settle, so if the FIFO reads held workers, this evaluation would not finish within its 10s
  // limit.
  const Json answers = app.eval_in_page("Promise.all([" + pending + ", " + read_manifest + ", " + read_fifo + ", " +
                                        pending + ", " + read_manifest + ", " + read_fifo + "]).then(all => " +
                                        invoke_expression("notification_permission", "{}") +
                                        ".then(last => all.concat([last])))",
                                        10s);
  const Json listed = answered(R"({"entries":[{"createdAt":)" + created + R"(,"id":")" + fifo_file +
                               R"(","items":[{"byteCount":0,"filename":"f","id":")" + F1 + R"(","mimeType":"text/plain"}]}]})");
  // The entry with a FIFO manifest is left out of the listing and reads as missing; the FIFO file
  // is refused by type rather than opened.
  const Json expected = Json::array({listed, refused("no such entry"), refused("not a regular file"), listed,
                                     refused("no such entry"), refused("not a regular file"), answered(R"("granted")")});
  EXPECT_EQ(answers, expected);
  // The sweep treats a FIFO at manifest.json as an existing manifest, so that entry's folder
  // survives.
  EXPECT_TRUE(fs::exists(root() + "/" + fifo_manifest)) << "the sweep removed an entry whose manifest exists";
}

}  // namespace
}  // namespace lumora::e2e
