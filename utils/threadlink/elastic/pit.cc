#include "elastic/pit.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "d2ad/json_reader.h"
#include "platform/http.h"

namespace threadlink {

namespace {

bool Space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The index past the white space from `at`.
size_t SkipSpace(std::string_view s, size_t at) {
  while (at < s.size() && Space(s[at])) ++at;
  return at;
}

// The JSON string at the start of `text`, decoded; empty when there is none.
std::string StringAt(std::string_view text) {
  std::string out;
  d2ad::JsonReader r(text);
  if (r.Peek() != '"') return out;
  r.ReadText(&out, "pit_id");
  return r.failed() ? std::string() : out;
}

}  // namespace

PitTail ReadPitTail(std::string_view a) {
  PitTail t;
  // The servers write the id among the first members, before the hits: the first "hits" key is
  // the top-level one (a key inside a source is further on, and one inside a text is escaped).
  const size_t hits = a.find("\"hits\":");
  const std::string_view head = a.substr(0, hits);
  if (const size_t p = head.find("\"pit_id\":"); p != std::string_view::npos) {
    t.id = StringAt(a.substr(SkipSpace(a, p + 9)));
  }
  if (hits == std::string_view::npos) return t;
  // Each hit's sort values come after its source, so the last "sort" key of the answer is the
  // last hit's (the text of a source cannot hold it unescaped). Searched from the end: it is near.
  const size_t s = a.rfind("\"sort\":[");
  if (s == std::string_view::npos || s < hits) {
    const size_t list = a.find("\"hits\":[", hits + 7);
    if (list != std::string_view::npos && SkipSpace(a, list + 8) < a.size() &&
        a[SkipSpace(a, list + 8)] == ']') {
      t.kind = PitTail::kEmpty;
    }
    return t;
  }
  const size_t from = s + 7;
  d2ad::JsonReader r(a.substr(from));
  r.Skip();
  if (r.failed()) return t;
  const size_t to = from + r.offset();
  // The array closes the last hit, which closes the list of hits.
  const size_t close = SkipSpace(a, to);
  if (close >= a.size() || a[close] != '}') return t;
  const size_t end = SkipSpace(a, close + 1);
  if (end >= a.size() || a[end] != ']') return t;
  t.after = std::string(a.substr(from, to - from));
  t.kind = PitTail::kNext;
  return t;
}

std::string ReadPitOpened(std::string_view answer) {
  std::string id;
  d2ad::JsonReader r(answer);
  if (!r.ExpectObject("the point in time")) return id;
  r.ReadObject([&](std::string_view key) {
    if (key != "id" && key != "pit_id") return false;
    if (r.Peek() != '"') return false;
    r.ReadText(&id, "id");
    return true;
  });
  return r.failed() ? std::string() : id;
}

void CloseQuickly(const std::string& url, const std::string& body) {
  platform::http::Options options = platform::http::DefaultOptions();
  options.connect_timeout = std::chrono::milliseconds(2000);
  options.stall_timeout = std::chrono::milliseconds(2000);
  std::unique_ptr<platform::http::Client> client = platform::http::NewPlainClient(options);
  (void)client->Do(platform::http::Request{
      "DELETE", url, body, true, {{"Content-Type", "application/json"}}, false});
}

namespace open_pits {

namespace {

struct Close {
  std::string url, body;
};

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

std::map<uint64_t, Close>& Open() {
  static auto* open = new std::map<uint64_t, Close>();
  return *open;
}

uint64_t next_token = 1;

}  // namespace

uint64_t Keep(uint64_t token, std::string url, std::string body) {
  std::lock_guard<std::mutex> lock(Mu());
  if (token == 0) token = next_token++;
  Open()[token] = Close{std::move(url), std::move(body)};
  return token;
}

void Forget(uint64_t token) {
  std::lock_guard<std::mutex> lock(Mu());
  Open().erase(token);
}

void CloseAll() {
  std::map<uint64_t, Close> open;
  {
    std::lock_guard<std::mutex> lock(Mu());
    open.swap(Open());
  }
  // The process is about to end: a server that does not answer soon lets them expire instead.
  for (const auto& [token, close] : open) CloseQuickly(close.url, close.body);
}

}  // namespace open_pits

}  // namespace threadlink
