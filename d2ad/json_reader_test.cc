/*
 * Checks the reading of search answers through ReadESRes, and with it JsonReader and its helpers.
 * Most inputs go through ReadAllWays, which reads the same text whole and cut into pieces and
 * demands the same outcome, so that a token split at a boundary cannot change the result. The
 * sources overwrite their earlier pieces, which exposes a reader that holds on to old bytes. Other
 * tests cover errors and their messages, the reuse of an earlier page's hits, and the kept raw
 * text of unknown members.
 */
#include "d2ad/json_reader.h"

#include <gtest/gtest.h>

#include "d2ad/json.h"
#include "json_scan.h"
#include "platform/quote.h"

namespace d2ad {
namespace {

using platform::Status;

// Hands the input over in pieces of `size` bytes, so that every token crosses a boundary.
class ChunkedSource : public platform::ByteSource {
 public:
  // size must not be 0: the first piece would then be empty, which a reader takes for the end.
  ChunkedSource(std::string data, size_t size) : data_(std::move(data)), size_(size) {}
  Status Next(std::string_view* chunk) override {
    // Once all is handed over n is 0, and the empty piece tells the reader that the input has
    // ended. pos_ never passes the size, so the subtraction cannot wrap.
    const size_t n = std::min(size_, data_.size() - pos_);
    piece_ = data_.substr(pos_, n);  // a copy: earlier pieces must not be relied on
    pos_ += n;
    *chunk = piece_;
    return Status::OK();
  }

 private:
  // piece_ owns the bytes that the last view points to; the next call replaces them.
  std::string data_, piece_;
  size_t size_;
  size_t pos_ = 0;
};

// The record is kept beside the status because a failed reading may still have filled part of it,
// which several tests look at.
struct Read {
  ESRes res;
  Status status;
};

// Reads the text as one body, where bytes after the value count as an error.
Read Whole(const std::string& in) {
  Read r;
  r.status = ReadESRes(in, &r.res);
  return r;
}

// Reads the text in pieces of `chunk` bytes. The source lives only for this call, which is enough
// because the fields checked here own their text.
Read Stream(const std::string& in, size_t chunk) {
  Read r;
  ChunkedSource src(in, chunk);
  r.status = ReadESRes(src, &r.res);
  return r;
}

// Reads `in` as a whole body and as streams cut into 1, 3 and 4096-byte pieces; all four must
// agree. Returns the whole-body reading.
Read ReadAllWays(const std::string& in) {
  Read whole = Whole(in);
  // One byte cuts every token at every place, three shifts the cuts against the tokens, and 4096
  // holds these inputs in one piece, so that only the end has to be fetched.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
    Read s = Stream(in, chunk);
    // Only success is compared, not the wording of an error. The records are compared after a
    // failure too, so both ways must have got equally far.
    EXPECT_EQ(s.status.ok(), whole.status.ok()) << chunk << " " << in << " " << s.status.message();
    EXPECT_EQ(s.res.ScrollID, whole.res.ScrollID) << chunk << " " << in;
    EXPECT_EQ(s.res.Hits.Total, whole.res.Hits.Total) << chunk << " " << in;
    EXPECT_EQ(s.res.Hits.Hits.size(), whole.res.Hits.Hits.size()) << chunk << " " << in;
    // EXPECT goes on after a difference in size, so the shorter list bounds the loop.
    for (size_t i = 0; i < std::min(s.res.Hits.Hits.size(), whole.res.Hits.Hits.size()); ++i) {
      EXPECT_EQ(s.res.Hits.Hits[i].Source, whole.res.Hits.Hits[i].Source) << chunk << " " << in;
      EXPECT_EQ(s.res.Hits.Hits[i].ID, whole.res.Hits.Hits[i].ID) << chunk << " " << in;
    }
  }
  return whole;
}

// Wraps members of a _source, given without their braces, into an answer with one hit.
std::string Src(const std::string& members) {
  return R"({"hits":{"total":1,"hits":[{"_id":"x","_source":{)" + members + "}}]}}";
}

// An answer of the usual shape, with keys the records have no place for, such as "successful" and
// "skipped". The null scores must leave 0, and the second hit must not take over anything from the
// first.
TEST(JsonReaderTest, FullSearchResponse) {
  const std::string in =
      R"({"_scroll_id":"DnF1ZXJ5VGhlbkZldGNo","took":12,"timed_out":false,)"
      R"("_shards":{"total":5,"successful":5,"skipped":0,"failed":0},)"
      R"("hits":{"total":2,"max_score":null,"hits":[)"
      R"({"_index":"dide","_type":"post","_id":"a@b","_score":null,)"
      R"("_source":{"echo":"RU.X","msgid":"a@b","repto":"","topicid":"t1"},"sort":[1]},)"
      R"({"_index":"dide","_type":"post","_id":"c@d","_score":1.5,)"
      R"("_source":{"msgid":"c@d","repto":"a@b"}}]}})";
  Read r = ReadAllWays(in);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.res.ScrollID, "DnF1ZXJ5VGhlbkZldGNo");
  EXPECT_EQ(r.res.Took, 12);
  EXPECT_FALSE(r.res.TimedOut);
  EXPECT_EQ(r.res.Hits.Total, 2);
  EXPECT_EQ(r.res.Hits.MaxScore, 0.0f);
  ASSERT_EQ(r.res.Hits.Hits.size(), 2u);
  const Hit& h0 = r.res.Hits.Hits[0];
  EXPECT_EQ(h0.Index, "dide");
  EXPECT_EQ(h0.Type, "post");
  EXPECT_EQ(h0.ID, "a@b");
  EXPECT_EQ(h0.Score, 0.0f);
  EXPECT_EQ(h0.Source.Echo, "RU.X");
  EXPECT_EQ(h0.Source.TopicID, "t1");
  // 1.5 is exact in binary, so it can be compared for equality.
  EXPECT_EQ(r.res.Hits.Hits[1].Score, 1.5f);
  EXPECT_EQ(r.res.Hits.Hits[1].Source.Repto, "a@b");
}

// Hits read into the places of an earlier page's come out as read anew: nothing the earlier
// hits held (a routing, a version, a sort value, a field, odd fields, members beyond the twelve,
// kept bytes) shows through, however many hits each page has.
TEST(JsonReaderTest, HitsReadIntoAnEarlierPagesPlacesAreAsNew) {
  // A hit that sets as much as possible, so that anything left behind would show: the number under
  // "tags" makes the document odd, and "views" goes into Extra. The texts are long so that they
  // need a block of their own, not the small buffer inside a string.
  const std::string full =
      R"({"_index":"other-index-name","_type":"post-type-name","_id":"an-id-of-some-length@host",)"
      R"("_score":2.5,"_routing":"a-routing-of-some-length","_seq_no":17,"_primary_term":3,)"
      R"("sort":[1420070400000],"_source":{"echo":"AN.ECHO.OF.LENGTH","subg":"a subject of length",)"
      R"("to":"an addressee of length","author":"an author of some length",)"
      R"("message":"a message body long enough to be allocated","date":"2015-01-01T00:00:00",)"
      R"("msgid":"<a-message-id-of-length@archive.example>","tags":7,)"
      R"("repto":"<a-parent-id-of-length@archive.example>","address":"2:5020/1234.5678",)"
      R"("topicid":"0b0e8f5c-6c3a-4b8e-9a51-8e7f0c3d2a11","misplaced":"yes","views":[1,2]}})";
  ESDoc doc;
  doc.MsgID = "<a-written-message-id@archive.example>";
  doc.TopicID = "0b0e8f5c-6c3a-4b8e-9a51-8e7f0c3d2a11";
  doc.Message = "a body";
  // ToJSON gives exactly the written form, so with keep_written this hit keeps its bytes and
  // leaves Message empty.
  const std::string written = R"({"_id":"w","_source":)" + ToJSON(doc) + "}";
  // Builds an answer from ready hits. `more` lands inside the hits object after the list, where it
  // can repeat the "hits" key.
  const auto page = [](const std::vector<std::string>& hits, const std::string& more = "") {
    std::string in = R"({"hits":{"total":9,"hits":[)";
    for (size_t i = 0; i < hits.size(); ++i) in += (i ? "," : "") + hits[i];
    return in + "]" + more + "}}";
  };
  const std::vector<std::string> earlier = {full, full, written, full};
  // Against the four earlier hits these pages have fewer hits, more (six), the same full hit
  // first, none at all, and a written hit followed by one with only a body. Hits without a _source
  // or without any key must come out empty in a place that was full.
  const std::vector<std::string> laters[] = {
      {R"({"_id":"y","_source":{"msgid":"m"}})"},
      {R"({"_id":"y"})", R"({"_source":{"repto":"p"}})", "{}", R"({"_id":"z"})", "{}", "{}"},
      {full, R"({"_id":"y","_source":{"msgid":"m","topicid":"t"}})", written},
      {},
      {written, R"({"_id":"y","_source":{"message":"only a body"}})"},
  };
  for (bool keep_written : {false, true}) {
    for (const auto& later : laters) {
      // The second form repeats the list, so places already used for the first list are used again
      // within one answer.
      for (const std::string more : {"", R"(,"hits":[{"_id":"again"}])"}) {
        const std::string first_in = page(earlier), later_in = page(later, more);
        const ReadOptions plain{.keep_written = keep_written};
        // `fresh` is read without borrowed places and serves as the measure for `reused`.
        ESRes first, fresh, reused;
        ASSERT_TRUE(ReadESRes(first_in, &first, nullptr, plain).ok());
        ASSERT_TRUE(ReadESRes(later_in, &fresh, nullptr, plain).ok());
        std::vector<Hit> room = std::move(first.Hits.Hits);
        // Moving the vector keeps its elements where they are, so this address still belongs to
        // the first hit's id when the page is read.
        const char* const msgid_room = room[0].Source.MsgID.data();
        ReadOptions lent = plain;
        lent.room = &room;
        ASSERT_TRUE(ReadESRes(later_in, &reused, nullptr, lent).ok()) << later_in;
        // The places have been taken over, and the caller's vector is left empty.
        EXPECT_TRUE(room.empty());
        const auto& want = fresh.Hits.Hits;
        const auto& got = reused.Hits.Hits;
        ASSERT_EQ(got.size(), want.size()) << later_in;
        for (size_t i = 0; i < want.size(); ++i) {
          // Names the page and the hit in a failure, since the checks below are shared by all the
          // cases.
          SCOPED_TRACE(later_in + " hit " + std::to_string(i));
          EXPECT_EQ(got[i].Index, want[i].Index);
          EXPECT_EQ(got[i].Type, want[i].Type);
          EXPECT_EQ(got[i].ID, want[i].ID);
          EXPECT_EQ(got[i].Score, want[i].Score);
          EXPECT_EQ(got[i].Source, want[i].Source);
          EXPECT_EQ(got[i].Routing, want[i].Routing);
          EXPECT_EQ(got[i].Sort, want[i].Sort);
          EXPECT_EQ(got[i].HasSource, want[i].HasSource);
          EXPECT_EQ(got[i].SeqNo, want[i].SeqNo);
          EXPECT_EQ(got[i].PrimaryTerm, want[i].PrimaryTerm);
          // Both views look into later_in. The comparison is by content, and the offsets that
          // follow must agree as well.
          EXPECT_EQ(got[i].Written, want[i].Written);
          EXPECT_EQ(got[i].WrittenTopicFrom, want[i].WrittenTopicFrom);
          EXPECT_EQ(got[i].WrittenTopicTo, want[i].WrittenTopicTo);
          EXPECT_EQ(got[i].Skimmed, want[i].Skimmed);
        }
        // The first hit's message id took the room the earlier first hit's had.
        if (more.empty() && !later.empty() && later[0] == full) {
          EXPECT_EQ(got[0].Source.MsgID.data(), msgid_room);
        }
      }
    }
  }
}

// A hit's first sort value, when it is an integer (a date in milliseconds).
TEST(JsonReaderTest, SortValue) {
  // Only the first element counts: ["x",7] gives 0 although an integer follows. A null, a text or
  // an empty list gives 0 too, and none of them is an error. The last case is the largest value
  // the field can hold.
  struct Case {
    const char* sort;
    int64_t want;
  } cases[] = {
      {R"("sort":[1420070400000])", 1420070400000},
      {R"("sort":[-5,"x"])", -5},
      {R"("sort":["x",7])", 0},
      {R"("sort":[{"a":[1]},2])", 0},
      {R"("sort":[])", 0},
      {R"("sort":null)", 0},
      {R"("sort":"1")", 0},
      {R"("sort":[9223372036854775807])", INT64_MAX},
  };
  for (const auto& c : cases) {
    Read r = ReadAllWays(std::string(R"({"hits":{"hits":[{"_id":"a",)") + c.sort +
                         R"(,"_source":{"msgid":"a"}}]}})");
    ASSERT_TRUE(r.status.ok()) << c.sort << ": " << r.status.message();
    ASSERT_EQ(r.res.Hits.Hits.size(), 1u) << c.sort;
    EXPECT_EQ(r.res.Hits.Hits[0].Sort, c.want) << c.sort;
    // _source comes after the sort values, so this shows that they were passed over to their end.
    EXPECT_EQ(r.res.Hits.Hits[0].Source.MsgID, "a") << c.sort;
  }
}

// hits.total is a number up to 6.x and an object from 7.x on.
TEST(JsonReaderTest, TotalInBothForms) {
  // The object comes with its value first and last, so that the relation has to be passed over on
  // either side of it.
  for (const std::string total :
       {"42", R"({"value":42,"relation":"eq"})", R"({"relation":"gte","value":42})"}) {
    Read r = ReadAllWays(R"({"_scroll_id":"s","hits":{"total":)" + total +
                         R"(,"max_score":null,"hits":[]}})");
    ASSERT_TRUE(r.status.ok()) << total << " " << r.status.message();
    EXPECT_EQ(r.res.Hits.Total, 42) << total;
  }
}

// Each input holds one value that its field cannot take, with a good hit after it. 1.0 and 1e3 are
// refused because an integer field takes only plain digits, 9223372036854775808 is one past the
// 64-bit range, and 1e39 is beyond a 32-bit float.
TEST(JsonReaderTest, TypeErrorsAreReportedButReadingGoesOn) {
  struct Case {
    std::string in, error_part;
  } cases[] = {
      {R"({"_scroll_id":"s","hits":{"total":{"value":"5"},"hits":[{"_source":{"msgid":"m"}}]}})",
       "hits.total.value"},
      {R"({"_scroll_id":"s","hits":{"total":"5","hits":[{"_source":{"msgid":"m"}}]}})",
       "hits.total"},
      {R"({"_scroll_id":"s","took":1.0,"hits":{"hits":[{"_source":{"msgid":"m"}}]}})", "took"},
      {R"({"_scroll_id":"s","hits":{"total":1e3,"hits":[{"_source":{"msgid":"m"}}]}})",
       "hits.total"},
      {R"({"_scroll_id":"s","hits":{"total":9223372036854775808,"hits":[{"_source":{"msgid":"m"}}]}})",
       "hits.total"},
      {R"({"_scroll_id":"s","timed_out":1,"hits":{"hits":[{"_source":{"msgid":"m"}}]}})",
       "timed_out"},
      {R"({"_scroll_id":"s","hits":{"max_score":"high","hits":[{"_source":{"msgid":"m"}}]}})",
       "hits.max_score"},
      {R"({"_scroll_id":"s","hits":{"max_score":1e39,"hits":[{"_source":{"msgid":"m"}}]}})",
       "hits.max_score"},
      {R"({"_scroll_id":"s","hits":{"hits":[{"_id":7,"_source":{"msgid":"m"}}]}})", "_id"},
  };
  for (const auto& c : cases) {
    Read r = ReadAllWays(c.in);
    ASSERT_FALSE(r.status.ok()) << c.in;
    // The message must name the path of the field, by which the bad value can be found.
    EXPECT_NE(r.status.message().find(c.error_part), std::string::npos) << r.status.message();
    // An ASSERT, because the next line reads the first hit.
    ASSERT_EQ(r.res.Hits.Hits.size(), 1u) << c.in;
    EXPECT_EQ(r.res.Hits.Hits[0].Source.MsgID, "m") << c.in;
  }
  // The scroll id before the bad total is filled too.
  EXPECT_EQ(Whole(cases[0].in).res.ScrollID, "s");
}

// A known field of a stored document that holds no text marks the document odd, names the
// field, and leaves the page whole: every other field and hit is read.
TEST(JsonReaderTest, KnownFieldsThatAreNotTextMarkTheDocumentOdd) {
  using F = d2ad::ESDoc;
  // `odd` is the expected bit set: author is place 3 and tags place 7, so the two together give 8
  // + 128 = 136. `field` names just the first of them.
  struct Case {
    std::string members;
    uint16_t odd;
    std::string field;
  } cases[] = {
      {R"("msgid":"m","subg":7)", 1 << F::kSubg, "subg (a number)"},
      {R"("msgid":"m","date":20200101)", 1 << F::kDate, "date (a number)"},
      {R"("msgid":"m","tags":["x","y"])", 1 << F::kTags, "tags (an array)"},
      {R"("msgid":"m","misplaced":true)", 1 << F::kMisplaced, "misplaced (a boolean)"},
      {R"("msgid":"m","author":{"id":12345})", 1 << F::kAuthor, "author (an object)"},
      {R"("msgid":"m","author":12345,"tags":[1])", (1 << F::kAuthor) | (1 << F::kTags),
       "author (a number)"},
      {R"("msgid":"m","repto":17)", 1 << F::kRepto, "repto (a number)"},
      {R"("msgid":"m","topicid":[])", 1 << F::kTopicID, "topicid (an array)"},
      // null is empty text; unknown keys of any kind are kept.
      {R"("msgid":"m","subg":null,"views":[1,2])", 0, ""},
      // A repeated key: the last value stands.
      {R"("msgid":"m","subg":7,"subg":"seven")", 0, ""},
  };
  for (const auto& c : cases) {
    // The echo after the tested members and the second hit show that reading went on behind the
    // odd value.
    Read r = ReadAllWays(R"({"_scroll_id":"s","hits":{"hits":[{"_source":{)" + c.members +
                         R"(,"echo":"E"}},{"_source":{"msgid":"n"}}]}})");
    // An odd field is no type error: the status stays good, and only the document carries the
    // mark.
    ASSERT_TRUE(r.status.ok()) << c.members << ": " << r.status.message();
    ASSERT_EQ(r.res.Hits.Hits.size(), 2u) << c.members;
    const d2ad::ESDoc& d = r.res.Hits.Hits[0].Source;
    EXPECT_EQ(d.Odd, c.odd) << c.members;
    EXPECT_EQ(d.OddField, c.field) << c.members;
    EXPECT_EQ(d.MsgID, "m") << c.members;
    EXPECT_EQ(d.Echo, "E") << c.members;
    // The mark belongs to one document and must not reach the next.
    EXPECT_EQ(r.res.Hits.Hits[1].Source.Odd, 0) << c.members;
  }
  // A msgid that is not text is odd too.
  Read r = Whole(R"({"hits":{"hits":[{"_source":{"msgid":42,"repto":"p"}}]}})");
  ASSERT_TRUE(r.status.ok());
  EXPECT_TRUE(r.res.Hits.Hits[0].Source.IsOdd(d2ad::ESDoc::kMsgID));
  // The fields behind the odd id are still read.
  EXPECT_EQ(r.res.Hits.Hits[0].Source.Repto, "p");
}

// Both values are of the wrong kind, and the later mismatch must not replace the earlier one.
TEST(JsonReaderTest, FirstTypeErrorIsTheOneReported) {
  Read r = Whole(R"({"took":"x","timed_out":"y"})");
  ASSERT_FALSE(r.status.ok());
  EXPECT_NE(r.status.message().find("took"), std::string::npos) << r.status.message();
}

// Puts a wrong kind at each level in turn: the hits block, the list in it, a hit, a _source, and
// the answer itself. All of them must fail, whole or in pieces.
TEST(JsonReaderTest, WrongKindsForRecordsAndArrays) {
  struct Case {
    std::string in;
  } cases[] = {{R"({"hits":5})"},
               {R"({"hits":{"hits":{}}})"},
               {R"({"hits":{"hits":[5]}})"},
               {R"({"hits":{"hits":[{"_source":"x"}]}})"},
               {R"([1,2])"},
               {R"("text")"}};
  for (const auto& c : cases) EXPECT_FALSE(ReadAllWays(c.in).status.ok()) << c.in;
}

TEST(JsonReaderTest, NullsAndAbsentKeysLeaveFieldsAlone) {
  Read r = ReadAllWays(R"({"_scroll_id":null,"took":null,"timed_out":null,)"
                       R"("hits":{"total":null,"hits":[null,{"_source":null},)"
                       R"({"_source":{"msgid":"m","echo":null}}]}})");
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.res.ScrollID, "");
  // A null in the list still takes a place, so three entries give three hits, the first two of
  // them empty.
  ASSERT_EQ(r.res.Hits.Hits.size(), 3u);
  EXPECT_EQ(r.res.Hits.Hits[0].Source, ESDoc{});
  EXPECT_EQ(r.res.Hits.Hits[2].Source.MsgID, "m");

  ESRes res;
  // Four hits stand for an earlier use of the record. A null list must empty them, unlike a null
  // text or number, which leaves its field alone.
  res.Hits.Hits.resize(4);
  ASSERT_TRUE(ReadESRes(R"({"hits":{"hits":null}})", &res).ok());
  EXPECT_TRUE(res.Hits.Hits.empty());
  // A null in place of the whole answer is no error either.
  EXPECT_TRUE(Whole("null").status.ok());
}

TEST(JsonReaderTest, KeysMatchExactlyThenIgnoringCase) {
  // Two spellings in one object name the same field, so the later value stands, whichever of them
  // is exact. The folded K is tried as an escape and as raw bytes, which shows that keys are
  // decoded before they are compared.
  struct Case {
    std::string in;
    std::string ScrollID, Echo, Subg;
    int64_t took;
  } cases[] = {
      {R"({"_SCROLL_ID":"s1"})", "s1", "", "", 0},
      {R"({"_Scroll_Id":"s1","_scroll_id":"s2"})", "s2", "", "", 0},
      {R"({"_scroll_id":"s2","_SCROLL_ID":"s1"})", "s1", "", "", 0},  // last of the same field
      {"{\"too\\u212a\":7}", "", "", "", 7},                          // KELVIN SIGN folds to k
      {"{\"TOO\xe2\x84\xaa\":7}", "", "", "", 7},
      {"{\"tooκ\":7}", "", "", "", 0},  // Greek kappa does not
      {Src(R"("ECHO":"e","SubG":"s")"), "", "e", "s", 0},
      {Src("\"\xc5\xbfubg\":\"s\""), "", "", "s", 0},  // LATIN SMALL LETTER LONG S folds to s
      {Src(R"("ech":"e","echoo":"x")"), "", "", "", 0},
  };
  for (const auto& c : cases) {
    Read r = ReadAllWays(c.in);
    ASSERT_TRUE(r.status.ok()) << c.in << r.status.message();
    EXPECT_EQ(r.res.ScrollID, c.ScrollID) << c.in;
    EXPECT_EQ(r.res.Took, c.took) << c.in;
    // Only the inputs built by Src have a hit to look at.
    if (!r.res.Hits.Hits.empty()) {
      EXPECT_EQ(r.res.Hits.Hits[0].Source.Echo, c.Echo) << c.in;
      EXPECT_EQ(r.res.Hits.Hits[0].Source.Subg, c.Subg) << c.in;
    }
  }
}

TEST(JsonReaderTest, RepeatedKeysLastStands) {
  Read r = ReadAllWays(R"({"took":1,"took":2,"hits":{"hits":[{"_source":{"msgid":"a"}}],)"
                       R"("hits":[{"_source":{"msgid":"b"}},{"_source":{"msgid":"c"}}]}})");
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.res.Took, 2);
  // Two hits, not three: the second list replaces the first and is not added to it.
  ASSERT_EQ(r.res.Hits.Hits.size(), 2u);
  EXPECT_EQ(r.res.Hits.Hits[0].Source.MsgID, "b");
}

TEST(JsonReaderTest, StringsDecodeEscapesAndRepairBadText) {
  struct Case {
    std::string json_text, want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u0416")", "éЖ"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud800\n")", "\xef\xbf\xbd\n"},
      {R"("\ud800\ud83d\ude00")", "\xef\xbf\xbd😀"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"Привет \xe2\x80\xa8 мир\"", "Привет \xe2\x80\xa8 мир"},
  };
  for (const auto& c : cases) {
    Read r = ReadAllWays(Src(R"("message":)" + c.json_text));
    // Bad text is repaired, never refused.
    ASSERT_TRUE(r.status.ok()) << c.json_text << " " << r.status.message();
    EXPECT_EQ(r.res.Hits.Hits[0].Source.Message, c.want) << c.json_text;
  }
}

// A byte that is not ASCII is found wherever it stands in a text (in its first sixteen bytes, past
// them, in the last few): a bad one is repaired, a good one kept.
TEST(JsonReaderTest, BadBytesAreRepairedWhereverTheyStand) {
  for (size_t n = 1; n <= 40; ++n) {
    for (size_t at = 0; at < n; ++at) {
      // `at` bytes stand before the tested one and the rest behind it: with n = 5 and at = 2 the
      // text is "aa", the bad byte, "zz".
      const std::string before(at, 'a'), after(n - at - 1, 'z');
      Read bad = ReadAllWays(Src("\"message\":\"" + before + "\xff" + after + "\""));
      ASSERT_TRUE(bad.status.ok()) << n << " " << at;
      EXPECT_EQ(bad.res.Hits.Hits[0].Source.Message, before + "\xef\xbf\xbd" + after) << n << " " << at;
      // The good character takes two bytes, so a scan that steps over only one of them would show
      // here.
      Read good = ReadAllWays(Src("\"message\":\"" + before + "\xc3\xa9" + after + "\""));
      ASSERT_TRUE(good.status.ok()) << n << " " << at;
      EXPECT_EQ(good.res.Hits.Hits[0].Source.Message, before + "\xc3\xa9" + after) << n << " " << at;
    }
  }
}

TEST(JsonReaderTest, UnknownMembersAreKeptVerbatim) {
  Read r = ReadAllWays(
      Src(R"("msgid":"m","views" : 3,"tags":"t","flags":[1, {"a":"<\u00e9>"}],"n":null)"));
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  const ESDoc& d = r.res.Hits.Hits[0].Source;
  EXPECT_EQ(d.Tags, "t");
  // The bytes of each member stay as they came: the spaces around the colon, the order, and the
  // escape that is not decoded. Only the known members between them are gone, and commas join the
  // rest.
  EXPECT_EQ(d.Extra, R"("views" : 3,"flags":[1, {"a":"<\u00e9>"}],"n":null)");
  // Writing puts the twelve keys first, so "views" now follows "tags", but no member is lost.
  EXPECT_EQ(ToJSON(d),
            R"({"echo":"","subg":"","to":"","author":"","message":"","date":"","msgid":"m",)"
            R"("tags":"t","repto":"","address":"","topicid":"","misplaced":"",)"
            R"("views" : 3,"flags":[1, {"a":"<\u00e9>"}],"n":null})");
  // Members outside _source are skipped, not kept.
  EXPECT_EQ(Whole(R"({"x":{"y":[1,2]},"hits":{"hits":[{"sort":[1],"_source":{}}]}})")
                .res.Hits.Hits[0]
                .Source.Extra,
            "");
}

// A stream that starts with a piece of `first` bytes, then goes on in pieces of `size`.
class OffsetSource : public platform::ByteSource {
 public:
  // A `first` of 0 means no special first piece, because an empty one would end the input. The
  // data is only viewed, so the caller's text must outlive the source.
  OffsetSource(std::string_view data, size_t first, size_t size)
      : data_(data), next_(first == 0 ? size : first), size_(size) {}
  Status Next(std::string_view* chunk) override {
    const size_t n = std::min(next_, data_.size() - pos_);
    piece_.assign(data_.substr(pos_, n));  // a copy: earlier pieces must not be relied on
    pos_ += n;
    // Only the first piece has a length of its own.
    next_ = size_;
    *chunk = piece_;
    return Status::OK();
  }

 private:
  std::string_view data_;
  std::string piece_;
  size_t next_, size_, pos_ = 0;
};

// Unknown members of _source are captured raw while the input arrives in pieces. For every kind
// of member, every way of cutting the input into pieces of 1 to 8 bytes (each first-piece
// length), and every prefix of it (answers cut short), the stream must read exactly what the
// whole body reads: the same error, or the same record.
TEST(JsonReaderTest, UnknownMembersCutAnywhereReadAsWhole) {
  // The members cover numbers, literals, escapes, lone halves of a pair, nested containers, a raw
  // byte that is not UTF-8, and a key with an escape and spaces around its value. Wherever a cut
  // falls, the captured text must come out the same.
  const std::string members[] = {
      R"("views":3)",
      R"("views":-12.5e+3)",
      R"("n":null,"t":true,"f":false)",
      R"("s":"plain")",
      R"("s":"\u00e9\ud83d\ude00 <x> \"q\" \\ \/ \n\t")",
      R"("lone":"\ud83d x \ude00")",
      R"("o":{"a":{"b":[1,{"c":"\u0041"}]},"d":[]})",
      R"("a":[[],[[1,2],[true,null]],"x\\y",{}])",
      "\"raw\":\"\xd0\x96\xff\"",
      R"("k\u0065y" :  [ 1 , 2 ] )",
  };
  for (const std::string& m : members) {
    // The unknown member between known ones, and as the last of the document.
    for (const std::string& doc :
         {Src(R"("echo":"E","msgid":"a",)" + m + R"(,"repto":"p")"), Src(R"("msgid":"a",)" + m)}) {
      // The answer starts with a plain hit. From doc everything after its opening bracket is
      // taken, so the tested hit comes second and doc's own closing brackets end the answer.
      const std::string in =
          R"({"_scroll_id":"s","took":1,"hits":{"total":2,"hits":[{"_id":"x","_source":{"msgid":"z"}},)" +
          doc.substr(doc.find("[{") + 1);
      for (size_t len = 0; len <= in.size(); ++len) {
        const std::string_view prefix = std::string_view(in).substr(0, len);
        ESRes whole;
        const Status w = ReadESRes(prefix, &whole);
        // Only the full text has to succeed; for a prefix it is enough that both ways agree.
        if (len == in.size()) {
          ASSERT_TRUE(w.ok()) << in << " " << w.message();
        }
        for (size_t size = 1; size <= 8; ++size) {
          // Shifts the cuts through every position: with pieces of 3, the first one has 3, 1 or 2
          // bytes.
          for (size_t first = 0; first < size; ++first) {
            ESRes streamed;
            OffsetSource src(prefix, first, size);
            const Status s = ReadESRes(src, &streamed);
            const std::string where = std::string(prefix) + " | pieces of " +
                                      std::to_string(size) + " after " + std::to_string(first);
            ASSERT_EQ(s.ok(), w.ok()) << where << " " << s.message();
            if (!w.ok()) {
              // The messages carry byte positions, so this also checks that positions are counted
              // across pieces.
              ASSERT_EQ(s.message(), w.message()) << where;
              continue;
            }
            ASSERT_EQ(streamed.Hits.Hits.size(), whole.Hits.Hits.size()) << where;
            for (size_t i = 0; i < whole.Hits.Hits.size(); ++i) {
              ASSERT_EQ(streamed.Hits.Hits[i].Source, whole.Hits.Hits[i].Source) << where;
            }
          }
        }
      }
    }
  }
}

// The input a fuzzer found: a document cut short inside an unknown member's number, in pieces of
// four bytes.
TEST(JsonReaderTest, StreamEndingInsideAnUnknownNumber) {
  // The input stops right after the 3, which is a complete number by itself, while the document
  // around it is still open. The capture is under way when the last piece runs out. "ecqo" is not
  // one of the twelve keys, so an earlier member has already been captured.
  const std::string in =
      R"({"_scroll_id":"s","took":1,"timed_out":false,"hits":{"total":2,"max_score":null,)"
      R"("hits":[{"_index":"dide","_type":"post","_id":"a","_score":null,"_source":{"ecqo":"E",)"
      R"("msgid":"a","repto":"","message":"\u00e9\ud83d\ude00 <x>","views":3)";
  Read r = Stream(in, 4);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.message(), Whole(in).status.message());
}

TEST(JsonReaderTest, ServerErrorsNameTheirFirstRootCause) {
  struct Case {
    std::string error, want;
  } cases[] = {
      {R"("no such thing")", "no such thing"},
      {R"({"type":"t","reason":"r"})", "t: r"},
      {R"({"reason":"r"})", "r"},
      {R"({})", "error"},
      {R"({"root_cause":[{"type":"query_phase_execution_exception","reason":"Batch size is too large"},)"
       R"({"type":"other","reason":"second"}],"type":"search_phase_execution_exception",)"
       R"("reason":"all shards failed","phase":"query"})",
       "query_phase_execution_exception: Batch size is too large"},
      {R"({"type":"t","reason":"r","root_cause":[]})", "t: r"},
      {R"({"type":"t","root_cause":[{"x":1}]})", "t"},
      {R"({"type":"t","root_cause":[{"type":"deep","root_cause":[{"type":"deeper"}]}]})", "deep"},
      {R"({"type":"t","root_cause":"not a list"})", "t"},
  };
  for (const auto& c : cases) {
    ESRes res;
    std::string err;
    const std::string in = R"({"error":)" + c.error + R"(,"status":500})";
    // The reading itself succeeds: the server's error comes back in err, apart from the status.
    ASSERT_TRUE(ReadESRes(in, &res, &err).ok()) << in;
    EXPECT_EQ(err, c.want) << in;
  }
}

TEST(JsonReaderTest, SyntaxAndEndOfInputErrors) {
  // Separates input that stops too early from input that is wrong. A "-" with nothing after it is
  // cut short, while 1. followed by a brace is an invalid number. +1 fails at its first byte,
  // since no value starts with a plus.
  struct Case {
    std::string in, error_part;
  } cases[] = {
      {"", "end of input"},
      {"  \n\t ", "end of input"},
      {R"({"hits":{"total":1,"hits":[{"_source":{"msgid":"m")", "unexpected end"},
      {R"({"took":)", "unexpected end"},
      {R"({"took":-)", "unexpected end"},
      {R"({"_scroll_id":"abc)", "unexpected end"},
      {R"({"_scroll_id":"a\u12)", "unexpected end"},
      {"<html><body>502 Bad Gateway</body></html>", "invalid character '<'"},
      {R"({"took":01})", "invalid"},
      {R"({"took":1.})", "invalid"},
      {R"({"took":+1})", "invalid character '+'"},
      {R"({"took":1,})", "invalid character '}'"},
      {R"({"took" 1})", "after object key"},
      {R"({took:1})", "looking for beginning of object key string"},
      {R"({"a":[1 2]})", "after array element"},
      {R"({"a":tru})", "literal"},
      {"{\"_scroll_id\":\"a\nb\"}", "in string literal"},
      {R"({"_scroll_id":"\x"})", "escape"},
      {R"({"_scroll_id":"\u12G4"})", "escape"},
      {R"({"a":})", "looking for beginning of value"},
  };
  for (const auto& c : cases) {
    // Whole, byte by byte, and in pieces of seven: the same part of the message must appear each
    // time.
    for (Read r : {Whole(c.in), Stream(c.in, 1), Stream(c.in, 7)}) {
      ASSERT_FALSE(r.status.ok()) << c.in;
      EXPECT_NE(r.status.message().find(c.error_part), std::string::npos)
          << c.in << " -> " << r.status.message();
    }
  }
}

TEST(JsonReaderTest, StringCutShortByAnErrorLeavesNoPartialText) {
  // The control byte breaks off the string after two bytes that would have been repaired, so part
  // of a text was already gathered when the error came.
  Read r = Whole(Src("\"echo\":\"E\",\"msgid\":\"\xff\xff\x04 rest\""));
  ASSERT_FALSE(r.status.ok());
  ASSERT_EQ(r.res.Hits.Hits.size(), 1u);
  EXPECT_EQ(r.res.Hits.Hits[0].Source.Echo, "E");
  // The id must be empty: a shortened one could pass for the id of another message.
  EXPECT_EQ(r.res.Hits.Hits[0].Source.MsgID, "");
}

TEST(JsonReaderTest, StreamReadsOnlyTheFirstValue) {
  const std::string in = R"({"_scroll_id":"s","hits":{"total":0}} trailing <html>)";
  // A stream is read no further than the end of its first value, so the text behind it goes
  // unnoticed. The same bytes as a whole body are an error.
  Read s = Stream(in, 5);
  EXPECT_TRUE(s.status.ok()) << s.status.message();
  EXPECT_EQ(s.res.ScrollID, "s");
  Read w = Whole(in);
  ASSERT_FALSE(w.status.ok());
  EXPECT_NE(w.status.message().find("after top-level value"), std::string::npos)
      << w.status.message();
  // Whitespace on either side of the value is allowed in a whole body.
  EXPECT_TRUE(Whole(" \n{\"took\":1}\r\n\t ").status.ok());
}

TEST(JsonReaderTest, DeepNestingInSkippedValues) {
  // One call per level would need 100000 nested calls; Skip keeps one byte per level on a stack of
  // its own instead.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Read r = Whole(R"({"unknown":)" + deep + R"(,"took":3})");
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  // The member after the deep value is read, so the skipping stopped at the right bracket.
  EXPECT_EQ(r.res.Took, 3);
}

TEST(JsonReaderTest, SourceErrorIsPassedOn) {
  class Failing : public platform::ByteSource {
   public:
    Status Next(std::string_view* chunk) override {
      // The first piece ends inside the list, so the reader has to come back for more and then
      // meets the failure.
      if (calls_++ == 0) {
        *chunk = R"({"hits":{"hits":[)";
        return Status::OK();
      }
      return Status::Error("Post http://h/x: connection reset");
    }
    int calls_ = 0;
  } src;
  ESRes res;
  Status s = ReadESRes(src, &res);
  // The source's own message comes through unchanged, not an unexpected end of the input.
  EXPECT_EQ(s.message(), "Post http://h/x: connection reset");
}

// Texts of every length up to 40 are the same only when no byte differs, wherever it stands.
TEST(JsonReaderTest, SameBytesTellsEveryDifference) {
  for (size_t n = 0; n <= 40; ++n) {
    // One byte more than is compared, so that a difference just past the length can be tried as
    // well.
    std::string a(n + 1, 'k'), b = a;
    EXPECT_TRUE(scan::SameBytes(a.data(), b.data(), n)) << n;
    for (size_t at = 0; at < n; ++at) {
      b[at] = 'K';
      EXPECT_FALSE(scan::SameBytes(a.data(), b.data(), n)) << n << " " << at;
      // Put back, so that the texts differ in one place at a time.
      b[at] = 'k';
    }
    b[n] = 'x';  // past the length: not compared
    EXPECT_TRUE(scan::SameBytes(a.data(), b.data(), n)) << n;
  }
}

TEST(JsonReaderTest, KeyFoldEquals) {
  EXPECT_TRUE(KeyFoldEquals("MsgID", "msgid"));
  EXPECT_TRUE(KeyFoldEquals("_SCROLL_ID", "_scroll_id"));
  // A key that is one letter short and one that is a letter too long must both fail, though each
  // agrees as far as the shorter text goes.
  EXPECT_FALSE(KeyFoldEquals("msgi", "msgid"));
  EXPECT_FALSE(KeyFoldEquals("msgidd", "msgid"));
  // A byte that is not valid UTF-8 matches no letter.
  EXPECT_FALSE(KeyFoldEquals("m\xffgid", "msgid"));
}

}  // namespace
}  // namespace d2ad
