#include "elastic/mapping.h"

#include "elastic/answer.h"

#include "d2ad/json_reader.h"
#include "platform/url.h"

namespace threadlink {
namespace {

using d2ad::JsonReader;

// Reads a list of texts as "[a, b]".
std::string ReadList(JsonReader& r, const char* path) {
  bool was_null;
  if (!r.ExpectArray(path, &was_null)) return "";
  std::string list;
  r.ReadArray([&] {
    std::string item;
    r.ReadText(&item, path);
    // Empty items are passed over: ["a", "", "b"] gives "[a, b]".
    if (item.empty()) return;
    list += list.empty() ? "" : ", ";
    list += item;
  });
  return list.empty() ? "" : "[" + list + "]";
}

// The reason a _source that is rebuilt from the indexed fields gives: such a source is not the
// document as it was stored (arrays sorted and merged, values normalised, ignored values gone).
constexpr std::string_view kSynthetic = "_source is synthetic, rebuilt from the indexed fields";

// Whether a mode as an index states it names `mode`: the engine takes its modes in any case.
bool ModeIs(std::string_view stated, std::string_view mode) {
  if (stated.size() != mode.size()) return false;
  for (size_t i = 0; i < mode.size(); ++i) {
    const char c = stated[i] >= 'A' && stated[i] <= 'Z' ? static_cast<char>(stated[i] - 'A' + 'a') : stated[i];
    if (c != mode[i]) return false;
  }
  return true;
}

// Reads a "_source" setting: {"enabled": false}, {"includes": [...], "excludes": [...]} or
// {"mode": "synthetic"}.
void ReadSource(JsonReader& r, std::string* why) {
  if (!r.ExpectObject("_source")) return;
  r.ReadObject([&](std::string_view key) {
    std::string part;
    if (key == "enabled") {
      bool enabled = true;
      r.ReadBool(&enabled, "_source.enabled");
      if (!enabled) part = "_source is disabled";
    } else if (key == "includes" || key == "excludes") {
      const std::string list = ReadList(r, "_source.includes");
      if (!list.empty()) part = "_source " + std::string(key) + " " + list;
    } else if (key == "mode") {
      std::string mode;
      r.ReadText(&mode, "_source.mode");
      if (ModeIs(mode, "synthetic")) part = kSynthetic;
    } else {
      return false;
    }
    if (!part.empty()) *why += (why->empty() ? "" : ", ") + part;
    return true;
  });
}

// Reads "properties", noting in *keywords which fields of kKeywordFields have a keyword
// sub-field (bit i for field i).
void ReadProperties(JsonReader& r, unsigned* keywords) {
  if (!r.ExpectObject("properties")) return;
  r.ReadObject([&](std::string_view field) {
    int i = 0;
    while (i < Mapping::kKeywordFields && Mapping::kKeywordField[i] != field) ++i;
    if (i == Mapping::kKeywordFields) return false;
    bool found = false, *has = &found;
    if (!r.ExpectObject("properties.field")) return true;
    r.ReadObject([&](std::string_view key) {
      // False leaves other members unread; true is for a "fields" that is not an object, which
      // ExpectObject has then dealt with.
      if (key != "fields" || !r.ExpectObject("fields")) return key == "fields";
      r.ReadObject([&](std::string_view sub) {
        if (sub != "keyword" || !r.ExpectObject("fields.keyword")) return sub == "keyword";
        r.ReadObject([&](std::string_view k) {
          if (k != "type") return false;
          std::string type;
          r.ReadText(&type, "fields.keyword.type");
          if (type == "keyword") *has = true;
          return true;
        });
        return true;
      });
      return true;
    });
    if (found) *keywords |= 1u << i;
    return true;
  });
}

}  // namespace

Mapping ReadMappingIn(std::string_view mapping) {
  JsonReader r(mapping);
  Mapping m;
  std::string& why = m.source_restriction;
  // All bits are set so that the first index's bits survive the AND below. With msgid and repto in
  // one index (binary 11) and msgid alone in another (01), 01 is left.
  unsigned all = ~0u;  // the keyword sub-fields every index has
  bool any = false;
  // {"<index>": {"mappings": {"<type>": {"_source": ..., "properties": ...}}}}, or without the
  // type level.
  if (r.Peek() != '{') return Mapping{};
  r.ReadObject([&](std::string_view) {
    if (!r.ExpectObject("<index>")) return true;
    unsigned keywords = 0;
    r.ReadObject([&](std::string_view section) {
      if (section != "mappings") return false;
      if (!r.ExpectObject("mappings")) return true;
      // The members that tell something, at the mapping's level or at its type's.
      auto read_member = [&](std::string_view key) {
        if (key == "_source") {
          ReadSource(r, &why);
        } else if (key == "properties") {
          ReadProperties(r, &keywords);
        } else {
          return false;
        }
        return true;
      };
      r.ReadObject([&](std::string_view key) {
        if (read_member(key)) return true;
        if (r.Peek() != '{') return false;
        // An object here may be the type level, so the same two members are looked for one level
        // down.
        r.ReadObject(read_member);
        return true;
      });
      return true;
    });
    any = true;
    all &= keywords;
    return true;
  });
  // A mapping that cannot be read tells nothing.
  if (!r.Finish().ok()) return Mapping{};
  m.read = true;
  // Without an index in the answer, all would still have its starting bits and claim sub-fields
  // that were not seen. Missing reads keywords, so it is called after this.
  m.keywords = any ? all : 0;
  m.missing_keywords = m.Missing({"msgid", "repto"});
  return m;
}

std::string Mapping::Missing(std::initializer_list<std::string_view> fields) const {
  std::string out;
  for (std::string_view f : fields) {
    if (f.empty()) continue;
    int i = 0;
    while (i < kKeywordFields && kKeywordField[i] != f) ++i;
    // A field outside kKeywordField counts as missing; testing i first keeps it from the shift.
    if (i < kKeywordFields && (keywords >> i) & 1) continue;
    out += (out.empty() ? "" : " and ") + std::string(f) + ".keyword";
  }
  return out;
}

std::string SyntheticSourceIn(std::string_view settings) {
  JsonReader r(settings);
  bool synthetic = false;
  // {"<index>": {"settings": {"index.mode": "logsdb", "index.mapping.source.mode": ...}}}
  if (r.Peek() != '{') return "";
  r.ReadObject([&](std::string_view) {
    if (!r.ExpectObject("<index>")) return true;
    r.ReadObject([&](std::string_view section) {
      if (section != "settings" || !r.ExpectObject("settings")) return section == "settings";
      std::string index_mode, source_mode;
      r.ReadObject([&](std::string_view key) {
        std::string* out = key == "index.mode"                 ? &index_mode
                           : key == "index.mapping.source.mode" ? &source_mode
                                                                : nullptr;
        if (out == nullptr) return false;
        r.ReadText(out, "settings");
        return true;
      });
      // The logs and time series modes rebuild the source unless the index says otherwise.
      if (source_mode.empty() && (ModeIs(index_mode, "logsdb") || ModeIs(index_mode, "time_series"))) {
        source_mode = "synthetic";
      }
      if (ModeIs(source_mode, "synthetic")) synthetic = true;
      return true;
    });
    return true;
  });
  if (!r.Finish().ok()) return "";
  return synthetic ? std::string(kSynthetic) : "";
}

std::string SourceRestrictionIn(std::string_view mapping) {
  return ReadMappingIn(mapping).source_restriction;
}

Mapping ReadMapping(Conf& conf) {
  const platform::http::Request req{
      "GET", conf.ES.Host + "/" + platform::url::PathSegment(conf.ES.Index) + "/_mapping", {},
      false, {}};
  Mapping failed;
  if (failed.failure = platform::http::CheckRequest(req); !failed.failure.ok()) return failed;
  auto answer = conf.client->Do(req);
  if (!answer.ok()) {
    failed.failure = answer.status();
    return failed;
  }
  if (answer->status != 200) {
    failed.failure = ServerError(req.method, req.url, answer->status, ErrorCause(answer->body));
    return failed;
  }
  Mapping m = ReadMappingIn(answer->body);
  // An index setting can make the source synthetic without the mapping saying so.
  if (m.read && m.source_restriction.empty() && conf.ES.Dialect.SyntheticSource()) {
    const platform::http::Request settings{
        "GET",
        conf.ES.Host + "/" + platform::url::PathSegment(conf.ES.Index) +
            "/_settings?flat_settings=true",
        {}, false, {}};
    if (auto got = conf.client->Do(settings); got.ok() && got->status == 200) {
      m.source_restriction = SyntheticSourceIn(got->body);
    }
  }
  return m;
}

// Sends a request on each call; a caller that also needs the keywords can call ReadMapping once.
std::string SourceRestriction(Conf& conf) { return ReadMapping(conf).source_restriction; }

}  // namespace threadlink
