/*
 * Writes a command tree as roff manual pages, one for each command that can run or has
 * subcommands. addPage walks the tree depth first and takes its sections from the blocks of the
 * command's own usage text, so pages and help stay in step. manPages collects the pages in memory
 * and writeManPages stores them in a directory.
 */
#include "cli/manpage.h"

#include <cerrno>
#include <cstdio>

#include "os/files.h"
#include "base/text.h"

namespace cli {

namespace {

// "fenno agent done" becomes "fenno-agent-done", used for the title, the file name and the
// references between pages.
std::string pageName(const Command& c) {
  std::string name = c.commandPath();
  for (char& ch : name) {
    if (ch == ' ') ch = '-';
  }
  return name;
}

// Text shown as it is: backslashes escaped, and a line that would read as
// a roff request guarded.
std::string literal(std::string_view text) {
  std::string out;
  // Starts true, so a first character of '.' or '\'' is guarded as well; callers often put the
  // text right after a newline.
  bool lineStart = true;
  for (char ch : text) {
    if (lineStart && (ch == '.' || ch == '\'')) out += "\\&";
    if (ch == '\\') {
      out += "\\e";
    } else {
      out += ch;
    }
    lineStart = ch == '\n';
  }
  return out;
}

std::string trimNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string upper(std::string s) {
  for (char& ch : s) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return s;
}

std::string sectionTitle(const std::string& heading) {
  if (heading == "Usage:") return "SYNOPSIS";
  if (heading == "Flags:") return "OPTIONS";
  if (heading == "Global Flags:") return "GLOBAL OPTIONS";
  if (heading == "Available Commands:") return "COMMANDS";
  // Drops the final colon, so "Aliases:" becomes "ALIASES". The heading must not be empty, which
  // addPage checks beforehand.
  return upper(heading.substr(0, heading.size() - 1));
}

void addPage(const Command& c, std::vector<ManPage>& pages) {
  // Returning here also skips anything below the help command. A root that is itself named help
  // still gets a page.
  if (c.name() == "help" && c.parent() != nullptr) return;
  if (!c.run && c.children().empty()) return;
  const std::string name = pageName(c);
  std::string t = ".TH " + upper(name) + " 1 \"\" \"" + c.commandPath().substr(0, c.commandPath().find(' ')) +
                  "\" \"User Commands\"\n";
  t += ".SH NAME\n" + name + " \\- " + literal(c.shortHelp) + "\n";
  // The usage text's blocks, each "Heading:" then its lines.
  std::vector<std::string> blocks = fenno::split(c.usageText(), "\n\n");
  std::string description = c.longHelp.empty() ? c.shortHelp : c.longHelp;
  bool described = false;
  for (const std::string& block : blocks) {
    std::size_t nl = block.find('\n');
    std::string heading = block.substr(0, nl);
    // This must come before the body is taken: without a newline, nl + 1 wraps to 0 and the
    // heading would be repeated as its own text.
    if (heading.empty() || heading.back() != ':' || nl == std::string::npos) continue;  // the closing hint
    t += ".SH " + sectionTitle(heading) + "\n.nf\n" + literal(trimNewlines(block.substr(nl + 1))) + "\n.fi\n";
    // Places the description directly after the synopsis, and only once.
    if (!described && heading == "Usage:") {
      t += ".SH DESCRIPTION\n.nf\n" + literal(fenno::trimSpace(description)) + "\n.fi\n";
      described = true;
    }
  }
  std::vector<std::string> related;
  if (c.parent() != nullptr) related.push_back(pageName(*c.parent()));
  for (const auto& child : c.children()) {
    // Matches the two early returns above, so a child without a page isn't listed.
    if (child->name() != "help" && (child->run || !child->children().empty()))
      related.push_back(pageName(*child));
  }
  if (!related.empty()) {
    t += ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < related.size(); i++) {
      t += "\\fB" + related[i] + "\\fR(1)" + (i + 1 < related.size() ? ",\n" : "\n");
    }
  }
  pages.push_back({name + ".1", std::move(t)});
  // The page is stored before the children are visited, so parents come before their subcommands.
  for (const auto& child : c.children()) addPage(*child, pages);
}

}  // namespace

std::vector<ManPage> manPages(const Command& root) {
  std::vector<ManPage> pages;
  addPage(root, pages);
  return pages;
}

// Stops at the first failure, leaving the pages already written in place. dir must exist, as fopen
// doesn't create it; files of the same name are overwritten.
fenno::Error writeManPages(const Command& root, const std::string& dir) {
  for (const ManPage& page : manPages(root)) {
    const std::string path = dir + "/" + page.fileName;
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return fenno::pathError("open", path, errno);
    bool ok = std::fwrite(page.text.data(), 1, page.text.size(), f) == page.text.size();
    // fclose stands first so that the file is closed after a short write too, and because buffered
    // data may fail to reach the disk only at this point.
    if (std::fclose(f) != 0 || !ok) return fenno::pathError("write", path, errno);
  }
  return {};
}

}  // namespace cli
