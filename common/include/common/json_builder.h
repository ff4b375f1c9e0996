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
// keeps its first place and takes the value read last (like Json::parse).
// Not thread-safe; one builder per parse.
#pragma once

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
    Json& object = *top.value;
    const std::size_t before = object.size();
    top.member = &object[k];
    return allowKey(++top.keys, object.size() == before);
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
      for (auto it = f.value->begin(); it != f.value->end(); ++it) {
        if (&it.value() == f.member) {
          keys.push_back(it.key());
          break;
        }
      }
    }
    return keys;
  }

 private:
  struct Frame {
    Json* value;             // the container being read
    Json* member = nullptr;  // in an object: the place of the member being read
    std::size_t keys = 0;    // in an object: the keys read so far
  };

  // Stores `v` where the next value goes (the root, the member whose key
  // came last, or the end of the array being read) and returns its place.
  // Only the innermost open container grows, so the places of the open ones
  // stay valid.
  Json* place(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = open_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    *top.member = std::move(v);
    return top.member;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    if (!allowDepth(open_.size() + 1)) return false;
    open_.push_back({place(std::move(v))});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Frame> open_;  // outermost first
};

}  // namespace common
