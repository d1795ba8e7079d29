#include "provision/naming.h"

namespace fenno {

std::optional<std::string> slotNumber(std::string_view slot) {
  // Same as matching "-(\d+)$": the maximal run of ASCII digits at the end,
  // which must be non-empty and preceded by a hyphen.
  std::size_t start = slot.size();
  while (start > 0 && slot[start - 1] >= '0' && slot[start - 1] <= '9') --start;
  if (start == slot.size() || start == 0 || slot[start - 1] != '-') return std::nullopt;
  return std::string(slot.substr(start));
}

std::string slotUsername(std::string_view op, std::string_view slot) {
  if (op.empty()) return std::string(slot) + "-bot";
  std::string name = "claude-" + std::string(op) + "-";
  if (auto n = slotNumber(slot)) return name + *n;
  return name + std::string(slot);
}

}  // namespace fenno
