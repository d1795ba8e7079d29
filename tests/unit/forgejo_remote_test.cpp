/*
 * Checks which owner/name pair repoFromRemoteURL takes from the usual spellings of a git remote,
 * and the exact error for a remote that holds no slash.
 */
#include <gtest/gtest.h>

#include <string>

#include "forgejo/remote.h"

namespace fenno {
namespace {

TEST(ForgejoRemote, RepositoryFromRemoteForms) {
  struct Case {
    const char* remote;
    const char* repo;
  };
  const Case cases[] = {
      {"git@host:owner/name.git", "owner/name"},
      {"git@host:owner/name", "owner/name"},
      {"host:owner/name.git\n", "owner/name"},
      {"https://host/owner/name", "owner/name"},
      {"https://host/owner/name.git", "owner/name"},
      {"  https://host/owner/name.git \n", "owner/name"},
      {"ssh://git@host:2222/owner/name.git", "owner/name"},
      {"https://host/group/sub/name.git", "sub/name"},
      {"git@host:group/sub/name.git", "sub/name"},
      {"https://host/name", "host/name"},
      {"/srv/git/owner/name.git", "owner/name"},
      {"../owner/name", "owner/name"},
  };
  for (const auto& c : cases) {
    auto repo = repoFromRemoteURL(c.remote);
    ASSERT_TRUE(repo.ok()) << c.remote << ": " << repo.error().message();
    EXPECT_EQ(*repo, c.repo) << c.remote;
  }
}

TEST(ForgejoRemote, RemoteWithoutSlashFails) {
  struct Case {
    const char* remote;
    const char* message;
  };
  // The message quotes the text after trimming and after .git is gone, so name.git is reported as
  // "name". A colon alone does not part owner from name, and a tab inside is shown escaped.
  const Case cases[] = {
      {"name.git", "cannot parse repo from remote URL \"name\""},
      {"git@host:name.git\n", "cannot parse repo from remote URL \"git@host:name\""},
      {"", "cannot parse repo from remote URL \"\""},
      {".git", "cannot parse repo from remote URL \"\""},
      {"we\tird", "cannot parse repo from remote URL \"we\\tird\""},
  };
  for (const auto& c : cases) {
    auto repo = repoFromRemoteURL(c.remote);
    ASSERT_FALSE(repo.ok()) << c.remote;
    EXPECT_EQ(repo.error().message(), c.message);
  }
}

}  // namespace
}  // namespace fenno
