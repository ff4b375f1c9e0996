#include "axclient/json.h"

#include <exception>
#include <utility>
#include <vector>

namespace axclient {
namespace {

// Builds the value from the parser's events through the library's public
// interface, counting nesting and keys on the way; stops the parse at the
// first container or key past the limits, before any of it is built.
class LimitedParser final : public nlohmann::json_sax<Json> {
 public:
  explicit LimitedParser(Json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return enter() && open(Json::object()); }
  bool start_array(std::size_t) override { return enter() && open(Json::array()); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }

  bool key(string_t& k) override {
    if (++keys_.back() > kMaxJsonMembers) {
      error_ = "json: object with more than " + std::to_string(kMaxJsonMembers) + " members";
      return false;
    }
    // A repeated key finds its first place; the value read next replaces it.
    member_ = &(*open_.back())[k];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Stores `v` where the next value goes (the root, the member whose key
  // came last, or the end of the array being read) and returns its place.
  // Only the innermost open container grows, so the places of the open
  // ones stay valid.
  Json* place(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    open_.push_back(place(std::move(v)));
    return true;
  }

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
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;   // the containers being read, outermost first
  Json* member_ = nullptr;    // in the innermost object: the member of the last key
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
