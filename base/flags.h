// A command-line option parser in the usual single-dash style:
// -name value, -name=value, --name; booleans are true when given alone and
// turned off only as -name=false; parsing stops at the first non-option
// argument or at "--". The usage summary lists the options alphabetically
// with their types, help texts and defaults.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace quillon {

class FlagSet {
 public:
  enum class Result { Ok, Help, Error };
  // The exit code a program ends with after a parse that did not succeed:
  // 0 after -h, 2 after an error.
  static int exitCode(Result r) { return r == Result::Help ? 0 : 2; }

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void stringVar(std::string* p, const std::string& name, std::string def, const std::string& help);
  void intVar(int64_t* p, const std::string& name, int64_t def, const std::string& help);
  void boolVar(bool* p, const std::string& name, bool def, const std::string& help);
  // An option with its own parser: `set` stores a value or returns why it is
  // refused; `defText` is the default as the usage summary shows it.
  void funcVar(const std::string& name, const std::string& typeWord, const std::string& defText,
               const std::string& help, std::function<std::string(const std::string&)> set);

  // Parses args (without the program name). Errors and -h/-help write their
  // message and the usage summary to `err`.
  Result parse(const std::vector<std::string>& args, std::ostream& err);
  // The arguments after the options.
  const std::vector<std::string>& rest() const { return rest_; }
  // Whether the option was given on the command line.
  bool isSet(const std::string& name) const { return given_.count(name) > 0; }
  std::string usage() const;

 private:
  struct Flag {
    std::string help;
    std::string typeWord;  // empty for booleans
    std::string defText;   // the default as shown, empty when it is the zero value
    bool isBool = false;
    // Stores a value; returns an error text (empty on success).
    std::function<std::string(const std::string&)> set;
  };
  // Parses one argument at rest[i]; returns false when parsing stops.
  bool parseOne(const std::vector<std::string>& args, size_t& i, std::string* err, bool* help);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::set<std::string> given_;
};

}  // namespace quillon
