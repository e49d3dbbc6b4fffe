// Command-line options: declare them, parse the arguments, produce the usage text.
//
// An option is written with one or two leading dashes; its value follows after "=" or as
// the next argument. A switch takes no separate value but accepts an attached truth value
// ("=true", "=0", ...). Parsing stops at the first argument that is not an option, or
// after "--". "-h" and "-help" (either dash count) ask for help unless declared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base::flags {

// Returned by parse() for a help request; compare with Error::is().
const Error& errHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each target is set to its default at once and must outlive parse().
  void addSwitch(std::string name, bool* target, bool defaultValue, std::string usage);
  void addString(std::string name, std::string* target, std::string defaultValue,
                 std::string usage);
  void addInteger(std::string name, int64_t* target, int64_t defaultValue, std::string usage);

  // Parses `args` (without the program name) and returns the arguments left after the
  // options. Fails with errHelp() or with a one-line message.
  Result<std::vector<std::string>> parse(const std::vector<std::string>& args);

  // "Usage of NAME:" and one entry per option in alphabetical order, ending in a line feed.
  std::string usage() const;

 private:
  enum class Kind { kBoolean, kText, kInteger };
  struct Option {
    std::string name;
    Kind kind;
    void* target;
    std::string usage;
    std::string defaultText;  // empty when the default is the zero value
  };
  const Option* find(std::string_view name) const;
  static Error assign(const Option& option, std::string_view value);

  std::string name_;
  std::vector<Option> options_;
};

// Signed 64-bit integer in decimal, or with a 0x, 0o, 0b or leading-0 (octal) prefix,
// with an optional sign.
Result<int64_t> parseInteger(std::string_view text);
// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
Result<bool> parseTruth(std::string_view text);

}  // namespace base::flags
