#include "elastic/stats.h"

#include "d2ad/json_reader.h"

namespace threadlink {
namespace {

using d2ad::JsonReader;
using platform::Status;

const char* Kind(char c) {
  switch (c) {
    case '{':
      return "an object";
    case '[':
      return "an array";
    case '"':
      return "a string";
    case 't':
    case 'f':
      return "a bool";
    case 'n':
      return "null";
    default:
      return "a number";
  }
}

// What was found on the path below one index entry. A repeated key replaces what an earlier one
// gave, as a later member of a JSON object does.
struct Path {
  bool indices = false, index = false, primaries = false, docs = false, count = false;
  const char* wrong = nullptr;  // the kind found where an object or number was wanted
  std::string wrong_at;
  double value = 0;
};

void ReadDocs(JsonReader& r, Path* p, const std::string& at) {
  r.ReadObject([&](std::string_view key) {
    if (key != "count") return false;
    p->count = false;
    p->wrong = nullptr;
    const char c = r.Peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      r.ReadFloat64(&p->value, (at + ".count").c_str());
      p->count = true;
    } else if (c != 0) {
      p->wrong = Kind(c);
      p->wrong_at = at + ".count";
      r.Skip();
    }
    return true;
  });
}

void ReadSection(JsonReader& r, Path* p, const std::string& at) {
  r.ReadObject([&](std::string_view key) {
    if (key != "docs") return false;
    p->docs = p->count = false;
    p->wrong = nullptr;
    const char c = r.Peek();
    if (c == '{') {
      p->docs = true;
      ReadDocs(r, p, at + ".docs");
    } else if (c != 0) {
      p->wrong = Kind(c);
      p->wrong_at = at + ".docs";
      r.Skip();
    }
    return true;
  });
}

// One entry of statistics (an index's, or _all): its sections, of which primaries is read.
void ReadEntry(JsonReader& r, Path* p, const std::string& at) {
  r.ReadObject([&](std::string_view section) {
    if (section != "primaries") return false;
    p->primaries = p->docs = p->count = false;
    p->wrong = nullptr;
    const char c = r.Peek();
    if (c == '{') {
      p->primaries = true;
      ReadSection(r, p, at);
    } else if (c != 0) {
      p->wrong = Kind(c);
      p->wrong_at = at;
      r.Skip();
    }
    return true;
  });
}

bool Complete(const Path& p) { return p.primaries && p.docs && p.count && p.wrong == nullptr; }

}  // namespace

platform::Result<double> ReadDocsCount(platform::ByteSource& source, const std::string& index) {
  JsonReader r(source);
  Path p, all;
  const std::string at = "indices." + index + ".primaries";
  if (r.ExpectObject("the index statistics")) {
    r.ReadObject([&](std::string_view key) {
      if (key == "_all") {
        all = Path{};
        if (r.ExpectObject("_all")) ReadEntry(r, &all, "_all.primaries");
        return true;
      }
      if (!d2ad::KeyFoldEquals(key, "indices")) return false;
      p = Path{};
      if (!r.ExpectObject("indices")) return true;
      p.indices = true;
      r.ReadObject([&](std::string_view name) {
        const bool ours = name == index;
        if (ours) {
          p = Path{};
          p.indices = true;
        }
        if (!r.ExpectObject("indices.<index>")) return true;
        if (!ours) {
          // Another index: its sections may hold anything, but must be an object.
          r.Skip();
          return true;
        }
        p.index = true;
        ReadEntry(r, &p, at);
        return true;
      });
      return true;
    });
  }
  if (Status s = r.Finish(); !s.ok()) return s;
  // A name that is not filed under indices (an alias, a pattern) is counted by the total over
  // the indices it names.
  if (p.indices && !p.index && Complete(all)) return all.value;
  if (p.wrong != nullptr) {
    return Status::Error(std::string("the index statistics hold ") + p.wrong + " at " + p.wrong_at +
                         ", where " + (p.wrong_at.ends_with(".count") ? "a number" : "an object") +
                         " was expected");
  }
  const char* missing = !p.indices     ? "indices"
                        : !p.index     ? "the index"
                        : !p.primaries ? "primaries"
                        : !p.docs      ? "primaries.docs"
                        : !p.count     ? "primaries.docs.count"
                                       : nullptr;
  if (missing != nullptr) {
    return Status::Error("the index statistics have no indices." + index +
                         ".primaries.docs.count (" + missing + " is missing)");
  }
  return p.value;
}

platform::Result<double> ReadCountAnswer(platform::ByteSource& source) {
  JsonReader r(source);
  bool found = false;
  const char* wrong = nullptr;
  double value = 0;
  if (r.ExpectObject("the count")) {
    r.ReadObject([&](std::string_view key) {
      if (key != "count") return false;
      const char c = r.Peek();
      found = false;
      wrong = nullptr;
      if (c == '-' || (c >= '0' && c <= '9')) {
        r.ReadFloat64(&value, "count");
        found = true;
      } else if (c != 0) {
        wrong = Kind(c);
        r.Skip();
      }
      return true;
    });
  }
  if (Status s = r.Finish(); !s.ok()) return s;
  if (wrong != nullptr) {
    return Status::Error(std::string("the count holds ") + wrong + " at count, where a number was expected");
  }
  if (!found) return Status::Error("the count's answer has no count");
  return value;
}

}  // namespace threadlink
