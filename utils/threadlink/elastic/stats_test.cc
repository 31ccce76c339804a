#include "elastic/stats.h"

#include <gtest/gtest.h>

namespace threadlink {
namespace {

class StringSource : public platform::ByteSource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  platform::Status Next(std::string_view* chunk) override {
    *chunk = done_ ? std::string_view() : std::string_view(s_);
    done_ = true;
    return platform::Status::OK();
  }

 private:
  std::string s_;
  bool done_ = false;
};

TEST(StatsTest, CountFromThePath) {
  struct Case {
    std::string reply;
    double want;
  } cases[] = {
      {R"({"indices":{"dide":{"primaries":{"docs":{"count":1234}}}}})", 1234},
      {R"({"indices":{"dide":{"primaries":{"docs":{"count":1234.9}}}}})", 1234.9},
      {R"({"_shards":{"total":10},"_all":{"primaries":{"docs":{"count":1}}},)"
       R"("indices":{"other":{"primaries":{"docs":{"count":5}}},)"
       R"("dide":{"total":{"docs":{"count":99}},"primaries":{"store":{},"docs":{"deleted":3,"count":42}}}}})",
       42},
      {R"({"INDICES":{"dide":{"primaries":{"docs":{"count":7}}}}})", 7},
      {R"({"indices":{"dide":{"primaries":{"docs":{"count":1}}},"dide":{"primaries":{"docs":{"count":2}}}}})",
       2},
      {R"({"indices":{"dide":{"primaries":{"docs":{"count":0}}}}} trailing)", 0},
      // An alias: the reply files the documents under the indices behind it.
      {R"({"_all":{"primaries":{"docs":{"count":30}}},)"
       R"("indices":{"dide-1":{"primaries":{"docs":{"count":10}}},"dide-2":{"primaries":{"docs":{"count":20}}}}})",
       30},
      {R"({"indices":{"dide-1":{"primaries":{"docs":{"count":10}}}},"_all":{"primaries":{"docs":{"count":10}}}})",
       10},
  };
  for (const auto& c : cases) {
    StringSource src(c.reply);
    auto r = ReadDocsCount(src, "dide");
    ASSERT_TRUE(r.ok()) << c.reply << " " << r.status().message();
    EXPECT_EQ(r.value(), c.want) << c.reply;
  }
}

TEST(StatsTest, Failures) {
  struct Case {
    std::string reply, error_part;
  } cases[] = {
      {"<html>oops</html>", "invalid character '<'"},
      {"", "end of input"},
      {R"({"indices":5})", "indices"},
      {R"({"indices":{"dide":5}})", "indices.<index>"},
      {R"({"indices":{"other":[1]}})", "indices.<index>"},
      {R"({})", "(indices is missing)"},
      {R"({"indices":null})", "(indices is missing)"},
      {R"({"indices":{"Dide":{"primaries":{"docs":{"count":1}}}}})", "(the index is missing)"},
      {R"({"_all":{"primaries":{}},"indices":{}})", "(the index is missing)"},
      {R"({"_all":{"primaries":{"docs":{"count":"3"}}},"indices":{}})", "(the index is missing)"},
      {R"({"indices":{"dide":{}}})", "(primaries is missing)"},
      {R"({"indices":{"dide":{"primaries":{}}}})", "(primaries.docs is missing)"},
      {R"({"indices":{"dide":{"primaries":{"docs":{}}}}})", "(primaries.docs.count is missing)"},
      {R"({"indices":{"dide":{"primaries":[]}}})",
       "an array at indices.dide.primaries, where an object"},
      {R"({"indices":{"dide":{"primaries":{"docs":"x"}}}})",
       "a string at indices.dide.primaries.docs"},
      {R"({"indices":{"dide":{"primaries":{"docs":{"count":"12"}}}}})",
       "a string at indices.dide.primaries.docs.count, where a number"},
      {R"({"indices":{"dide":{"primaries":{"docs":{"count":null}}}}})",
       "null at indices.dide.primaries.docs.count"},
  };
  for (const auto& c : cases) {
    StringSource src(c.reply);
    auto r = ReadDocsCount(src, "dide");
    ASSERT_FALSE(r.ok()) << c.reply;
    EXPECT_NE(r.status().message().find(c.error_part), std::string::npos)
        << c.reply << " -> " << r.status().message();
  }
}

TEST(StatsTest, TheCountsAnswer) {
  const struct Case {
    std::string reply;
    double want;        // when error is empty
    std::string error;  // a part of the error
  } cases[] = {
      {R"({"count":1500,"_shards":{"total":1,"successful":1,"failed":0}})", 1500, ""},
      {R"({"_shards":{"total":1},"count":0})", 0, ""},
      {R"({"count":1,"count":2})", 2, ""},
      {R"({"count":"1500"})", 0, "the count holds a string at count, where a number was expected"},
      {R"({"_shards":{"total":1}})", 0, "the count's answer has no count"},
      {R"([1500])", 0, ""},
      {"not json", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    StringSource source(c.reply);
    auto got = ReadCountAnswer(source);
    const bool ok = c.error.empty() && c.reply.front() == '{';
    ASSERT_EQ(got.ok(), ok) << (got.ok() ? "" : got.status().message());
    if (ok) {
      EXPECT_EQ(got.value(), c.want);
    } else if (!c.error.empty()) {
      EXPECT_NE(got.status().message().find(c.error), std::string::npos) << got.status().message();
    }
  }
}

}  // namespace
}  // namespace threadlink
