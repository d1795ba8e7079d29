#pragma once

#include <string>
#include <string_view>

namespace fenno::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string file(std::string_view relative) const;
  // Writes the file (creating parent directories) and returns its path.
  std::string write(std::string_view relative, std::string_view content) const;
  // The file's content; empty when it can't be read.
  std::string read(std::string_view relative) const;

 private:
  std::string path_;
};

// Path of a file under tests/data.
std::string testDataPath(std::string_view relative);

}  // namespace fenno::test
