/*
 * Serves HTTP/1.1 over loopback sockets, with one thread accepting and one thread per connection.
 * A connection thread reads a request, records it if asked to, calls the handler and sends the
 * reply, including any scripted fault, then reads the next request from the same connection.
 * Blocking waits for input also poll the read end of a wake pipe, so the destructor can end them
 * with a single byte. Handlers run on the connection threads, so one that keeps state must do its
 * own locking.
 */
#include "testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace test_support {
namespace {

// One send may take fewer bytes than offered, so the view shrinks until nothing is left.
// MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would end
// the whole test process.
bool SendAll(int fd, std::string_view data, int flags = 0) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The sizes are compared first because strncasecmp looks at k.size() characters only: without
    // that, "Content" would match "Content-Type".
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  }
  return false;
}

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // Window bits 15 is the largest window; adding 16 makes zlib write a gzip header and trailer in
  // place of its own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized to the worst case up front, so that one deflate call with Z_FINISH can
  // complete the stream; it is cut to total_out afterwards.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

HttpServer::Handler Script(std::vector<Reply> replies, Reply rest) {
  // The replies and the position are shared through pointers because a std::function may be
  // copied: every copy goes on in the same script. The mutex is needed as connections call the
  // handler from their own threads. With two replies, the third call and later ones get rest.
  auto state = std::make_shared<std::pair<std::mutex, std::vector<Reply>>>();
  state->second = std::move(replies);
  auto next = std::make_shared<size_t>(0);
  return [state, next, rest](const RecordedRequest&) {
    std::lock_guard<std::mutex> lock(state->first);
    if (*next < state->second.size()) return state->second[(*next)++];
    return rest;
  };
}

HttpServer::HttpServer(Handler handler, bool record)
    : handler_(std::move(handler)), record_(record) {
  if (pipe(wake_) != 0) throw std::runtime_error("pipe");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one it took.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket listens and the port is known, since the thread uses these
  // members at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The byte in the wake pipe is never read, so the pipe stays readable and wakes every waiting
// thread, not just one. The acceptor is joined first because it appends to threads_; after that
// the list no longer changes and can be walked without a lock.
HttpServer::~HttpServer() {
  stopping_ = true;
  [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Returns true when fd has something to report, which includes a hangup that the following recv
// then sees. The wake pipe is checked first, so stopping wins over waiting data.
bool HttpServer::WaitReadable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (true) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return false;
    return true;
  }
}

void HttpServer::AcceptLoop() {
  while (WaitReadable(listen_fd_)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    threads_.emplace_back([this, fd] {
      Serve(fd);
      ::close(fd);
    });
  }
}

// Bytes received beyond the current request stay in `in`, where the next turn of the loop finds
// them. Each return ends the connection, as the calling thread closes fd.
void HttpServer::Serve(int fd) {
  std::string in;
  char buf[65536];
  auto fill = [&]() -> bool {
    if (!WaitReadable(fd)) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  };
  while (!stopping_) {
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;
    }
    RecordedRequest req;
    std::string head = in.substr(0, head_end);
    in.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    // The target lies between the first and the last space: for "GET /a HTTP/1.1" these are at 3
    // and 6, giving the two characters from 4, "/a".
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t content_length = 0;
    // Without header lines there is no line end in head, and pos starts at its end so that the
    // loop is skipped.
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string h = head.substr(pos, end - pos);
      size_t colon = h.find(':');
      std::string k = h.substr(0, colon);
      std::string v = colon == std::string::npos ? "" : h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      if (strcasecmp(k.c_str(), "Content-Length") == 0) content_length = std::stoul(v);
      req.headers.emplace_back(k, v);
      pos = end + 2;
    }
    // The body is received where it is kept: a bulk request is megabytes.
    if (in.size() >= content_length) {
      req.body = in.substr(0, content_length);
      in.erase(0, content_length);
    } else {
      req.body = std::move(in);
      // A moved-from string has no specified content, so it is emptied before the next request is
      // read into it.
      in.clear();
      size_t have = req.body.size();
      req.body.resize(content_length);
      while (have < content_length) {
        if (!WaitReadable(fd)) return;
        // Asks for no more than the missing bytes, so the start of a following request stays in
        // the socket.
        ssize_t n = ::recv(fd, req.body.data() + have, content_length - have, 0);
        if (n <= 0) return;
        have += static_cast<size_t>(n);
      }
    }
    {
      // The lock covers the recording alone, and is released before the handler runs, so a slow
      // handler blocks neither requests() nor other connections.
      std::lock_guard<std::mutex> lock(mu_);
      if (record_) requests_.push_back(req);
    }
    Reply reply = handler_(req);
    if (reply.stall.count() > 0) {
      // The pause is a poll on the wake pipe, which the destructor can cut short; a timeout
      // returns 0 and the reply goes out.
      pollfd p{wake_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(reply.stall.count())) > 0) return;
    }
    if (reply.raw) {
      SendAll(fd, *reply.raw);
      return;
    }
    std::string gzipped;
    if (reply.gzip) gzipped = Gzip(reply.body);
    const std::string& body = reply.gzip ? gzipped : reply.body;
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    bool has_type = false;
    for (const auto& [k, v] : reply.headers) {
      has_type |= strcasecmp(k.c_str(), "Content-Type") == 0;
      out += k + ": " + v + "\r\n";
    }
    if (!has_type) out += "Content-Type: application/json; charset=UTF-8\r\n";
    if (reply.gzip) out += "Content-Encoding: gzip\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // cut_after counts head and body together: for a 100-byte answer, 40 cuts it, while 100 or
    // more leaves it whole.
    const bool whole = reply.cut_after >= out.size() + body.size() && reply.drip_interval.count() == 0;
    if (whole) {
      // Sent as it stands, after the head: a page of a scrolled search is megabytes.
      if (req.method == "HEAD" || body.empty()) {
        // A HEAD answer keeps the Content-Length of the body but must not carry the body itself.
        if (!SendAll(fd, out)) return;
      } else if (!SendAll(fd, out, MSG_MORE) || !SendAll(fd, body)) {
        return;
      }
      continue;
    }
    if (req.method != "HEAD") out += body;
    if (reply.cut_after < out.size()) {
      SendAll(fd, std::string_view(out).substr(0, reply.cut_after));
      return;
    }
    if (reply.drip_interval.count() > 0) {
      // With 10 bytes and drip_bytes 4, the pieces are 4, 4 and 2, each followed by the pause.
      // drip_bytes must be above zero for off to advance.
      for (size_t off = 0; off < out.size(); off += reply.drip_bytes) {
        if (!SendAll(fd, std::string_view(out).substr(off, reply.drip_bytes))) return;
        pollfd p{wake_[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(reply.drip_interval.count())) > 0) return;
      }
      continue;
    }
    if (!SendAll(fd, out)) return;
  }
}

// Binding without listening reserves a port chosen by the kernel while connections to it are
// refused. port_ stays 0 if either call fails.
RefusingPort::RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

RefusingPort::~RefusingPort() { close(fd_); }

}  // namespace test_support
