/*
 * Checks the inbox of incoming entries. Each entry is a folder named by a 36-byte id, holding
 * manifest.json and a files folder with one file per item id. The tests cover the id rule, the
 * manifest parser, load's checks of a folder against its manifest, base64 reads of pieces of a
 * file, clear, and pending, which removes expired folders and lists the entries that load. The
 * Inbox fixture builds each test's tree under a fresh mkdtemp folder. root is a subfolder of that
 * folder, so a test can place links and escaping entries outside root and see that they are left
 * alone.
 */
#include "incoming.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>

namespace lumora::incoming {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::system_clock;

// Ids that follow the id rule; F1 and F2 name files within an entry.
const std::string E1 = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
const std::string E2 = "11111111-2222-3333-4444-555555555555";
const std::string E3 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string F1 = "f0000000-0000-0000-0000-000000000001";
const std::string F2 = "f0000000-0000-0000-0000-000000000002";

// Builds the expected failure for any of the expected types compared below.
template <class T>
std::expected<T, std::string> fail(const std::string& text) {
  return std::unexpected(text);
}

// A temporary inbox root, removed with everything in it.
class Inbox : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a mutable string. A null
  // result stops the test before any path is used.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lumora-incoming-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base = pattern;
    root = base / "incoming";
    fs::create_directories(root);
  }
  // Removes base rather than root, so trees the tests built beside root go too.
  void TearDown() override { fs::remove_all(base); }

  static std::string read_file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Creates missing parent folders first, so a single call can lay down a file deep inside an
  // entry or outside root.
  static void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // An entry with the given manifest text and files (file id -> content).
  void entry(const std::string& id, std::string_view manifest,
             const std::vector<std::pair<std::string, std::string>>& files = {}) {
    // The files folder is made even when there are no files; an entry without one is only ever
    // made by hand.
    write(root / id / "manifest.json", manifest);
    fs::create_directories(root / id / "files");
    for (const auto& [file, content] : files) write(root / id / "files" / file, content);
  }
  // nlohmann's dump writes keys in sorted order, which the expected texts of to_json below rely on
  // as well.
  static std::string manifest(const std::string& id, std::uint64_t created, const json& items = json::array()) {
    return json{{"id", id}, {"createdAt", created}, {"items", items}}.dump();
  }
  // byteCount is stated separately from the content written, so a test can make the two disagree
  // on purpose.
  static json item(const std::string& id, std::uint64_t count) {
    return {{"id", id}, {"filename", "a.txt"}, {"mimeType", "text/plain"}, {"byteCount", count}};
  }
  // Sets both the access and modification times. A flag of 0 follows links, and nanoseconds are
  // kept for the hour-limit cases.
  static void set_mtime(const fs::path& path, std::int64_t sec, long nsec) {
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  fs::path base, root;
};

// Dashes must sit at exactly the four usual positions and every other byte must be a hex digit of
// either case. A 36-byte path that climbs out of the folder fails on its dots and slashes.
TEST(IdRule, ExactlyThirtySixBytesWithDashesAndHexDigits) {
  const std::pair<std::string, bool> cases[] = {
      {E1, true},
      {"ABCDEF01-2345-6789-ABCD-EF0123456789", true},
      {"aBcDeF01-2345-6789-AbCd-eF0123456789", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {E1.substr(0, 35), false},
      {E1 + "0", false},
      {"0a1b2c3d_4e5f-6789-abcd-ef0123456789", false},
      {"0a1b2c3d-4e5f-6789-abcd_ef0123456789", false},
      {"0a1b2c3d04e5f-6789-abcd-ef0123456789", false},
      {"0a1b2c3g-4e5f-6789-abcd-ef0123456789", false},
      {"0a1b2c3d-4e5f-6789-abcd-ef012345678-", false},
      {"../../../../../../../../../../etc/ab", false},
      {"0a1b2c3d-4e5f-6789-abcd-ef012345678/", false},
      {"", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(valid_id(id), ok) << id;
}

// The cases pin the parser's rules. Duplicates of a known field are refused even when the first
// copy is null, while unknown keys, duplicated or nested, are skipped. createdAt must be an
// unsigned integer literal that fits 64 bits, so 5.0, 5e0, -1 and 2^64 fail while 2^64-1 passes.
// Whitespace may follow the object, but any other byte, NUL included, may not.
TEST(ParseEntry, ReadingRules) {
  struct Case {
    std::string manifest;
    std::string answer;  // JSON of to_json, or "!" + the start of the error
  };
  // An open object shared by most cases; each case supplies its remaining fields and the closing
  // brace.
  const std::string head = R"({"id":"x","createdAt":5,)";
  const std::string file = R"({"id":"f","filename":"n","mimeType":"m","byteCount":3})";
  const Case cases[] = {
      {head + R"("items":[]})", R"({"createdAt":5,"id":"x","items":[]})"},
      {" \n" + head + R"("items":[]} )" + "\t\n", R"({"createdAt":5,"id":"x","items":[]})"},
      // every optional field, answered in sorted key order
      {R"({"id":"x","createdAt":18446744073709551615,"mailto":"mailto:a@b","to":["a"],"cc":[],"bcc":["b","c"],)"
       R"("subject":"","text":"t","items":[)" + file + "]}",
       R"({"bcc":["b","c"],"cc":[],"createdAt":18446744073709551615,"id":"x","items":[{"byteCount":3,"filename":"n","id":"f","mimeType":"m"}],"mailto":"mailto:a@b","subject":"","text":"t","to":["a"]})"},
      // null optional fields are absent
      {head + R"("to":null,"mailto":null,"text":null,"items":[]})", R"({"createdAt":5,"id":"x","items":[]})"},
      // unknown keys are ignored at any level, duplicates among them too
      {head + R"("extra":{"id":1,"id":2},"extra":[1],"items":[{"id":"f","filename":"n","mimeType":"m","byteCount":3,"x":null,"x":1}]})",
       R"({"createdAt":5,"id":"x","items":[{"byteCount":3,"filename":"n","id":"f","mimeType":"m"}]})"},
      {head + R"("more":{"items":[{"id":1},{"id":2,"id":3}]},"items":[]})", R"({"createdAt":5,"id":"x","items":[]})"},
      {head + R"("items":[],"createdAt":6})", "!duplicate field `createdAt`"},
      {head + R"("items":[],"to":null,"to":["a"]})", "!duplicate field `to`"},
      {head + R"("items":[{"id":"f","filename":"n","mimeType":"m","byteCount":3,"filename":"o"}]})", "!duplicate field `filename`"},
      {R"({"id":"x","createdAt":5})", "!missing field `items`"},
      {R"({"id":"x","items":[]})", "!missing field `createdAt`"},
      {R"({"createdAt":5,"items":[]})", "!missing field `id`"},
      {head + R"("items":[{"id":"f","filename":"n","mimeType":"m"}]})", "!missing field `byteCount`"},
      {R"({"ID":"x","createdAt":5,"items":[]})", "!missing field `id`"},
      {R"({"id":"x","createdAt":-1,"items":[]})", "!invalid value for `createdAt`"},
      {R"({"id":"x","createdAt":5.0,"items":[]})", "!invalid value for `createdAt`"},
      {R"({"id":"x","createdAt":5e0,"items":[]})", "!invalid value for `createdAt`"},
      {R"({"id":"x","createdAt":18446744073709551616,"items":[]})", "!invalid value for `createdAt`"},
      {R"({"id":"x","createdAt":"5","items":[]})", "!invalid value for `createdAt`"},
      {head + R"("items":[{"id":"f","filename":"n","mimeType":"m","byteCount":1.5}]})", "!invalid value for `byteCount`"},
      {R"({"id":null,"createdAt":5,"items":[]})", "!invalid type for `id`"},
      {head + R"("items":null})", "!invalid type for `items`"},
      {head + R"("items":[],"to":"a"})", "!invalid type for `to`"},
      {head + R"("items":[],"cc":[null]})", "!invalid type for `cc`"},
      {head + R"("items":[],"subject":1})", "!invalid type for `subject`"},
      {head + R"("items":[1]})", "!invalid type for an item of `items`"},
      {R"([1])", "!invalid type: expected an object"},
      {head + R"("items":[]} x)", "![json.exception.parse_error"},
      // A NUL after the object is refused as any other byte there is.
      {head + R"("items":[]})" + std::string("\0junk", 5), "![json.exception.parse_error"},
      {head + R"("items":[]} )" + std::string("\0", 1), "![json.exception.parse_error"},
      {head + R"("items":[])", "![json.exception.parse_error"},
      {"", "![json.exception.parse_error"},
      {head + "\"items\":[],\"text\":\"\xff\"}", "![json.exception.parse_error"},
  };
  // gtest builds the streamed message only when the assertion fails. So the success side is
  // dereferenced only when a value exists, and error() only when there is an error.
  for (const auto& c : cases) {
    const auto got = parse_entry(c.manifest);
    if (c.answer.starts_with("!")) {
      ASSERT_FALSE(got) << c.manifest << " gave " << to_json(*got).dump();
      EXPECT_TRUE(got.error().starts_with(c.answer.substr(1))) << c.manifest << ": " << got.error();
    } else {
      ASSERT_TRUE(got) << c.manifest << ": " << got.error();
      EXPECT_EQ(to_json(*got).dump(), c.answer);
    }
  }
}

TEST_F(Inbox, LoadChecksTheEntryAgainstItsFolderAndFiles) {
  // The manifest's id in capitals still matches the lowercase folder E1. Looking up the capital
  // form finds no folder, because the folder name is used as written.
  const std::string upper = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
  entry(E1, manifest(upper, 7, json::array({item(F1, 3)})), {{F1, "abc"}});                      // id in capitals
  entry(E2, manifest(E2, 7, json::array({item(F1, 3), item(F2, 2)})), {{F1, "abc"}, {F2, "abc"}});  // F2 one byte long
  entry(E3, manifest(E1, 7));                                                        // someone else's id
  const std::string e4 = "44444444-4444-4444-4444-444444444444";
  entry(e4, manifest(e4, 7, json::array({item(F1, 3), item("f0000000-0000-0000-0000-00000000000", 1)})), {{F1, "abc"}});
  const std::string e5 = "55555555-5555-5555-5555-555555555555";
  entry(e5, manifest(e5, 7, json::array({item(F1, 3), item(F2, 0)})), {{F1, "abc"}});  // F2 missing
  const std::string e6 = "66666666-6666-6666-6666-666666666666";
  entry(e6, "{\"id\":\"" + e6 + "\",\"createdAt\":1}");
  const std::string e7 = "77777777-7777-7777-7777-777777777777";
  // A folder where the manifest belongs counts as no entry at all, not as a bad manifest.
  fs::create_directories(root / e7 / "manifest.json");  // a folder in the manifest's place: not a file
  const std::string e8 = "88888888-8888-8888-8888-888888888888";
  // Here the file is a folder, and its st_size is written into the manifest. The entry then loads,
  // which shows that only the length is compared.
  fs::create_directories(root / e8 / "files" / F1);  // only the length counts, not the kind
  struct stat folder {};
  ASSERT_EQ(::stat((root / e8 / "files" / F1).c_str(), &folder), 0);
  const auto folder_size = static_cast<std::uint64_t>(folder.st_size);
  entry(e8, manifest(e8, 7, json::array({item(F1, folder_size)})));
  const std::string e9 = "99999999-9999-9999-9999-999999999999";
  // A folder with nothing in it answers the same as an id with no folder.
  fs::create_directories(root / e9);

  using R = std::expected<std::string, std::string>;  // the loaded entry's JSON
  const std::pair<std::string, R> cases[] = {
      {E1, R(to_json({upper, 7, {}, {}, {}, {}, {}, {}, {File{F1, "a.txt", "text/plain", 3}}}).dump())},
      {upper, fail<std::string>("no such entry")},  // looked up as written
      {E2, fail<std::string>("file size does not match its manifest")},
      {E3, fail<std::string>("manifest does not match its entry")},
      {e4, fail<std::string>("invalid file id")},
      {e5, fail<std::string>("missing file")},
      {e6, fail<std::string>("bad manifest: missing field `items`")},
      {e7, fail<std::string>("no such entry")},
      {e8, R(to_json({e8, 7, {}, {}, {}, {}, {}, {}, {File{F1, "a.txt", "text/plain", folder_size}}}).dump())},
      {e9, fail<std::string>("no such entry")},
      {"12345678-1234-1234-1234-123456789abc", fail<std::string>("no such entry")},
      {E1.substr(0, 35), fail<std::string>("invalid entry id")},
  };
  // Both sides become expected strings, so one comparison covers the loaded JSON and the error
  // text.
  for (const auto& [id, expected] : cases) {
    const auto got = load(root, id);
    EXPECT_EQ(got ? R(to_json(*got).dump()) : R(std::unexpected(got.error())), expected) << id;
  }
}

// Runs `body` on a thread of its own and gives up on it after a few seconds:
// an open that waits for a FIFO's writer is then let go by opening each FIFO
// of `fifos` for writing, so a fault fails the test instead of hanging it.
void without_blocking(const std::vector<fs::path>& fifos, const std::function<void()>& body) {
  auto done = std::async(std::launch::async, body);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "blocked on a FIFO";
  // A nonblocking write open of a FIFO succeeds only while a reader is blocked in open. Each
  // success releases that reader, which then sees end of file once the descriptor is closed. The
  // loop goes on until the body returns, so the future never outlives this frame.
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    for (const auto& fifo : fifos)
      if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
}

TEST_F(Inbox, OnlyRegularFilesAreOpenedAndLinksToThemAreFollowed) {
  // A FIFO, a device and a folder where the manifest belongs.
  const std::string fifo_manifest = "0f0f0f0f-0000-0000-0000-000000000001";
  const std::string device_manifest = "0f0f0f0f-0000-0000-0000-000000000002";
  const std::string linked_manifest = "0f0f0f0f-0000-0000-0000-000000000003";
  const std::string fifo_file = "0f0f0f0f-0000-0000-0000-000000000004";
  const std::string linked_file = "0f0f0f0f-0000-0000-0000-000000000005";
  fs::create_directories(root / fifo_manifest);
  ASSERT_EQ(::mkfifo((root / fifo_manifest / "manifest.json").c_str(), 0600), 0);
  fs::create_directories(root / device_manifest);
  // A link to a character device stands for any device file. Reading it would never end, so it
  // must be refused by its kind and not by reading.
  fs::create_symlink("/dev/zero", root / device_manifest / "manifest.json");
  // The manifest and a file through symbolic links to regular files.
  write(base / "elsewhere" / "manifest.json", manifest(linked_manifest, 7, json::array({item(F1, 3)})));
  write(base / "elsewhere" / "data", "abc");
  fs::create_directories(root / linked_manifest / "files");
  fs::create_symlink(base / "elsewhere" / "manifest.json", root / linked_manifest / "manifest.json");
  fs::create_symlink(base / "elsewhere" / "data", root / linked_manifest / "files" / F1);
  entry(linked_file, manifest(linked_file, 7, json::array({item(F1, 3)})));
  fs::create_symlink(base / "elsewhere" / "data", root / linked_file / "files" / F1);
  // A FIFO as a file of an entry: its length (0) is all that loading checks.
  entry(fifo_file, manifest(fifo_file, 7, json::array({item(F1, 0)})));
  const fs::path fifo_data = root / fifo_file / "files" / F1;
  ASSERT_EQ(::mkfifo(fifo_data.c_str(), 0600), 0);
  const std::vector<fs::path> fifos = {root / fifo_manifest / "manifest.json", fifo_data};

  using R = std::expected<std::string, std::string>;
  struct Case {
    std::string what;
    std::function<R()> run;
    R answer;
  };
  const auto loaded = [&](const std::string& id) {
    const auto got = load(root, id);
    return got ? R(got->id) : R(std::unexpected(got.error()));
  };
  const Case cases[] = {
      {"FIFO manifest", [&] { return loaded(fifo_manifest); }, fail<std::string>("no such entry")},
      {"device manifest", [&] { return loaded(device_manifest); }, fail<std::string>("no such entry")},
      {"linked manifest", [&] { return loaded(linked_manifest); }, R(linked_manifest)},
      {"linked manifest, read", [&] { return read(root, linked_manifest, F1, 1, 2); }, R("YmM=")},
      {"linked file, read", [&] { return read(root, linked_file, F1, 0, 3); }, R("YWJj")},
      {"FIFO file, load", [&] { return loaded(fifo_file); }, R(fifo_file)},
      {"FIFO file, read", [&] { return read(root, fifo_file, F1, 0, 0); }, fail<std::string>("not a regular file")},
  };
  for (const auto& c : cases) without_blocking(fifos, [&] { EXPECT_EQ(c.run(), c.answer) << c.what; });

  // The sweep reads no creation time from a FIFO and keeps its folder, whose
  // manifest exists; the listing skips it.
  without_blocking(fifos, [&] {
    std::vector<std::string> ids;
    // At 8 ms after the epoch every createdAt of 7 is fresh, so nothing expires. The FIFO and
    // device folders still have something named manifest.json, so the sweep keeps them, and the
    // listing drops them because they do not load.
    for (const auto& e : pending(root, system_clock::time_point(std::chrono::milliseconds(8)))) ids.push_back(e.id);
    std::ranges::sort(ids);
    EXPECT_EQ(ids, (std::vector<std::string>{linked_manifest, fifo_file, linked_file}));
  });
  EXPECT_TRUE(fs::exists(root / fifo_manifest));
  EXPECT_TRUE(fs::exists(root / device_manifest));
}

TEST_F(Inbox, ManifestOfOneMebibytePassesOneByteMoreFails) {
  const std::string base = manifest(E1, 7);
  // Worked size: a base of s bytes loses its closing brace (s-1), gains LIMIT-s spaces and gets
  // the brace back, giving exactly LIMIT bytes of valid JSON.
  const std::string exact = base.substr(0, base.size() - 1) + std::string(LIMIT - base.size(), ' ') + "}";
  ASSERT_EQ(exact.size(), LIMIT);
  entry(E1, exact);
  ASSERT_TRUE(load(root, E1)) << load(root, E1).error();
  // One extra trailing space is still valid JSON, so only the size limit can refuse it.
  entry(E1, exact + " ");
  EXPECT_EQ(load(root, E1), fail<Entry>("manifest too large"));
}

TEST_F(Inbox, AnIdThatWouldLeaveTheRootNeverReachesTheFileSystem) {
  // A 36-byte name that climbs out of the root to a valid-looking entry.
  const std::string escape = "../outside-00-0000-0000-000000000000";
  ASSERT_EQ(escape.size(), 36u);
  entry(escape, manifest(escape, 1, json::array({item(F1, 3)})), {{F1, "abc"}});
  ASSERT_TRUE(fs::exists(base / "outside-00-0000-0000-000000000000" / "manifest.json"));
  EXPECT_EQ(load(root, escape), (fail<Entry>("invalid entry id")));
  EXPECT_EQ(read(root, escape, F1, 0, 3), (fail<std::string>("invalid entry id")));
  EXPECT_EQ(clear(root, escape), (std::expected<void, std::string>(std::unexpected(std::string("invalid entry id")))));
  // clear refused before removing anything, so the entry outside root is still whole.
  EXPECT_TRUE(fs::exists(base / "outside-00-0000-0000-000000000000" / "manifest.json"));
  EXPECT_EQ(entry_dir(root, escape), (fail<fs::path>("invalid entry id")));
  EXPECT_EQ(entry_dir(root, E1), (std::expected<fs::path, std::string>(root / E1)));
}

TEST_F(Inbox, ReadsPiecesOfAFileInBase64) {
  // Byte i is i*7 cut to a char, so every offset holds a known, varying value.
  std::string big(LIMIT + 2, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  entry(E1, manifest(E1, 7, json::array({item(F1, 5), item(F2, big.size())})), {{F1, "hello"}, {F2, big}});
  const std::string F2_UPPER = "F0000000-0000-0000-0000-000000000002";
  struct Case {
    std::string entry, file;
    std::uint64_t offset, length;
    std::expected<std::string, std::string> answer;
  };
  const std::uint64_t MAX = UINT64_MAX;
  // Worked order of checks. A length above LIMIT is refused even for the missing entry E2. The bad
  // file id of "bad" is reported before its bad entry id. A MAX offset plus 1 is refused as out of
  // range instead of wrapping. An F2 read at offset 3 of LIMIT bytes ends one byte past the file's
  // LIMIT+2 bytes, so it is refused.
  const Case cases[] = {
      {E1, F1, 0, 5, "aGVsbG8="},
      {E1, F1, 0, 1, "aA=="},
      {E1, F1, 1, 2, "ZWw="},
      {E1, F1, 2, 3, "bGxv"},
      {E1, F1, 5, 0, ""},
      {E1, F1, 0, 0, ""},
      {E1, F1, 5, 1, fail<std::string>("range outside the file")},
      {E1, F1, 4, 2, fail<std::string>("range outside the file")},
      {E1, F1, 6, 0, fail<std::string>("range outside the file")},
      {E1, F1, MAX, 1, fail<std::string>("range outside the file")},
      {E1, F1, 1, MAX, fail<std::string>("read too large")},
      {E1, F2_UPPER, 3, 3, "FRwj"},  // bytes 21, 28, 35
      {"0A1B2C3D-4E5F-6789-ABCD-EF0123456789", F1, 0, 5, fail<std::string>("no such entry")},
      {E1, "f0000000-0000-0000-0000-000000000003", 0, 1, fail<std::string>("no such file")},
      {E1, F1.substr(0, 35), 0, 1, fail<std::string>("invalid file id")},
      {"bad", F1.substr(0, 35), 0, 1, fail<std::string>("invalid file id")},
      {"bad", F1, 0, 1, fail<std::string>("invalid entry id")},
      {E1, F1, 0, LIMIT + 1, fail<std::string>("read too large")},
      {E2, F1, 0, LIMIT + 1, fail<std::string>("read too large")},
      {E2, F1, 0, LIMIT, fail<std::string>("no such entry")},
      {E1, F2, 3, LIMIT, fail<std::string>("range outside the file")},
  };
  // An entry id in capitals finds no folder, while F2_UPPER still reads the lowercase file.
  for (const auto& c : cases)
    EXPECT_EQ(read(root, c.entry, c.file, c.offset, c.length), c.answer) << c.entry << " " << c.file << " " << c.offset;

  // The largest read, at both ends of the file.
  for (const std::uint64_t offset : {0ul, 2ul}) {
    const auto got = read(root, E1, F2, offset, LIMIT);
    ASSERT_TRUE(got) << got.error();
    // Worked length: LIMIT bytes form ceil(1048576/3) = 349526 groups of four characters, which is
    // 1,398,104.
    EXPECT_EQ(got->size(), 1'398'104u);
    EXPECT_EQ(got->substr(0, 8), offset ? "DhUcIyox" : "AAcOFRwj");
  }
}

// Reading F1 checks every file of the entry. F2, at four bytes where the manifest says three,
// fails the read, and so does F2 once it is gone. Rewriting F2 at three bytes makes the same read
// succeed.
TEST_F(Inbox, OneBrokenFileFailsEveryReadOfItsEntry) {
  entry(E1, manifest(E1, 7, json::array({item(F1, 5), item(F2, 3)})), {{F1, "hello"}, {F2, "abcd"}});
  EXPECT_EQ(read(root, E1, F1, 0, 1), fail<std::string>("file size does not match its manifest"));
  fs::remove(root / E1 / "files" / F2);
  EXPECT_EQ(read(root, E1, F1, 0, 1), fail<std::string>("missing file"));
  write(root / E1 / "files" / F2, "abc");
  EXPECT_EQ(read(root, E1, F1, 0, 1), (std::expected<std::string, std::string>("aA==")));
}

TEST_F(Inbox, ClearRemovesTheFolderWithoutFollowingLinks) {
  const fs::path outside = base / "outside";
  write(outside / "keep.txt", "keep");
  // The manifest is not JSON, which shows that clear removes a folder without reading its
  // manifest.
  entry(E1, "not json", {{F1, "abc"}});
  // A link to a folder outside, inside the entry: removing the entry must take the link and leave
  // the folder it points to.
  fs::create_directory_symlink(outside, root / E1 / "files" / "link");
  fs::create_directory_symlink(outside, root / E2);  // a link in an entry folder's place

  using R = std::expected<void, std::string>;
  EXPECT_EQ(clear(root, E1), R());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / E1)));
  EXPECT_EQ(clear(root, E2), R());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / E2)));
  EXPECT_EQ(read_file_text(outside / "keep.txt"), "keep");
  // An entry that is not there counts as already cleared, and so does a missing root.
  EXPECT_EQ(clear(root, E3), R());  // nothing there
  // This is a 35-byte capital text, so the id rule refuses it before any lookup.
  EXPECT_EQ(clear(root, "0A1B2C3D-4E5F-6789-ABCD-EF012345678"), R(std::unexpected(std::string("invalid entry id"))));
  EXPECT_EQ(clear(base / "no-root", E1), R());
}

// The error text of clear(root, E1), run as a user other than root (in a
// child process when the test runs as root, which may remove anything).
std::string clear_error_unprivileged(const fs::path& root) {
  const auto text = [&] {
    const auto got = clear(root, E1);
    return got ? std::string("(removed)") : got.error();
  };
  if (::geteuid() != 0) return text();
  // The child's answer comes back through a pipe, because the two processes share no memory after
  // the fork.
  int out[2];
  if (::pipe(out) != 0) return "(no pipe)";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // The group ids are dropped before the user ids, since without root the group could no longer
    // be changed. A failure exits with 1 before writing, and the parent then returns an empty
    // text.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    // _exit skips the atexit handlers and gtest teardown that the child inherited from the parent.
    const std::string got = text();
    (void)!::write(out[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return got;
}

TEST_F(Inbox, ClearReportsWhatTheSystemRefuses) {
  entry(E1, manifest(E1, 7), {{F1, "abc"}});
  // Readable and searchable by all, writable by nobody: F1 cannot be removed.
  const auto read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  // Every level, base included, loses its write bits, so no step of the removal can succeed.
  for (const fs::path& folder : {base, root, root / E1, root / E1 / "files"}) fs::permissions(folder, read_only);
  const std::string got = clear_error_unprivileged(root);
  // Write access is restored before any assertion, so TearDown can still remove the tree if an
  // expectation fails.
  for (const fs::path& folder : {base, root, root / E1, root / E1 / "files"}) fs::permissions(folder, fs::perms::owner_all);
  // clear reports the system's text for EACCES alone, with no prefix.
  EXPECT_EQ(got, std::system_category().message(EACCES));
  EXPECT_TRUE(fs::exists(root / E1 / "files" / F1));
}

TEST_F(Inbox, PendingSweepsByCreationTimeThenByFolderAge) {
  // now is 1.8e12 ms plus 123 ns after the epoch. The extra nanoseconds are what the folder-age
  // cases at the hour limit compare against.
  const auto now = system_clock::time_point(std::chrono::milliseconds(1'800'000'000'000) + std::chrono::nanoseconds(123));
  const std::uint64_t now_ms = 1'800'000'000'000;
  const std::int64_t now_s = 1'800'000'000;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // fills the folder
    bool stays;
    bool listed;
  };
  int n = 0;
  // Each call gives the next id, the counter in hex at both ends, so every case gets its own valid
  // folder name.
  auto id = [&n] {
    char text[37];
    ++n;
    std::snprintf(text, sizeof text, "%08x-0000-0000-0000-%012x", n, n);
    return std::string(text);
  };
  const auto with_manifest = [&](std::string text) {
    return [this, text](const fs::path& folder) { write(folder / "manifest.json", text); };
  };
  const auto created = [&](std::uint64_t at) {
    return [at](const fs::path& folder) {
      write(folder / "manifest.json", manifest(folder.filename().string(), at));
    };
  };
  // A folder with no manifest, aged only by its modification time.
  const auto bare = [&](std::int64_t sec, long nsec) {
    return [this, sec, nsec](const fs::path& folder) {
      fs::create_directories(folder / "files");
      set_mtime(folder, sec, nsec);
    };
  };
  std::string cut = manifest("x", 1);
  // Padding past LIMIT means the manifest is never read. Its createdAt of 1 would expire it, yet
  // the folder stays.
  cut = cut.substr(0, cut.size() - 1) + std::string(LIMIT, ' ') + "}";
  // Seven days is 604,800,000 ms and the bound is inclusive. A manifest that does not load is
  // still aged by a readable non-negative integer createdAt, but it is never listed. Folders with
  // no manifest expire after an hour of folder age, measured to the nanosecond: 3600 s with 123 ns
  // is exactly an hour, and 122 ns is one nanosecond past it.
  const std::vector<Case> cases = {
      {"exactly seven days old", created(now_ms - 604'800'000), true, true},
      {"seven days and a millisecond", created(now_ms - 604'800'001), false, false},
      {"created in the future", created(now_ms + 1'000'000), true, true},
      {"created at 0", created(0), false, false},
      {"broken but readable createdAt, expired", with_manifest(R"({"createdAt":1,"id":5})"), false, false},
      {"broken but readable createdAt, fresh", with_manifest(R"({"createdAt":)" + std::to_string(now_ms) + "}"), true, false},
      {"negative createdAt", with_manifest(R"({"createdAt":-1})"), true, false},
      {"fractional createdAt", with_manifest(R"({"createdAt":1.0})"), true, false},
      {"createdAt with exponent", with_manifest(R"({"createdAt":1e0})"), true, false},
      {"manifest not JSON", with_manifest("nope"), true, false},
      {"manifest too large, cut", with_manifest(cut), true, false},
      {"no manifest, exactly an hour old", bare(now_s - 3600, 123), true, false},
      {"no manifest, an hour and a nanosecond old", bare(now_s - 3600, 122), false, false},
      {"no manifest, two hours old", bare(now_s - 7200, 0), false, false},
      {"no manifest, modified in the future", bare(now_s + 10, 0), true, false},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    names.push_back(id());
    fs::create_directories(root / names.back());
    c.make(root / names.back());
  }
  // Never touched: names that break the id rule, and plain files.
  const std::vector<std::string> others = {"00000000-0000-0000-0000-00000000000", "00000000_0000-0000-0000-000000000000",
                                           "ffffffff-ffff-ffff-ffff-ffffffffffff"};
  fs::create_directories(root / others[0]);
  set_mtime(root / others[0], 0, 0);
  fs::create_directories(root / others[1]);
  set_mtime(root / others[1], 0, 0);
  write(root / others[2], "plain");

  const auto got = pending(root, now);
  std::vector<std::string> listed;
  for (const auto& e : got) listed.push_back(e.id);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(fs::exists(root / names[i]), cases[i].stays) << cases[i].name;
    EXPECT_EQ(std::ranges::count(listed, names[i]), cases[i].listed ? 1 : 0) << cases[i].name;
  }
  for (const auto& o : others) EXPECT_TRUE(fs::exists(root / o)) << o;
}

TEST_F(Inbox, TheSweepRemovesALinkedEntryFolderButNotWhatItPointsTo) {
  const fs::path outside = base / "outside";
  // A createdAt of 0, with now one millisecond past seven days, gives an age of 604,800,001 ms,
  // which expires.
  write(outside / "manifest.json", manifest(E1, 0));  // one millisecond past seven days
  fs::create_directory_symlink(outside, root / E1);
  const fs::path fresh = base / "fresh";
  write(fresh / "manifest.json", manifest(E2, 1));  // exactly seven days
  fs::create_directory_symlink(fresh, root / E2);
  const auto now = system_clock::time_point(std::chrono::milliseconds(1 + 604'800'000));
  const auto got = pending(root, now);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, E2);
  // The sweep removes only the link; the manifest it pointed to stays.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / E1)));
  EXPECT_TRUE(fs::exists(outside / "manifest.json"));
  EXPECT_TRUE(fs::is_symlink(root / E2));
}

TEST_F(Inbox, NothingExpiresWhileTheClockStandsBeforeTheEpoch) {
  entry(E1, manifest(E1, 0));
  // now is 10 seconds before the epoch, so a createdAt of 0 lies in the future and the entry stays
  // listed.
  const auto got = pending(root, system_clock::time_point(std::chrono::seconds(-10)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, E1);
}

TEST_F(Inbox, PendingListsOldestFirstKeepingTheListingOrderOfEqualTimes) {
  const auto now = system_clock::now();
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  std::map<std::string, std::uint64_t> created;
  for (int i = 0; i < 12; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08d-0000-0000-0000-000000000000", i);
    // Three ages, 0, 1 and 2 seconds, repeat across twelve entries, so each age is shared by four
    // entries.
    created[id] = now_ms - (i % 3) * 1000;
    entry(id, manifest(id, created[id], json::array({item(F1, 1)})), {{F1, "x"}});
  }
  // The byteCount of 2 does not match the one-byte file, so E1 is kept on disk but left out of the
  // list.
  entry(E1, manifest(E1, now_ms, json::array({item(F1, 2)})), {{F1, "x"}});  // does not load
  std::vector<std::string> listing;
  for (const auto& e : fs::directory_iterator(root)) listing.push_back(e.path().filename().string());
  // The expected order: a stable sort by age, oldest first, over the directory's own order, so
  // entries of equal age keep the order the listing gave them.
  std::ranges::stable_sort(listing, std::greater<>(), [&](const std::string& id) { return now_ms - created[id]; });
  std::erase(listing, E1);

  const auto got = pending(root, now);
  std::vector<std::string> ids;
  for (const auto& e : got) ids.push_back(e.id);
  EXPECT_EQ(ids, listing);
  EXPECT_TRUE(fs::exists(root / E1));
}

TEST_F(Inbox, AMissingRootIsAnEmptyInbox) {
  // A root that does not exist is not an error. pending gives nothing, and a read answers as if
  // the entry were missing.
  EXPECT_TRUE(pending(base / "no-root").empty());
  EXPECT_EQ(read(base / "no-root", E1, F1, 0, LIMIT), fail<std::string>("no such entry"));
}

}  // namespace
}  // namespace lumora::incoming
