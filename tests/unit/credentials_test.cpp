/*
 * Checks how tokens are saved per slot in a JSON file, and how a token is then picked from the
 * environment, that file or tea's configuration. Each test gets a temporary HOME with the token
 * variables unset, puts files below it and calls the loaders, savers and resolvers on them. The
 * slot follows from the working directory, so a test must enter a slot's directory before the file
 * can supply a token. Environment and working directory belong to the whole process, so the
 * fixture saves both first and restores them afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "os/files.h"
#include "shell/credentials.h"

namespace fenno {
namespace {

namespace fs = std::filesystem;

// A private HOME, a clean token environment and a working directory that
// the test can move into a slot worktree.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/fenno-cred-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    oldCwd_ = fs::current_path();
    // PWD is cleared as well, since changing directory through the filesystem library does not
    // update it and it would go on naming the old place.
    for (const char* v :
         {"HOME", "FENNO_CREDENTIALS_PATH", "FORGEJO_TOKEN", "MATRIX_TOKEN", "MATRIX_BOT_TOKEN", "PWD"}) {
      const char* old = std::getenv(v);
      // Copied before the variable is unset, as the pointer from getenv may not survive that. An
      // empty optional keeps "was unset" apart from "was set to nothing".
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
    ::setenv("HOME", root_.c_str(), 1);
    fs::current_path(root_);
  }
  void TearDown() override {
    // Leaves the temporary tree before it is deleted; otherwise the process would be left in a
    // directory that no longer exists.
    fs::current_path(oldCwd_);
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
    fs::remove_all(root_);
  }
  // Replaces the whole file, so a test can call it again for the next case. The stream is a
  // temporary that closes at the end of its statement, so the content is written out before the
  // code under test reads it.
  void write(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  std::string read(const std::string& rel) {
    auto r = readWholeFile((fs::path(root_) / rel).string());
    // A missing file gives a marker text, so a failed comparison shows it instead of the test
    // stopping here.
    return r.ok() ? *r : "<missing>";
  }
  // Goes one level below the slot's directory, so the slot has to be recognised from a parent
  // directory's name.
  void enterSlot(const std::string& name) {
    fs::create_directories(fs::path(root_) / "work" / name / "sub");
    fs::current_path(fs::path(root_) / "work" / name / "sub");
  }
  std::string root_;
  fs::path oldCwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A missing file is no error for loading, just an empty result. Only the resolvers fail, each with
// a message naming its own sources.
TEST_F(CredentialsTest, NothingConfigured) {
  auto all = loadAllCredentials();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(
      resolveForgejoToken("git.example").error().message(),
      "no Forgejo token found; set FORGEJO_TOKEN, run 'fenno forgejo provision --save', or configure tea");
  EXPECT_EQ(resolveToken("git.example").error().message(),
            "no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_EQ(resolveMatrixToken().error().message(),
            "no Matrix token found; set MATRIX_TOKEN, run 'fenno matrix provision --save', or set "
            "MATRIX_BOT_TOKEN");
}

TEST_F(CredentialsTest, SaveMergesAndWritesTheExactForm) {
  const std::string path = root_ + "/new/dir/creds.json";
  ::setenv("FENNO_CREDENTIALS_PATH", path.c_str(), 1);
  // A save returns an error that tests true on failure, so false means saved. The second save
  // passes empty Forgejo values, which leave the stored ones alone; the third passes nothing but
  // empty values and still creates its entry.
  ASSERT_FALSE(saveSlotCredentials("fenno-slot-2", "tok<&>", "bot-2", "", ""));
  ASSERT_FALSE(saveSlotCredentials("fenno-slot-2", "", "", "mtok", "@bot-2:example"));
  ASSERT_FALSE(saveSlotCredentials("fenno-dispatcher", "", "", "", ""));
  EXPECT_EQ(read("new/dir/creds.json"),
            "{\n"
            "  \"fenno-dispatcher\": {},\n"
            "  \"fenno-slot-2\": {\n"
            "    \"forgejo_token\": \"tok\\u003c\\u0026\\u003e\",\n"
            "    \"forgejo_username\": \"bot-2\",\n"
            "    \"matrix_token\": \"mtok\",\n"
            "    \"matrix_mxid\": \"@bot-2:example\"\n"
            "  }\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ + "/new/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file is left beside it.
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(root_ + "/new/dir")) ++files;
  EXPECT_EQ(files, 1);
}

// A file someone made readable by others (touch under umask 022, say)
// gets tokens only once it is the owner's alone.
TEST_F(CredentialsTest, SaveKeepsTokensFromOtherUsers) {
  write(".config/fenno/credentials.json", "{}");
  const std::string path = root_ + "/.config/fenno/credentials.json";
  // Set explicitly, so the starting mode does not depend on the umask the tests run under.
  ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
  ASSERT_FALSE(saveSlotCredentials("s", "t", "", "", ""));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);  // the owner's own choice stays
  // The save must work although the file's mode denies writing even to its owner, and must not
  // widen that mode to 0600.
  ASSERT_FALSE(saveSlotCredentials("s", "u", "", "", ""));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
}

TEST_F(CredentialsTest, NullDocumentReadsEmptyAndSavesAsObject) {
  write(".config/fenno/credentials.json", "null");
  auto all = loadAllCredentials();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
  ASSERT_FALSE(saveSlotCredentials("s", "t", "", "", ""));
  EXPECT_EQ(read(".config/fenno/credentials.json"), "{\n  \"s\": {\n    \"forgejo_token\": \"t\"\n  }\n}\n");
}

// The cause names the slot, then the field, as far down as the reader got. In the last case the
// third line has four spaces, the 13 characters of the quoted key and a space, so the unexpected
// quote is at column 19, counted from 1.
TEST_F(CredentialsTest, DamagedFileCausesNameThePlace) {
  const std::string path = root_ + "/.config/fenno/credentials.json";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "the file is empty, expected a JSON value"},
      {"[]", "expected an object, found an array"},
      {R"({"fenno-slot-1": "tok"})", "fenno-slot-1: expected an object, found a string"},
      {R"({"fenno-slot-1": {"forgejo_token": 42}})",
       "fenno-slot-1.forgejo_token: expected a string, found the number 42"},
      {"{\n  \"fenno-slot-1\": {\n    \"matrix_mxid\" \"@a:b\"\n  }\n}",
       "line 3 column 19: invalid character '\"' after object key"},
  };
  for (const auto& [content, cause] : cases) {
    write(".config/fenno/credentials.json", content);
    auto all = loadAllCredentials();
    ASSERT_FALSE(all.ok()) << content;
    EXPECT_EQ(all.error().message(), "parsing " + path + ": " + cause) << content;
  }
}

TEST_F(CredentialsTest, DamagedFileFailsLoadsAndSavesButNotResolvers) {
  write(".config/fenno/credentials.json", "{\"fenno-slot-1\": ");
  const std::string path = root_ + "/.config/fenno/credentials.json";
  EXPECT_EQ(loadAllCredentials().error().message(),
            "parsing " + path + ": the file ends inside its JSON value");
  // The save reports an error and leaves the damaged text as it was, so whatever can still be
  // rescued from it by hand is not overwritten.
  EXPECT_TRUE(saveSlotCredentials("x", "t", "", "", ""));
  EXPECT_EQ(read(".config/fenno/credentials.json"), "{\"fenno-slot-1\": ");
  enterSlot("fenno-slot-1");
  ::setenv("MATRIX_BOT_TOKEN", "bot", 1);
  // Inside a slot the file would come before MATRIX_BOT_TOKEN; being unreadable, it is passed
  // over.
  EXPECT_EQ(*resolveMatrixToken(), "bot");
}

// Sources are added one at a time, each ranking above those before it: tea, then the slot's entry,
// then the environment. The tea login has port 3000 in its URL, yet is found by host name alone.
TEST_F(CredentialsTest, ResolverOrder) {
  write(".config/fenno/credentials.json",
        R"({"fenno-slot-1": {"forgejo_token": "slot-f", "matrix_token": "slot-m"}, "fenno-slot-2": {}})");
  write(".config/tea/config.yml", "logins:\n  - url: https://git.example:3000\n    token: tea-tok\n");

  EXPECT_EQ(*resolveForgejoToken("git.example"), "tea-tok");  // outside any slot
  enterSlot("fenno-slot-1");
  EXPECT_EQ(*resolveForgejoToken("git.example"), "slot-f");
  EXPECT_EQ(*resolveToken("git.example"), "tea-tok");  // never the credentials file
  EXPECT_EQ(*resolveMatrixToken(), "slot-m");
  ::setenv("FORGEJO_TOKEN", "", 1);  // empty counts as unset
  EXPECT_EQ(*resolveForgejoToken("git.example"), "slot-f");
  ::setenv("FORGEJO_TOKEN", "env", 1);
  EXPECT_EQ(*resolveForgejoToken("git.example"), "env");
  ::setenv("MATRIX_TOKEN", "menv", 1);
  EXPECT_EQ(*resolveMatrixToken(), "menv");
  ::unsetenv("FORGEJO_TOKEN");
  enterSlot("fenno-slot-2");  // entry without a token falls through to tea
  EXPECT_EQ(*resolveForgejoToken("git.example"), "tea-tok");
}

// Hosts match with case, and the port, user and IPv6 brackets are left out of the comparison. The
// first matching login decides even if its token is empty, so first.example gives nothing and not
// "c". A URL without a scheme has an empty host, which is why "" finds "a".
TEST_F(CredentialsTest, TeaLookup) {
  write(".config/tea/config.yml",
        "logins:\n"
        "  - {url: 'git.noscheme', token: a}\n"
        "  - {url: 'https://user@Git.Case', token: b}\n"
        "  - {url: 'https://first.example', token: ''}\n"
        "  - {url: 'https://first.example', token: c}\n"
        "  - {url: 'http://[::1]:8080/x', token: d}\n"
        "  - {url: 'https://bad.example:port', token: e}\n"
        "  - {url: 'https://ok.example:443', token: f}\n");
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"git.noscheme", ""}, {"Git.Case", "b"},   {"git.case", ""},    {"first.example", ""},
      {"::1", "d"},         {"bad.example", ""}, {"ok.example", "f"}, {"", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(tokenFromTeaConfig(c.host), c.want);
  }
  write(".config/tea/config.yml", "logins: [unclosed");
  // Broken YAML gives an empty token, the same as no match.
  EXPECT_EQ(tokenFromTeaConfig("ok.example"), "");
}

}  // namespace
}  // namespace fenno
