#include "platform/uuid.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <array>
#include <atomic>
#include <cstring>

#include "platform/log.h"

namespace platform::uuid {

Result<Bytes> NewRandom() {
  // Drawn from the kernel a few hundred at a time: a run may need a million. Each byte is used
  // once.
  // A forked child must not hand out what its parent has: its pools are dropped at the fork.
  static std::atomic<uint64_t> forks{0};
  static const int registered = pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); });
  (void)registered;
  thread_local std::array<uint8_t, 4096> pool;
  thread_local size_t used = pool.size();
  thread_local uint64_t drawn_in = 0;  // the value of forks when the pool was drawn
  Bytes b;
  if (used + b.size() > pool.size() || drawn_in != forks.load()) {
    drawn_in = forks.load();
    size_t got = 0;
    while (got < pool.size()) {
      ssize_t n = getrandom(pool.data() + got, pool.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::Error(std::string("random source: ") + std::strerror(errno));
      }
      got += static_cast<size_t>(n);
    }
    used = 0;
  }
  std::memcpy(b.data(), pool.data() + used, b.size());
  std::memset(pool.data() + used, 0, b.size());
  used += b.size();
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

Bytes NameBased(const Bytes& ns, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(ns.data()), ns.size());
  input.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  Bytes b;
  std::memcpy(b.data(), digest, b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string Canonical(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0xF]);
  }
  return s;
}

std::string Urn(const Bytes& b) { return "urn:uuid:" + Canonical(b); }

std::string MustNewString() {
  auto b = NewRandom();
  if (!b.ok()) log::Fatal("cannot make a topic id: ", b.status());
  return Canonical(b.value());
}

}  // namespace platform::uuid
