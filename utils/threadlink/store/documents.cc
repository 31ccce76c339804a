#include "store/documents.h"

#include "d2ad/json.h"

#include <algorithm>

namespace threadlink {

using platform::Status;

void PutVarint(std::string* out, uint64_t v) {
  char bytes[10];
  size_t n = 0;
  while (v >= 0x80) {
    bytes[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  bytes[n++] = static_cast<char>(v);
  out->append(bytes, n);
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

Status DocumentStore::AppendBlock(std::string framed, uint64_t records) {
  std::string_view in(framed);
  for (uint64_t k = 0; k < records; ++k) {
    uint64_t len = 0;
    if (!GetVarint(&in, &len) || len > in.size()) return Status::Error("a block of records is cut short");
    if (Status s = Append(in.substr(0, len)); !s.ok()) return s;
    in.remove_prefix(len);
  }
  return Status::OK();
}

Status DocumentStore::AppendFiled(const FiledDoc& doc) {
  std::string record;
  EncodeFiled(&record, doc);
  return Append(record);
}

bool GetVarint(std::string_view* in, uint64_t* v) {
  // Most are a single byte.
  if (!in->empty() && static_cast<unsigned char>(in->front()) < 0x80) {
    *v = static_cast<unsigned char>(in->front());
    in->remove_prefix(1);
    return true;
  }
  *v = 0;
  for (int shift = 0; shift < 64 && !in->empty(); shift += 7) {
    const auto b = static_cast<unsigned char>(in->front());
    in->remove_prefix(1);
    *v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return true;
  }
  return false;
}

std::string& MemoryStore::BlockFor(size_t bytes) {
  // A block taken over whole (AppendBlock) is not grown either.
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < bytes + 10) {
    blocks_.emplace_back();
    blocks_.back().reserve(std::max(kBlock, bytes + 10));
  }
  return blocks_.back();
}

Status MemoryStore::Append(std::string_view record) {
  std::string& block = BlockFor(record.size());
  const size_t before = block.size();
  PutVarint(&block, record.size());
  block.append(record);
  bytes_ += block.size() - before;
  ++records_;
  return Status::OK();
}

Status MemoryStore::AppendBlock(std::string framed, uint64_t records) {
  bytes_ += framed.size();
  records_ += records;
  if (framed.size() < kBlock / 4 || framed.capacity() > 2 * framed.size()) {
    // Few records (a page's, made with room for all its hits) join the block being filled, so
    // that the store holds no room they do not use.
    BlockFor(framed.size()).append(framed);
  } else {
    blocks_.push_back(std::move(framed));
  }
  return Status::OK();
}

Status MemoryStore::AppendFiled(const FiledDoc& doc) {
  std::string& block = BlockFor(FiledSize(doc));
  const size_t before = block.size();
  AppendFramedFiled(&block, doc);
  bytes_ += block.size() - before;
  ++records_;
  return Status::OK();
}

Status DocumentStore::ForEachHeld(const std::function<Status(std::string_view, const Hold&)>& on_record) {
  // Each record held in a copy of its own.
  return ForEach([&](std::string_view record) {
    auto held = std::make_shared<const std::string>(record);
    return on_record(*held, held);
  });
}

Status DocumentStore::ForEachLooked(const Look& look,
                                    const std::function<Status(const Looked&, const Hold&)>& on_kept) {
  uint64_t number = 0;
  std::vector<Looked> kept;
  return ForEachHeld([&](std::string_view record, const Hold& hold) {
    kept.clear();
    if (Status s = look(record, number++, &kept); !s.ok()) return s;
    for (const Looked& l : kept) {
      if (Status s = on_kept(l, hold); !s.ok()) return s;
    }
    return Status::OK();
  });
}

Status MemoryStore::ForEachHeld(const std::function<Status(std::string_view, const Hold&)>& on_record) {
  // The blocks live as long as the store.
  return ForEach([&](std::string_view record) { return on_record(record, nullptr); });
}

Status MemoryStore::ForEach(const std::function<Status(std::string_view)>& on_record) {
  for (const std::string& block : blocks_) {
    for (std::string_view in(block); !in.empty();) {
      uint64_t len = 0;
      GetVarint(&in, &len);
      if (Status s = on_record(in.substr(0, len)); !s.ok()) return s;
      in.remove_prefix(len);
    }
  }
  return Status::OK();
}

namespace {

void PutField(std::string* out, std::string_view s) {
  PutVarint(out, s.size());
  out->append(s);
}

bool GetField(std::string_view* in, std::string_view* s) {
  uint64_t len;
  if (!GetVarint(in, &len) || len > in->size()) return false;
  *s = in->substr(0, len);
  in->remove_prefix(len);
  return true;
}

}  // namespace

void EncodeFiled(std::string* out, const FiledDoc& doc) {
  PutVarint(out, doc.node);
  PutField(out, doc.id);
  PutField(out, doc.index);
  PutField(out, doc.routing);
  PutVarint(out, static_cast<uint64_t>(doc.seq_no + 1));
  PutVarint(out, static_cast<uint64_t>(doc.primary_term));
  PutVarint(out, (doc.partial ? 1 : 0) | (doc.lean ? 2 : 0));
  PutField(out, doc.head);
  out->append(doc.tail);
}

size_t FiledSize(const FiledDoc& doc) {
  auto field = [](std::string_view f) { return VarintSize(f.size()) + f.size(); };
  return VarintSize(doc.node) + field(doc.id) + field(doc.index) + field(doc.routing) +
         VarintSize(static_cast<uint64_t>(doc.seq_no + 1)) +
         VarintSize(static_cast<uint64_t>(doc.primary_term)) + 1 + field(doc.head) + doc.tail.size();
}

void AppendFramedFiled(std::string* out, const FiledDoc& doc) {
  PutVarint(out, FiledSize(doc));
  EncodeFiled(out, doc);
}

namespace {

// A node as a varint of five bytes, whatever its value: room that SetFiledNode fills.
constexpr size_t kNodeRoom = 5;

}  // namespace

void SetFiledNode(char* at, uint32_t node) {
  for (size_t i = 0; i + 1 < kNodeRoom; ++i) {
    at[i] = static_cast<char>((node & 0x7F) | 0x80);
    node >>= 7;
  }
  at[kNodeRoom - 1] = static_cast<char>(node);
}

void AppendFramedFiledWithRoomForNode(std::string* out, const FiledDoc& doc, size_t* node_at) {
  PutVarint(out, FiledSize(doc) - VarintSize(doc.node) + kNodeRoom);
  *node_at = out->size();
  out->append(kNodeRoom, '\0');
  SetFiledNode(out->data() + *node_at, doc.node);
  const size_t node = VarintSize(doc.node);
  const size_t from = out->size();
  EncodeFiled(out, doc);
  out->erase(from, node);  // the node as EncodeFiled writes it: already in its room
}

bool DecodeFiled(std::string_view record, FiledDoc* doc) {
  uint64_t node;
  if (!GetVarint(&record, &node) || node > UINT32_MAX) return false;
  doc->node = static_cast<uint32_t>(node);
  uint64_t seq = 0, term = 0, flags = 0;
  if (!GetField(&record, &doc->id) || !GetField(&record, &doc->index) ||
      !GetField(&record, &doc->routing) || !GetVarint(&record, &seq) ||
      !GetVarint(&record, &term) || !GetVarint(&record, &flags) || !GetField(&record, &doc->head)) {
    return false;
  }
  doc->partial = (flags & 1) != 0;
  doc->lean = (flags & 2) != 0;
  doc->seq_no = static_cast<int64_t>(seq) - 1;
  doc->primary_term = static_cast<int64_t>(term);
  doc->tail = record;
  return true;
}

FiledDoc CutAroundTopic(const d2ad::Hit& hit) {
  FiledDoc doc;
  doc.head = hit.Written.substr(0, hit.WrittenTopicFrom);
  doc.tail = hit.Written.substr(hit.WrittenTopicTo);
  return doc;
}

FiledDoc CutAroundTopic(d2ad::ESDoc* d, std::string* json) {
  // The document as it will be written, less its topic: the write-back puts in the one the
  // message has by then.
  d->TopicID.clear();
  json->clear();
  size_t from, to;
  d2ad::AppendJSON(json, *d, &from, &to);
  FiledDoc doc;
  doc.head = std::string_view(*json).substr(0, from);
  doc.tail = std::string_view(*json).substr(to);
  return doc;
}

}  // namespace threadlink
