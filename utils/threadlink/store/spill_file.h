// An append-only file of records, compressed with LZ4, that no directory lists: where documents
// can wait for the write-back without holding memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <mutex>

#include "platform/status.h"
#include "store/documents.h"

namespace threadlink {

// How much of the records may stay uncompressed, as shares of the bytes appended so far:
// blocks are kept in memory while those kept stay within `memory`, then written as they are
// while the whole file stays within `raw_disk`; the others are compressed. Compressing is
// most of what a record costs, and the write-back reads a block kept as it is for nothing.
struct SpillRoom {
  double memory = 0.05;
  double raw_disk = 0.5;
  int threads = 1;  // blocks compressed side by side, each written as soon as it is ready
};

// The file is opened with O_TMPFILE under its directory, or, where the file system has no
// O_TMPFILE, created and unlinked at once: nothing is left behind when the process ends, however
// it ends. Records are framed in blocks of about kBlock bytes, each kept in memory, written as it
// is or compressed (see SpillRoom) on the file's own threads while the next block fills;
// reading reads and decompresses blocks ahead on as many threads, handing them over in order.
// Append and Finish are for one thread at a time.
class SpillFile : public DocumentStore {
 public:
  static constexpr size_t kBlock = size_t{1} << 20;

  using Room = SpillRoom;

  // The directory spill files go to: $TMPDIR when it is set and not empty, else /tmp.
  static std::string Directory();

  // An empty spill file under dir. Fails with "cannot open a spill file under DIR: REASON".
  static platform::Result<std::unique_ptr<SpillFile>> Open(const std::string& dir, Room room = {});

  ~SpillFile() override;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Appends one record. A failed write (no space, a size limit) fails with "cannot write the
  // spill file under DIR: REASON", at a later Append or at Finish; the file is unusable after it.
  platform::Status Append(std::string_view record) override;
  platform::Status AppendFiled(const FiledDoc& doc) override;
  // Takes the records over, after those appended before: as a block of their own, or, when they
  // are few, into the block being filled.
  platform::Status AppendBlock(std::string framed, uint64_t records) override;

  // Writes out what is buffered and waits for it; ForEach does it first when it was not done.
  platform::Status Finish();

  // Hands each record to on_record in the order appended; stops at the first error, its own or
  // on_record's. The view is valid only during the call.
  platform::Status ForEach(
      const std::function<platform::Status(std::string_view)>& on_record) override;
  platform::Status ForEachHeld(
      const std::function<platform::Status(std::string_view, const Hold&)>& on_record) override;
  // look runs on the reading threads, over a block's records as each block is read.
  platform::Status ForEachLooked(
      const Look& look,
      const std::function<platform::Status(const Looked&, const Hold&)>& on_kept) override;

  uint64_t records() const override { return records_; }
  uint64_t framed_bytes() const;                     // the records framed, once Finish is done
  uint64_t disk_bytes() const;                       // what the file holds
  uint64_t kept_bytes() const;                       // what blocks kept in memory hold

 private:
  static constexpr size_t kQueued = 2;  // full blocks waiting for a compressing thread

  SpillFile(int fd, std::string dir, Room room);
  void Compress();  // a compressing thread
  platform::Status Failed(const char* what, int err) const;
  platform::Status Broken() const;
  // Hands the block over once it is full.
  platform::Status Appended();
  // Hands a block of `records` records over to the compressing threads.
  platform::Status HandOver(std::string block, uint64_t records);
  // Hands the block being filled over and starts an empty one.
  platform::Status HandOverFilled();
  // Queues a block (mu_ held).
  void Queue(std::string block, uint64_t records);
  // Reads the blocks back on the reading threads, handing each record to on_record, or, with
  // look, what look kept of each to on_kept.
  platform::Status Walk(const Look* look,
                        const std::function<platform::Status(std::string_view, const Hold&)>* on_record,
                        const std::function<platform::Status(const Looked&, const Hold&)>* on_kept);

  const int fd_;
  const std::string dir_;
  const Room room_;
  std::string block_;  // framed records not yet handed over
  uint64_t block_records_ = 0;  // the records block_ holds
  uint64_t records_ = 0;

  // Shared with the compressing thread.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> full_;  // blocks to compress and write, in order
  std::vector<uint64_t> firsts_;  // the number of each block's first record, by its place
  uint64_t queued_records_ = 0;   // the records of the blocks queued so far
  int busy_ = 0;                  // blocks being compressed or written
  uint64_t file_end_ = 0;          // the bytes given to blocks in the file
  std::vector<uint64_t> offsets_;  // where each block written stands in the file, by its place
  uint64_t in_flight_ = 0;        // the most bytes the blocks being compressed take on disk
  bool stop_ = false;
  platform::Status broken_;
  std::atomic<bool> failed_{false};
  uint64_t disk_bytes_ = 0;
  uint64_t blocks_ = 0, block_bytes_ = 0;  // blocks handed to the compressing thread, their bytes
  // Blocks kept in memory, with their place among all blocks, in order.
  std::deque<std::pair<uint64_t, std::string>> kept_;
  uint64_t kept_bytes_ = 0;
  std::vector<std::thread> compressors_;
};

}  // namespace threadlink
