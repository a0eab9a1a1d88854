// Downloads of window "main" with the real binary: the web view writes into a
// numbered temporary folder, then the save dialog (GTK's own dialog, driven
// with key strokes) puts the file where the user chooses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "e2e/harness.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

// The bytes served for a file: binary, with a NUL and high bytes, and its name.
std::string file_bytes(std::string_view name) {
  std::string bytes("\x00\xFF\x7F" "binary\r\n", 11);
  bytes += name;
  for (int i = 0; i < 4096; ++i) bytes += static_cast<char>(i * 7);
  return bytes;
}

struct Session {
  Env env;
  FixtureWebApp app;
  std::unique_ptr<Shell> shell;
  std::optional<WindowInfo> main;

  Session() {
    app.set_route("/", HttpResponse::html(FixtureWebApp::page("<div id=\"root\"><p>Inbox</p></div>", {}, "Inbox")));
    app.set_route("/files/*", [](const HttpRequest& request) {
      const std::string name = request.path.substr(std::string("/files/").size());
      HttpResponse response;
      response.content_type = "application/octet-stream";
      response.body = file_bytes(name);
      response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
      return response;
    });
    app.start();
    shell = std::make_unique<Shell>(env);
    main = shell->wait_for_window({.title = "Inbox"}, 30s);
    if (main) app.wait_for_page();
  }
  bool ready() const { return main.has_value() && !app.pages().empty(); }

  fs::path temp_folder() const { return fs::path(env.cache_home()) / std::string(config::APP_ID) / "lumora-downloads"; }

  // The page follows a link to /files/<name>, answered as an attachment.
  void download(const std::string& name) { download_from("/files/" + name); }
  // The page follows a link to `path`.
  void download_from(const std::string& path) {
    // A link with the download attribute: no navigation, which would cut
    // the control channel's poll short.
    app.eval_in_page("(() => { const a = document.createElement('a'); a.href = '" + path +
                     "'; a.download = ''; document.body.appendChild(a); a.click(); a.remove(); return true; })()");
  }

  // The open save dialog: a window of the shell other than window "main"
  // (and other than `previous`, a dialog that has just been answered).
  std::optional<WindowInfo> dialog(Duration timeout = 15s, unsigned long previous = 0) {
    std::optional<WindowInfo> found;
    wait_until(
        [&] {
          for (const auto& w : env.windows({.pid = shell->pid()}))
            if (w.id != main->id && w.id != previous) found = w;
          return found.has_value();
        },
        timeout, 50ms);
    return found;
  }
  bool no_dialog(Duration timeout = 5s) {
    return wait_until(
        [&] {
          for (const auto& w : env.windows({.pid = shell->pid()}))
            if (w.id != main->id) return false;
          return true;
        },
        timeout, 50ms);
  }
  // Types a full path into the dialog's name field and accepts.
  void save_as(const WindowInfo& dialog, const fs::path& path) {
    env.key(dialog, "ctrl+a");
    env.type(dialog, path.string());
    env.key(dialog, "Return");
  }
};

// The numbered folders under the temporary download folder.
std::vector<std::string> numbered(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Downloads, SavedToTheChosenPlaceWithTheServedBytes) {
  Session s;
  ASSERT_TRUE(s.ready());
  // Leftovers of an earlier run go at the first download.
  const fs::path leftover = s.temp_folder() / "9" / "old.bin";
  write_file(leftover.string(), "left over");

  s.download("report.pdf");
  auto dialog = s.dialog();
  ASSERT_TRUE(dialog);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(read_file((s.temp_folder() / "1" / "report.pdf").string()), file_bytes("report.pdf"));
  EXPECT_EQ(dialog->transient_for, s.main->id);

  const fs::path chosen = fs::path(s.env.home()) / "chosen" / "kept.pdf";
  fs::create_directories(chosen.parent_path());
  s.save_as(*dialog, chosen);
  ASSERT_TRUE(wait_until([&] { return fs::exists(chosen); }, 10s));
  EXPECT_EQ(read_file(chosen.string()), file_bytes("report.pdf"));
  EXPECT_TRUE(wait_until([&] { return numbered(s.temp_folder()).empty(); }, 5s));
  EXPECT_TRUE(s.no_dialog());

  // The next dialog starts in the chosen folder with the file's own name:
  // accepting it as it stands saves there.
  s.download("second.bin");
  dialog = s.dialog();
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(fs::exists(s.temp_folder() / "2" / "second.bin"));
  s.env.key(*dialog, "Return");
  const fs::path second = chosen.parent_path() / "second.bin";
  ASSERT_TRUE(wait_until([&] { return fs::exists(second); }, 10s));
  EXPECT_EQ(read_file(second.string()), file_bytes("second.bin"));
  EXPECT_TRUE(wait_until([&] { return numbered(s.temp_folder()).empty(); }, 5s));
}

TEST(Downloads, ReplacingAFileAsksFirstAndKeepsItUnlessConfirmed) {
  Session s;
  ASSERT_TRUE(s.ready());
  const fs::path existing = fs::path(s.env.home()) / "out" / "kept.pdf";
  write_file(existing.string(), "the user's own file");
  s.download("report.pdf");
  const auto chooser = s.dialog();
  ASSERT_TRUE(chooser);
  ASSERT_TRUE(wait_until([&] { return fs::exists(s.temp_folder() / "1" / "report.pdf"); }, 10s));

  // The question: a window of its own over the save dialog.
  const auto question = [&]() -> std::optional<WindowInfo> {
    std::optional<WindowInfo> found;
    wait_until(
        [&] {
          for (const auto& w : s.env.windows({.pid = s.shell->pid()}))
            if (w.id != s.main->id && w.id != chooser->id) found = w;
          return found.has_value();
        },
        10s, 50ms);
    return found;
  };
  s.save_as(*chooser, existing);
  auto asked = question();
  ASSERT_TRUE(asked) << "no question before replacing a file";
  EXPECT_EQ(asked->transient_for, chooser->id);
  EXPECT_EQ(read_file(existing.string()), "the user's own file");

  // Declined: back in the save dialog, nothing moved.
  s.env.key(*asked, "Escape");
  ASSERT_TRUE(wait_until([&] { return !s.env.window(asked->id) || !s.env.window(asked->id)->viewable; }, 5s));
  EXPECT_TRUE(s.env.window(chooser->id) && s.env.window(chooser->id)->viewable);
  EXPECT_EQ(read_file(existing.string()), "the user's own file");
  EXPECT_TRUE(fs::exists(s.temp_folder() / "1" / "report.pdf"));

  // Asked again and confirmed: the download takes the file's place.
  s.env.key(*chooser, "Return");
  asked = question();
  ASSERT_TRUE(asked);
  s.env.key(*asked, "Return");
  ASSERT_TRUE(wait_until([&] { return read_file(existing.string()) == file_bytes("report.pdf"); }, 10s));
  EXPECT_TRUE(s.no_dialog());
  EXPECT_TRUE(wait_until([&] { return numbered(s.temp_folder()).empty(); }, 5s));
}

TEST(Downloads, SavedToAnotherFileSystemThroughACopy) {
  struct stat shm {}, root {};
  Session s;
  ASSERT_TRUE(s.ready());
  if (stat("/dev/shm", &shm) != 0 || stat(s.env.root().c_str(), &root) != 0 || shm.st_dev == root.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path out = fs::path("/dev/shm") / ("lumora-downloads-test-" + std::to_string(s.shell->pid()));
  fs::create_directories(out);
  struct RemoveAll {
    fs::path at;
    ~RemoveAll() { fs::remove_all(at); }
  } remove{out};
  // The copy's temporary file beside the chosen one must not need a longer
  // name than the chosen one: a chosen name of 250 bytes saves too.
  int downloaded = 0;
  for (const std::string name : {std::string("moved.bin"), std::string(246, 'n') + ".bin"}) {
    SCOPED_TRACE(name.size());
    s.download(name);
    auto dialog = s.dialog(15s);
    ASSERT_TRUE(dialog);
    const fs::path numbered_folder = s.temp_folder() / std::to_string(++downloaded);
    ASSERT_TRUE(wait_until([&] { return fs::exists(numbered_folder) && !fs::is_empty(numbered_folder); }, 10s));
    s.save_as(*dialog, out / name);
    // A copy makes the file before it writes the bytes: the numbered folder
    // goes only once the copy is done, so wait for that before reading.
    ASSERT_TRUE(wait_until([&] { return fs::exists(out / name) && numbered(s.temp_folder()).empty(); }, 10s))
        << s.shell->stderr_text();
    EXPECT_EQ(read_file((out / name).string()), file_bytes(name));
    ASSERT_TRUE(s.no_dialog());
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"moved.bin", std::string(246, 'n') + ".bin"}));
  EXPECT_EQ(s.shell->stderr_text().find("could not save"), std::string::npos) << s.shell->stderr_text();
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// An attachment named in UTF-8 (RFC 5987), as servers name files outside ASCII.
HttpResponse attachment(const std::string& name, std::string body) {
  std::string encoded;
  for (unsigned char c : name) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    encoded += std::isalnum(c) || c == '.' ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  HttpResponse response;
  response.content_type = "application/octet-stream";
  response.body = std::move(body);
  response.headers.emplace_back("Content-Disposition", "attachment; filename*=UTF-8''" + encoded);
  return response;
}

// Names longer than a file name may be (with the web view's suffix while it
// writes) still download: cut in bytes at a character boundary, keeping
// the extension, and offered under that name in the save dialog.
TEST(Downloads, LongNamesDownloadAndReachTheSaveDialog) {
  Session s;
  ASSERT_TRUE(s.ready());
  const std::string cjk = "\u6587", emoji = "\U0001F600";
  struct Case {
    std::string name, served, kept;
  };
  const Case cases[] = {
      {"82 CJK characters", repeat(cjk, 82), repeat(cjk, 79)},
      {"70 emoji", repeat(emoji, 70), repeat(emoji, 59)},
      {"255 bytes with an extension", repeat(cjk, 40) + std::string(131, 'a') + ".txt",
       repeat(cjk, 40) + std::string(115, 'a') + ".txt"},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++number;
    const std::string path = "/long/" + std::to_string(number);
    s.app.set_route(path, attachment(c.served, file_bytes(c.name)));
    s.download_from(path);
    const auto dialog = s.dialog();
    ASSERT_TRUE(dialog) << "no save dialog";
    EXPECT_EQ(read_file((s.temp_folder() / std::to_string(number) / c.kept).string()), file_bytes(c.name));
    s.env.key(*dialog, "Escape");
    ASSERT_TRUE(s.no_dialog());
  }
  EXPECT_EQ(s.shell->stderr_text().find("lumora:"), std::string::npos) << s.shell->stderr_text();
}

TEST(Downloads, CancelDeletesTheTemporaryFolder) {
  Session s;
  ASSERT_TRUE(s.ready());
  s.download("notes.txt");
  auto dialog = s.dialog();
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(fs::exists(s.temp_folder() / "1" / "notes.txt"));
  s.env.key(*dialog, "Escape");
  EXPECT_TRUE(s.no_dialog());
  EXPECT_TRUE(wait_until([&] { return !fs::exists(s.temp_folder() / "1"); }, 5s));
  EXPECT_TRUE(fs::exists(s.temp_folder()));
  EXPECT_TRUE(s.shell->running());
}

TEST(Downloads, DialogsComeOneAfterTheOtherInFinishOrder) {
  Session s;
  ASSERT_TRUE(s.ready());
  s.download("first.bin");
  auto dialog = s.dialog();
  ASSERT_TRUE(dialog);
  // Two more finish while the first dialog is open; they wait their turn.
  s.download("second.bin");
  ASSERT_TRUE(wait_until([&] { return fs::exists(s.temp_folder() / "2" / "second.bin"); }, 10s));
  s.download("third.bin");
  ASSERT_TRUE(wait_until([&] { return fs::exists(s.temp_folder() / "3" / "third.bin"); }, 10s));
  std::size_t others = 0;
  for (const auto& w : s.env.windows({.pid = s.shell->pid()}))
    if (w.id != s.main->id) ++others;
  EXPECT_EQ(others, 1u);

  const fs::path out = fs::path(s.env.home()) / "out";
  fs::create_directories(out);
  s.save_as(*dialog, out / "a");
  ASSERT_TRUE(wait_until([&] { return fs::exists(out / "a"); }, 10s));
  EXPECT_EQ(read_file((out / "a").string()), file_bytes("first.bin"));

  // Each following dialog names the next download in finish order.
  for (const std::string name : {"second.bin", "third.bin"}) {
    EXPECT_FALSE(fs::exists(out / name));
    dialog = s.dialog(15s, dialog->id);
    ASSERT_TRUE(dialog) << name;
    s.env.key(*dialog, "Return");
    ASSERT_TRUE(wait_until([&] { return fs::exists(out / name); }, 10s)) << name;
    EXPECT_EQ(read_file((out / name).string()), file_bytes(name));
  }
  EXPECT_TRUE(s.no_dialog());
  EXPECT_TRUE(wait_until([&] { return numbered(s.temp_folder()).empty(); }, 5s));
}

TEST(Downloads, AFailedDownloadLeavesNoFolderAndOpensNoDialog) {
  Session s;
  ASSERT_TRUE(s.ready());
  // The first download sweeps; the second cannot write its file because a
  // folder stands where the file would go.
  s.download("first.bin");
  auto dialog = s.dialog();
  ASSERT_TRUE(dialog);
  s.env.key(*dialog, "Escape");
  ASSERT_TRUE(s.no_dialog());
  fs::create_directories(s.temp_folder() / "2" / "blocked.bin" / "inside");

  s.download("blocked.bin");
  ASSERT_TRUE(s.app.wait_for_requests("/files/blocked.bin"));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(s.temp_folder() / "2"); }, 10s));
  EXPECT_TRUE(s.no_dialog(3s));
  EXPECT_TRUE(numbered(s.temp_folder()).empty());
}

}  // namespace
}  // namespace lumora::e2e
