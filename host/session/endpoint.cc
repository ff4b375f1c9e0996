/*
 * Collects the settings a schema marks as endpoint parts and joins their values into one text. A
 * single part without a value empties the whole result.
 */
#include "host/session/endpoint.h"

#include <cstdlib>

namespace host {

std::vector<EndpointPart> EndpointParts(const veldmark::plugin::Schema& provider) {
  std::vector<EndpointPart> out;
  for (const auto& a : provider.attributes()) {
    if (!a.endpoint()) continue;
    out.push_back({a.name(), a.env_var(),
                   a.has_env_fallback() ? a.env_fallback()
                   : a.has_default()    ? a.default_text()
                                        : ""});
  }
  return out;
}

std::string EndpointOf(const std::vector<EndpointPart>& parts, const Json& settings) {
  std::string out;
  for (const EndpointPart& p : parts) {
    std::string value;
    auto it = settings.is_object() ? settings.find(p.name) : settings.end();
    // A setting that is present decides: a null or boolean leaves value empty, and neither the
    // variable nor the fallback is tried.
    if (it != settings.end()) {
      if (it->is_string()) {
        value = it->get<std::string>();
      } else if (it->is_number_integer()) {
        value = it->dump();
      }
      // Written as a reference: "${...}" is no place to connect to.
      if (value.find("${") != std::string::npos) return "";
    } else if (const char* v = p.envVar.empty() ? nullptr : std::getenv(p.envVar.c_str());
               v && *v) {
      value = v;
    } else {
      value = p.fallback;
    }
    if (value.empty()) return "";
    // Values here are not empty, so an empty out marks the first part, which gets no colon.
    out += (out.empty() ? "" : ":") + value;
  }
  return out;
}

}  // namespace host
