#include "processing/spill_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace threadlink {
namespace {

using platform::Status;

// Fast compression: the file is written once and read once, and documents are text.
constexpr int kLevel = 1;

void PutU32(std::string* out, uint32_t v) {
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

SpillFile::~SpillFile() { ::close(fd_); }

Status SpillFile::Failed(const char* what, int err) {
  broken_ = Status::Error(std::string(what) + " the spill file under " + dir_ + ": " +
                          (err != 0 ? std::strerror(err) : "it ends early"));
  return broken_;
}

Status SpillFile::Append(std::string_view record) {
  if (!broken_.ok()) return broken_;
  PutVarint(&block_, record.size());
  block_.append(record);
  ++records_;
  raw_bytes_ += record.size();
  return block_.size() >= kBlock ? WriteBlock() : Status::OK();
}

Status SpillFile::WriteBlock() {
  if (block_.empty()) return Status::OK();
  compressed_.resize(8 + ZSTD_compressBound(block_.size()));
  const size_t n = ZSTD_compress(compressed_.data() + 8, compressed_.size() - 8, block_.data(),
                                 block_.size(), kLevel);
  if (ZSTD_isError(n)) {
    broken_ = Status::Error("cannot compress for the spill file under " + dir_ + ": " +
                            ZSTD_getErrorName(n));
    return broken_;
  }
  // Each block: its compressed size and its raw size, then the compressed bytes.
  std::string header;
  PutU32(&header, static_cast<uint32_t>(n));
  PutU32(&header, static_cast<uint32_t>(block_.size()));
  std::memcpy(compressed_.data(), header.data(), 8);
  if (!WriteAll(fd_, std::string_view(compressed_.data(), 8 + n))) return Failed("cannot write", errno);
  disk_bytes_ += 8 + n;
  block_.clear();
  return Status::OK();
}

Status SpillFile::Finish() {
  if (!broken_.ok()) return broken_;
  return WriteBlock();
}

Status SpillFile::ForEach(const std::function<Status(std::string_view)>& on_record) {
  if (Status s = Finish(); !s.ok()) return s;
  off_t offset = 0;
  std::string packed, raw;
  for (uint64_t left = disk_bytes_; left > 0;) {
    unsigned char header[8];
    if (!ReadAt(fd_, reinterpret_cast<char*>(header), 8, &offset)) {
      return Failed("cannot read", errno);
    }
    const uint32_t n = GetU32(header), size = GetU32(header + 4);
    packed.resize(n);
    if (!ReadAt(fd_, packed.data(), n, &offset)) return Failed("cannot read", errno);
    raw.resize(size);
    const size_t got = ZSTD_decompress(raw.data(), raw.size(), packed.data(), packed.size());
    if (ZSTD_isError(got) || got != size) return Failed("cannot read", EIO);
    left -= 8 + n;
    for (std::string_view in(raw); !in.empty();) {
      uint64_t len;
      if (!GetVarint(&in, &len) || len > in.size()) return Failed("cannot read", EIO);
      if (Status s = on_record(in.substr(0, len)); !s.ok()) return s;
      in.remove_prefix(len);
    }
  }
  return Status::OK();
}

}  // namespace threadlink
