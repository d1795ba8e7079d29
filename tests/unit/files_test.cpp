// The one atomic file writer: what it never does to a file in a shared
// directory, and that a failure names its step.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "os/files.h"
#include "support/temp_dir.h"

namespace fenno {
namespace {

using test::TempDir;

// Nothing but `names` in the directory: no temporary file was left behind.
void expectOnly(const TempDir& dir, std::set<std::string> names) {
  std::set<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) found.insert(e.path().filename());
  EXPECT_EQ(found, names);
}

TEST(ReplaceFileAtomically, ReplacesALinkAtTheTargetWithoutWritingThroughIt) {
  for (const std::string tempPath : {"", "state.json.tmp"}) {
    SCOPED_TRACE("temp path \"" + tempPath + "\"");
    TempDir dir;
    const std::string victim = dir.write("victim", "precious");
    const std::string path = dir.file("state.json");
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    // A link planted at the fixed temporary name is not written through either.
    if (!tempPath.empty()) {
      ASSERT_EQ(::symlink(victim.c_str(), dir.file(tempPath).c_str()), 0);
    }

    ReplaceError err = replaceFileAtomically(
        path, "{}", {.newFileMode = 0600, .tempPath = tempPath.empty() ? "" : dir.file(tempPath)});
    ASSERT_FALSE(err) << err.error.message();
    EXPECT_EQ(dir.read("victim"), "precious");
    EXPECT_EQ(dir.read("state.json"), "{}");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    expectOnly(dir, {"victim", "state.json"});
  }
}

TEST(ReplaceFileAtomically, ThroughLinkReplacesTheFileTheLinkLeadsTo) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("dotfiles"));
  const std::string kept = dir.write("dotfiles/creds.json", "old");
  const std::string path = dir.file("creds.json");
  ASSERT_EQ(::symlink(kept.c_str(), path.c_str()), 0);

  ReplaceError err = replaceFileAtomically(path, "new", {.newFileMode = 0600, .throughLink = true});
  ASSERT_FALSE(err) << err.error.message();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(dir.read("dotfiles/creds.json"), "new");
  expectOnly(dir, {"dotfiles", "creds.json"});
}

TEST(ReplaceFileAtomically, KeepsTheModeOfAnExistingFile) {
  TempDir dir;
  const std::string path = dir.write("creds.json", "old");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_FALSE(replaceFileAtomically(path, "new", {.newFileMode = 0600}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.read("creds.json"), "new");
  expectOnly(dir, {"creds.json"});
}

TEST(ReplaceFileAtomically, NamesTheStepThatFailed) {
  TempDir dir;
  // No such directory: the temporary file can't be made.
  const std::string missing = dir.file("no/state.json");
  ReplaceError err =
      replaceFileAtomically(missing, "{}", {.newFileMode = 0644, .tempPath = missing + ".tmp"});
  EXPECT_EQ(err.step, ReplaceStep::Write);
  EXPECT_EQ(err.error.message(), "open " + missing + ".tmp: no such file or directory");

  // A directory at the path: the rename fails and the temporary file goes.
  const std::string path = dir.file("state.json");
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  err = replaceFileAtomically(path, "{}", {.newFileMode = 0644, .tempPath = path + ".tmp"});
  EXPECT_EQ(err.step, ReplaceStep::Rename);
  EXPECT_EQ(err.error.message(), "rename " + path + ".tmp " + path + ": is a directory");
  expectOnly(dir, {"state.json"});
}

}  // namespace
}  // namespace fenno
