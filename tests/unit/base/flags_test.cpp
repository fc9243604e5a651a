/*
 * Tests a command-line flag parser. Each test builds a fresh Parsed, which registers options on a
 * FlagSet, then calls parse with an argument list and an error stream. It checks the bound
 * variables, the leftover arguments from rest(), the returned Result and the stream text. Errors
 * print a one-line message before the usage text, while help prints only the usage. splitCSV is
 * tested at the end for trimming and dropping empty items.
 */
#include "base/flags.h"
#include "base/split_csv.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quillon {
namespace {

// Holds the bound variables next to their FlagSet so each case starts fresh; a parse with no
// arguments leaves them at the registered defaults, so name and do differ from these initializers.
struct Parsed {
  std::string s = "";
  int64_t n = 0;
  bool b = false, on = false;
  FlagSet fs{"./prog"};
  Parsed() {
    fs.stringVar(&s, "name", "localhost:9090", "a text");
    fs.intVar(&n, "c", 8, "a number");
    fs.boolVar(&b, "x", false, "a switch");
    fs.boolVar(&on, "do", true, "on by default");
  }
};

TEST(FlagSet, AcceptsTheUsualForms) {
  // The cases show the parser's rules. A boolean takes a value only in the -x=v form, so -do false
  // leaves do true and false becomes positional. Integers accept 0x, leading-zero octal and
  // underscores (010 gives 8, 1_000 gives 1000). Parsing stops at --, which is dropped, or at the
  // first non-flag, and a lone - is positional.
  struct Case {
    std::vector<std::string> args;
    std::string s;
    int64_t n;
    bool b, on;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "localhost:9090", 8, false, true, {}},
      {{"-name", "v", "-c", "3"}, "v", 3, false, true, {}},
      {{"--name=v", "--c=0x10"}, "v", 16, false, true, {}},
      {{"-c=-5", "-x"}, "localhost:9090", -5, true, true, {}},
      {{"-do=false", "-x=true"}, "localhost:9090", 8, true, false, {}},
      {{"-do", "false"}, "localhost:9090", 8, false, true, {"false"}},
      {{"-c", "1_000", "--", "-x"}, "localhost:9090", 1000, false, true, {"-x"}},
      {{"-c", "010", "pos", "-x"}, "localhost:9090", 8, false, true, {"pos", "-x"}},
      {{"-name", "", "-"}, "", 8, false, true, {"-"}},
  };
  for (const auto& c : cases) {
    Parsed p;
    std::ostringstream err;
    // ASSERT ends the test at the first failing case and shows the parser's own message from err.
    ASSERT_EQ(p.fs.parse(c.args, err), FlagSet::Result::Ok) << err.str();
    EXPECT_EQ(p.s, c.s);
    EXPECT_EQ(p.n, c.n);
    EXPECT_EQ(p.b, c.b);
    EXPECT_EQ(p.on, c.on);
    EXPECT_EQ(p.fs.rest(), c.rest);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(FlagSet, RefusesBadInputWithTheParsersMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string first;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-c", "abc"}, "invalid value \"abc\" for flag -c: parse error"},
      {{"-c", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -c: value out of range"},
      {{"-c", "1__0"}, "invalid value \"1__0\" for flag -c: parse error"},
      {{"-x=maybe"}, "invalid boolean value \"maybe\" for -x: parse error"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"---c"}, "bad flag syntax: ---c"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    Parsed p;
    std::ostringstream err;
    // Every error yields Result::Error, never a partial Ok.
    EXPECT_EQ(p.fs.parse(c.args, err), FlagSet::Result::Error);
    // The stream must hold exactly one message line followed by the full usage text, so a second
    // message would fail the comparison.
    EXPECT_EQ(err.str(), c.first + "\n" + p.fs.usage());
  }
}

TEST(FlagSet, HelpPrintsUsage) {
  for (std::string h : {"-h", "-help", "--help"}) {
    Parsed p;
    std::ostringstream err;
    // All three help spellings return Help rather than Error, and write only the usage.
    EXPECT_EQ(p.fs.parse({h}, err), FlagSet::Result::Help);
    EXPECT_EQ(err.str(), p.fs.usage());
  }
}

TEST(FlagSet, UsageLayout) {
  Parsed p;
  p.fs.stringVar(&p.s, "multi", "", "first line\nsecond line");
  // Options are listed sorted by name. A false-default boolean with one help line stays on one
  // line after a tab, while other options show their type and put each help line on its own
  // indented line. Defaults are shown except a false boolean or an empty string, as for multi.
  EXPECT_EQ(p.fs.usage(),
            "Usage of ./prog:\n"
            "  -c int\n"
            "    \ta number (default 8)\n"
            "  -do\n"
            "    \ton by default (default true)\n"
            "  -multi string\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -name string\n"
            "    \ta text (default \"localhost:9090\")\n"
            "  -x\ta switch\n");
}

TEST(FlagSet, CustomOptionsAndWhatWasGiven) {
  Parsed p;
  std::string seen;
  // The callback returns empty text to accept a value, or a reason that the parser puts into its
  // error; "int" is the type name and "2" the default text shown in usage. For "3", '3' - '0' is
  // odd, so it returns "not even".
  p.fs.funcVar("even", "int", "2", "an even number", [&](const std::string& v) {
    if (v.empty() || (v.back() - '0') % 2) return std::string("not even");
    seen = v;
    return std::string();
  });
  std::ostringstream err;
  ASSERT_EQ(p.fs.parse({"-even", "14", "-c", "3"}, err), FlagSet::Result::Ok);
  EXPECT_EQ(seen, "14");
  // isSet is true only for options named on the command line, not for ones left at their defaults.
  EXPECT_TRUE(p.fs.isSet("even"));
  EXPECT_TRUE(p.fs.isSet("c"));
  EXPECT_FALSE(p.fs.isSet("name"));
  EXPECT_EQ(p.fs.parse({"-even=3"}, err), FlagSet::Result::Error);
  // find is used because the usage text follows the message in err.
  EXPECT_NE(err.str().find("invalid value \"3\" for flag -even: not even\n"), std::string::npos);
  EXPECT_NE(p.fs.usage().find("  -even int\n    \tan even number (default 2)\n"),
            std::string::npos);
}

TEST(SplitCSV, TrimsAndDropsEmptyItems) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitCSV(""), V{});
  EXPECT_EQ(splitCSV(" , ,"), V{});
  // Items are split on commas only, with surrounding spaces and tabs trimmed, so the colons in the
  // next case stay inside one item.
  EXPECT_EQ(splitCSV(" a , ,b\t,c"), (V{"a", "b", "c"}));
  EXPECT_EQ(splitCSV("stun:h:1"), V{"stun:h:1"});
}

}  // namespace
}  // namespace quillon
