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
#include <mutex>

#include "platform/status.h"
#include "processing/documents.h"

namespace threadlink {

// The file is opened with O_TMPFILE under its directory, or, where the file system has no
// O_TMPFILE, created and unlinked at once: nothing is left behind when the process ends, however
// it ends. Records are framed and compressed in blocks of about kBlock bytes, on a thread of the
// file's own while the next block fills; reading decompresses a block ahead in the same way.
// Append and Finish are for one thread at a time.
class SpillFile : public DocumentStore {
 public:
  static constexpr size_t kBlock = size_t{1} << 20;

  // The directory spill files go to: $TMPDIR when it is set and not empty, else /tmp.
  static std::string Directory();

  // An empty spill file under dir. Fails with "cannot open a spill file under DIR: REASON".
  static platform::Result<std::unique_ptr<SpillFile>> Open(const std::string& dir);

  ~SpillFile() override;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Appends one record. A failed write (no space, a size limit) fails with "cannot write the
  // spill file under DIR: REASON", at a later Append or at Finish; the file is unusable after it.
  platform::Status Append(std::string_view record) override;

  // Writes out what is buffered and waits for it; ForEach does it first when it was not done.
  platform::Status Finish();

  // Hands each record to on_record in the order appended; stops at the first error, its own or
  // on_record's. The view is valid only during the call.
  platform::Status ForEach(
      const std::function<platform::Status(std::string_view)>& on_record) override;

  uint64_t records() const override { return records_; }
  uint64_t raw_bytes() const { return raw_bytes_; }  // the records' own bytes
  uint64_t disk_bytes() const;                       // what the file holds

 private:
  static constexpr size_t kQueued = 2;  // full blocks waiting for the compressing thread

  SpillFile(int fd, std::string dir);
  void Compress();  // the compressing thread
  platform::Status Failed(const char* what, int err) const;
  platform::Status Broken() const;

  const int fd_;
  const std::string dir_;
  std::string block_;  // framed records not yet handed over
  uint64_t records_ = 0, raw_bytes_ = 0;

  // Shared with the compressing thread.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> full_;  // blocks to compress and write, in order
  bool busy_ = false;             // a block is being compressed or written
  bool stop_ = false;
  platform::Status broken_;
  std::atomic<bool> failed_{false};
  uint64_t disk_bytes_ = 0;
  std::thread compressor_;
};

}  // namespace threadlink
