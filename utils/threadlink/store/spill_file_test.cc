#include "store/spill_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "testing/scratch_dir.h"

namespace threadlink {
namespace {

using platform::Status;

class SpillFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  size_t Entries() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                             std::filesystem::directory_iterator()));
  }
  test_support::ScratchDir scratch_{"spill"};
  const std::string dir_ = scratch_.path();
};

// Framed records of every size, in blocks of every kind: kept in memory, written as they are,
// compressed.
std::vector<std::string> MixedRecords() {
  std::mt19937 rng(3);
  std::vector<std::string> records;
  for (int i = 0; i < 20000; ++i) {
    const size_t n = rng() % 4000;
    records.push_back("{\"msgid\":\"m" + std::to_string(i) + "\",\"message\":\"" +
                      std::string(n, static_cast<char>('a' + i % 26)) + "\"}");
  }
  records.push_back("");                                   // empty
  records.push_back(std::string(3 * SpillFile::kBlock, 'z'));  // larger than a block
  records.push_back(std::string("\0\xff\x80 binary", 10));
  return records;
}

TEST_F(SpillFileTest, RecordsComeBackInTheirOrderWithinTheRoomAllowed) {
  const std::vector<std::string> records = MixedRecords();
  size_t raw = 0, framing = 0;
  for (const auto& r : records) {
    raw += r.size();
    framing += VarintSize(r.size());
  }
  struct Case {
    const char* name;
    SpillFile::Room room;
  };
  const Case cases[] = {
      {"everything compressed", {0, 0}},
      {"the first part in memory", {0.3, 0}},
      {"on disk as it is, all of it", {0, 2.0}},
      {"everything in memory", {1.0, 0}},
      {"the run's own shares", {}},
      {"four threads compressing", {0, 0, 4}},
      {"four threads, some blocks as they are", {0.05, 0.5, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spill = SpillFile::Open(dir_, c.room);
    ASSERT_TRUE(spill.ok()) << spill.status().message();
    SpillFile& f = *spill.value();
    for (const auto& r : records) ASSERT_TRUE(f.Append(r).ok());
    ASSERT_TRUE(f.Finish().ok());
    EXPECT_EQ(f.records(), records.size());
    EXPECT_EQ(f.framed_bytes(), raw + framing);
    // Shares are of the framed bytes.
    const double framed = static_cast<double>(raw + framing);
    EXPECT_LE(static_cast<double>(f.kept_bytes()), c.room.memory * framed);
    if (c.room.memory == 0 && c.room.raw_disk == 0) {
      EXPECT_EQ(f.kept_bytes(), 0u);
      EXPECT_LT(f.disk_bytes(), raw / 4);  // repetitive text compresses well
    } else if (c.room.raw_disk >= 1) {
      EXPECT_GT(f.disk_bytes(), raw);  // nothing compressed
    } else if (c.room.memory >= 1) {
      EXPECT_EQ(f.disk_bytes(), 0u);
    } else {
      EXPECT_GT(f.kept_bytes() + f.disk_bytes(), 0u);
      EXPECT_LE(static_cast<double>(f.disk_bytes()), std::max(c.room.raw_disk * framed, raw / 4.0));
    }
    // Read twice: the file stays readable.
    for (int pass = 0; pass < 2; ++pass) {
      size_t k = 0;
      ASSERT_TRUE(f.ForEach([&](std::string_view r) {
                     EXPECT_EQ(r, records.at(k)) << k;
                     ++k;
                     return Status::OK();
                   }).ok());
      EXPECT_EQ(k, records.size());
    }
    // A record's view stays valid as long as its block is held, after the walk too, whatever
    // thread read the block.
    {
      std::vector<std::pair<std::string_view, DocumentStore::Hold>> held;
      ASSERT_TRUE(f.ForEachHeld([&](std::string_view r, const DocumentStore::Hold& h) {
                     held.emplace_back(h ? r : std::string_view(), h);
                     return Status::OK();
                   }).ok());
      ASSERT_EQ(held.size(), records.size());
      for (size_t k = 0; k < held.size(); ++k) {
        if (held[k].second) {
          EXPECT_EQ(held[k].first, records[k]) << k;
        }
      }
    }
    // Looked at on the reading threads, each record with its number; what is kept comes back
    // in order.
    {
      std::vector<std::pair<uint64_t, std::string>> kept;
      ASSERT_TRUE(f.ForEachLooked(
                       [](std::string_view r, uint64_t number, std::vector<Looked>* out) {
                         if (number % 2 == 1) {
                           Looked l;
                           l.doc.node = static_cast<uint32_t>(number);
                           l.doc.head = r;
                           out->push_back(l);
                         }
                         return Status::OK();
                       },
                       [&](const Looked& l, const DocumentStore::Hold&) {
                         kept.emplace_back(l.doc.node, std::string(l.doc.head));
                         return Status::OK();
                       })
                      .ok());
      ASSERT_EQ(kept.size(), records.size() / 2);
      for (size_t k = 0; k < kept.size(); ++k) {
        EXPECT_EQ(kept[k].first, 2 * k + 1);
        EXPECT_EQ(kept[k].second, records[2 * k + 1]) << k;
      }
      // A look that fails ends the walk with its error.
      Status failed = f.ForEachLooked(
          [](std::string_view, uint64_t number, std::vector<Looked>*) {
            return number == 5 ? Status::Error("unreadable") : Status::OK();
          },
          [](const Looked&, const DocumentStore::Hold&) { return Status::OK(); });
      EXPECT_EQ(failed.message(), "unreadable");
    }
    // The consumer's error stops the walk and is returned.
    size_t seen = 0;
    Status s = f.ForEach([&](std::string_view) {
      return ++seen == 3 ? Status::Error("enough") : Status::OK();
    });
    EXPECT_EQ(s.message(), "enough");
    EXPECT_EQ(seen, 3u);
  }
}

TEST_F(SpillFileTest, NothingIsLeftBehind) {
  {
    auto spill = SpillFile::Open(dir_);
    ASSERT_TRUE(spill.ok()) << spill.status().message();
    ASSERT_TRUE(spill.value()->Append(std::string(5 * SpillFile::kBlock, 'x')).ok());
    EXPECT_EQ(Entries(), 0u);  // no name while it is in use
  }
  EXPECT_EQ(Entries(), 0u);
  // Nor after a kill in the middle of the writing.
  const pid_t pid = fork();
  if (pid == 0) {
    auto spill = SpillFile::Open(dir_);
    for (int i = 0;; ++i) (void)spill.value()->Append(std::string(100000, static_cast<char>(i)));
  }
  usleep(200000);
  kill(pid, SIGKILL);
  int ws;
  waitpid(pid, &ws, 0);
  EXPECT_EQ(Entries(), 0u);
}

TEST_F(SpillFileTest, FailuresNameTheDirectoryAndTheReason) {
  auto missing = SpillFile::Open(dir_ + "/absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(),
            "cannot open a spill file under " + dir_ + "/absent: No such file or directory");
  // A write that the system refuses (here a file size limit, as a full disk would): in a child,
  // so that the limit holds for it alone.
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto spill = SpillFile::Open(dir_);
    std::mt19937 rng(1);
    Status s;
    for (int i = 0; i < 1000 && s.ok(); ++i) {
      std::string noise(100000, ' ');
      for (char& c : noise) c = static_cast<char>(rng());
      s = spill.value()->Append(noise);
    }
    if (s.ok()) s = spill.value()->Finish();
    const bool named = s.message() == "cannot write the spill file under " + dir_ + ": File too large";
    // Once broken, it stays so.
    const bool stays = spill.value()->Append("x").message() == s.message();
    _exit(named && stays ? 0 : 1);
  }
  int ws;
  waitpid(pid, &ws, 0);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
}

TEST(SpillDirectoryTest, FromTmpdir) {
  const char* saved = std::getenv("TMPDIR");
  const std::string keep = saved != nullptr ? saved : "";
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(SpillFile::Directory(), "/var/tmp");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(SpillFile::Directory(), "/tmp");
  if (saved != nullptr) {
    setenv("TMPDIR", keep.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace threadlink
