// The per-shard statistics of an index (GET /INDEX/_stats?level=shards): what a checkpoint of
// its writes is made of.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elastic/conf.h"
#include "platform/status.h"

namespace threadlink {

// One shard's primary copy: its history (a new one when the shard's data is made afresh: the
// index deleted and made again, restored from a snapshot), its highest sequence number, the
// sequence number up to which every operation is done on every in-sync copy, and its documents.
struct ShardStat {
  int shard = 0;
  std::string history_uuid;
  int64_t max_seq_no = -1;
  int64_t global_checkpoint = -1;
  int64_t docs = 0;
};

// The shards of one index behind the name read, by shard number.
struct IndexShards {
  std::string index;
  std::vector<ShardStat> shards;
};

// Reads `body`, one JSON value, as shard-level index statistics: for each index under
// "indices", the primary copy of each shard (routing.primary true), its seq_no.max_seq_no,
// seq_no.global_checkpoint, commit.user_data.history_uuid and docs.count. Indices in name order,
// shards by number, each from 0 up without a gap. Fails when the reply is not JSON, when an
// index has no shards or a shard no primary copy (one not started), or when a primary lacks one
// of those members: the error names what is missing.
platform::Result<std::vector<IndexShards>> ReadShardStats(std::string_view body);

// The per-shard statistics of the index (or of each index behind the alias) conf.ES.Index names.
// Fails with the server's reason, or ReadShardStats' error.
platform::Result<std::vector<IndexShards>> FetchShardStats(Conf& conf);

}  // namespace threadlink
