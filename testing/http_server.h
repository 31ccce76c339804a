// An HTTP/1.1 server on the loopback address for tests: it records every request and answers
// through a handler, which can also script faults (stalls, cut answers, raw bytes, gzip).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL when the server is used as a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool HasHeader(std::string_view name) const;
  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

struct Reply {
  Reply() = default;
  Reply(int status_code, std::string answer,
        std::vector<std::pair<std::string, std::string>> extra_headers = {})
      : status(status_code), body(std::move(answer)), headers(std::move(extra_headers)) {}

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool gzip = false;                     // compress the body and say so
  std::optional<std::string> raw;        // send exactly these bytes, then close
  std::chrono::milliseconds stall{0};    // wait this long before answering
  size_t cut_after = std::string::npos;  // close after this many bytes of the answer
  // When set, the answer goes out in pieces of drip_bytes with this pause between them.
  std::chrono::milliseconds drip_interval{0};
  size_t drip_bytes = 1;
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // record: keep every request for requests(); a server for a benchmark keeps none.
  explicit HttpServer(Handler handler, bool record = true);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;
  std::vector<RecordedRequest> requests() const;
  int connections() const { return connections_; }

 private:
  void AcceptLoop();
  void Serve(int fd);
  bool WaitReadable(int fd);

  Handler handler_;
  const bool record_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A handler that gives the scripted replies in order, then `rest` for every further request.
HttpServer::Handler Script(std::vector<Reply> replies, Reply rest = Reply{404, "{}"});

// gzip-compresses data.
std::string Gzip(std::string_view data);

// A loopback port that refuses connections for as long as it is held: bound, never listening,
// so that no other socket can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace test_support
