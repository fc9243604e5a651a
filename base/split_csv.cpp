/*
 * Cuts s at each comma, trims each piece with trimSpace and keeps only the non-empty ones, so " a,
 * ,b," gives {"a","b"} and "" gives {}.
 */
#include "base/split_csv.h"

#include "base/text.h"

namespace quillon {

std::vector<std::string> splitCSV(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    std::string_view item = trimSpace(std::string_view(s).substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

}  // namespace quillon
