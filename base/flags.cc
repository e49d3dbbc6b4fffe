/*
 * Parses command-line options into caller-owned variables registered on a FlagSet. Each add method
 * writes the default into its target at once and records the option's kind and the default text
 * shown by usage. parse walks the arguments left to right until the first non-option, converts
 * each value with parseTruth or parseInteger, and returns the remaining arguments. An unregistered
 * -h or -help yields the errHelp sentinel instead of an unknown-option error.
 */
#include "base/flags.h"

#include <algorithm>

namespace base::flags {

namespace {

// Only '"' and '\' are escaped. The result is used for default text in usage and for values in
// error messages.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is at least every base, so any other character fails the digit check.
  return 99;
}

}  // namespace

const Error& errHelp() {
  static const Error kHelp = Error::make("help requested");
  return kHelp;
}

Result<int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  unsigned base = 10;
  // A leading 0 picks the base: 0x is hex, 0o octal, 0b binary, and a bare leading 0 octal. So
  // "017" is 15, "08" fails, and a lone "0" is decimal.
  if (digits.size() >= 2 && digits[0] == '0') {
    switch (digits[1]) {
      case 'x':
      case 'X':
        base = 16;
        digits.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        digits.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        digits.remove_prefix(2);
        break;
      default:
        base = 8;
        digits.remove_prefix(1);
    }
  }
  if (digits.empty()) return Error::make("not an integer");
  // The magnitude may reach 2^63 for a negative value.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    const unsigned d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return Error::make("not an integer");
    // The test runs before multiplying, because magnitude * base + d stays within limit exactly
    // when magnitude <= (limit - d) / base. After an overflow, later digits are still checked, so
    // a bad digit reports "not an integer".
    if (magnitude > (limit - d) / base) overflow = true;
    if (!overflow) magnitude = magnitude * base + d;
  }
  if (overflow) return Error::make("out of range");
  // Unsigned negation wraps, so a magnitude of 2^63 converts to the minimum int64_t.
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

Result<bool> parseTruth(std::string_view text) {
  // Matching is exact and case-sensitive: "TRUE" and "True" pass, but "tRuE" and "yes" fail.
  static constexpr std::string_view kYes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kNo[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kYes), std::end(kYes), text) != std::end(kYes)) return true;
  if (std::find(std::begin(kNo), std::end(kNo), text) != std::end(kNo)) return false;
  return Error::make("not a truth value");
}

void FlagSet::addSwitch(std::string name, bool* target, bool defaultValue, std::string usage) {
  *target = defaultValue;
  // Usage shows a boolean default only when it is true.
  options_.push_back(
      {std::move(name), Kind::kBoolean, target, std::move(usage), defaultValue ? "true" : ""});
}

void FlagSet::addString(std::string name, std::string* target, std::string defaultValue,
                        std::string usage) {
  // The default is quoted before it is moved out, and an empty default is not shown.
  std::string defaultText = defaultValue.empty() ? "" : quoted(defaultValue);
  *target = std::move(defaultValue);
  options_.push_back(
      {std::move(name), Kind::kText, target, std::move(usage), std::move(defaultText)});
}

void FlagSet::addInteger(std::string name, int64_t* target, int64_t defaultValue,
                         std::string usage) {
  *target = defaultValue;
  // A zero default is left out of usage.
  options_.push_back({std::move(name), Kind::kInteger, target, std::move(usage),
                      defaultValue == 0 ? "" : std::to_string(defaultValue)});
}

const FlagSet::Option* FlagSet::find(std::string_view name) const {
  for (const Option& option : options_) {
    // When names repeat, the first option registered under the name is returned.
    if (option.name == name) return &option;
  }
  return nullptr;
}

Error FlagSet::assign(const Option& option, std::string_view value) {
  switch (option.kind) {
    case Kind::kBoolean: {
      auto truth = parseTruth(value);
      if (!truth) return truth.error();
      *static_cast<bool*>(option.target) = *truth;
      return Error();
    }
    case Kind::kText:
      *static_cast<std::string*>(option.target) = std::string(value);
      return Error();
    case Kind::kInteger: {
      auto number = parseInteger(value);
      if (!number) return number.error();
      *static_cast<int64_t*>(option.target) = *number;
      return Error();
    }
  }
  return Error();
}

Result<std::vector<std::string>> FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is not an option either
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
      dashes = 2;
    }
    ++i;
    std::string_view name = arg.substr(dashes);
    // Rejects forms such as "---x" and "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error::make("malformed option: " + std::string(arg));
    }
    std::string_view value;
    bool hasValue = false;
    // Only the first '=' splits, so "-k=a=b" sets k to "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Option* option = find(name);
    if (option == nullptr) {
      // -h and -help are special only when no option is registered under those names.
      if (name == "h" || name == "help") return errHelp();
      return Error::make("unknown option: -" + std::string(name));
    }
    if (option->kind == Kind::kBoolean) {
      // A switch takes a value only through '='. So "-v false" sets v to true and leaves "false"
      // as the first remaining argument.
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      if (i == args.size()) return Error::make("option needs a value: -" + std::string(name));
      // The next argument is taken even if it starts with '-', as in "-n -5".
      value = args[i++];
    }
    if (Error err = assign(*option, value)) {
      return Error::make("invalid value " + quoted(value) + " for option -" + std::string(name) +
                         ": " + err.text());
    }
  }
  // The remaining arguments begin at the first non-option, or just after "--".
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

std::string FlagSet::usage() const {
  std::vector<const Option*> sorted;
  for (const Option& option : options_) sorted.push_back(&option);
  // Options are sorted by name, so usage output does not depend on registration order.
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Option* option : sorted) {
    out += "  -" + option->name;
    if (option->kind == Kind::kInteger) out += " int";
    if (option->kind == Kind::kText) out += " string";
    out += "\n    \t" + option->usage;
    if (!option->defaultText.empty()) out += " (default " + option->defaultText + ")";
    out += '\n';
  }
  return out;
}

}  // namespace base::flags
