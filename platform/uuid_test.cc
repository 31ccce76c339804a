#include "platform/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

namespace platform::uuid {
namespace {

TEST(UuidTest, CanonicalFormIsVersion4LowerCase) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto b = NewRandom();
    ASSERT_TRUE(b.ok()) << b.status().message();
    std::string s = Canonical(b.value());
    ASSERT_TRUE(std::regex_match(s, form)) << s;
    EXPECT_EQ(Urn(b.value()), "urn:uuid:" + s);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// The random bytes are drawn ahead: a forked child must not hand out the ids its parent will.
TEST(UuidTest, AForkedChildDrawsItsOwn) {
  ASSERT_TRUE(NewRandom().ok());  // bytes drawn ahead in this process
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    auto b = NewRandom();
    const std::string s = b.ok() ? Canonical(b.value()) : "";
    _exit(write(fds[1], s.data(), s.size()) == static_cast<ssize_t>(s.size()) ? 0 : 1);
  }
  close(fds[1]);
  char buf[64] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(n, 36);
  auto mine = NewRandom();
  ASSERT_TRUE(mine.ok());
  EXPECT_NE(std::string(buf, 36), Canonical(mine.value()));
}

TEST(UuidTest, CanonicalGroupsTheBytes) {
  Bytes b{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77,
          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(Canonical(b), "00112233-4455-4677-8899-aabbccddeeff");
}

// Known values of RFC 4122's name-based form: under the DNS and URL namespaces of its appendix.
TEST(UuidTest, NameBasedIsVersion5) {
  const Bytes dns{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                  0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  Bytes url = dns;
  url[3] = 0x11;
  struct Case {
    Bytes ns;
    std::string name, want;
  } cases[] = {
      {dns, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {url, "http://python.org/", "4c565f0d-3f5a-5890-b41b-20cf47701c5e"},
      {dns, "", "4ebd0208-8328-5d69-8c44-ec50939c0967"},
  };
  for (const auto& c : cases) EXPECT_EQ(Canonical(NameBased(c.ns, c.name)), c.want) << c.name;
}

}  // namespace
}  // namespace platform::uuid
