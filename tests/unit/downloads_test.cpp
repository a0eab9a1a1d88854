#include "downloads.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/app_inner.h"

namespace lumora::downloads {
namespace {

using Result = std::expected<void, std::string>;
const Result NO_SUCH = std::unexpected(std::string("no such download"));
const Result TOO_LARGE = std::unexpected(std::string("piece too large"));
const Result WEBVIEW_SAVES = std::unexpected(std::string("the webview saves downloads on this platform"));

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
  const platform::App app(std::make_shared<platform::AppInner>());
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
  EXPECT_EQ(append(42, "Zm9v"), Result());
  EXPECT_EQ(append(42, "YmFy"), Result());
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), "foobar");
  in.close();

  const platform::App app(std::make_shared<platform::AppInner>());
  EXPECT_EQ(download_finish(app, 42, true), WEBVIEW_SAVES);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(take(42).has_value());
  EXPECT_EQ(append(42, "Zm9v"), NO_SUCH);
}

}  // namespace
}  // namespace lumora::downloads
