/*
 * Flattens a command tree into a table for shell completion and generates shell functions that
 * query it. completionNodes numbers the commands; a number joined with a word or flag name forms a
 * key such as 0:agent, which the generated case statements match. The quoting helpers keep names
 * and values literal in the script text.
 */
#include "cli/completion.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "cli/usage.h"

namespace cli {

// Ids follow a depth-first walk, parents first, and equal the vector index: if the root has
// children a and c, and a has child b, the root is 0, a 1, b 2 and c 3.
std::vector<CompletionNode> completionNodes(const Command& root) {
  std::vector<CompletionNode> nodes;
  std::function<int(const Command&)> visit = [&](const Command& c) {
    int id = static_cast<int>(nodes.size());
    nodes.emplace_back();
    nodes[id].id = id;
    nodes[id].path = c.commandPath();
    std::vector<Flag> flags = listedLocalFlags(c);
    std::vector<Flag> inherited = listedInheritedFlags(c);
    flags.insert(flags.end(), inherited.begin(), inherited.end());
    std::sort(flags.begin(), flags.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
    nodes[id].flags = std::move(flags);
    nodes[id].offered = availableChildren(c);
    for (const auto& child : c.children()) {
      // The recursion appends to nodes and may move its elements, so entries are reached by index,
      // not by a kept reference.
      int childId = visit(*child);
      // The first command holding a word wins, as when parsing.
      auto add = [&](const std::string& word) {
        for (const auto& [w, _] : nodes[id].words) {
          if (w == word) return;
        }
        nodes[id].words.emplace_back(word, childId);
      };
      add(child->name());
      for (const std::string& alias : child->aliases) add(alias);
    }
    return id;
  };
  visit(root);
  return nodes;
}

// Works byte by byte: my-tool becomes my_tool. Different names can end up the same.
std::string shellIdentifier(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

// A single-quoted shell string can't contain a quote, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string oneLine(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return out;
}

std::string fillTemplate(std::string_view text,
                         const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  while (!text.empty()) {
    std::size_t at = text.find('@');
    std::size_t end = at == std::string_view::npos ? at : text.find('@', at + 1);
    // Fewer than two @ signs are left, so no key can follow.
    if (end == std::string_view::npos) {
      out.append(text);
      break;
    }
    out.append(text.substr(0, at));
    std::string_view key = text.substr(at + 1, end - at - 1);
    bool replaced = false;
    for (const auto& [k, v] : values) {
      if (k == key) {
        out += v;
        replaced = true;
        break;
      }
    }
    if (replaced) {
      text.remove_prefix(end + 1);
    } else {
      // Only the first @ is consumed, as the second may open a real key: with NAME set to x,
      // a@b@NAME@ gives a@bx.
      out += '@';
      text.remove_prefix(at + 1);
    }
  }
  return out;
}

// Inside fish single quotes a backslash escapes a quote or another backslash, so both get one
// here, unlike in shQuote.
std::string fishQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace cli

namespace cli {

// The generated function clears var first, so an unknown pair leaves it empty. If agent leads from
// node 0 to node 1 and var is next, the branch reads ('0:agent') next=1.
std::string shChildFunction(const std::vector<CompletionNode>& nodes, const std::string& prefix,
                            const std::string& var) {
  std::string out = fmt::format("{}_child() {{\n    {}=\n    case \"$1:$2\" in\n", prefix, var);
  for (const CompletionNode& n : nodes) {
    for (const auto& [word, id] : n.words) {
      out += fmt::format("        ({}) {}={} ;;\n", shQuote(fmt::format("{}:{}", n.id, word)), var, id);
    }
  }
  out += "    esac\n}\n";
  return out;
}

std::string shValuesFunction(const std::vector<CompletionNode>& nodes, const std::string& prefix,
                             const std::string& var) {
  std::string out = fmt::format("{}_values() {{\n    {}=()\n    case \"$1:$2\" in\n", prefix, var);
  for (const CompletionNode& n : nodes) {
    for (const Flag& f : n.flags) {
      if (f.values.empty()) continue;
      std::string words;
      for (const std::string& v : f.values) {
        // shQuote returns at least the two quotes, so words is non-empty after the first value
        // even when that value is empty.
        if (!words.empty()) words += ' ';
        words += shQuote(v);
      }
      out +=
          fmt::format("        ({}) {}=({}) ;;\n", shQuote(fmt::format("{}:{}", n.id, f.name)), var, words);
    }
  }
  out += "    esac\n}\n";
  return out;
}

// Node 0 is the root, as completionNodes visits it first. Ids start at 0, so -1 matches no node.
int helpNodeId(const std::vector<CompletionNode>& nodes) {
  if (nodes.empty()) return -1;
  for (const auto& [word, id] : nodes[0].words) {
    if (word == "help") return id;
  }
  return -1;
}

std::string shTakesValueFunction(const std::vector<CompletionNode>& nodes, const std::string& prefix) {
  std::vector<std::string> patterns;
  for (const CompletionNode& n : nodes) {
    for (const Flag& f : n.flags) {
      if (f.kind != FlagKind::Bool) patterns.push_back(shQuote(fmt::format("{}:{}", n.id, f.name)));
    }
  }
  std::string out = prefix;
  out += "_takes_value() {\n";
  // A case branch needs at least one pattern, so with no value-taking flags the function is just
  // return 1, the shell's false.
  if (!patterns.empty()) {
    out += "    case \"$1:$2\" in\n        (";
    for (std::size_t i = 0; i < patterns.size(); i++) {
      if (i > 0) out += "|\\\n         ";
      out += patterns[i];
    }
    out += ") return 0 ;;\n    esac\n";
  }
  out += "    return 1\n}\n";
  return out;
}

}  // namespace cli
