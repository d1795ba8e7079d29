#include "cli/completion.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/quote.h"
#include "cli/usage.h"

namespace cli {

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

std::string shellIdentifier(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) c = '_';
  }
  return out;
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
      out += '@';
      text.remove_prefix(at + 1);
    }
  }
  return out;
}

std::string fishQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

namespace {

std::string shChildFunction(const std::vector<CompletionNode>& nodes, const std::string& prefix,
                            const std::string& var) {
  std::string out = fmt::format("{}_child() {{\n    {}=\n    case \"$1:$2\" in\n", prefix, var);
  for (const CompletionNode& n : nodes) {
    for (const auto& [word, id] : n.words) {
      out += fmt::format("        ({}) {}={} ;;\n", fenno::shellQuote(fmt::format("{}:{}", n.id, word)), var,
                         id);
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
        if (!words.empty()) words += ' ';
        words += fenno::shellQuote(v);
      }
      out += fmt::format("        ({}) {}=({}) ;;\n", fenno::shellQuote(fmt::format("{}:{}", n.id, f.name)),
                         var, words);
    }
  }
  out += "    esac\n}\n";
  return out;
}

std::string shTakesValueFunction(const std::vector<CompletionNode>& nodes, const std::string& prefix) {
  std::vector<std::string> patterns;
  for (const CompletionNode& n : nodes) {
    for (const Flag& f : n.flags) {
      if (f.kind != FlagKind::Bool) patterns.push_back(fenno::shellQuote(fmt::format("{}:{}", n.id, f.name)));
    }
  }
  std::string out = prefix;
  out += "_takes_value() {\n";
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

std::string shListsFunction(const std::vector<CompletionNode>& nodes, const std::string& prefix,
                            const ShEntry& entry) {
  std::string out = fmt::format("{}_lists() {{\n    case \"$1\" in\n", prefix);
  for (const CompletionNode& n : nodes) {
    std::string commands, flags;
    for (const Command* c : n.offered) {
      if (!commands.empty()) commands += ' ';
      commands += entry(c->name(), c->shortHelp);
    }
    for (const Flag& f : n.flags) {
      if (!flags.empty()) flags += ' ';
      flags += entry("--" + f.name, f.help);
      if (f.name == "help") flags += ' ' + entry("-h", f.help);
    }
    out += fmt::format("        ({})\n            {}_commands=({})\n            {}_flags=({}) ;;\n", n.id,
                       prefix, commands, prefix, flags);
  }
  out += "    esac\n}\n";
  return out;
}

}  // namespace

std::string shFunctions(const std::vector<CompletionNode>& nodes, const std::string& prefix,
                        const std::string& childVar, const ShEntry& entry) {
  return shChildFunction(nodes, prefix, childVar) + "\n" + shTakesValueFunction(nodes, prefix) + "\n" +
         shValuesFunction(nodes, prefix, prefix + "_vals") + "\n" + shListsFunction(nodes, prefix, entry) +
         "\n";
}

int helpNodeId(const std::vector<CompletionNode>& nodes) {
  if (nodes.empty()) return -1;
  for (const auto& [word, id] : nodes[0].words) {
    if (word == "help") return id;
  }
  return -1;
}

}  // namespace cli
