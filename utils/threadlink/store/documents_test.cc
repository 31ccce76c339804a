#include "store/documents.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/spill_file.h"
#include "testing/scratch_dir.h"

namespace threadlink {
namespace {

using platform::Status;

// Both forms of the store keep the same records in the same order.
TEST(DocumentStoreTest, BothFormsGiveBackEveryRecordInOrder) {
  test_support::ScratchDir scratch("documents");
  std::vector<std::string> records{"", "a", std::string(3 << 20, 'x'), std::string("\0\1", 2)};
  for (int i = 0; i < 3000; ++i) records.push_back(std::string(static_cast<size_t>(i % 700), 'a' + i % 26));
  struct Form {
    const char* name;
    std::function<std::unique_ptr<DocumentStore>()> make;
  } forms[] = {
      {"memory", [] { return std::make_unique<MemoryStore>(); }},
      {"spill", [&]() -> std::unique_ptr<DocumentStore> { return std::move(SpillFile::Open(scratch.path())).value(); }},
  };
  for (const Form& f : forms) {
    std::unique_ptr<DocumentStore> store = f.make();
    for (const auto& r : records) ASSERT_TRUE(store->Append(r).ok()) << f.name;
    EXPECT_EQ(store->records(), records.size()) << f.name;
    size_t k = 0;
    ASSERT_TRUE(store->ForEach([&](std::string_view r) {
                  EXPECT_EQ(r, records.at(k)) << f.name << " record " << k;
                  ++k;
                  return Status::OK();
                }).ok());
    EXPECT_EQ(k, records.size()) << f.name;
    // The reader's error stops the walk and comes back.
    k = 0;
    Status s = store->ForEach([&](std::string_view) {
      return ++k == 2 ? Status::Error("enough") : Status::OK();
    });
    EXPECT_EQ(s.message(), "enough") << f.name;
    EXPECT_EQ(k, 2u) << f.name;
  }
}

// A record made in place in either store is the one EncodeFiled makes.
TEST(DocumentStoreTest, RecordsMadeInPlaceAreThoseEncoded) {
  test_support::ScratchDir scratch("documents");
  std::vector<FiledDoc> docs;
  const std::string big(2 << 20, 'b');  // larger than a block of either store
  for (uint32_t i = 0; i < 5000; ++i) {
    docs.push_back({i * 977, i % 3 ? "m" : "", i % 5 ? "" : "dide-2", "", "{\"echo\":\"E\",\"topicid\":",
                    i == 17 || i == 2900 ? std::string_view(big) : std::string_view(",\"misplaced\":\"\"}"),
                    i % 2 ? int64_t{i} : -1, i % 2 ? 1 : 0, i % 7 == 0});
  }
  std::unique_ptr<DocumentStore> stores[] = {std::make_unique<MemoryStore>(),
                                             std::move(SpillFile::Open(scratch.path())).value()};
  for (auto& store : stores) {
    // One by one, and parts of them as blocks taken over: small ones (a record, a few, some
    // hundreds: a page of which few are kept) and, the big record among them, a large one.
    for (size_t k = 0; k < 2000; ++k) ASSERT_TRUE(store->AppendFiled(docs[k]).ok());
    const size_t ends[] = {2001, 2003, 2010, 2100, 2101, 2600, 3000};
    for (size_t from = 2000, i = 0; i < std::size(ends); from = ends[i++]) {
      std::string block;
      for (size_t k = from; k < ends[i]; ++k) AppendFramedFiled(&block, docs[k]);
      ASSERT_TRUE(store->AppendBlock(std::move(block), ends[i] - from).ok());
      ASSERT_EQ(store->records(), ends[i]);
    }
    for (size_t k = 3000; k < docs.size(); ++k) ASSERT_TRUE(store->AppendFiled(docs[k]).ok());
    EXPECT_EQ(store->records(), docs.size());
    size_t k = 0;
    ASSERT_TRUE(store->ForEach([&](std::string_view r) {
                  std::string want;
                  EncodeFiled(&want, docs.at(k++));
                  EXPECT_EQ(r, want) << k;
                  return Status::OK();
                }).ok());
    EXPECT_EQ(k, docs.size());
    // Each record is looked at under its own number.
    k = 0;
    ASSERT_TRUE(store->ForEachLooked(
                    [](std::string_view r, uint64_t number, std::vector<Looked>* kept) {
                      Looked l;
                      if (!DecodeFiled(r, &l.doc)) return Status::Error("unreadable");
                      if (l.doc.node != number * 977) return Status::Error("numbered " + std::to_string(number));
                      kept->push_back(l);
                      return Status::OK();
                    },
                    [&](const Looked&, const DocumentStore::Hold&) {
                      ++k;
                      return Status::OK();
                    }).ok());
    EXPECT_EQ(k, docs.size());
  }
}

TEST(FiledDocTest, RecordsRoundTripAndCutRecordsAreRefused) {
  const FiledDoc cases[] = {
      {0, "m1", "", "", "{\"echo\":\"E\",\"topicid\":", ",\"misplaced\":\"\"}"},
      {4294967294u, std::string_view("id\0x", 4), "dide-2019", "user7", "{", "}"},
      {70000, "", "", "", "", ""},
      // Guarded by the version it was read at.
      {7, "m7", "", "", "{", "}", 0, 1},
      {8, "m8", "", "r", "{", "}", (int64_t{1} << 40) + 3, 17},
      // A partial update of its topic alone.
      {9, "m9", "", "", "", "", 5, 1, true},
  };
  for (const FiledDoc& c : cases) {
    std::string record;
    EncodeFiled(&record, c);
    FiledDoc got;
    ASSERT_TRUE(DecodeFiled(record, &got)) << c.id;
    EXPECT_EQ(got.node, c.node);
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.index, c.index);
    EXPECT_EQ(got.routing, c.routing);
    EXPECT_EQ(got.head, c.head);
    EXPECT_EQ(got.tail, c.tail);
    EXPECT_EQ(got.seq_no, c.seq_no) << c.id;
    EXPECT_EQ(got.primary_term, c.primary_term) << c.id;
    EXPECT_EQ(got.partial, c.partial) << c.id;
    EXPECT_EQ(FiledSize(c), record.size()) << c.id;
    // Made with room for its node and the node filled in later, it reads the same.
    std::string framed;
    size_t at = 0;
    FiledDoc without = c;
    without.node = 0;
    AppendFramedFiledWithRoomForNode(&framed, without, &at);
    SetFiledNode(framed.data() + at, c.node);
    std::string_view in(framed);
    uint64_t len = 0;
    ASSERT_TRUE(GetVarint(&in, &len));
    ASSERT_EQ(len, in.size()) << c.id;
    FiledDoc later;
    ASSERT_TRUE(DecodeFiled(in, &later)) << c.id;
    EXPECT_EQ(later.node, c.node);
    EXPECT_EQ(later.id, c.id);
    EXPECT_EQ(later.head, c.head);
    EXPECT_EQ(later.tail, c.tail);
    EXPECT_EQ(later.seq_no, c.seq_no);
    // Cut before the head's end, a record is not one.
    const size_t whole = record.size() - c.tail.size();
    for (size_t len = 0; len < whole; ++len) {
      EXPECT_FALSE(DecodeFiled(std::string_view(record).substr(0, len), &got)) << c.id << " " << len;
    }
  }
}

}  // namespace
}  // namespace threadlink
