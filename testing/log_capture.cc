/*
 * Turns captured log text back into levels and messages. ParseLog splits the text into lines,
 * picks out the two fields and passes a quoted message through Unquote; MessagesAt filters its
 * result by level.
 */
#include "testing/log_capture.h"

#include "platform/utf8.h"

namespace test_support {
namespace {

std::string Unquote(const std::string& q) {
  std::string out;
  // Runs from 1 to the last character but one, which leaves out the surrounding quotes.
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] != '\\') {
      out.push_back(q[i]);
      continue;
    }
    const char c = q[++i];
    switch (c) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'x':
        out.push_back(static_cast<char>(std::stoi(q.substr(i + 1, 2), nullptr, 16)));
        // Steps onto the last hex digit; the loop's own increment then passes it. For \x41, i
        // moves from the x to the 1, and 'A' is appended.
        i += 2;
        break;
      case 'u':
        platform::utf8::AppendRune(
            &out, static_cast<char32_t>(std::stoul(q.substr(i + 1, 4), nullptr, 16)));
        i += 4;
        break;
      case 'U':
        platform::utf8::AppendRune(
            &out, static_cast<char32_t>(std::stoul(q.substr(i + 1, 8), nullptr, 16)));
        i += 8;
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::vector<LogLine> ParseLog(const std::string& text) {
  std::vector<LogLine> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t lv = line.find(" level=");
    // Lines without a level field, such as other output on standard error, are skipped.
    if (lv == std::string::npos) continue;
    LogLine l;
    // " level=" is 7 characters long, so the value starts at lv + 7 and runs to the next space or
    // the end of the line.
    size_t sp = line.find(' ', lv + 7);
    l.level = line.substr(lv + 7, sp == std::string::npos ? std::string::npos : sp - lv - 7);
    // The message must follow the level directly; otherwise msg stays empty.
    if (sp != std::string::npos && line.compare(sp, 5, " msg=") == 0) {
      std::string m = line.substr(sp + 5);
      l.msg = !m.empty() && m.front() == '"' ? Unquote(m) : m;
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

std::vector<std::string> MessagesAt(const std::string& text, const std::string& level) {
  std::vector<std::string> out;
  for (const LogLine& l : ParseLog(text)) {
    if (l.level == level) out.push_back(l.msg);
  }
  return out;
}

}  // namespace test_support
