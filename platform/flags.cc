#include "platform/flags.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "platform/quote.h"

namespace platform::flags {

Result<int64_t> ParseInt(std::string_view s) {
  const std::string quoted = Quote(s);
  auto syntax = [&] {
    return Status::Error("strconv.ParseInt: parsing " + quoted + ": invalid syntax");
  };
  std::string_view d = s;
  bool negative = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    negative = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return syntax();
  unsigned base = 10;
  if (d.size() >= 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) {
    base = 16;
    d.remove_prefix(2);
    if (d.empty()) return syntax();
  } else if (d.size() >= 2 && d[0] == '0') {
    base = 8;
    d.remove_prefix(1);
  }
  // Magnitude limit: 2^63 for a negative value, 2^63-1 otherwise.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : d) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return syntax();
    }
    if (digit >= base) return syntax();
    if (!overflow) {
      if (v > (limit - digit) / base) {
        overflow = true;
      } else {
        v = v * base + digit;
      }
    }
  }
  if (overflow) {
    return Status::Error("strconv.ParseInt: parsing " + quoted + ": value out of range");
  }
  if (negative) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage,
                             std::string value) {
  texts_.push_back(std::make_unique<std::string>(def));
  Flag f{name, std::move(usage), std::move(def), std::move(value)};
  f.text = texts_.back().get();
  flags_[name] = std::move(f);
  return texts_.back().get();
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage, std::string value) {
  numbers_.push_back(std::make_unique<int64_t>(def));
  Flag f{name, std::move(usage), std::to_string(def), std::move(value)};
  f.is_int = true;
  f.number = numbers_.back().get();
  flags_[name] = std::move(f);
  return numbers_.back().get();
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  switches_.push_back(std::make_unique<bool>(def));
  Flag f{name, std::move(usage), def ? "true" : "false", {}};
  f.on = switches_.back().get();
  flags_[name] = std::move(f);
  return switches_.back().get();
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    const std::string word = !f.value.empty() ? f.value : f.is_int ? "int" : "string";
    out += "  -" + name + (f.on != nullptr ? "" : " " + word);
    out += "\n    \t" + f.usage;
    const bool zero = f.on != nullptr ? f.def == "false" : f.is_int ? f.def == "0" : f.def.empty();
    if (!zero) out += " (default " + (f.is_int || f.on != nullptr ? f.def : Quote(f.def)) + ")";
    out += "\n";
  }
  return out + epilogue_;
}

std::vector<FlagSet::Info> FlagSet::Declared() const {
  std::vector<Info> out;
  for (const auto& [name, f] : flags_) {
    out.push_back({name, f.usage, f.on != nullptr ? "" : f.is_int ? "int" : "string", f.def});
  }
  return out;
}

FlagSet::Outcome FlagSet::Fail(std::string message) const {
  return {false, message + "\n" + Usage()};
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  dashes_ = false;
  given_.clear();
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options
        dashes_ = true;
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return {false, Usage()};
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    given_.insert(name);
    if (f.on != nullptr) {
      static const std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
      static const std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
      if (!has_value) {
        *f.on = true;
      } else if (std::find(std::begin(kTrue), std::end(kTrue), value) != std::end(kTrue)) {
        *f.on = true;
      } else if (std::find(std::begin(kFalse), std::end(kFalse), value) != std::end(kFalse)) {
        *f.on = false;
      } else {
        return Fail("invalid boolean value " + Quote(value) + " for -" + name +
                    ": strconv.ParseBool: parsing " + Quote(value) + ": invalid syntax");
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (f.is_int) {
      auto n = ParseInt(value);
      if (!n.ok()) {
        return Fail("invalid value " + Quote(value) + " for flag -" + name + ": " +
                    n.status().message());
      }
      *f.number = n.value();
    } else {
      *f.text = value;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace platform::flags
