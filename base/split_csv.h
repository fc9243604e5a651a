#pragma once

#include <string>
#include <vector>

namespace quillon {

// Splits at commas, trims each item, drops empty items. An empty text gives an
// empty list.
std::vector<std::string> splitCSV(const std::string& s);

}  // namespace quillon
