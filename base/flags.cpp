/*
 * Registers options in a name-ordered map, each with a setter that parses and stores into the
 * caller's variable and returns an error text. parse() walks the arguments with parseOne() until
 * one is not an option, then keeps the remainder in rest_; the first error or a -h stops parsing
 * and prints the usage.
 */
#include "base/flags.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.h"

namespace quillon {
namespace {

// Integers as a programmer writes them: an optional sign, then decimal, or
// 0x / 0o / 0b / leading-0 octal, with optional underscores between digits.
std::string parseInt(const std::string& s, int64_t* out) {
  // Underscores may only stand between digits (or after a base prefix).
  std::string_view body(s);
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  // Checked on the text after the sign, so "1__0", "_1" and "1_" are refused while "0x_ff" passes.
  if (body.empty() || body.front() == '_' || body.back() == '_' ||
      body.find("__") != std::string_view::npos) {
    return "parse error";
  }
  std::string t;
  for (char c : s) {
    if (c != '_') t.push_back(c);
  }
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  int base = 10;
  if (t.size() - i > 1 && t[i] == '0') {
    // OR-ing 0x20 lower-cases the letter, so "0X1f" reads as hex; a digit stays a digit and gives
    // leading-zero octal, as in "017" = 15.
    char p = static_cast<char>(t[i + 1] | 0x20);
    if (p == 'x')
      base = 16, i += 2;
    else if (p == 'o')
      base = 8, i += 2;
    else if (p == 'b')
      base = 2, i += 2;
    else
      base = 8, i += 1;
  }
  // A bare prefix such as "0x" leaves no digits.
  if (i >= t.size()) return "parse error";
  uint64_t v = 0;
  for (; i < t.size(); i++) {
    char c = t[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    if (d >= base) return "parse error";
    // Checks that v * base + d stays within UINT64_MAX before computing it.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return "value out of range";
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // A minus sign allows one more than INT64_MAX, so -9223372036854775808 parses; 0 - v wraps in
  // unsigned arithmetic before the conversion.
  if (neg ? v > uint64_t(INT64_MAX) + 1 : v > uint64_t(INT64_MAX)) return "value out of range";
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return "";
}

std::string parseBool(const std::string& s, bool* out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return *out = true, "";
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return *out = false, "";
  }
  return "parse error";
}

}  // namespace

void FlagSet::stringVar(std::string* p, const std::string& name, std::string def,
                        const std::string& help) {
  *p = def;
  // An empty default shows no default in the usage.
  flags_[name] =
      Flag{help, "string", def.empty() ? "" : quote(def), false, [p](const std::string& v) {
             *p = v;
             return std::string();
           }};
}

void FlagSet::intVar(int64_t* p, const std::string& name, int64_t def, const std::string& help) {
  *p = def;
  flags_[name] = Flag{help, "int", def == 0 ? "" : std::to_string(def), false,
                      [p](const std::string& v) { return parseInt(v, p); }};
}

void FlagSet::boolVar(bool* p, const std::string& name, bool def, const std::string& help) {
  *p = def;
  // An empty type word and isBool make the option take no separate argument.
  flags_[name] = Flag{help, "", def ? "true" : "", true,
                      [p](const std::string& v) { return parseBool(v, p); }};
}

void FlagSet::funcVar(const std::string& name, const std::string& typeWord,
                      const std::string& defText, const std::string& help,
                      std::function<std::string(const std::string&)> set) {
  flags_[name] = Flag{help, typeWord, defText, false, std::move(set)};
}

FlagSet::Result FlagSet::parse(const std::vector<std::string>& args, std::ostream& err) {
  // Cleared so that a second parse reports only its own arguments.
  rest_.clear();
  given_.clear();
  size_t i = 0;
  std::string msg;
  bool help = false;
  while (i < args.size()) {
    if (!parseOne(args, i, &msg, &help)) break;
  }
  // Help is checked before errors; rest_ stays empty unless parsing succeeded.
  if (help) {
    err << usage();
    return Result::Help;
  }
  if (!msg.empty()) {
    err << msg << "\n" << usage();
    return Result::Error;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Result::Ok;
}

bool FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, std::string* err,
                       bool* help) {
  const std::string& s = args[i];
  // A lone "-" or any word not starting with '-' is the first positional argument.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options
      i++;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Refuses "---x", "-=x" and "--=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = "bad flag syntax: " + s;
    return false;
  }
  i++;
  bool hasValue = false;
  std::string value;
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // help and h act as built-ins only when no option of that name is registered.
    if (name == "help" || name == "h") {
      *help = true;
      return false;
    }
    *err = "flag provided but not defined: -" + name;
    return false;
  }
  Flag& f = it->second;
  given_.insert(name);
  if (f.isBool) {
    // A boolean never takes the next argument: with "-v false", v becomes true and "false" starts
    // rest().
    if (!hasValue) value = "true";
    if (std::string e = f.set(value); !e.empty()) {
      *err = fmt::format("invalid boolean value {} for -{}: {}", quote(value), name, e);
      return false;
    }
    return true;
  }
  if (!hasValue) {
    if (i >= args.size()) {
      *err = "flag needs an argument: -" + name;
      return false;
    }
    // The next argument is taken even if it starts with '-'.
    value = args[i++];
  }
  if (std::string e = f.set(value); !e.empty()) {
    *err = fmt::format("invalid value {} for flag -{}: {}", quote(value), name, e);
    return false;
  }
  return true;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.typeWord.empty()) line += " " + f.typeWord;
    // A one-letter boolean such as "  -v" (4 characters) keeps its help on the same line; longer
    // entries move it to an indented next line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.help) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!f.defText.empty()) line += " (default " + f.defText + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace quillon
