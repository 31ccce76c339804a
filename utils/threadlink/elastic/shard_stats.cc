#include "elastic/shard_stats.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "d2ad/json_reader.h"
#include "elastic/answer.h"
#include "platform/url.h"

namespace threadlink {
namespace {

using d2ad::JsonReader;
using platform::Result;
using platform::Status;

// What one shard copy's entry holds, as far as it is read.
struct Copy {
  bool primary = false, has_history = false, has_max = false, has_global = false, has_docs = false;
  ShardStat stat;
};

// Reads the members named by `path` (dot-separated object keys) in the object that follows, and
// hands the last one's value to on_value; everything else is skipped.
template <typename F>
void ReadAt(JsonReader& r, std::string_view path, F&& on_value) {
  const size_t dot = path.find('.');
  const std::string_view key = path.substr(0, dot);
  if (!r.ExpectObject(std::string(key).c_str())) return;
  r.ReadObject([&](std::string_view k) {
    if (k != key) return false;
    if (dot == std::string_view::npos) {
      on_value();
    } else {
      ReadAt(r, path.substr(dot + 1), on_value);
    }
    return true;
  });
}

Copy ReadCopy(JsonReader& r) {
  Copy c;
  if (!r.ExpectObject("shard copy")) return c;
  r.ReadObject([&](std::string_view key) {
    if (key == "routing") {
      ReadAt(r, "primary", [&] { r.ReadBool(&c.primary, "routing.primary"); });
    } else if (key == "commit") {
      ReadAt(r, "user_data.history_uuid", [&] {
        r.ReadText(&c.stat.history_uuid, "commit.user_data.history_uuid");
        c.has_history = !c.stat.history_uuid.empty();
      });
    } else if (key == "seq_no") {
      if (!r.ExpectObject("seq_no")) return true;
      r.ReadObject([&](std::string_view k) {
        if (k == "max_seq_no") {
          r.ReadInt64(&c.stat.max_seq_no, "seq_no.max_seq_no");
          c.has_max = true;
        } else if (k == "global_checkpoint") {
          r.ReadInt64(&c.stat.global_checkpoint, "seq_no.global_checkpoint");
          c.has_global = true;
        } else {
          return false;
        }
        return true;
      });
    } else if (key == "docs") {
      ReadAt(r, "count", [&] {
        r.ReadInt64(&c.stat.docs, "docs.count");
        c.has_docs = true;
      });
    } else {
      return false;
    }
    return true;
  });
  return c;
}

}  // namespace

Result<std::vector<IndexShards>> ReadShardStats(std::string_view body) {
  JsonReader r(body);
  std::map<std::string, std::map<int, Copy>> found;  // primaries by index and shard
  std::set<std::string> bad_shards;  // indices with a shard key that is not a number
  bool indices = false;
  if (r.ExpectObject("the shard statistics")) {
    r.ReadObject([&](std::string_view key) {
      if (key != "indices") return false;
      indices = true;
      if (!r.ExpectObject("indices")) return true;
      r.ReadObject([&](std::string_view name) {
        std::map<int, Copy>& shards = found[std::string(name)];
        const std::string index(name);
        ReadAt(r, "shards", [&] {
          if (!r.ExpectObject("shards")) return;
          r.ReadObject([&](std::string_view number) {
            int shard = -1;
            const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), shard);
            if (ec != std::errc() || end != number.data() + number.size() || shard < 0) {
              bad_shards.insert(index);
              return false;
            }
            bool was_null = false;
            if (!r.ExpectArray("shards.<n>", &was_null)) return true;
            r.ReadArray([&] {
              Copy c = ReadCopy(r);
              if (c.primary) {
                c.stat.shard = shard;
                shards[shard] = c;
              }
            });
            if (!shards.contains(shard)) shards[shard] = Copy{};  // seen, without a primary
            return true;
          });
        });
        return true;
      });
      return true;
    });
  }
  if (Status s = r.Finish(); !s.ok()) return s;
  if (!indices) return Status::Error("the shard statistics have no indices");
  std::vector<IndexShards> out;
  for (auto& [index, shards] : found) {
    if (bad_shards.contains(index)) {
      return Status::Error("the shard statistics of " + index + " name a shard that is not a number");
    }
    if (shards.empty()) return Status::Error("the shard statistics of " + index + " hold no shards");
    IndexShards is{index, {}};
    int expected = 0;
    for (auto& [number, copy] : shards) {
      const std::string at = index + " shard " + std::to_string(number);
      if (number != expected++) {
        return Status::Error("the shard statistics of " + index + " have no shard " +
                             std::to_string(expected - 1));
      }
      if (!copy.primary) return Status::Error("the shard statistics of " + at + " have no started primary copy");
      const char* missing = !copy.has_history ? "commit.user_data.history_uuid"
                            : !copy.has_max   ? "seq_no.max_seq_no"
                            : !copy.has_global ? "seq_no.global_checkpoint"
                            : !copy.has_docs  ? "docs.count"
                                              : nullptr;
      if (missing != nullptr) {
        return Status::Error("the shard statistics of " + at + " have no " + missing);
      }
      is.shards.push_back(copy.stat);
    }
    out.push_back(std::move(is));
  }
  return out;
}

Result<std::vector<IndexShards>> FetchShardStats(Conf& conf) {
  // Only what a checkpoint is made of: a shard-level reply of a large index is long otherwise.
  const std::string url =
      conf.ES.Host + "/" + platform::url::PathSegment(conf.ES.Index) +
      "/_stats/docs?level=shards&filter_path=indices.*.shards.*.routing.primary,"
      "indices.*.shards.*.seq_no,indices.*.shards.*.commit.user_data.history_uuid,"
      "indices.*.shards.*.docs.count";
  Result<platform::http::Response> answer =
      conf.client->Do(platform::http::Request{"GET", url, {}, false, {}});
  if (!answer.ok()) return answer.status();
  if (answer->status >= 300) {
    return ServerError("GET", url, answer->status, ErrorCause(answer->body));
  }
  return ReadShardStats(answer->body);
}

}  // namespace threadlink
