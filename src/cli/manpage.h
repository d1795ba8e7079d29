#pragma once

// Manual pages in roff, one per command, made from the same texts as
// `--help` so that the two never drift apart.

#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"

namespace cli {

struct ManPage {
  std::string fileName;  // "fenno-dispatcher-run.1"
  std::string text;
};

// Pages for `root` and every command below it that can be run or has
// subcommands (the `help` command excepted).
std::vector<ManPage> manPages(const Command& root);

// Writes manPages(root) into `dir` (which must exist).
fenno::Error writeManPages(const Command& root, const std::string& dir);

}  // namespace cli
