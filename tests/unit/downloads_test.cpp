#include "downloads.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "text/utf8.h"

namespace lumora::downloads {
namespace {

using Result = std::expected<void, std::string>;
const Result NO_SUCH = std::unexpected(std::string("no such download"));
const Result TOO_LARGE = std::unexpected(std::string("piece too large"));
const Result WEBVIEW_SAVES = std::unexpected(std::string("the webview saves downloads on this platform"));

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(DownloadAppend, ChecksInOrderSizeThenBase64ThenTheDownload) {
  EXPECT_EQ(append(1, std::string(MAX_PIECE + 1, 'A')), TOO_LARGE);
  EXPECT_EQ(append(1, std::string(MAX_PIECE + 1, '!')), TOO_LARGE);  // not decoded first
  EXPECT_EQ(append(1, std::string(MAX_PIECE, 'A')), NO_SUCH);
  EXPECT_EQ(append(1, std::string(MAX_PIECE - 1, 'A') + "!"),
            Result(std::unexpected("Invalid symbol 33, offset " + std::to_string(MAX_PIECE - 1) + ".")));
  EXPECT_EQ(append(1, "QQ=="), NO_SUCH);
  EXPECT_EQ(append(1, "QQ"), Result(std::unexpected(std::string("Invalid padding"))));
}

TEST(DownloadCommands, FixedAnswersOnTheDesktop) {
  const platform::App app = platform::App::unstarted();
  EXPECT_EQ(download_begin(app, "a.pdf", "application/pdf"), WEBVIEW_SAVES);
  for (const auto id : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(3)})
    for (const bool ok : {true, false}) EXPECT_EQ(download_finish(app, id, ok), WEBVIEW_SAVES);
}

TEST(DownloadCommands, FinishTakesAPiecewiseDownloadAndRemovesItsFolder) {
  // Nothing on the desktop begins one; put an entry in as a phone build would.
  const auto folder = std::filesystem::temp_directory_path() / ("lumora-saving-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "report.pdf";
  {
    std::lock_guard lock(SAVING().mutex);
    SAVING().entries[42] = Saving{file};
  }
  // The desktop keeps no pieces: a piece for an entry is checked and
  // answered, and nothing is written.
  EXPECT_EQ(append(42, "Zm9v"), Result());
  EXPECT_EQ(append(42, "YmFy"), Result());
  EXPECT_EQ(append(42, "Zm9"), Result(std::unexpected(std::string("Invalid padding"))));
  EXPECT_FALSE(std::filesystem::exists(file));

  const platform::App app = platform::App::unstarted();
  EXPECT_EQ(download_finish(app, 42, true), WEBVIEW_SAVES);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(take(42).has_value());
  EXPECT_EQ(append(42, "Zm9v"), NO_SUCH);
}

TEST(DownloadDestination, NameRule) {
  const std::filesystem::path folder = "/cache/lumora-downloads";
  const std::string a250(250, 'a');
  struct Case {
    std::string proposed;
    std::uint64_t number;
    std::string expected;  // relative to the folder
  };
  for (const auto& c : std::vector<Case>{
           {"/home/u/Downloads/report.pdf", 1, "1/report.pdf"},
           {"/home/u/Downloads/report.pdf", 12, "12/report.pdf"},
           {"report.pdf", 3, "3/report.pdf"},
           // Control characters (C0, DEL and C1) are dropped.
           {"/d/re\tport\n.pdf", 2, "2/report.pdf"},
           {"/d/a\u0085b\u007Fc\u009Fd.txt", 2, "2/abcd.txt"},
           {"/d/\u00E9t\u00E9 \U0001F600.txt", 2, "2/\u00E9t\u00E9 \U0001F600.txt"},
           // At most 200 scalar values, counted after the control characters go.
           {"/d/" + a250, 4, "4/" + std::string(200, 'a')},
           {"/d/\t\t" + std::string(199, 'b') + "\ncd", 4, "4/" + std::string(199, 'b') + "c"},
           // Nothing usable: "download".
           {"/d/\t\r\n\u0085", 5, "5/download"},
           {"", 6, "6/download"},
           {"/", 7, "7/download"},
           {"/d/", 8, "8/download"},
           {"/d/bad\xFFname.bin", 9, "9/download"},
           {"/d/\xC3(", 9, "9/download"},
           {"/d/\xED\xA0\x80.bin", 9, "9/download"},  // an encoded surrogate
           // Names of the folder itself or the one above it, also once the
           // control characters have gone: "download".
           {"/d/..", 10, "10/download"},
           {"/d/.", 10, "10/download"},
           {"..", 10, "10/download"},
           {".", 10, "10/download"},
           {"/d/.\t.", 10, "10/download"},
           {"/d/\u0085.\x01", 10, "10/download"},
           // Other names of dots are ordinary names.
           {"/d/...", 11, "11/..."},
           {"/d/.hidden", 11, "11/.hidden"},
           {"/d/..x", 11, "11/..x"},
       }) {
    const auto got = destination(folder, c.proposed, c.number);
    EXPECT_EQ(got, folder / c.expected) << c.proposed;
    EXPECT_EQ(got.lexically_normal().parent_path(), folder / std::to_string(c.number)) << c.proposed;
  }
  // Multi-byte characters count once each.
  const std::string wide = std::string(195, 'a') + repeat("\u00E9", 10);
  EXPECT_EQ(destination(folder, "/d/" + wide, 1), folder / "1" / (std::string(195, 'a') + repeat("\u00E9", 5)));
}

// A file name holds 255 bytes, and the web view adds its own suffix while it
// writes: names are cut to 239 bytes at a character boundary, the extension
// kept where the part before it keeps a character.
TEST(DownloadDestination, LongNamesAreCutInBytesKeepingTheExtension) {
  const std::filesystem::path folder = "/cache/lumora-downloads";
  const std::string cjk = "\u6587";         // 3 bytes
  const std::string emoji = "\U0001F600";   // 4 bytes
  struct Case {
    std::string name, proposed, expected;
  };
  const Case cases[] = {
      {"81 CJK characters, 243 bytes", repeat(cjk, 81), repeat(cjk, 79)},
      {"82 CJK characters, 246 bytes", repeat(cjk, 82), repeat(cjk, 79)},
      {"70 emoji, 280 bytes", repeat(emoji, 70), repeat(emoji, 59)},
      {"CJK with an extension", repeat(cjk, 82) + ".pdf", repeat(cjk, 78) + ".pdf"},
      {"a 255-byte name", repeat(cjk, 40) + std::string(131, 'a') + ".txt",
       repeat(cjk, 40) + std::string(115, 'a') + ".txt"},
      {"exactly 239 bytes", "a" + repeat("\u00E9", 119), "a" + repeat("\u00E9", 119)},
      {"one byte over, cut before a whole character", "aa" + repeat("\u00E9", 119), "aa" + repeat("\u00E9", 118)},
      {"only the last dot begins the extension", repeat(cjk, 80) + ".tar.gz", repeat(cjk, 78) + ".gz"},
      {"an extension that leaves no room", "x." + repeat(cjk, 90), "x." + repeat(cjk, 79)},
      {"a leading dot is no extension", "." + repeat(cjk, 90), "." + repeat(cjk, 79)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = destination(folder, "/d/" + c.proposed, 1);
    EXPECT_EQ(got, folder / "1" / c.expected);
    EXPECT_LE(got.filename().string().size(), 239u);
    EXPECT_TRUE(text::utf8::valid(got.filename().string()));
  }
}

TEST(DownloadSweep, RemovesTheFolderOnlyTheFirstTime) {
  const auto folder = std::filesystem::temp_directory_path() / ("lumora-sweep-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder / "7");
  std::ofstream(folder / "7" / "old.bin") << "left over";
  sweep(folder);
  EXPECT_FALSE(std::filesystem::exists(folder));

  std::filesystem::create_directories(folder / "1");
  std::ofstream(folder / "1" / "new.bin") << "in progress";
  sweep(folder);
  sweep(folder.parent_path() / "some-other-folder");
  EXPECT_TRUE(std::filesystem::exists(folder / "1" / "new.bin"));
  std::filesystem::remove_all(folder);
}

class SaveAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("lumora-save-test-" + std::to_string(getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "cache" / "3");
    std::filesystem::create_directories(root_ / "chosen");
    file_ = root_ / "cache" / "3" / "report.pdf";
    std::ofstream(file_, std::ios::binary) << std::string("%PDF\0bytes", 10);
    std::lock_guard lock(LAST_FOLDER().mutex);
    LAST_FOLDER().folder = root_ / "earlier";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::optional<std::filesystem::path> last_folder() {
    std::lock_guard lock(LAST_FOLDER().mutex);
    return LAST_FOLDER().folder;
  }

  const platform::App app_ = platform::App::unstarted();
  std::filesystem::path root_, file_;
};

TEST_F(SaveAnswer, ChosenPlaceGetsTheFileAndBecomesTheNextStartFolder) {
  const auto chosen = root_ / "chosen" / "saved.pdf";
  std::ofstream(chosen) << "an older file that is replaced";
  save_answer(app_, file_, chosen);
  EXPECT_EQ(read(chosen), std::string("%PDF\0bytes", 10));
  EXPECT_FALSE(std::filesystem::exists(file_.parent_path()));
  EXPECT_EQ(last_folder(), root_ / "chosen");
}

TEST_F(SaveAnswer, CancelDeletesTheTemporaryFolderAndKeepsTheStartFolder) {
  save_answer(app_, file_, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file_.parent_path()));
  EXPECT_TRUE(std::filesystem::exists(root_ / "cache"));
  EXPECT_EQ(last_folder(), root_ / "earlier");
}

TEST_F(SaveAnswer, FailedSaveIsReportedOnceAndTheFolderStillBecomesTheStartFolder) {
  const auto chosen = root_ / "missing" / "saved.pdf";
  testing::internal::CaptureStderr();
  save_answer(app_, file_, chosen);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "lumora: could not save a download: No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(chosen));
  EXPECT_FALSE(std::filesystem::exists(file_.parent_path()));
  EXPECT_EQ(last_folder(), root_ / "missing");
}

// Saving onto another file system that fills up half-way through the copy:
// the file that was to be replaced stays whole, no cut copy or temporary file
// is left, and the one line names the system's error.
TEST_F(SaveAnswer, AFullDiskKeepsTheFileItWasToReplace) {
  const auto small = root_ / "small";
  std::filesystem::create_directories(small);
  if (geteuid() != 0 || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string old_bytes = "the user's older report" + std::string(64 * 1024, 'o');
  const auto chosen = small / "report.pdf";
  std::ofstream(chosen, std::ios::binary) << old_bytes;
  // About 64 KiB stay free, the download is 1 MiB.
  std::ofstream(small / "filler", std::ios::binary) << std::string(120 * 1024, 'f');
  std::ofstream(file_, std::ios::binary) << std::string(1024 * 1024, 'n');

  testing::internal::CaptureStderr();
  save_answer(app_, file_, chosen);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "lumora: could not save a download: No space left on device\n");
  EXPECT_EQ(read(chosen), old_bytes);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(small)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"filler", "report.pdf"}));
  EXPECT_FALSE(std::filesystem::exists(file_.parent_path()));
  EXPECT_EQ(last_folder(), small);
}

// Across file systems with room to spare, the copy replaces the file whole.
TEST_F(SaveAnswer, ACopyToAnotherFileSystemReplacesTheFileWhole) {
  const auto shm = std::filesystem::path("/dev/shm") / ("lumora-save-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(shm);
  struct stat a {}, b {};
  if (::stat(shm.c_str(), &a) != 0 || ::stat(root_.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    std::filesystem::remove_all(shm);
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const auto chosen = shm / "report.pdf";
  std::ofstream(chosen) << "an older, longer file that is replaced";
  testing::internal::CaptureStderr();
  save_answer(app_, file_, chosen);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read(chosen), std::string("%PDF\0bytes", 10));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(shm)) left.push_back(entry.path().filename().string());
  std::filesystem::remove_all(shm);
  EXPECT_EQ(left, std::vector<std::string>{"report.pdf"});
  EXPECT_FALSE(std::filesystem::exists(file_.parent_path()));
}

// Without the right to write what the file modes forbid, as a user has: root's
// override is dropped from this thread's effective capabilities (the save
// runs on the calling thread) until the end of the scope.
class WithoutOverride {
 public:
  WithoutOverride() {
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct without[2] = {saved_[0], saved_[1]};
    without[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    dropped_ = syscall(SYS_capset, &header_, without) == 0;
  }
  ~WithoutOverride() {
    if (dropped_) syscall(SYS_capset, &header_, saved_);
  }
  WithoutOverride(const WithoutOverride&) = delete;
  WithoutOverride& operator=(const WithoutOverride&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

// Whether a new file can be made in `folder` (the probe is removed).
bool takes_new_files(const std::filesystem::path& folder) {
  const auto probe = folder / ".probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The chosen place on the temporary file's own file system (a rename) or on
// another one (a copy).
enum class Place { SameFileSystem, OtherFileSystem };
void PrintTo(Place place, std::ostream* os) {
  *os << (place == Place::SameFileSystem ? "the same file system" : "another file system");
}

class SaveAnswerTo : public SaveAnswer, public testing::WithParamInterface<Place> {
 protected:
  void SetUp() override {
    SaveAnswer::SetUp();
    out_ = root_ / "out";
    std::filesystem::create_directories(out_);
    if (GetParam() == Place::OtherFileSystem) {
      if (geteuid() != 0 || ::mount("tmpfs", out_.c_str(), "tmpfs", 0, "size=16m") != 0)
        GTEST_SKIP() << "cannot mount another file system here";
      mounted_ = true;
    }
    struct stat a {}, b {};
    ASSERT_EQ(::stat(out_.c_str(), &a), 0);
    ASSERT_EQ(::stat(file_.c_str(), &b), 0);
    ASSERT_EQ(a.st_dev != b.st_dev, GetParam() == Place::OtherFileSystem);
  }
  void TearDown() override {
    if (mounted_) ::umount2(out_.c_str(), MNT_DETACH);
    SaveAnswer::TearDown();
  }
  // A new download of `bytes` in its numbered folder.
  std::filesystem::path download(const std::string& bytes) {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << bytes;
    return file_;
  }
  // Saves a new download of `bytes` at `chosen`; what it wrote to stderr.
  std::string save(const std::string& bytes, const std::filesystem::path& chosen) {
    const auto file = download(bytes);
    testing::internal::CaptureStderr();
    save_answer(app_, file, chosen);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
    return err;
  }

  std::filesystem::path out_;
  bool mounted_ = false;
};

INSTANTIATE_TEST_SUITE_P(Places, SaveAnswerTo, testing::Values(Place::SameFileSystem, Place::OtherFileSystem),
                         [](const auto& info) {
                           return info.param == Place::SameFileSystem ? "SameFileSystem" : "OtherFileSystem";
                         });

// Every name a file may have is saved, up to 255 bytes, and nothing is left
// beside it.
TEST_P(SaveAnswerTo, NamesUpToTheLongestAreSaved) {
  const std::string cjk = "\u6587";  // 3 bytes
  std::vector<std::string> saved;
  for (const std::string& name : {std::string(200, 'a') + ".pdf", std::string(237, 'b') + ".pdf",
                                  std::string(241, 'c') + ".pdf", std::string(246, 'd') + ".pdf",
                                  std::string(255, 'e'), repeat(cjk, 85)}) {
    SCOPED_TRACE(name.size());
    EXPECT_EQ(save("bytes of " + name, out_ / name), "");
    EXPECT_EQ(read(out_ / name), "bytes of " + name);
    saved.push_back(name);
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(names_in(out_), saved);
  }
}

// A chosen name that is a symbolic link keeps being that link: the download
// is written where it points (a file made there when it points at nothing),
// as a copy with `cp` would.
TEST_P(SaveAnswerTo, ASymbolicLinkIsWrittenThrough) {
  std::filesystem::create_directories(out_ / "real");
  std::ofstream(out_ / "real" / "report.pdf") << "the older report";
  struct Case {
    std::string name;
    std::filesystem::path link, points_to, lands_in;
  };
  const Case cases[] = {
      {"a relative link", out_ / "relative.pdf", "real/report.pdf", out_ / "real" / "report.pdf"},
      {"a link to a link", out_ / "chained.pdf", out_ / "relative.pdf", out_ / "real" / "report.pdf"},
      {"a link to nothing", out_ / "dangling.pdf", "real/new.pdf", out_ / "real" / "new.pdf"},
  };
  for (const auto& c : cases) std::filesystem::create_symlink(c.points_to, c.link);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save("downloaded through " + c.name, c.link), "");
    EXPECT_TRUE(std::filesystem::is_symlink(c.link));
    EXPECT_EQ(std::filesystem::read_symlink(c.link), c.points_to);
    EXPECT_EQ(read(c.lands_in), "downloaded through " + c.name);
  }
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{"chained.pdf", "dangling.pdf", "real", "relative.pdf"}));
  EXPECT_EQ(names_in(out_ / "real"), (std::vector<std::string>{"new.pdf", "report.pdf"}));
}

// A folder that takes no new file: a writable file already there is
// overwritten where it stands, keeping its mode, as `cp` does; a new name
// cannot be saved, and the one line says why.
TEST_P(SaveAnswerTo, AFolderThatTakesNoNewFileStillHasItsFilesOverwritten) {
  const auto existing = out_ / "report.pdf";
  std::ofstream(existing) << "an older, longer report that the download replaces";
  ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
  ASSERT_EQ(::chmod(out_.c_str(), 0555), 0);
  WithoutOverride user;
  if (takes_new_files(out_)) GTEST_SKIP() << "cannot take the right to write a folder here";

  EXPECT_EQ(save("the download", existing), "");
  EXPECT_EQ(read(existing), "the download");
  struct stat info {};
  ASSERT_EQ(::stat(existing.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  EXPECT_EQ(save("another download", out_ / "new.pdf"), "lumora: could not save a download: Permission denied\n");
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(last_folder(), out_);
}

// Overwritten where it stands on a disk without the room for the download:
// refused before a byte is written, so the file keeps what it held.
TEST_F(SaveAnswer, AFullDiskKeepsAFileThatCanOnlyBeOverwrittenInPlace) {
  const auto small = root_ / "small";
  std::filesystem::create_directories(small);
  if (geteuid() != 0 || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string old_bytes = "the user's older report" + std::string(64 * 1024, 'o');
  const auto chosen = small / "report.pdf";
  std::ofstream(chosen, std::ios::binary) << old_bytes;
  std::ofstream(small / "filler", std::ios::binary) << std::string(120 * 1024, 'f');
  std::ofstream(file_, std::ios::binary) << std::string(1024 * 1024, 'n');
  ASSERT_EQ(::chmod(small.c_str(), 0555), 0);
  WithoutOverride user;
  if (takes_new_files(small)) GTEST_SKIP() << "cannot take the right to write a folder here";

  testing::internal::CaptureStderr();
  save_answer(app_, file_, chosen);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "lumora: could not save a download: No space left on device\n");
  EXPECT_EQ(read(chosen), old_bytes);
  EXPECT_EQ(names_in(small), (std::vector<std::string>{"filler", "report.pdf"}));
}

TEST(DownloadQueue, AFinishWhileADialogIsOpenWaitsItsTurn) {
  const platform::App app = platform::App::unstarted();
  {
    std::lock_guard lock(WAITING().mutex);
    WAITING().queue.clear();
    WAITING().asking = true;  // a dialog is open
  }
  ask_where(app, "/c/2/b.bin");
  ask_where(app, "/c/3/c.bin");
  {
    std::lock_guard lock(WAITING().mutex);
    EXPECT_EQ(WAITING().queue, (std::deque<std::filesystem::path>{"/c/2/b.bin", "/c/3/c.bin"}));
    WAITING().queue.clear();
  }
  // The open dialog's answer finds nothing more queued: the chain ends.
  save_answer(app, "/nonexistent/1/a.bin", std::nullopt);
  std::lock_guard lock(WAITING().mutex);
  EXPECT_FALSE(WAITING().asking);
}

}  // namespace
}  // namespace lumora::downloads
