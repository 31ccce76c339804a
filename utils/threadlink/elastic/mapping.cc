#include "elastic/mapping.h"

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
    if (item.empty()) return;
    list += list.empty() ? "" : ", ";
    list += item;
  });
  return list.empty() ? "" : "[" + list + "]";
}

// Reads a "_source" setting: {"enabled": false} or {"includes": [...], "excludes": [...]}.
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
    } else {
      return false;
    }
    if (!part.empty()) *why += (why->empty() ? "" : ", ") + part;
    return true;
  });
}

}  // namespace

std::string SourceRestrictionIn(std::string_view mapping) {
  JsonReader r(mapping);
  std::string why;
  // {"<index>": {"mappings": {"<type>": {"_source": ...}}}}, or without the type level.
  if (r.Peek() != '{') return "";
  r.ReadObject([&](std::string_view) {
    if (!r.ExpectObject("<index>")) return true;
    r.ReadObject([&](std::string_view section) {
      if (section != "mappings") return false;
      if (!r.ExpectObject("mappings")) return true;
      r.ReadObject([&](std::string_view key) {
        if (key == "_source") {
          ReadSource(r, &why);
          return true;
        }
        if (r.Peek() != '{') return false;
        r.ReadObject([&](std::string_view type_key) {
          if (type_key != "_source") return false;
          ReadSource(r, &why);
          return true;
        });
        return true;
      });
      return true;
    });
    return true;
  });
  // A mapping that cannot be read tells nothing.
  return r.Finish().ok() ? why : "";
}

std::string SourceRestriction(Conf& conf) {
  const platform::http::Request req{
      "GET", conf.ES.Host + "/" + platform::url::PathSegment(conf.ES.Index) + "/_mapping", {},
      false, {}};
  if (!platform::http::CheckRequest(req).ok()) return "";
  auto answer = conf.client->Do(req);
  if (!answer.ok() || answer->status != 200) return "";
  return SourceRestrictionIn(answer->body);
}

}  // namespace threadlink
