// Reading a _source as its bytes: only when they are exactly what writing its document gives,
// and then with the same document as decoding gives.
#include <gtest/gtest.h>

#include "d2ad/json.h"

namespace d2ad {
namespace {

struct Case {
  const char* name;
  std::string source;
  bool taken;  // read as its bytes
};

std::string Answer(const std::string& source) {
  return "{\"_scroll_id\":\"s\",\"hits\":{\"total\":1,\"hits\":[{\"_id\":\"m1\",\"_source\":" + source +
         "}]}}";
}

ESDoc Sample() {
  ESDoc d;
  d.Echo = "ru.fido";
  d.Subg = "Re: вопрос <tag> & \"quoted\"";
  d.To = "All";
  d.Author = "Søren Ærø";
  d.Message = "line\tone\nline two\r\n\\ a\x01 b \xe2\x80\xa8 end € 日本語";
  d.Date = "2020-01-02T03:04:05Z";
  d.MsgID = "m1@fido";
  d.Repto = "m0@fido";
  d.TopicID = "0b1c2d3e-1111-4222-8333-944455556666";
  d.Misplaced = "";
  return d;
}

std::string Written(const ESDoc& d) { return ToJSON(d); }

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

// s with the member starting at `a` moved after the one starting at `b`, which follows it.
std::string Swapped(const std::string& s, const std::string& a, const std::string& b) {
  const size_t i = s.find(a), j = s.find(b), k = s.find(",\"", j + 1);
  return s.substr(0, i) + s.substr(j, k - j) + s.substr(i, j - i) + s.substr(k);
}

std::vector<Case> Cases() {
  const std::string w = Written(Sample());
  ESDoc extra = Sample();
  extra.Extra = "\"views\":3,\"flags\" : [1, {\"a\": \"<b>\"}],\"note\":null";
  ESDoc plain = Sample();
  plain.Subg = plain.Message = plain.Author = "plain";
  return {
      {"escapes of every kind the writer makes", w, true},
      {"no escapes at all", Written(plain), true},
      {"members beyond the twelve, white space inside them", Written(extra), true},
      {"an empty topic", Replace(w, Sample().TopicID, ""), true},
      {"keys in another order", Swapped(w, ",\"to\":\"All\"", ",\"author\":\"S"), false},
      {"a key in another case", Replace(w, "\"subg\":", "\"Subg\":"), false},
      {"white space after a colon", Replace(w, "\"to\":", "\"to\": "), false},
      {"white space before a further member", Written(extra).insert(Written(extra).size() - 1, " "), false},
      {"a further member named like a field", Replace(Written(extra), "\"views\"", "\"MSGID\""), false},
      {"a further member with an escaped key", Replace(Written(extra), "\"views\"", "\"vi\\u0065ws\""), false},
      {"upper-case hex", Replace(w, "\\u003c", "\\u003C"), false},
      {"an escaped solidus", Replace(w, "m1@fido", "m1\\/fido"), false},
      {"a character escaped that the writer copies", Replace(w, "Søren", "S\\u00f8ren"), false},
      {"< as it is", Replace(w, "\\u003ctag", "<tag"), false},
      {"U+2028 as it is", Replace(w, "\\u2028", "\xe2\x80\xa8"), false},
      {"bytes that are not UTF-8", Replace(w, "All", "A\xff"), false},
      {"a null field", Replace(w, "\"to\":\"All\"", "\"to\":null"), false},
      {"a number in a field", Replace(w, "\"to\":\"All\"", "\"to\":7"), false},
      {"a missing field", Replace(w, ",\"tags\":\"\"", ""), false},
      {"a lone surrogate escape", Replace(w, "\\u2028", "\\ud800"), false},
  };
}

TEST(WrittenFormTest, TakenOnlyWhenTheBytesAreWhatWritingGives) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string in = Answer(c.source);
    ESRes decoded, kept;
    ASSERT_TRUE(ReadESRes(in, &decoded).ok());
    ASSERT_TRUE(ReadESRes(in, &kept, nullptr, {.keep_written = true}).ok());
    ASSERT_EQ(kept.Hits.Hits.size(), 1u);
    Hit hit = kept.Hits.Hits[0];
    const ESDoc& want = decoded.Hits.Hits[0].Source;
    EXPECT_EQ(!hit.Written.empty(), c.taken);
    if (!hit.Written.empty()) {
      EXPECT_EQ(std::string(hit.Written), c.source);
      EXPECT_EQ(std::string(hit.Written), ToJSON(want));
      std::string topic;
      AppendJSONString(&topic, want.TopicID);
      EXPECT_EQ(hit.Written.substr(hit.WrittenTopicFrom, hit.WrittenTopicTo - hit.WrittenTopicFrom), topic);
      EXPECT_TRUE(hit.Source.Message.empty());
      hit.Source.Message = want.Message;
    }
    EXPECT_EQ(hit.Source, want);
  }
}

// The text is looked over a window of bytes at a time: an escape, a character the writer
// copies, or one it would have escaped, is found wherever it stands against those windows.
TEST(WrittenFormTest, EveryMarkFoundWhereverItStands) {
  struct Mark {
    const char* text;  // as it stands in the written form, or as it should not
    bool taken;
  };
  const Mark marks[] = {{"\\\"", true},  {"\\n", true}, {"\\u003c", true}, {"\\\\", true},
                        {"\xe2\x82\xac", true}, {"<", false},  {"\\u00e9", false}, {"\\/", false}};
  for (const Mark& m : marks) {
    for (size_t at = 0; at < 140; ++at) {
      ESDoc d = Sample();
      d.Message = std::string(at, 'x') + "#" + std::string(150 - at, 'y');
      std::string source = ToJSON(d);
      source.replace(source.find('#'), 1, m.text);
      const std::string in = Answer(source);  // what a kept source views
      ESRes kept;
      ASSERT_TRUE(ReadESRes(in, &kept, nullptr, {.keep_written = true}).ok());
      const Hit& hit = kept.Hits.Hits.at(0);
      EXPECT_EQ(!hit.Written.empty(), m.taken) << m.text << " at " << at;
      if (!hit.Written.empty()) {
        EXPECT_EQ(hit.Written, source) << m.text << " at " << at;
      }
    }
  }
}

// A source written from text that was not UTF-8 holds \ufffd escapes, which decode to U+FFFD,
// which the writer copies as it is. Given a store, such a source gets its written form made
// there (the escapes in its texts replaced, those inside further members left), the document
// as decoding gives; without one it is decoded.
TEST(WrittenFormTest, ReplacementEscapesGetTheirWrittenFormMade) {
  ESDoc d = Sample();
  d.Message = "bad \xff byte, \\ufffd as text, and U+FFFD itself \xef\xbf\xbd";
  d.Subg = "\xfe";
  d.TopicID = "t\xff";
  d.Extra = "\"note\":\"\\ufffd stays\"";
  const std::string source = ToJSON(d);
  ASSERT_NE(source.find("\\ufffd"), std::string::npos);
  const std::string in = Answer(source) + std::string(" ");
  ESRes decoded;
  ASSERT_TRUE(ReadESRes(in, &decoded).ok());
  const ESDoc& want = decoded.Hits.Hits.at(0).Source;
  const std::string written = ToJSON(want);
  EXPECT_NE(written, source);
  EXPECT_NE(written.find("\\ufffd stays"), std::string::npos);

  ESRes without;
  ASSERT_TRUE(ReadESRes(in, &without, nullptr, {.keep_written = true}).ok());
  EXPECT_TRUE(without.Hits.Hits.at(0).Written.empty());
  EXPECT_EQ(without.Hits.Hits.at(0).Source, want);

  std::string normal = "before";
  ESRes kept;
  ASSERT_TRUE(ReadESRes(in, &kept, nullptr, {.keep_written = true, .normal = &normal}).ok());
  const Hit& hit = kept.Hits.Hits.at(0);
  EXPECT_EQ(hit.Written, written);
  EXPECT_EQ(normal, "before" + written);
  std::string topic;
  AppendJSONString(&topic, want.TopicID);
  EXPECT_EQ(hit.Written.substr(hit.WrittenTopicFrom, hit.WrittenTopicTo - hit.WrittenTopicFrom), topic);
  Hit filled = hit;
  EXPECT_TRUE(filled.Source.Message.empty());
  filled.Source.Message = want.Message;
  EXPECT_EQ(filled.Source, want);
}

// Told which fields to decode, a source kept as its bytes has those (escapes decoded) and no
// other; one that is not in the written form is decoded whole, since its bytes are not kept.
TEST(WrittenFormTest, OnlyTheFieldsAskedForAreDecodedFromKeptBytes) {
  ESDoc d = Sample();
  d.MsgID = "<m1@fido> \"q\"";  // escaped in the written form
  const uint16_t asked = (1u << ESDoc::kMsgID) | (1u << ESDoc::kRepto) | (1u << ESDoc::kSubg);
  const std::string written = Answer(Written(d));
  const std::string other = Answer(Replace(Written(d), "\"to\":", "\"to\": "));
  for (bool kept_form : {true, false}) {
    const std::string& in = kept_form ? written : other;
    ESRes decoded, kept;
    ASSERT_TRUE(ReadESRes(in, &decoded).ok());
    ASSERT_TRUE(ReadESRes(in, &kept, nullptr, {.keep_written = true, .decoded = asked}).ok());
    const Hit& hit = kept.Hits.Hits.at(0);
    const ESDoc& want = decoded.Hits.Hits.at(0).Source;
    if (!kept_form) {
      EXPECT_TRUE(hit.Written.empty());
      EXPECT_EQ(hit.Source, want);
      continue;
    }
    EXPECT_EQ(std::string(hit.Written), Written(d));
    ESDoc only;
    only.MsgID = want.MsgID;
    only.Repto = want.Repto;
    only.Subg = want.Subg;
    EXPECT_EQ(hit.Source, only);
    EXPECT_EQ(hit.Source.MsgID, d.MsgID);
  }
}

// Skimmed, a source whose topic the reader accepts has the fields asked for decoded (and checked
// as reading checks them) and the others passed over: laid out as the written form, its texts are
// looked at only for their quotes and escapes; in another layout its members are read as reading
// reads them, without decoding those not asked for. A source whose topic is refused, or whose
// fields asked for do not read as text, is kept as its bytes, or decoded, as without skimming; an
// answer that does not read fails as it does without.
TEST(WrittenFormTest, SkimmedWhenItsTopicIsAccepted) {
  const std::string w = Written(Sample());
  const std::string topic = Sample().TopicID;
  struct SkimCase {
    const char* name;
    std::string source;
    bool skimmed;
  };
  const SkimCase cases[] = {
      {"the written form", w, true},
      {"< as it is", Replace(w, "\\u003ctag", "<tag"), true},
      {"upper-case hex", Replace(w, "\\u003c", "\\u003C"), true},
      {"an escaped solidus", Replace(w, "line two", "line\\/two"), true},
      {"bytes that are not UTF-8 in a field not read", Replace(w, "\"to\":\"All\"", "\"to\":\"A\xff\""), true},
      {"further members", Written([] { ESDoc d = Sample(); d.Extra = "\"views\":3"; return d; }()), true},
      {"bytes that are not UTF-8 in a field read", Replace(w, "m1@fido", "m1\xff"), false},
      {"a bad escape in a field read", Replace(w, "m1@fido", "m1\\x"), false},
      {"a bad escape in a field not read", Replace(w, "\\u003ctag", "\\u0g3ctag"), false},
      {"a control byte in a field not read", Replace(w, "line\\tone", "line\tone"), false},
      {"another topic", Replace(w, topic, "refused"), false},
      {"keys in another order", Swapped(w, ",\"to\":\"All\"", ",\"author\":\"S"), true},
      {"white space after a colon", Replace(w, "\"to\":", "\"to\": "), true},
      {"a number in a field not read", Replace(w, "\"to\":\"All\"", "\"to\":7"), true},
      {"a missing field", Replace(w, ",\"tags\":\"\"", ""), true},
      {"another program's form", Replace(Replace(Replace(w, "\\u003ctag\\u003e", "<tag>"), "\",\"to\":", "\", \"to\" : "), "\\u2028", "\\u2028 \\/"), true},
      {"a number in a field read", Replace(w, "\"msgid\":\"m1@fido\"", "\"msgid\":7"), false},
      {"another topic in another layout", Replace(Replace(w, topic, "refused"), "\"to\":", "\"to\": "), false},
  };
  const uint16_t asked = (1u << ESDoc::kMsgID) | (1u << ESDoc::kRepto) | (1u << ESDoc::kTopicID);
  const auto accept = [&](std::string_view t) { return t == topic; };
  for (const SkimCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Answer(c.source);
    ESRes plain, kept, skimmed;
    const platform::Status p = ReadESRes(in, &plain);
    const platform::Status k = ReadESRes(in, &kept, nullptr, {.keep_written = true, .decoded = asked});
    const platform::Status s =
        ReadESRes(in, &skimmed, nullptr, {.keep_written = true, .decoded = asked, .skim = accept});
    // An answer that does not read fails as it does without skimming.
    EXPECT_EQ(k.message(), p.message());
    EXPECT_EQ(s.message(), p.message());
    if (!p.ok()) {
      EXPECT_FALSE(c.skimmed);
      continue;
    }
    const Hit& hit = skimmed.Hits.Hits.at(0);
    EXPECT_EQ(!hit.Skimmed.empty(), c.skimmed);
    if (c.skimmed) {
      EXPECT_EQ(hit.Skimmed, c.source);
      EXPECT_TRUE(hit.Written.empty());
      ESDoc want;
      want.MsgID = plain.Hits.Hits.at(0).Source.MsgID;
      want.Repto = plain.Hits.Hits.at(0).Source.Repto;
      want.TopicID = topic;
      EXPECT_EQ(hit.Source, want);
    } else {
      // As read without skimming.
      EXPECT_EQ(hit.Written, kept.Hits.Hits.at(0).Written);
      EXPECT_EQ(hit.Source, kept.Hits.Hits.at(0).Source);
    }
  }
}

// A quote escaped, or a backslash escaped before the closing quote, is told apart wherever it
// stands against the windows the skim looks over.
TEST(WrittenFormTest, SkimFindsEachTextsEndWhereverItStands) {
  for (const char* mark : {"\\\"", "\\\\"}) {
    for (size_t at = 0; at < 140; ++at) {
      ESDoc d = Sample();
      d.Message = std::string(at, 'x') + "#";
      d.MsgID = "id" + std::to_string(at);
      std::string source = ToJSON(d);
      source.replace(source.find('#'), 1, mark);
      const std::string in = Answer(source);
      ESRes skimmed;
      ASSERT_TRUE(ReadESRes(in, &skimmed, nullptr,
                            {.keep_written = true, .decoded = 1u << ESDoc::kMsgID,
                             .skim = [](std::string_view) { return true; }})
                      .ok());
      const Hit& hit = skimmed.Hits.Hits.at(0);
      EXPECT_EQ(hit.Skimmed, source) << mark << " at " << at;
      EXPECT_EQ(hit.Source.MsgID, d.MsgID) << mark << " at " << at;
    }
  }
}

TEST(WrittenFormTest, ASecondSourceIsReadOverTheFirst) {
  ESDoc first = Sample();
  first.Extra = "\"views\":3";
  const std::string in = "{\"hits\":{\"hits\":[{\"_id\":\"m1\",\"_source\":" + ToJSON(first) +
                         ",\"_source\":{\"to\":\"Bob\",\"more\":1}}]}}";
  ESRes decoded, kept;
  ASSERT_TRUE(ReadESRes(in, &decoded).ok());
  ASSERT_TRUE(ReadESRes(in, &kept, nullptr, {.keep_written = true}).ok());
  const Hit& hit = kept.Hits.Hits[0];
  EXPECT_TRUE(hit.Written.empty());
  EXPECT_EQ(hit.Source, decoded.Hits.Hits[0].Source);
  EXPECT_EQ(hit.Source.Message, first.Message);
  EXPECT_EQ(hit.Source.Extra, "\"views\":3,\"more\":1");
  // So too after a first source skimmed.
  ESRes skimmed;
  ASSERT_TRUE(ReadESRes(in, &skimmed, nullptr,
                        {.keep_written = true, .decoded = 1u << ESDoc::kMsgID,
                         .skim = [](std::string_view) { return true; }})
                  .ok());
  EXPECT_TRUE(skimmed.Hits.Hits[0].Skimmed.empty());
  EXPECT_EQ(skimmed.Hits.Hits[0].Source, decoded.Hits.Hits[0].Source);
}

TEST(WrittenFormTest, AnswersCutShortFailAsWhenDecoded) {
  const std::string in = Answer(Written(Sample()));
  for (size_t cut : {in.size() - 3, in.find("\"misplaced\"") + 5, in.find("\"message\"") + 20}) {
    SCOPED_TRACE(cut);
    ESRes decoded, kept;
    const platform::Status a = ReadESRes(in.substr(0, cut), &decoded);
    const platform::Status b = ReadESRes(in.substr(0, cut), &kept, nullptr, {.keep_written = true});
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(a.message(), b.message());
  }
}

}  // namespace
}  // namespace d2ad
