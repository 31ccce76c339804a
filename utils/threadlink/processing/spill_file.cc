/*
 * Buffers records in memory, hands them block by block to a background thread that compresses each
 * block and writes it to an unlisted file, then reads them back in order. Append fills block_ and,
 * once it is large enough, moves it to full_; Compress takes blocks from there, and Finish pushes
 * the last partial block and waits until none is pending. ForEach runs Finish first and then
 * starts a reader thread of its own. mu_ guards the queue, busy_ and the first failure, kept in
 * broken_, which ends the file's use.
 */
#include "processing/spill_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <lz4.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace threadlink {
namespace {

using platform::Status;

// The fastest compression there is: the file is written once and read once, and documents,
// being text, still take a third to a half of their size.

void PutU32(std::string* out, uint32_t v) {
  // Low byte first whatever the host's order: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

uint32_t GetU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads exactly n bytes at *offset; false at the end or on an error (errno tells which: 0 at
// the end).
bool ReadAt(int fd, char* out, size_t n, off_t* offset) {
  while (n > 0) {
    // pread leaves the file position alone, so a block written after a read still lands at the end
    // of the file.
    const ssize_t got = ::pread(fd, out, n, *offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = 0;
      return false;
    }
    out += got;
    n -= static_cast<size_t>(got);
    *offset += got;
  }
  return true;
}

}  // namespace

std::string SpillFile::Directory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

platform::Result<std::unique_ptr<SpillFile>> SpillFile::Open(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // No O_TMPFILE here: a named file, unlinked before anything is written to it.
    std::string path = dir + "/threadlink-spill-XXXXXX";
    fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) {
    return Status::Error("cannot open a spill file under " + dir + ": " + std::strerror(errno));
  }
  return std::unique_ptr<SpillFile>(new SpillFile(fd, dir));
}

// The thread starts here, so compressor_ has to stay the last member declared: Compress uses the
// mutex, the queue and the flags at once.
SpillFile::SpillFile(int fd, std::string dir)
    : fd_(fd), dir_(std::move(dir)), compressor_([this] { Compress(); }) {}

SpillFile::~SpillFile() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Blocks still queued are dropped, since Compress looks at stop_ before the queue; one already
    // being written is finished before join returns.
    stop_ = true;
  }
  cv_.notify_all();
  compressor_.join();
  ::close(fd_);
}

Status SpillFile::Failed(const char* what, int err) const {
  return Status::Error(std::string(what) + " the spill file under " + dir_ + ": " +
                       (err != 0 ? std::strerror(err) : "it ends early"));
}

Status SpillFile::Broken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return broken_;
}

uint64_t SpillFile::disk_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return disk_bytes_;
}

Status SpillFile::Append(std::string_view record) {
  // The flag only spares Append the lock; the status itself is read under mu_.
  if (failed_.load(std::memory_order_relaxed)) return Broken();
  PutVarint(&block_, record.size());
  block_.append(record);
  ++records_;
  raw_bytes_ += record.size();
  // A record is never split over blocks: one of 3 MiB makes a single block of more than 3 MiB.
  if (block_.size() < kBlock) return Status::OK();
  std::unique_lock<std::mutex> lock(mu_);
  // Holds the caller back while kQueued blocks wait, which bounds the memory used when the disk is
  // slower than the caller; a failure ends the wait too.
  cv_.wait(lock, [&] { return full_.size() < kQueued || !broken_.ok(); });
  if (!broken_.ok()) return broken_;
  full_.push_back(std::move(block_));
  block_ = std::string();
  cv_.notify_all();
  return Status::OK();
}

void SpillFile::Compress() {
  std::string compressed;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stop_ || !full_.empty(); });
    if (stop_) return;
    std::string block = std::move(full_.front());
    full_.pop_front();
    // The block is now in neither full_ nor, yet, the file; busy_ makes Finish wait for it.
    busy_ = true;
    lock.unlock();
    Status s;
    // LZ4 takes sizes as int; a block over its limit gets a bound of 0 and is reported as an error
    // without being compressed.
    const int bound = block.size() <= LZ4_MAX_INPUT_SIZE ? LZ4_compressBound(static_cast<int>(block.size())) : 0;
    compressed.resize(8 + static_cast<size_t>(bound));
    const int n = bound == 0 ? 0
                             : LZ4_compress_default(block.data(), compressed.data() + 8,
                                                    static_cast<int>(block.size()), bound);
    if (n <= 0) {
      s = Status::Error("cannot compress for the spill file under " + dir_ +
                        ": a block of " + std::to_string(block.size()) + " bytes is too large");
    } else {
      // Each block: its compressed size and its raw size, then the compressed bytes.
      std::string header;
      PutU32(&header, static_cast<uint32_t>(n));
      PutU32(&header, static_cast<uint32_t>(block.size()));
      std::memcpy(compressed.data(), header.data(), 8);
      if (!WriteAll(fd_, std::string_view(compressed.data(), 8 + n))) s = Failed("cannot write", errno);
    }
    lock.lock();
    busy_ = false;
    if (s.ok()) {
      disk_bytes_ += 8 + static_cast<uint64_t>(n);
    } else if (broken_.ok()) {
      broken_ = s;
      failed_ = true;
      // A failed write may leave part of a block in the file, so nothing more is written: later
      // blocks would follow bytes that cannot be parsed.
      full_.clear();
    }
    cv_.notify_all();
  }
}

Status SpillFile::Finish() {
  std::unique_lock<std::mutex> lock(mu_);
  if (broken_.ok() && !block_.empty()) {
    cv_.wait(lock, [&] { return full_.size() < kQueued || !broken_.ok(); });
    if (broken_.ok()) {
      full_.push_back(std::move(block_));
      block_ = std::string();
      cv_.notify_all();
    }
  }
  cv_.wait(lock, [&] { return (full_.empty() && !busy_) || !broken_.ok(); });
  return broken_;
}

Status SpillFile::ForEach(const std::function<Status(std::string_view)>& on_record) {
  if (Status s = Finish(); !s.ok()) return s;
  // One thread reads and decompresses the blocks, at most kQueued ahead of this one.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> raw_blocks;
  bool done = false, quit = false;
  Status read_status;
  // Counts only blocks written whole, so the reader stops at a block boundary.
  const uint64_t total = disk_bytes();
  std::thread reader([&] {
    off_t offset = 0;
    std::string packed;
    Status s;
    for (uint64_t left = total; left > 0 && s.ok();) {
      unsigned char header[8];
      if (!ReadAt(fd_, reinterpret_cast<char*>(header), 8, &offset)) {
        s = Failed("cannot read", errno);
        break;
      }
      const uint32_t n = GetU32(header), size = GetU32(header + 4);
      packed.resize(n);
      if (!ReadAt(fd_, packed.data(), n, &offset)) {
        s = Failed("cannot read", errno);
        break;
      }
      std::string raw(size, '\0');
      const int got = LZ4_decompress_safe(packed.data(), raw.data(), static_cast<int>(n),
                                          static_cast<int>(size));
      if (got < 0 || static_cast<uint32_t>(got) != size) {
        s = Failed("cannot read", EIO);
        break;
      }
      left -= 8 + n;
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return quit || raw_blocks.size() < kQueued; });
      if (quit) break;
      raw_blocks.push_back(std::move(raw));
      cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu);
    read_status = s;
    done = true;
    cv.notify_all();
  });
  Status result;
  while (result.ok()) {
    std::string raw;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return done || !raw_blocks.empty(); });
      // Blocks read before an error are handed out first; read_status counts only once the queue
      // is empty.
      if (raw_blocks.empty()) {
        result = read_status;
        break;
      }
      raw = std::move(raw_blocks.front());
      raw_blocks.pop_front();
      cv.notify_all();
    }
    for (std::string_view in(raw); !in.empty() && result.ok();) {
      uint64_t len;
      // The length is checked against what is left, so that substr and remove_prefix stay inside
      // the block.
      if (!GetVarint(&in, &len) || len > in.size()) {
        result = Failed("cannot read", EIO);
        break;
      }
      result = on_record(in.substr(0, len));
      in.remove_prefix(len);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    // When on_record failed, the reader may be waiting for room in the queue; without quit, join
    // would never return.
    quit = true;
    cv.notify_all();
  }
  reader.join();
  return result;
}

}  // namespace threadlink
