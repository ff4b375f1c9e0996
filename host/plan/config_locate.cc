/*
 * Maps keys and byte offsets of a JSON text to line and column. LocateKey scans the text once
 * without building a document, keeping a stack of open objects and arrays; it compares each key
 * with the wanted path, and PositionOf converts the best match's offset. PositionIn instead reads
 * a position that a status already carries.
 */
#include "host/plan/config_locate.h"

#include <algorithm>
#include <optional>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "host/base/json.h"

namespace host {

TextPosition PositionOf(std::string_view text, size_t at) {
  const std::string_view before = text.substr(0, at);
  const size_t line = 1 + std::count(before.begin(), before.end(), '\n');
  const size_t lineStart = before.rfind('\n');
  const size_t column = at - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
  return {line, column};
}

namespace {

struct Frame {
  bool object = false;
  bool expectingKey = false;
  std::string key;  // the member being read
};

// The string token that opens at text[at] ('"'), decoded; its end goes to
// *end. nullopt when it does not close.
std::optional<std::string> stringAt(std::string_view text, size_t at, size_t* end) {
  bool escaped = false;
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Skips the escaped byte, so the quote in \" does not end the token.
      ++i;
      escaped = true;
    } else if (text[i] == '"') {
      *end = i;
      const std::string_view token = text.substr(at, i - at + 1);
      if (!escaped) return std::string(token.substr(1, token.size() - 2));
      const Json decoded = Json::parse(token, nullptr, false);
      return decoded.is_string() ? std::optional(decoded.get<std::string>()) : std::nullopt;
    }
  }
  return std::nullopt;
}

// How many keys of path the open objects match, from the root.
size_t matched(const std::vector<Frame>& frames, const std::vector<std::string>& path) {
  size_t n = 0;
  for (const Frame& f : frames) {
    // An array stops the count, so a key inside one can never match the full stack.
    if (!f.object || n >= path.size() || f.key != path[n]) break;
    ++n;
  }
  return n;
}

}  // namespace

TextPosition LocateKey(std::string_view text, const std::vector<std::string>& path) {
  std::vector<Frame> frames;
  TextPosition best;
  size_t bestDepth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      frames.push_back({c == '{', c == '{', ""});
    } else if ((c == '}' || c == ']') && !frames.empty()) {
      frames.pop_back();
    } else if (c == ':' && !frames.empty()) {
      frames.back().expectingKey = false;
    } else if (c == ',' && !frames.empty() && frames.back().object) {
      frames.back().expectingKey = true;
    } else if (c == '"') {
      size_t end = 0;
      std::optional<std::string> s = stringAt(text, i, &end);
      if (!s) break;
      if (!frames.empty() && frames.back().expectingKey) {
        // Stays set while the member's value is scanned, which lets nested objects be matched
        // through their parents.
        frames.back().key = *std::move(s);
        const size_t depth = matched(frames, path);
        // Every open object must match, so a like-named key elsewhere is passed over; the strict >
        // keeps the first of equal keys.
        if (depth == frames.size() && depth > bestDepth) {
          bestDepth = depth;
          best = PositionOf(text, i);
          if (depth == path.size()) break;
        }
      }
      // Jumps past the token, so braces, colons and commas inside strings leave the stack alone.
      i = end;
    }
  }
  return best;
}

TextPosition PositionIn(const absl::Status& status) {
  const auto payload = status.GetPayload(kConfigPositionPayload);
  if (!payload) return {};
  const std::vector<std::string> parts = absl::StrSplit(std::string(*payload), ':');
  TextPosition p;
  if (parts.size() != 2 || !absl::SimpleAtoi(parts[0], &p.line) ||
      !absl::SimpleAtoi(parts[1], &p.column)) {
    // A fresh value, since p.line may already be filled when the column fails to parse.
    return {};
  }
  return p;
}

}  // namespace host
