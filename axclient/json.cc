#include "axclient/json.h"

#include <exception>
#include <vector>

namespace axclient {
namespace {

// Hands every event to nlohmann's own value builder, counting nesting and
// keys on the way; stops the parse at the first container or key past the
// limits, before any of it is built.
class LimitedParser {
 public:
  explicit LimitedParser(Json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) {
    return dom_.number_float(v, s);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }

  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_object() { return leave() && dom_.end_object(); }
  bool end_array() { return leave() && dom_.end_array(); }

  bool key(std::string& k) {
    if (++keys_.back() > kMaxJsonMembers) {
      error_ = "json: object with more than " + std::to_string(kMaxJsonMembers) + " members";
      return false;
    }
    return dom_.key(k);
  }

  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return dom_.parse_error(pos, token, ex);
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (keys_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      error_ = "json: input nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    keys_.push_back(0);
    return true;
  }

  bool leave() {
    keys_.pop_back();
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::vector<size_t> keys_;  // per open container: keys seen so far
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
