/*
 * Checks the written JSON byte for byte: the order of keys, the escaping of strings and the
 * reported place of the topic. One test also sends a document through ReadESRes to see that
 * writing and reading agree.
 */
#include <gtest/gtest.h>

#include "d2ad/json.h"
#include "platform/quote.h"

namespace d2ad {
namespace {

// Empty fields are still written, as "", so the set of keys does not depend on the document.
TEST(JsonWriterTest, DocumentHasTheTwelveKeysInOrder) {
  ESDoc d;
  d.MsgID = "m1";
  EXPECT_EQ(ToJSON(d),
            R"({"echo":"","subg":"","to":"","author":"","message":"","date":"","msgid":"m1",)"
            R"("tags":"","repto":"","address":"","topicid":"","misplaced":""})");
  EXPECT_EQ(ToJSON(ESDoc{}),
            R"({"echo":"","subg":"","to":"","author":"","message":"","date":"","msgid":"",)"
            R"("tags":"","repto":"","address":"","topicid":"","misplaced":""})");
}

TEST(JsonWriterTest, EveryFieldLandsUnderItsKey) {
  // The values are given by position, so they follow the order of ESDoc's members. The twelve
  // written ones all differ, so two swapped fields would change the text.
  ESDoc d{"e", "s", "t", "a", "m", "d", "i", "g", "r", "ad", "tp", "yes", "", 0, ""};
  EXPECT_EQ(ToJSON(d),
            R"({"echo":"e","subg":"s","to":"t","author":"a","message":"m","date":"d","msgid":"i",)"
            R"("tags":"g","repto":"r","address":"ad","topicid":"tp","misplaced":"yes"})");
}

TEST(JsonWriterTest, KeptMembersFollowTheTwelveKeys) {
  ESDoc d;
  // The space inside [1, 2] shows that the members are copied as they stand, not parsed and
  // written anew.
  d.Extra = R"("views":3,"flags":[1, 2])";
  EXPECT_EQ(
      ToJSON(d),
      R"({"echo":"","subg":"","to":"","author":"","message":"","date":"","msgid":"",)"
      R"("tags":"","repto":"","address":"","topicid":"","misplaced":"","views":3,"flags":[1, 2]})");
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"a<b & \"c\"\n", R"("a\u003cb \u0026 \"c\"\n")"},
      {"back\\slash", R"("back\\slash")"},
      {"\r\t", R"("\r\t")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {std::string("\x00\x01\x08\x0b\x0c\x1f", 6), R"("\u0000\u0001\u0008\u000b\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xff", R"("\ufffd")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // truncated three-byte sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xc0\x80", R"("\ufffd\ufffd")"},            // overlong
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x80\xa9", R"("\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself
      {"Тема: привет", "\"Тема: привет\""},
      {"😀/é", "\"😀/é\""},
      {"\xe2\x80\x94 \xe2\x82\xac \xe2\x80\xa7",
       "\"\xe2\x80\x94 \xe2\x82\xac \xe2\x80\xa7\""},  // other E2 runes
      {"\xe2\x80\xa8\xe2\x80\xa9<", R"("\u2028\u2029\u003c")"},
  };
  // Alone, and amid text long enough (and at offsets enough) for the block scans.
  const std::string pads[] = {"", std::string(17, 'x'), "\xd0\x96\xd0\x96 " + std::string(30, 'y')};
  // The pads put each case at offsets 0, 17 and 35. With 17, a first block of sixteen bytes holds
  // no stop and the case begins at the second byte of the next one. The third pad opens with
  // two-byte letters, so the text around the case is not ASCII alone.
  for (const auto& c : cases) {
    for (const auto& pad : pads) {
      std::string out;
      AppendJSONString(&out, pad + c.in + pad);
      // The expected text carries its own quotes; they are cut off here so that the pads can stand
      // inside the outer pair.
      EXPECT_EQ(out, "\"" + pad + c.want.substr(1, c.want.size() - 2) + pad + "\"")
          << platform::Quote(c.in) << " with " << pad.size() << " bytes around";
    }
  }
}

TEST(JsonWriterTest, WrittenDocumentReadsBackTheSame) {
  // The texts mix Cyrillic, angle brackets, a newline, a tab, quotes, a backslash and U+2028, so
  // escapes of several kinds must be undone by the reader.
  ESDoc d{"echo",
          "Тема <1>",
          "All",
          "Автор",
          "line1\nline2\t\"q\" \\ & \xe2\x80\xa8 end",
          "2020-01-02T03:04:05",
          "<id@host>",
          "t",
          "<parent@host>",
          "2:5020/1",
          "",
          "",
          "",
          0,
          ""};
  ESRes res;
  // ReadESRes takes a whole search answer, so the document is wrapped as the _source of a single
  // hit.
  std::string body = R"({"hits":{"total":1,"hits":[{"_source":)" + ToJSON(d) + "}]}}";
  ASSERT_TRUE(ReadESRes(body, &res).ok());
  // Stops the test here if there is no hit, since the next line indexes the first one.
  ASSERT_EQ(res.Hits.Hits.size(), 1u);
  EXPECT_EQ(res.Hits.Hits[0].Source, d);
}

}  // namespace
}  // namespace d2ad

namespace d2ad {
namespace {

// The place of the topic's value is where the writing put it, whatever the texts before it hold.
TEST(JsonWriterTest, TellsWhereTheTopicStands) {
  for (const char* topic : {"", "0b1c2d3e-1111-4222-8333-944455556666", "a\"b<c"}) {
    ESDoc d;
    // A search for the key in the finished text could be misled by this value; offsets taken
    // during the writing cannot.
    d.Subg = ",\"topicid\":\"decoy\"";
    d.TopicID = topic;
    std::string out = "prefix";
    size_t from = 0, to = 0;
    AppendJSON(&out, d, &from, &to);
    std::string quoted;
    AppendJSONString(&quoted, topic);
    // The range includes the quotes, so an empty topic gives a range of two bytes, not an empty
    // one.
    EXPECT_EQ(out.substr(from, to - from), quoted) << topic;
    // 6 is the length of "prefix": the text already in the string is kept, and the object after it
    // is the same as one written alone.
    EXPECT_EQ(out.substr(6), ToJSON(d));
  }
}

}  // namespace
}  // namespace d2ad
