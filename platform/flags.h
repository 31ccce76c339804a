// Command-line options: text, 64-bit integer and switch options with one or two leading hyphens.
//
// `-name=value` and `-name value` (the next argument is taken even if it begins with a
// hyphen); parsing stops at the first non-option, at a lone "-" and after "--"; the last of
// repeated options wins. Integers are decimal, 0x/0X hexadecimal or 0-prefixed octal, signed.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace platform::flags {

// Parses a signed 64-bit integer in decimal, 0x/0X hexadecimal or leading-0 octal. The error
// reads `strconv.ParseInt: parsing "s": invalid syntax` or `...: value out of range`.
Result<int64_t> ParseInt(std::string_view s);

class FlagSet {
 public:
  explicit FlagSet(std::string program_name) : program_(std::move(program_name)) {}

  // Declares an option. The returned pointer stays valid for the FlagSet's life and holds the
  // default until Parse sets it.
  // `value` is the word the usage text shows for the value ("FILE"); "string" when empty.
  std::string* String(const std::string& name, std::string def, std::string usage,
                      std::string value = {});
  // `value` as for String; "int" when empty.
  int64_t* Int(const std::string& name, int64_t def, std::string usage, std::string value = {});
  // A switch: `-name` alone sets it; `-name=true` / `-name=false` (also 1, 0, t, f, T, F, TRUE,
  // FALSE, True, False) say which; the next argument is never its value.
  bool* Bool(const std::string& name, bool def, std::string usage);

  struct Outcome {
    bool ok = true;      // false: help was asked for or the line cannot be parsed
    std::string output;  // what to write to standard error (message and usage text)
  };
  // Parses the arguments that follow the program name.
  Outcome Parse(const std::vector<std::string>& args);

  // "Usage of NAME:" and two lines per option, in byte order of the names, then the epilogue.
  std::string Usage() const;

  // Text that ends the usage text, after the options (empty unless set).
  void SetEpilogue(std::string text) { epilogue_ = std::move(text); }

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether parsing stopped at "--" (the words after it are words by the user's choice).
  bool EndedAtDashes() const { return dashes_; }
  // Whether the command line named the option (even with its default's value).
  bool Given(const std::string& name) const { return given_.count(name) > 0; }

  // A declared option, for texts made from the same declarations as the usage text.
  struct Info {
    std::string name, usage;
    std::string kind;  // "string", "int", or empty for a switch
    std::string def;   // the default: the text itself, the number in decimal, "true" or "false"
  };
  // The declared options, in the usage text's order.
  std::vector<Info> Declared() const;
  const std::string& Epilogue() const { return epilogue_; }

 private:
  struct Flag {
    std::string name, usage, def;
    std::string value;  // the usage text's word for the value; empty: "string" or "int"
    bool is_int = false;
    std::string* text = nullptr;
    int64_t* number = nullptr;
    bool* on = nullptr;
  };
  Outcome Fail(std::string message) const;

  std::string program_, epilogue_;
  std::map<std::string, Flag> flags_;  // sorted by name for the usage text
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<std::unique_ptr<int64_t>> numbers_;
  std::vector<std::unique_ptr<bool>> switches_;
  std::vector<std::string> rest_;
  std::set<std::string> given_;
  bool dashes_ = false;
};

}  // namespace platform::flags
