// JSON values of the object model and the parser of answer bodies.
//
// ParseJson is the one way an answer becomes a value: nlohmann/json's own
// parser and value builder, with two limits checked on the way so that a
// hostile or broken answer costs bounded time and stack further on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "axclient/error.h"

namespace axclient {

// Every JSON value of the object model keeps its members in insertion order,
// so request bodies are written in declaration order, byte for byte.
using Json = nlohmann::ordered_json;

// Containers nested deeper than this are refused: encoding, decoding and
// comparing values recurse.
inline constexpr int kMaxJsonDepth = 512;
// Objects with more keys than this are refused: the value keeps its members
// in order and looks a key up by scanning them, so an object's cost grows
// with the square of its width. No answer of the appliance comes near it.
inline constexpr size_t kMaxJsonMembers = 1000;

// Parses an answer body. A repeated key keeps its first place and takes the
// last value; non-negative integers are unsigned. Errors start with "json: ",
// are printable ASCII and quote at most a short excerpt of the input.
absl::StatusOr<Json> ParseJson(const std::string& text);

// For error texts: what a value is ("number 5", "string", "object").
std::string DescribeJson(const Json& j);
// For error texts: `text` with bytes outside printable ASCII as \xNN.
std::string PrintableText(std::string_view text);

}  // namespace axclient
