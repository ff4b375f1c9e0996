// Builds a JSON document from nlohmann/json's parser events, through the
// library's public SAX interface (nlohmann::json_sax<Json>), with hooks that
// let a caller refuse a document while it is read: too deep, too wide, or an
// object holding one key twice.
//
// Use: derive, override the hooks the policy needs, and hand the object to
// `Json::sax_parse(text, &builder)`. The parse stops at the first hook that
// returns false: a refused container is never opened (so a deep document
// costs no more than the limit), and sax_parse returns false with the
// document left incomplete. A syntax error reaches `syntaxError`.
//
// The document goes into the `Json&` given to the constructor. A repeated key
// keeps its first place and takes the value read last (like Json::parse). An
// object's members are gathered aside and moved into it when it closes: an
// ordered object keeps them in a vector of const-keyed pairs, which copies
// every member, nested values and all, each time it regrows.
// Not thread-safe; one builder per parse.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace common {

template <typename Json>
class JsonBuilder : public nlohmann::json_sax<Json> {
 public:
  using Sax = nlohmann::json_sax<Json>;
  using typename Sax::binary_t;
  using typename Sax::number_float_t;
  using typename Sax::number_integer_t;
  using typename Sax::number_unsigned_t;
  using typename Sax::string_t;

  explicit JsonBuilder(Json& root) : root_(root) {}

  bool null() final { return put(nullptr); }
  bool boolean(bool v) final { return put(v); }
  bool number_integer(number_integer_t v) final { return put(v); }
  bool number_unsigned(number_unsigned_t v) final { return put(v); }
  bool number_float(number_float_t v, const string_t&) final { return put(v); }
  bool string(string_t& v) final { return put(std::move(v)); }
  bool binary(binary_t& v) final { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) final { return open(Json::object()); }
  bool start_array(std::size_t) final { return open(Json::array()); }
  bool end_object() final { return close(); }
  bool end_array() final { return close(); }

  bool key(string_t& k) final {
    Frame& top = open_.back();
    auto seen = std::find_if(top.members.begin(), top.members.end(),
                             [&k](const Member& m) { return m.first == k; });
    const bool repeated = seen != top.members.end();
    if (repeated) {
      top.member = &seen->second;
    } else {
      top.members.emplace_back(std::move(k), nullptr);
      top.member = &top.members.back().second;
    }
    return allowKey(++top.keys, repeated);
  }

  bool parse_error(std::size_t position, const std::string&,
                   const typename Json::exception& ex) final {
    syntaxError(position, ex);
    return false;
  }

 protected:
  // Before a container opens; `depth` counts it with the ones it is in (the
  // root's is 1). False refuses it.
  virtual bool allowDepth(std::size_t /*depth*/) { return true; }
  // After a key is read: `count` is the keys its object has had so far, this
  // one included (a repeated key counts again), `repeated` whether the
  // object held it already. False refuses it.
  virtual bool allowKey(std::size_t /*count*/, bool /*repeated*/) { return true; }
  // A syntax error: `position` counts the characters read, the offending one
  // included.
  virtual void syntaxError(std::size_t /*position*/, const typename Json::exception& /*ex*/) {}

  // The keys from the root to the member being read, one per open object
  // (arrays add none). Meant for error texts: it scans each open object.
  std::vector<std::string> openKeys() const {
    std::vector<std::string> keys;
    for (const Frame& f : open_) {
      if (!f.value->is_object() || f.member == nullptr) continue;
      for (const Member& m : f.members) {
        if (&m.second == f.member) {
          keys.push_back(m.first);
          break;
        }
      }
    }
    return keys;
  }

 private:
  using Member = std::pair<string_t, Json>;
  struct Frame {
    Json* value;                       // the container being read
    std::vector<Member> members = {};  // in an object: its members so far, in order
    Json* member = nullptr;            // in an object: the place of the member being read
    std::size_t keys = 0;              // in an object: the keys read so far
  };

  // Stores `v` where the next value goes (the root, the member whose key
  // came last, or the end of the array being read) and returns its place;
  // `v` is left with what the place held. Only the innermost open container
  // grows, so the places of the open ones stay valid.
  Json* place(Json& v) {
    if (open_.empty()) {
      root_.swap(v);
      return &root_;
    }
    Frame& top = open_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    top.member->swap(v);
    return top.member;
  }
  bool put(Json v) {
    place(v);
    return true;
  }
  bool open(Json v) {
    if (!allowDepth(open_.size() + 1)) return false;
    open_.push_back({place(v)});
    return true;
  }
  bool close() {
    Frame& top = open_.back();
    if (top.value->is_object()) moveMembers(top.members, *top.value);
    open_.pop_back();
    return true;
  }
  // Into an ordered object sized once; a sorted one places each by its key.
  static void moveMembers(std::vector<Member>& members, Json& object) {
    auto& out = object.template get_ref<typename Json::object_t&>();
    if constexpr (requires { out.reserve(members.size()); }) {
      out.reserve(members.size());
      for (Member& m : members) out.emplace_back(std::move(m.first), std::move(m.second));
    } else {
      for (Member& m : members) out.emplace(std::move(m.first), std::move(m.second));
    }
  }

  Json& root_;
  std::vector<Frame> open_;  // outermost first
};

}  // namespace common
