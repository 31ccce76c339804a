#include "checkpoint/windows.h"

#include "cloud/unserved.h"

#include <chrono>

#include "platform/log.h"

namespace threadlink::checkpoint {

namespace {

// Why the index cannot be read from its marks, or nothing when it can.
std::string WhyWhole(const IndexShards& now, const IndexMark* before) {
  if (before == nullptr) return "the checkpoint does not hold it";
  if (before->shards.size() != now.shards.size()) {
    return "it has " + std::to_string(now.shards.size()) + " shards, the checkpoint " +
           std::to_string(before->shards.size());
  }
  int64_t written = 0, docs = 0;
  for (size_t k = 0; k < now.shards.size(); ++k) {
    const ShardStat& s = now.shards[k];
    const ShardMark& m = before->shards[k];
    if (s.history_uuid != m.history_uuid) {
      return "shard " + std::to_string(k) +
             " has another history than the checkpoint's (the index was made again, restored "
             "or reindexed)";
    }
    if (s.max_seq_no < m.seq_no) {
      return "shard " + std::to_string(k) + " stands before the checkpoint";
    }
    written += s.max_seq_no - m.seq_no;
    docs += s.docs;
  }
  if (written > 0 && written >= docs / 2) {
    return std::to_string(written) + " writes since the checkpoint, as many as half its " +
           std::to_string(docs) + " documents";
  }
  return {};
}

}  // namespace

size_t Plan::FromMarks() const {
  size_t n = 0;
  for (const ShardWindow& w : windows) n += w.above >= 0;
  return n;
}

Plan MakePlan(const std::optional<Checkpoint>& saved, const std::vector<IndexShards>& stats,
              const std::string& version) {
  Plan plan;
  plan.now.version = version;
  std::vector<ShardWindow> whole, windows;
  for (const IndexShards& index : stats) {
    IndexMark mark{index.index, {}};
    for (const ShardStat& s : index.shards) {
      mark.shards.push_back({s.shard, s.history_uuid, s.max_seq_no, s.global_checkpoint});
    }
    plan.now.indices.push_back(std::move(mark));
    if (!saved) continue;
    const IndexMark* before = saved->Find(index.index);
    if (const std::string why = WhyWhole(index, before); !why.empty()) {
      plan.notes.push_back("The index " + index.index + " is read whole: " + why);
      for (const ShardStat& s : index.shards) whole.push_back({index.index, s.shard, -1});
      continue;
    }
    for (size_t k = 0; k < index.shards.size(); ++k) {
      windows.push_back({index.index, static_cast<int>(k), before->shards[k].seq_no});
    }
  }
  // With no window left, the run is one over the whole index, read as without a checkpoint.
  if (!windows.empty()) {
    plan.windows = std::move(windows);
    plan.windows.insert(plan.windows.end(), whole.begin(), whole.end());
  }
  return plan;
}

platform::Status Belongs(const Checkpoint& saved, const std::string& path, const std::string& target,
                         const std::string& cluster_uuid, const std::vector<IndexShards>* stats) {
  const std::string remedy = ": give each its own checkpoint file, or remove " + path +
                             " to read the index " + target + " whole";
  if (!saved.target.empty() && saved.target != target) {
    return platform::Status::Error(platform::Code::kRefused,
                                   "The checkpoint in " + path + " belongs to the index " +
                                       saved.target + ", not to " + target + remedy);
  }
  if (!saved.cluster_uuid.empty() && !cluster_uuid.empty() && saved.cluster_uuid != cluster_uuid) {
    return platform::Status::Error(platform::Code::kRefused,
                                   "The checkpoint in " + path + " belongs to another cluster (" +
                                       saved.cluster_uuid + ", this one is " + cluster_uuid + ")" +
                                       remedy);
  }
  if (stats != nullptr && saved.target.empty() && !saved.indices.empty()) {
    for (const IndexShards& index : *stats) {
      if (saved.Find(index.index) != nullptr) return platform::Status::OK();
    }
    std::string held;
    for (const IndexMark& m : saved.indices) held += (held.empty() ? "" : ", ") + m.index;
    return platform::Status::Error(platform::Code::kRefused,
                                   "The checkpoint in " + path + " holds none of the indices of " +
                                       target + " (it holds " + held + ")" + remedy);
  }
  return platform::Status::OK();
}

platform::Result<Plan> Begin(Conf& conf, const std::optional<Checkpoint>& saved,
                             const std::string& path, const std::string& version) {
  const auto marked_at = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The marks before the refresh: every write up to them is then visible to the searches.
  platform::Result<std::vector<IndexShards>> stats = FetchShardStats(conf);
  if (!stats.ok()) {
    // A managed service that does not serve the shards' statistics never will.
    const bool unserved = cloud::Unserved::Says(stats.status());
    return platform::Status::Error(stats.status().code(),
                                   "The shards of the index " + conf.ES.Index +
                                       " cannot be checkpointed: " + stats.status().message() +
                                       (unserved ? " (-checkpoint and -follow take their marks "
                                                   "from the shards' statistics, which this "
                                                   "service does not serve)"
                                                 : ""));
  }
  const std::string& cluster_uuid = conf.ES.Dialect.cluster_uuid;
  if (saved) {
    if (platform::Status s = Belongs(*saved, path, conf.ES.Index, cluster_uuid, &stats.value()); !s.ok()) {
      return s;
    }
  }
  if (platform::Status s = conf.Refresh(); !s.ok()) {
    return platform::Status::Error(s.code(), "The index " + conf.ES.Index +
                                                 " cannot be refreshed, so a checkpoint of it "
                                                 "would miss what was written just before: " +
                                                 s.message());
  }
  Plan plan = MakePlan(saved, stats.value(), version);
  plan.now.target = conf.ES.Index;
  // A cluster that does not say which it is now keeps the id it was saved with.
  plan.now.cluster_uuid = !cluster_uuid.empty() ? cluster_uuid : saved ? saved->cluster_uuid : "";
  plan.now.marked_at_ms = marked_at.count();
  if (!saved) {
    platform::log::Info("No checkpoint in " + path + " yet: the whole index is read");
  }
  for (const std::string& note : plan.notes) platform::log::Info(note);
  if (!plan.windows.empty()) {
    platform::log::Info("Reading what " + std::to_string(plan.FromMarks()) +
                        " shards took since the checkpoint in " + path);
  } else if (saved) {
    platform::log::Info("The whole index is read");
  }
  return plan;
}

}  // namespace threadlink::checkpoint
