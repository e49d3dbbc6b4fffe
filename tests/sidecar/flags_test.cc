/*
 * Exercises the option parser from its value readers upward. parseInteger and parseTruth turn one
 * argument's text into a value or an error. A FlagSet binds named options to caller variables
 * through addSwitch, addString and addInteger. Its parse walks the arguments, writes each value
 * through its bound pointer, and returns the arguments left once options end. A help request comes
 * back as an error matching errHelp, and any other failure as an error whose text is compared
 * exactly. usage renders the declared options sorted by name.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using base::flags::FlagSet;

// Prefixes 0x, 0o, a bare leading 0 and 0b select bases 16, 8, 8 and 2, in either letter case,
// after an optional sign. For example, 0x1F40 is 4096 + 15·256 + 4·16 = 8000, and 017500 is 4096 +
// 7·512 + 5·64 = 8000. The minimum is reachable as -0x8000000000000000 even though that magnitude
// alone exceeds the maximum. One past either end, an empty digit run, a digit outside the base
// such as 08, and any blank, separator, fraction or exponent are all rejected.
TEST(ParseInteger, AcceptsEveryBaseAndTheSigned64BitRange) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
  };
  const int64_t min = std::numeric_limits<int64_t>::min();
  const int64_t max = std::numeric_limits<int64_t>::max();
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"8000", true, 8000},
      {"+12", true, 12},
      {"-12", true, -12},
      {"0x1F40", true, 8000},
      {"0X1f40", true, 8000},
      {"0o17500", true, 8000},
      {"017500", true, 8000},
      {"-017", true, -15},
      {"0b1111101000000", true, 8000},
      {"0B11", true, 3},
      {"9223372036854775807", true, max},
      {"-9223372036854775808", true, min},
      {"0x7fffffffffffffff", true, max},
      {"-0x8000000000000000", true, min},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"0x10000000000000000", false, 0},
      {"99999999999999999999999", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"0x", false, 0},
      {"0b", false, 0},
      {"08", false, 0},
      {"0b2", false, 0},
      {"12a", false, 0},
      {" 12", false, 0},
      {"1_000", false, 0},
      {"1.5", false, 0},
      {"1e3", false, 0},
  };
  for (const Case& c : cases) {
    auto got = base::flags::parseInteger(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    // The value is compared only when both sides expect success, so a mismatched ok flag is
    // reported once and a failed result is never dereferenced.
    if (got.ok() && c.ok) {
      EXPECT_EQ(*got, c.value) << c.text;
    }
  }
}

// Only all-lower, all-upper and capitalised spellings count. Mixed case, other words and text with
// a trailing blank fail rather than fall back to false.
TEST(ParseTruth, AcceptsExactlyTheTwelveSpellings) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto got = base::flags::parseTruth(yes);
    ASSERT_TRUE(got.ok()) << yes;
    EXPECT_TRUE(*got) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto got = base::flags::parseTruth(no);
    ASSERT_TRUE(got.ok()) << no;
    EXPECT_FALSE(*got) << no;
  }
  for (const char* bad : {"", "yes", "no", "tRUE", "2", "true "}) {
    EXPECT_FALSE(base::flags::parseTruth(bad).ok()) << bad;
  }
}

// Receives the three options' values; rest holds the expected leftover arguments.
struct Parsed {
  bool verbose = false;
  std::string name;
  int64_t count = 0;
  std::vector<std::string> rest;
};

enum class Outcome { kOk, kHelp, kError };

// Every case starts from the defaults verbose false, name empty and count 7, so a 7 in an
// expectation means count was left untouched. One or two dashes are accepted, the value splits at
// the first '=', and a later repeat overwrites an earlier one. A bare '-' or the first non-option
// stops parsing and is kept, and only the first '--' is dropped. Help wins only if reached before
// an error, and messages always name the option with a single dash.
TEST(FlagSet, ParsesOptionsAndStopsWhereOptionsEnd) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    Parsed want;          // for ok
    std::string message;  // for error: the exact message
  };
  const std::vector<Case> cases = {
      {{}, Outcome::kOk, {false, "", 7, {}}, ""},
      {{"--name", "x", "-count=9"}, Outcome::kOk, {false, "x", 9, {}}, ""},
      {{"-name=a=b", "--count", "-3"}, Outcome::kOk, {false, "a=b", -3, {}}, ""},
      {{"--name="}, Outcome::kOk, {false, "", 7, {}}, ""},
      // A valued option takes the next argument even when it looks like an option.
      {{"--name", "--count"}, Outcome::kOk, {false, "--count", 7, {}}, ""},
      {{"--name", "a", "--name", "b"}, Outcome::kOk, {false, "b", 7, {}}, ""},
      {{"--verbose"}, Outcome::kOk, {true, "", 7, {}}, ""},
      {{"-verbose=false"}, Outcome::kOk, {false, "", 7, {}}, ""},
      {{"-verbose=T", "-verbose=0"}, Outcome::kOk, {false, "", 7, {}}, ""},
      // A switch never takes the next argument.
      {{"--verbose", "false"}, Outcome::kOk, {true, "", 7, {"false"}}, ""},
      {{"--verbose", "--", "--count=1"}, Outcome::kOk, {true, "", 7, {"--count=1"}}, ""},
      {{"-", "--verbose"}, Outcome::kOk, {false, "", 7, {"-", "--verbose"}}, ""},
      {{"file", "--verbose"}, Outcome::kOk, {false, "", 7, {"file", "--verbose"}}, ""},
      {{"--count", "0x10", "x", "--", "y"}, Outcome::kOk, {false, "", 16, {"x", "--", "y"}}, ""},
      {{"-h"}, Outcome::kHelp, {}, ""},
      {{"--h"}, Outcome::kHelp, {}, ""},
      {{"-help"}, Outcome::kHelp, {}, ""},
      {{"--help", "--nope"}, Outcome::kHelp, {}, ""},
      {{"--nope", "--help"}, Outcome::kError, {}, "unknown option: -nope"},
      {{"--verbose=yes"},
       Outcome::kError,
       {},
       "invalid value \"yes\" for option -verbose: not a truth value"},
      {{"--count", "12x"},
       Outcome::kError,
       {},
       "invalid value \"12x\" for option -count: not an integer"},
      {{"--count=9223372036854775808"},
       Outcome::kError,
       {},
       "invalid value \"9223372036854775808\" for option -count: out of range"},
      {{"--count"}, Outcome::kError, {}, "option needs a value: -count"},
      {{"---count=1"}, Outcome::kError, {}, "malformed option: ---count=1"},
      {{"-=1"}, Outcome::kError, {}, "malformed option: -=1"},
  };
  for (const Case& c : cases) {
    std::string label;
    // Brackets keep argument boundaries visible in failure output, e.g. [--name][x].
    for (const auto& a : c.args) label += "[" + a + "]";
    Parsed got;
    // A fresh FlagSet per case keeps values written by one case from leaking into the next.
    FlagSet flags("tool");
    flags.addSwitch("verbose", &got.verbose, false, "talk more");
    flags.addString("name", &got.name, "", "a name");
    flags.addInteger("count", &got.count, 7, "how many");
    auto rest = flags.parse(c.args);
    switch (c.outcome) {
      case Outcome::kOk:
        ASSERT_TRUE(rest.ok()) << label << ": " << rest.error().text();
        EXPECT_EQ(got.verbose, c.want.verbose) << label;
        EXPECT_EQ(got.name, c.want.name) << label;
        EXPECT_EQ(got.count, c.want.count) << label;
        EXPECT_EQ(*rest, c.want.rest) << label;
        break;
      case Outcome::kHelp:
        ASSERT_FALSE(rest.ok()) << label;
        EXPECT_TRUE(rest.error().is(base::flags::errHelp())) << label;
        break;
      case Outcome::kError:
        ASSERT_FALSE(rest.ok()) << label;
        EXPECT_FALSE(rest.error().is(base::flags::errHelp())) << label;
        EXPECT_EQ(rest.error().text(), c.message) << label;
        break;
    }
  }
}

// Once a switch named h is declared, -h sets it and parse succeeds instead of returning the help
// error.
TEST(FlagSet, HelpIsAnOrdinaryOptionWhenDeclared) {
  bool help = false;
  FlagSet flags("tool");
  flags.addSwitch("h", &help, false, "help");
  auto rest = flags.parse({"-h"});
  ASSERT_TRUE(rest.ok());
  EXPECT_TRUE(help);
}

// Options are added out of order and must come out sorted by name. Valued options show their kind,
// int or string, while switches show none. A default is printed only when it is not zero, empty or
// false, and a string default is quoted with its inner quote escaped, so x"y prints as "x\"y".
TEST(FlagSet, UsageListsOptionsAlphabeticallyWithKindsAndNonZeroDefaults) {
  bool b1 = false, b2 = false;
  std::string s1, s2;
  int64_t i1 = 0, i2 = 0;
  FlagSet flags("tool");
  flags.addString("zeta", &s1, "", "zeta text");
  flags.addInteger("alpha", &i1, 8000, "alpha count");
  flags.addSwitch("mid", &b1, false, "mid switch");
  flags.addSwitch("on", &b2, true, "on switch");
  flags.addString("name", &s2, "x\"y", "name text");
  flags.addInteger("zero", &i2, 0, "zero count");
  EXPECT_EQ(flags.usage(),
            "Usage of tool:\n"
            "  -alpha int\n"
            "    \talpha count (default 8000)\n"
            "  -mid\n"
            "    \tmid switch\n"
            "  -name string\n"
            "    \tname text (default \"x\\\"y\")\n"
            "  -on\n"
            "    \ton switch (default true)\n"
            "  -zero int\n"
            "    \tzero count\n"
            "  -zeta string\n"
            "    \tzeta text\n");
}

}  // namespace
