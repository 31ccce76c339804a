// An append-only file of records, compressed with zstd, that no directory lists: where documents
// can wait for the write-back without holding memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status.h"
#include "processing/documents.h"

namespace threadlink {

// The file is opened with O_TMPFILE under its directory, or, where the file system has no
// O_TMPFILE, created and unlinked at once: nothing is left behind when the process ends, however
// it ends. Records are framed and compressed in blocks of about kBlock bytes. Not thread-safe.
class SpillFile : public DocumentStore {
 public:
  static constexpr size_t kBlock = size_t{1} << 20;

  // The directory spill files go to: $TMPDIR when it is set and not empty, else /tmp.
  static std::string Directory();

  // An empty spill file under dir. Fails with "cannot open a spill file under DIR: REASON".
  static platform::Result<std::unique_ptr<SpillFile>> Open(const std::string& dir);

  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Appends one record. A failed write (no space, a size limit) fails with "cannot write the
  // spill file under DIR: REASON", here or at Finish; the file is unusable after it.
  platform::Status Append(std::string_view record) override;

  // Writes out what is buffered; ForEach does it first when it was not done.
  platform::Status Finish();

  // Hands each record to on_record in the order appended; stops at the first error, its own or
  // on_record's. The view is valid only during the call.
  platform::Status ForEach(
      const std::function<platform::Status(std::string_view)>& on_record) override;

  uint64_t records() const override { return records_; }
  uint64_t raw_bytes() const { return raw_bytes_; }    // the records' own bytes
  uint64_t disk_bytes() const { return disk_bytes_; }  // what the file holds

 private:
  SpillFile(int fd, std::string dir) : fd_(fd), dir_(std::move(dir)) {}
  platform::Status WriteBlock();
  platform::Status Failed(const char* what, int err);

  int fd_;
  std::string dir_;
  std::string block_;       // framed records not yet compressed
  std::string compressed_;  // scratch for one block
  platform::Status broken_;
  uint64_t records_ = 0, raw_bytes_ = 0, disk_bytes_ = 0;
};

}  // namespace threadlink
