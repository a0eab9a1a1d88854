/*
 * Tests the program updater's file replacement and its choice of which file to replace.
 * replace_file writes the new bytes beside the target, renames them over it with mode 0755, and
 * leaves only the target in the folder. On failure the old target and the folder listing stay as
 * they were, and the error names the folder. A folder sync that fails after the rename still
 * counts as success and carries a note. Stale temporary files of earlier installs are removed.
 * choose_program_file and program_file pick the AppImage path only when APPDIR is a folder
 * containing the running executable.
 */
#include "platform/update/program_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/system_error.h"
#include "updater_fixtures.h"

namespace lumora::platform::updater {
namespace {

namespace fs = std::filesystem;

TEST(UpdaterReplaceFile, ReplacesAtomicallyWithMode0755) {
  struct Case {
    std::string name;
    std::optional<std::string> old_content;  // nullopt: the target does not exist yet
    std::string content;
  };
  // The cases cover shorter content over longer old content, no earlier file, empty content, and
  // over 300000 bytes with NULs and high bytes.
  const Case cases[] = {
      {"over an existing file", "old program, longer than the new one", "new program"},
      {"new file", std::nullopt, "new program"},
      {"empty content", "old", ""},
      {"binary content", "old", std::string("\x7f" "ELF\0\1\2\xff", 8) + std::string(300000, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.path / "lumora-shell";
    if (c.old_content) {
      write_text(target, *c.old_content);
      // The old file is made 0600, so the 0755 checked below must come from replace_file and not
      // from the old file.
      fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    }
    const auto result = replace_file(target, as_bytes(c.content));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(result->unsynced) << *result->unsynced;
    EXPECT_EQ(read_text(target), c.content);
    EXPECT_EQ(mode_of(target), 0755u);
    // A single entry means no temporary file was left beside the target.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"lumora-shell"});
  }
}

TEST(UpdaterReplaceFile, FailureLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    std::string name;
    // Builds the scene inside the fresh folder and returns the target path.
    std::function<fs::path(const TempDir&)> prepare;  // returns the target
    bool needs_unprivileged = false;
  };
  const Case cases[] = {
      {"missing folder", [](const TempDir& d) { return d.path / "gone" / "lumora-shell"; }},
      {"target is a folder that cannot be replaced",
       [](const TempDir& d) {
         // A non-empty folder sits at the target path, so renaming a file over it fails.
         fs::create_directories(d.path / "lumora-shell" / "inside");
         return d.path / "lumora-shell";
       }},
      {"read-only folder",
       [](const TempDir& d) {
         write_text(d.path / "lumora-shell", "old program");
         // The folder becomes read and execute only for its owner, so no temporary file can be
         // created in it.
         fs::permissions(d.path, fs::perms::owner_read | fs::perms::owner_exec);
         return d.path / "lumora-shell";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_unprivileged && geteuid() == 0) continue;  // root writes into read-only folders
    TempDir dir;
    const fs::path target = c.prepare(dir);
    const auto before = fs::exists(dir.path) ? dir.entries() : std::vector<std::string>{};
    const bool was_file = fs::is_regular_file(target);
    const auto result = replace_file(target, as_bytes("new program"));
    ASSERT_FALSE(result.has_value());
    // The error message must contain the path of the target's folder.
    EXPECT_NE(result.error().find(target.parent_path().string()), std::string::npos) << result.error();
    // An unchanged listing shows that no temporary file was leaked.
    EXPECT_EQ(dir.entries(), before);
    if (was_file) EXPECT_EQ(read_text(target), "old program");
    if (fs::is_directory(target)) EXPECT_TRUE(fs::exists(target / "inside"));
  }
}

// Once the rename is done the new program is the target: a folder sync that
// fails after it (a disk error, a file system that refuses it) makes no
// failed install of a replaced program, only a note of why beside the
// success. The sync is handed the target's folder.
TEST(UpdaterReplaceFile, AFolderSyncThatFailsAfterTheRenameStillReplaces) {
  // Static storage lets the capture-less lambda below record into it.
  static struct stat synced {};
  for (const int error : {EIO, EINVAL}) {
    SCOPED_TRACE(system_error_text(error));
    static int failure;
    failure = error;
    synced = {};
    TempDir dir;
    const fs::path target = dir.path / "lumora-shell";
    write_text(target, "old program");
    const auto result = replace_file(target, as_bytes("new program"), [](int fd) {
      // Records what the descriptor refers to; the checks below then compare its inode and device
      // with those of the target's folder.
      fstat(fd, &synced);
      // Fails as a sync call does: errno is set and -1 is returned.
      errno = failure;
      return -1;
    });
    ASSERT_TRUE(result.has_value()) << result.error();
    // The note has the form "could not sync the folder of <target>: <error text>".
    EXPECT_EQ(result->unsynced, "could not sync the folder of " + target.string() + ": " + system_error_text(error));
    EXPECT_EQ(read_text(target), "new program");
    EXPECT_EQ(mode_of(target), 0755u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"lumora-shell"});
    struct stat folder {};
    ASSERT_EQ(stat(dir.path.c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(synced.st_mode));
    EXPECT_EQ(synced.st_ino, folder.st_ino);
    EXPECT_EQ(synced.st_dev, folder.st_dev);
  }
}

TEST(UpdaterInstallTarget, TheAppImagePathOnlyWhenThisProgramRunsFromItsImage) {
  const fs::path running = "/tmp/.mount_LumoraAb12/usr/bin/lumora-shell";
  struct Case {
    std::string name;
    const char* appimage;
    const char* appdir;
    fs::path expected;
  };
  // APPDIR must be a path ancestor of the running file. "/tmp/.mount_Lumora" is only a string
  // prefix of "/tmp/.mount_LumoraAb12", so the running path wins, while a trailing slash still
  // matches.
  const Case cases[] = {
      {"started by the AppImage runtime", "/opt/apps/Lumora.AppImage", "/tmp/.mount_LumoraAb12",
       "/opt/apps/Lumora.AppImage"},
      {"image folder with a trailing slash", "/opt/apps/Lumora.AppImage", "/tmp/.mount_LumoraAb12/",
       "/opt/apps/Lumora.AppImage"},
      {"inherited APPIMAGE without APPDIR", "/opt/apps/Other.AppImage", nullptr, running},
      {"inherited pair of another program", "/opt/apps/Other.AppImage", "/tmp/.mount_OtherXy34", running},
      {"another image whose folder name is a prefix", "/opt/apps/Other.AppImage", "/tmp/.mount_Lumora", running},
      {"APPDIR is the executable itself", "/opt/apps/Other.AppImage", running.c_str(), running},
      {"empty APPIMAGE", "", "/tmp/.mount_LumoraAb12", running},
      {"empty APPDIR", "/opt/apps/Lumora.AppImage", "", running},
      {"neither", nullptr, nullptr, running},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_program_file(c.appimage, c.appdir, running), c.expected);
  }
  // The environment's pair, over the real running executable.
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  {
    ScopedEnv image("APPIMAGE", "/opt/apps/Lumora.AppImage");
    // With APPDIR set to this test binary's own folder, program_file sees the binary as running
    // from the image.
    ScopedEnv folder("APPDIR", exe.parent_path().c_str());
    EXPECT_EQ(program_file(), fs::path("/opt/apps/Lumora.AppImage"));
  }
  // Without APPDIR, any APPIMAGE value falls back to the running executable.
  for (const char* value : {static_cast<const char*>(nullptr), "", "/opt/apps/Other.AppImage"}) {
    ScopedEnv image("APPIMAGE", value);
    ScopedEnv folder("APPDIR", nullptr);
    const fs::path target = program_file();
    EXPECT_EQ(target.filename(), "unit_tests");
    // equivalent compares the file itself, not how the path is spelled.
    EXPECT_TRUE(fs::equivalent(target, "/proc/self/exe"));
  }
}

TEST(UpdaterReplaceFile, RemovesOnlyTheLeftoversOfKilledInstalls) {
  TempDir dir;
  const fs::path target = dir.path / "lumora-shell";
  write_text(target, "old program");
  // Six letters or digits follow "update-", like the XXXXXX part that mkostemp fills in.
  const std::vector<std::string> leftovers = {".lumora-shell.update-Ab12Cd", ".lumora-shell.update-zzzzzz"};
  for (const auto& name : leftovers) write_text(dir.path / name, "half a progr");
  // Each name differs from the leftover form in one respect, and each must be kept.
  const std::vector<std::string> others = {
      ".lumora-shell.update-Ab12C",     // one character short
      ".lumora-shell.update-Ab12Cd7",   // one too many
      ".lumora-shell.update-Ab1.Cd",    // not mkostemp's characters
      ".lumora-shell.updatE-Ab12Cd",
      "lumora-shell.update-Ab12Cd",     // no leading dot
      ".other-tool.update-Ab12Cd",      // another program's temporary file
      "notes.txt",
  };
  for (const auto& name : others) write_text(dir.path / name, "keep");
  // The test expects both a folder and a symlink with a matching name to survive.
  fs::create_directory(dir.path / ".lumora-shell.update-Folder");
  write_text(dir.path / ".lumora-shell.update-Folder" / "inside", "keep");
  write_text(dir.path / "linked", "keep");
  fs::create_symlink(dir.path / "linked", dir.path / ".lumora-shell.update-Link01");

  const auto result = replace_file(target, as_bytes("new program"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_text(target), "new program");
  std::vector<std::string> expected = others;
  // What must remain: the other names, the new target, the folder, the linked file and the link.
  expected.insert(expected.end(), {"lumora-shell", ".lumora-shell.update-Folder", "linked", ".lumora-shell.update-Link01"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.entries(), expected);
  EXPECT_EQ(read_text(dir.path / ".lumora-shell.update-Folder" / "inside"), "keep");
  // The linked file is untouched, so the link was not followed.
  EXPECT_EQ(read_text(dir.path / "linked"), "keep");
}

}  // namespace
}  // namespace lumora::platform::updater
