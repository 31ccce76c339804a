// A load balancer's weather in front of a node, for benchmarks run by hand or from a script:
//
//   fault_proxy NODE_URL SEED SHARE
//
// runs a test_support::FaultProxy in front of NODE_URL ("http://HOST:PORT"), a share SHARE in
// [0, 1] of the requests meeting a fault drawn under SEED, prints the proxy's URL on a line of
// its own and serves until SIGTERM or SIGINT, then prints its counters on standard error (the
// requests seen and forwarded, the faults injected in all and of each kind) and exits with 0.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/fault_proxy.h"

using test_support::Fault;
using test_support::FaultProxy;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fault_proxy NODE_URL SEED SHARE\n");
    return 2;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long seed = std::strtoull(argv[2], &end, 10);
  if (errno != 0 || end == argv[2] || *end != '\0') {
    std::fprintf(stderr, "fault_proxy: SEED must be a whole number, not %s\n", argv[2]);
    return 2;
  }
  const double share = std::strtod(argv[3], &end);
  if (end == argv[3] || *end != '\0' || !(share >= 0 && share <= 1)) {
    std::fprintf(stderr, "fault_proxy: SHARE must be a number from 0 to 1, not %s\n", argv[3]);
    return 2;
  }

  // The signals are blocked before the proxy starts its threads, which inherit the mask, so that
  // only sigwait below takes them. SIGPIPE is blocked too: a client gone while its answer is
  // written is the proxy's business, not the end of it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigset_t blocked = stop;
  sigaddset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  size_t seen = 0, forwarded = 0, injected = 0;
  size_t by_kind[test_support::kFaultKinds] = {};
  {
    FaultProxy proxy(argv[1], seed, share);
    std::printf("%s\n", proxy.url().c_str());
    std::fflush(stdout);
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    seen = proxy.seen();
    forwarded = proxy.forwarded();
    injected = proxy.injected();
    for (size_t k = 0; k < test_support::kFaultKinds; ++k) by_kind[k] = proxy.injected(static_cast<Fault>(k));
  }
  std::fprintf(stderr, "seen %zu\nforwarded %zu\ninjected %zu\n", seen, forwarded, injected);
  for (size_t k = 0; k < test_support::kFaultKinds; ++k) {
    std::fprintf(stderr, "%s %zu\n", std::string(test_support::FaultName(static_cast<Fault>(k))).c_str(),
                 by_kind[k]);
  }
  return 0;
}
