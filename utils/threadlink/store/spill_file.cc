#include "store/spill_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <lz4.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace threadlink {
namespace {

using platform::Status;

// The fastest compression there is: the file is written once and read once, and documents,
// being text, still take a third to a half of their size.

void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

uint32_t GetU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool WriteAt(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

// Reads exactly n bytes at *offset; false at the end or on an error (errno tells which: 0 at
// the end).
bool ReadAt(int fd, char* out, size_t n, off_t* offset) {
  while (n > 0) {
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

platform::Result<std::unique_ptr<SpillFile>> SpillFile::Open(const std::string& dir, Room room) {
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
  return std::unique_ptr<SpillFile>(new SpillFile(fd, dir, room));
}

SpillFile::SpillFile(int fd, std::string dir, Room room)
    : fd_(fd), dir_(std::move(dir)), room_(room) {
  for (int i = 0; i < std::max(1, room.threads); ++i) compressors_.emplace_back([this] { Compress(); });
}

SpillFile::~SpillFile() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : compressors_) t.join();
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

uint64_t SpillFile::framed_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return block_bytes_;
}

uint64_t SpillFile::kept_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return kept_bytes_;
}

Status SpillFile::Append(std::string_view record) {
  if (failed_.load(std::memory_order_relaxed)) return Broken();
  PutVarint(&block_, record.size());
  block_.append(record);
  return Appended();
}

Status SpillFile::AppendFiled(const FiledDoc& doc) {
  if (failed_.load(std::memory_order_relaxed)) return Broken();
  AppendFramedFiled(&block_, doc);
  return Appended();
}

Status SpillFile::AppendBlock(std::string framed, uint64_t records) {
  // The framing is the caller's (a block made by AppendFramedFiled); reading back checks it.
  if (failed_.load(std::memory_order_relaxed)) return Broken();
  records_ += records;
  if (framed.size() < kBlock / 4) {
    // A few records (a page whose documents mostly keep their topics) join the block being
    // filled: handed over on their own, each would wake the compressing threads.
    if (block_.empty()) block_.reserve(kBlock + kBlock / 4);  // never copied as it grows
    block_.append(framed);
    block_records_ += records;
    return block_.size() < kBlock ? Status::OK() : HandOverFilled();
  }
  if (!block_.empty()) {
    if (Status s = HandOverFilled(); !s.ok()) return s;
  }
  return HandOver(std::move(framed), records);
}

Status SpillFile::Appended() {
  ++records_;
  ++block_records_;
  if (block_.size() < kBlock) return Status::OK();
  Status s = HandOverFilled();
  block_.reserve(kBlock + (kBlock >> 4));  // a block is about as large as the one before
  return s;
}

Status SpillFile::HandOverFilled() {
  Status s = HandOver(std::move(block_), block_records_);
  block_ = std::string();
  block_records_ = 0;
  return s;
}

Status SpillFile::HandOver(std::string block, uint64_t records) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return full_.size() < kQueued || !broken_.ok(); });
  if (!broken_.ok()) return broken_;
  Queue(std::move(block), records);
  cv_.notify_all();
  return Status::OK();
}

void SpillFile::Queue(std::string block, uint64_t records) {
  // The compressing threads take the blocks in this order, which gives them their places.
  firsts_.push_back(queued_records_);
  queued_records_ += records;
  full_.push_back(std::move(block));
}

void SpillFile::Compress() {
  std::string compressed;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stop_ || !full_.empty(); });
    if (stop_) return;
    std::string block = std::move(full_.front());
    full_.pop_front();
    const uint64_t place = blocks_++;
    block_bytes_ += block.size();
    const auto within = [&](uint64_t bytes, double share) {
      return static_cast<double>(bytes) <= share * static_cast<double>(block_bytes_);
    };
    if (within(kept_bytes_ + block.size(), room_.memory)) {
      // Kept as it is unless much of its room is unused: a copy here holds the lock.
      if (block.capacity() - block.size() > block.size() / 8) block.shrink_to_fit();
      kept_bytes_ += block.size();
      kept_.emplace_back(place, std::move(block));
      cv_.notify_all();
      continue;
    }
    // Blocks still being compressed are counted at their raw size: the file stays within its
    // share whatever they come to.
    const uint64_t most = 8 + block.size();
    const bool as_is = within(disk_bytes_ + in_flight_ + most, room_.raw_disk);
    in_flight_ += most;
    ++busy_;
    lock.unlock();
    // Each block on disk: its compressed size (0 for a block written as it is) and its raw
    // size, then its bytes.
    Status s;
    std::string header;
    std::string_view bytes;
    if (block.size() > UINT32_MAX || (!as_is && block.size() > LZ4_MAX_INPUT_SIZE)) {
      s = Status::Error("cannot write the spill file under " + dir_ + ": a block of " +
                        std::to_string(block.size()) + " bytes is too large");
    } else if (as_is) {
      PutU32(&header, 0);
      PutU32(&header, static_cast<uint32_t>(block.size()));
      bytes = block;
    } else {
      const int bound = LZ4_compressBound(static_cast<int>(block.size()));
      compressed.resize(static_cast<size_t>(bound));
      const int n = LZ4_compress_default(block.data(), compressed.data(),
                                         static_cast<int>(block.size()), bound);
      if (n <= 0) {
        s = Status::Error("cannot compress for the spill file under " + dir_ + ": a block of " +
                          std::to_string(block.size()) + " bytes is too large");
      }
      PutU32(&header, static_cast<uint32_t>(std::max(n, 0)));
      PutU32(&header, static_cast<uint32_t>(block.size()));
      bytes = std::string_view(compressed.data(), static_cast<size_t>(std::max(n, 0)));
    }
    // Written as soon as it is ready, where the file ends then: a block that takes longer holds
    // up none of the others. Its place in the file is kept for the reading.
    lock.lock();
    if (s.ok() && broken_.ok()) {
      const uint64_t at = file_end_;
      file_end_ += header.size() + bytes.size();
      if (offsets_.size() <= place) offsets_.resize(place + 1, 0);
      offsets_[place] = at;
      lock.unlock();
      if (!WriteAt(fd_, header, static_cast<off_t>(at)) ||
          !WriteAt(fd_, bytes, static_cast<off_t>(at + header.size()))) {
        s = Failed("cannot write", errno);
      }
      lock.lock();
    }
    --busy_;
    in_flight_ -= most;
    if (s.ok()) {
      disk_bytes_ += header.size() + bytes.size();
    } else if (broken_.ok()) {
      broken_ = s;
      failed_ = true;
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
      Queue(std::move(block_), block_records_);
      block_ = std::string();
      block_records_ = 0;
      cv_.notify_all();
    }
  }
  cv_.wait(lock, [&] { return (full_.empty() && busy_ == 0) || !broken_.ok(); });
  return broken_;
}

namespace {

// Blocks read back, whose room is used again once no record of theirs is held.
class Spares : public std::enable_shared_from_this<Spares> {
 public:
  std::shared_ptr<const std::string> Share(std::string block) {
    auto self = shared_from_this();
    return std::shared_ptr<const std::string>(new std::string(std::move(block)), [self](const std::string* b) {
      self->Put(std::move(*const_cast<std::string*>(b)));
      delete b;
    });
  }
  std::string Take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (room_.empty()) return std::string();
    std::string b = std::move(room_.back());
    room_.pop_back();
    return b;
  }

 private:
  static constexpr size_t kKept = 16;
  void Put(std::string b) {
    std::lock_guard<std::mutex> lock(mu_);
    if (room_.size() < kKept) room_.push_back(std::move(b));
  }
  std::mutex mu_;
  std::vector<std::string> room_;
};

}  // namespace

Status SpillFile::ForEach(const std::function<Status(std::string_view)>& on_record) {
  return ForEachHeld([&](std::string_view record, const Hold&) { return on_record(record); });
}

Status SpillFile::ForEachHeld(const std::function<Status(std::string_view, const Hold&)>& on_record) {
  return Walk(nullptr, &on_record, nullptr);
}

Status SpillFile::ForEachLooked(const Look& look,
                                const std::function<Status(const Looked&, const Hold&)>& on_kept) {
  return Walk(&look, nullptr, &on_kept);
}

Status SpillFile::Walk(const Look* look,
                       const std::function<Status(std::string_view, const Hold&)>* on_record,
                       const std::function<Status(const Looked&, const Hold&)>* on_kept) {
  if (Status s = Finish(); !s.ok()) return s;
  // As many threads as compress read and decompress the blocks side by side (and look at their
  // records), each at most kQueued ahead of this one; the blocks are handed over in their order.
  // A thread takes the next block's place and header under the lock, then does the rest alone.
  struct ReadBlock {
    Hold held;               // the block read from the file; empty for one kept in memory
    std::string_view block;  // its framed records
    std::vector<Looked> looked;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, ReadBlock> ready;  // by place
  uint64_t next_place = 0, consumed = 0;
  size_t next_kept = 0;
  int running = 0;
  bool quit = false;
  Status read_status;
  uint64_t blocks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    blocks = blocks_;
  }
  const int threads = std::max(1, room_.threads);
  const uint64_t ahead = kQueued * static_cast<uint64_t>(threads);
  auto spares = std::make_shared<Spares>();
  auto read_blocks = [&] {
    std::string packed;
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      cv.wait(lock, [&] {
        return quit || !read_status.ok() || next_place >= blocks || next_place < consumed + ahead;
      });
      if (quit || !read_status.ok() || next_place >= blocks) break;
      const uint64_t place = next_place++;
      ReadBlock got;
      uint32_t n = 0, size = 0;
      off_t at = 0;
      const bool kept = next_kept < kept_.size() && kept_[next_kept].first == place;
      if (kept) {
        got.block = kept_[next_kept++].second;
      } else {
        unsigned char header[8];
        at = place < offsets_.size() ? static_cast<off_t>(offsets_[place]) : 0;
        if (!ReadAt(fd_, reinterpret_cast<char*>(header), 8, &at)) {
          read_status = Failed("cannot read", errno);
          break;
        }
        n = GetU32(header);
        size = GetU32(header + 4);
      }
      lock.unlock();
      Status s;
      if (!kept) {
        std::string raw = spares->Take();
        raw.resize(size);
        if (n == 0) {
          if (!ReadAt(fd_, raw.data(), size, &at)) s = Failed("cannot read", errno);
        } else {
          packed.resize(n);
          if (!ReadAt(fd_, packed.data(), n, &at)) {
            s = Failed("cannot read", errno);
          } else {
            const int out = LZ4_decompress_safe(packed.data(), raw.data(), static_cast<int>(n),
                                                static_cast<int>(size));
            if (out < 0 || static_cast<uint32_t>(out) != size) s = Failed("cannot read", EIO);
          }
        }
        if (s.ok()) {
          got.held = spares->Share(std::move(raw));
          got.block = *got.held;
        }
      }
      if (s.ok() && look != nullptr) {
        uint64_t number = firsts_[place];
        for (std::string_view in(got.block); !in.empty() && s.ok(); ++number) {
          uint64_t len;
          if (!GetVarint(&in, &len) || len > in.size()) {
            s = Failed("cannot read", EIO);
            break;
          }
          s = (*look)(in.substr(0, len), number, &got.looked);
          in.remove_prefix(len);
        }
      }
      lock.lock();
      if (!s.ok()) {
        if (read_status.ok()) read_status = s;
        break;
      }
      ready.emplace(place, std::move(got));
      cv.notify_all();
    }
    --running;
    cv.notify_all();
  };
  std::vector<std::thread> readers;
  {
    std::lock_guard<std::mutex> lock(mu);
    running = threads;
  }
  for (int i = 0; i < threads; ++i) readers.emplace_back(read_blocks);
  Status result;
  while (result.ok()) {
    ReadBlock got;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] {
        return ready.count(consumed) > 0 || consumed >= blocks || !read_status.ok() || running == 0;
      });
      auto it = ready.find(consumed);
      if (it == ready.end()) {
        // Every block handed over, or a read failed before this one.
        if (consumed < blocks) result = read_status.ok() ? Failed("cannot read", EIO) : read_status;
        break;
      }
      got = std::move(it->second);
      ready.erase(it);
      ++consumed;
      cv.notify_all();
    }
    if (look != nullptr) {
      for (const Looked& l : got.looked) {
        result = (*on_kept)(l, got.held);
        if (!result.ok()) break;
      }
      continue;
    }
    for (std::string_view in(got.block); !in.empty() && result.ok();) {
      uint64_t len;
      if (!GetVarint(&in, &len) || len > in.size()) {
        result = Failed("cannot read", EIO);
        break;
      }
      result = (*on_record)(in.substr(0, len), got.held);
      in.remove_prefix(len);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    quit = true;
    ready.clear();
    cv.notify_all();
  }
  for (std::thread& t : readers) t.join();
  return result;
}

}  // namespace threadlink
