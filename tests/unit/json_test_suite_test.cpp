/*
 * Runs the JSON parser over an on-disk suite and takes the expected outcome from the first letter
 * of each file name. One helper lists the files of a kind in sorted order, another reads a file's
 * bytes unchanged, and the test feeds them to jsonParse in three groups.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace fenno {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> suiteFiles(char kind) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(fs::path(FENNO_TEST_DATA) / "json-test-suite/test_parsing")) {
    std::string name = entry.path().filename().string();
    // The size check keeps name[0] and name[1] in range and also drops a bare "y_".
    if (name.size() > 2 && name[0] == kind && name[1] == '_') out.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting makes failures appear in the same order on
  // every run.
  std::sort(out.begin(), out.end());
  return out;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The public JSON parsing suite: y_ files must parse, n_ files must not,
// i_ files (implementation-defined) only must not crash.
TEST(JsonTestSuite, AcceptsTheValidAndRejectsTheInvalid) {
  std::vector<fs::path> valid = suiteFiles('y');
  std::vector<fs::path> invalid = suiteFiles('n');
  std::vector<fs::path> either = suiteFiles('i');
  // With a missing or half-filled data directory the loops below would pass while checking little
  // or nothing.
  ASSERT_GT(valid.size(), 90u);
  ASSERT_GT(invalid.size(), 180u);
  for (const fs::path& p : valid) {
    Result<Json> r = jsonParse(readFile(p));
    EXPECT_TRUE(r.ok()) << p.filename() << ": " << r.error().message();
  }
  for (const fs::path& p : invalid) EXPECT_FALSE(jsonParse(readFile(p)).ok()) << p.filename();
  for (const fs::path& p : either) (void)jsonParse(readFile(p));
}

}  // namespace
}  // namespace fenno
