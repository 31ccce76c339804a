#include "main/options.h"

#include <gtest/gtest.h>

namespace threadlink {
namespace {

const std::string kUsage =
    "Usage of ./threadlink:\n"
    "  -cacert string\n"
    "    \tPEM file of the certificate authorities to trust, in place of the system's\n"
    "  -dry-run\n"
    "    \tRead and decide as usual, but send no bulk request; the log ends with what a run would have done\n"
    "  -es string\n"
    "    \tElasticsearch URL (default \"http://127.0.0.1:9200\")\n"
    "  -esType string\n"
    "    \tElasticsearch document type (default \"post\")\n"
    "  -from int\n"
    "    \tScroll from\n"
    "  -index string\n"
    "    \tElasticsearch index (default \"dide\")\n"
    "  -step int\n"
    "    \tScroll step (default 100)\n"
    "Exit status: 0 when everything was counted, read and written; 1 when the run stopped\n"
    "(a failed page: nothing is written back then); 2 for the command line; 3 when the run\n"
    "went to its end but the count or some writes failed (its last log line tells how many).\n";

TEST(OptionsTest, ValuesAndDefaults) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  } cases[] = {
      {{}, {"http://127.0.0.1:9200", "dide", "post", 100, 0, ""}},
      {{"-step=50", "-from", "200"}, {"http://127.0.0.1:9200", "dide", "post", 50, 200, ""}},
      {{"-index", "foo", "extra", "words"}, {"http://127.0.0.1:9200", "foo", "post", 100, 0, ""}},
      {{"-step", "0x20"}, {"http://127.0.0.1:9200", "dide", "post", 32, 0, ""}},
      {{"-step", "010"}, {"http://127.0.0.1:9200", "dide", "post", 8, 0, ""}},
      {{"--es=http://es:9200", "-esType", "msg", "-from", "-5"},
       {"http://es:9200", "dide", "msg", 100, -5, ""}},
      {{"-index", "a", "-index", "b"}, {"http://127.0.0.1:9200", "b", "post", 100, 0, ""}},
  };
  for (const auto& c : cases) {
    std::string out;
    auto o = ParseOptions("./threadlink", c.args, &out);
    ASSERT_TRUE(o.has_value()) << ::testing::PrintToString(c.args) << out;
    EXPECT_EQ(o->es, c.want.es);
    EXPECT_EQ(o->index, c.want.index);
    EXPECT_EQ(o->esType, c.want.esType);
    EXPECT_EQ(o->step, c.want.step);
    EXPECT_EQ(o->from, c.want.from);
    EXPECT_EQ(o->cacert, c.want.cacert);
    EXPECT_EQ(out, "");
  }
}

TEST(OptionsTest, UsageTextAndErrorsByteForByte) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // printed before the usage text; empty for help
  } cases[] = {
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--h"}, ""},
      {{"--help"}, ""},
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"-index"}, "flag needs an argument: -index"},
      {{"-step", "abc"},
       "invalid value \"abc\" for flag -step: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"-from", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -from: strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
      {{"---step=1"}, "bad flag syntax: ---step=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-step", "0"},
       "invalid value \"0\" for flag -step: the scroll step must be greater than zero"},
      {{"-step=-3"},
       "invalid value \"-3\" for flag -step: the scroll step must be greater than zero"},
  };
  for (const auto& c : cases) {
    std::string out;
    auto o = ParseOptions("./threadlink", c.args, &out);
    EXPECT_FALSE(o.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out, c.message.empty() ? kUsage : c.message + "\n" + kUsage)
        << ::testing::PrintToString(c.args);
  }
}

TEST(OptionsTest, UsageNamesTheProgramAsInvoked) {
  std::string out;
  ParseOptions("/usr/local/bin/threadlink", {"-h"}, &out);
  EXPECT_EQ(out.substr(0, out.find('\n')), "Usage of /usr/local/bin/threadlink:");
}

TEST(OptionsTest, BuildConf) {
  Conf c = BuildConf({"http://h:1", "i", "t", 7, 9, ""});
  EXPECT_EQ(c.ES.Host, "http://h:1");
  EXPECT_EQ(c.ES.Index, "i");
  EXPECT_EQ(c.ES.Type, "t");
  EXPECT_EQ(c.Step, 7);
  EXPECT_EQ(c.From, 9);
  EXPECT_EQ(c.ScrollID, "");
}

}  // namespace
}  // namespace threadlink
