// A resource's address, TYPE.NAME or, for an instance of a for_each,
// TYPE.NAME["KEY"]: how the configuration, the state and every message
// name a resource.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace host {

inline std::string Address(const std::string& type, const std::string& name) {
  return type + "." + name;
}

// A character of a type, a name or an attribute.
inline bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

inline bool ValidName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsNameChar);
}

// A for_each key: printable, and free of what ends a key or a reference.
inline bool ValidKey(std::string_view k) {
  return !k.empty() && std::none_of(k.begin(), k.end(), [](char c) {
    return c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == ']' || c == '}' || c == '$';
  });
}

// The name of the instance KEY of a for_each NAME: NAME["KEY"].
inline std::string InstanceName(const std::string& name, const std::string& key) {
  return name + "[\"" + key + "\"]";
}

// Whether `name` is NAME or NAME["KEY"].
inline bool ValidResourceName(std::string_view name) {
  const size_t open = name.find('[');
  if (open == std::string_view::npos) return ValidName(name);
  const std::string_view key = name.substr(open);
  return ValidName(name.substr(0, open)) && key.size() > 4 && key.substr(0, 2) == "[\"" &&
         key.substr(key.size() - 2) == "\"]" && ValidKey(key.substr(2, key.size() - 4));
}

}  // namespace host
