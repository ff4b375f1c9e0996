// A resource's address, TYPE.NAME: how the configuration, the state and
// every message name a resource.
#pragma once

#include <string>

namespace host {

inline std::string Address(const std::string& type, const std::string& name) {
  return type + "." + name;
}

}  // namespace host
