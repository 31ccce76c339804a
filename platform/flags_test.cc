#include "platform/flags.h"

#include <gtest/gtest.h>

namespace platform::flags {
namespace {

TEST(ParseIntTest, Forms) {
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
    std::string err;
  } cases[] = {
      {"0", true, 0, ""},
      {"100", true, 100, ""},
      {"-5", true, -5, ""},
      {"+7", true, 7, ""},
      {"0x20", true, 32, ""},
      {"0X1f", true, 31, ""},
      {"-0x10", true, -16, ""},
      {"010", true, 8, ""},
      {"-010", true, -8, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"0x7fffffffffffffff", true, INT64_MAX, ""},
      {"9223372036854775808", false, 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", false, 0,
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"abc", false, 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"", false, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", false, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"0x", false, 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"08", false, 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"1.5", false, 0, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {" 1", false, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"99999999999999999999x", false, 0,
       "strconv.ParseInt: parsing \"99999999999999999999x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r.value(), c.want) << c.in;
    } else {
      EXPECT_EQ(r.status().message(), c.err) << c.in;
    }
  }
}

struct Parsed {
  FlagSet::Outcome outcome;
  std::string name;
  int64_t n;
  std::vector<std::string> rest;
};

Parsed ParseArgs(std::vector<std::string> args) {
  FlagSet fs("prog");
  std::string* name = fs.String("name", "def", "a name");
  int64_t* n = fs.Int("n", 1, "a number");
  auto out = fs.Parse(args);
  return {out, *name, *n, fs.Args()};
}

TEST(FlagSetTest, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    int64_t n;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "def", 1, {}},
      {{"-name", "x"}, "x", 1, {}},
      {{"--name=x"}, "x", 1, {}},
      {{"-name="}, "", 1, {}},
      {{"-name", "-n"}, "-n", 1, {}},
      {{"-n", "-5"}, "def", -5, {}},
      {{"-n=2", "-n", "3"}, "def", 3, {}},
      {{"-n", "2", "word", "-name", "x"}, "def", 2, {"word", "-name", "x"}},
      {{"-", "-n", "2"}, "def", 1, {"-", "-n", "2"}},
      {{"--", "-n", "2"}, "def", 1, {"-n", "2"}},
      {{"-name=a=b"}, "a=b", 1, {}},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    ASSERT_TRUE(p.outcome.ok) << ::testing::PrintToString(c.args) << p.outcome.output;
    EXPECT_EQ(p.name, c.name) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.n, c.n) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.rest, c.rest) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSetTest, FailuresPrintTheMessageThenTheUsage) {
  const std::string usage =
      "Usage of prog:\n"
      "  -n int\n"
      "    \ta number (default 1)\n"
      "  -name string\n"
      "    \ta name (default \"def\")\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: the usage text alone
  } cases[] = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-help=1"}, ""},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-n", "abc"},
       "invalid value \"abc\" for flag -n: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"-n=1e3"},
       "invalid value \"1e3\" for flag -n: strconv.ParseInt: parsing \"1e3\": invalid syntax"},
      {{"---n"}, "bad flag syntax: ---n"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    EXPECT_FALSE(p.outcome.ok) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome.output, c.message.empty() ? usage : c.message + "\n" + usage)
        << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSetTest, Switches) {
  struct Case {
    std::vector<std::string> args;
    bool ok, on;
    std::vector<std::string> rest;
    std::string message;
  } cases[] = {
      {{}, true, false, {}, ""},
      {{"-dry"}, true, true, {}, ""},
      {{"--dry"}, true, true, {}, ""},
      {{"-dry", "word"}, true, true, {"word"}, ""},  // the next argument is no value
      {{"-dry=false"}, true, false, {}, ""},
      {{"-dry=T"}, true, true, {}, ""},
      {{"-dry", "-dry=0"}, true, false, {}, ""},
      {{"-dry=yes"}, false, false, {},
       "invalid boolean value \"yes\" for -dry: strconv.ParseBool: parsing \"yes\": invalid "
       "syntax"},
  };
  const std::string usage = "Usage of prog:\n  -dry\n    \tread only\n  -n int\n    \ta number\n";
  for (const auto& c : cases) {
    FlagSet fs("prog");
    bool* dry = fs.Bool("dry", false, "read only");
    fs.Int("n", 0, "a number");
    auto out = fs.Parse(c.args);
    ASSERT_EQ(out.ok, c.ok) << ::testing::PrintToString(c.args) << out.output;
    if (!c.ok) {
      EXPECT_EQ(out.output, c.message + "\n" + usage);
      continue;
    }
    EXPECT_EQ(*dry, c.on) << ::testing::PrintToString(c.args);
    EXPECT_EQ(fs.Args(), c.rest) << ::testing::PrintToString(c.args);
  }
  FlagSet on("prog");
  on.Bool("dry", true, "read only");
  EXPECT_EQ(on.Usage(), "Usage of prog:\n  -dry\n    \tread only (default true)\n");
}

TEST(FlagsTest, DeclaredInUsageOrder) {
  FlagSet fs("prog");
  fs.String("url", "http://h", "where");
  fs.Bool("dry", true, "read only");
  fs.Int("n", -7, "a number");
  fs.String("cert", "", "a file");
  fs.SetEpilogue("end\n");
  const auto d = fs.Declared();
  ASSERT_EQ(d.size(), 4u);
  const std::string want[][4] = {{"cert", "a file", "string", ""},
                                 {"dry", "read only", "", "true"},
                                 {"n", "a number", "int", "-7"},
                                 {"url", "where", "string", "http://h"}};
  for (size_t i = 0; i < d.size(); ++i) {
    EXPECT_EQ(d[i].name, want[i][0]);
    EXPECT_EQ(d[i].usage, want[i][1]);
    EXPECT_EQ(d[i].kind, want[i][2]);
    EXPECT_EQ(d[i].def, want[i][3]);
  }
  EXPECT_EQ(fs.Epilogue(), "end\n");
}

}  // namespace
}  // namespace platform::flags
