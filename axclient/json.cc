#include "axclient/json.h"

#include <exception>
#include <string>

#include "common/json_builder.h"

namespace axclient {
namespace {

// The answer's limits, checked while it is read: a container past the depth
// or an object past the width stops the parse where it starts.
class LimitedParser final : public common::JsonBuilder<Json> {
 public:
  using JsonBuilder::JsonBuilder;

  const std::string& error() const { return error_; }

 private:
  bool allowDepth(size_t depth) override {
    if (depth > static_cast<size_t>(kMaxJsonDepth)) {
      error_ = "json: input nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    return true;
  }
  bool allowKey(size_t count, bool) override {
    if (count > kMaxJsonMembers) {
      error_ = "json: object with more than " + std::to_string(kMaxJsonMembers) + " members";
      return false;
    }
    return true;
  }
  void syntaxError(size_t, const Json::exception& ex) override { error_ = ex.what(); }

  std::string error_;
};

// "[json.exception.parse_error.101] parse error at ..." -> "json: parse error at ...".
// The parser quotes what it last read, which can be the whole body: the
// quote is cut to its last kMaxExcerpt bytes.
std::string parseErrorText(const std::string& what) {
  static constexpr size_t kMaxExcerpt = 40;
  std::string_view text = what;
  if (!text.empty() && text.front() == '[') {
    size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  std::string out = "json: ";
  size_t open = std::string_view::npos;
  for (std::string_view marker : {"last read: '", "parsing '"}) {
    size_t at = text.rfind(marker);
    if (at != std::string_view::npos) {
      open = at + marker.size();
      break;
    }
  }
  if (open == std::string_view::npos || text.size() < open + 1 || text.back() != '\'') {
    return out + PrintableText(text);
  }
  std::string_view excerpt = text.substr(open, text.size() - 1 - open);
  out += PrintableText(text.substr(0, open));
  if (excerpt.size() > kMaxExcerpt) {
    out += "...";
    excerpt.remove_prefix(excerpt.size() - kMaxExcerpt);
  }
  return out + PrintableText(excerpt) + "'";
}

}  // namespace

absl::StatusOr<Json> ParseJson(const std::string& text) {
  Json root;
  try {
    LimitedParser parser(root);
    if (!Json::sax_parse(text, &parser)) {
      std::string msg = parser.error();
      if (msg.rfind("json: ", 0) != 0) msg = parseErrorText(msg);
      if (msg == "json: ") msg = "json: cannot parse the answer";
      return absl::InternalError(msg);
    }
  } catch (const std::exception& ex) {
    return absl::InternalError(parseErrorText(ex.what()));
  }
  return root;
}

std::string DescribeJson(const Json& j) {
  if (j.is_number()) return "number " + j.dump();
  return j.type_name();
}

std::string PrintableText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    }
  }
  return out;
}

}  // namespace axclient
