/*
 * Pairs open intents with orphans by comparing text alone. Each intent is turned into the kind of
 * object its create makes and, where the planned values settle it, the exact readable part of that
 * object's reference; the orphans are then held against that. For a network view or a fixed
 * address this part stays empty, which sends the comparison to separate rules on names and
 * addresses. No state outlives a call.
 */
#include "intent_match.h"

#include <cstdint>
#include <optional>

#include "re2/re2.h"

namespace ulexquery {

namespace {

// A text attribute of the intent's planned values; `fallback` when unset or
// empty (a default the plan may not have filled in).
std::string text(const host::StateResource& r, const char* name, const char* fallback = "") {
  auto it = r.attributes.find(name);
  if (it == r.attributes.end() || !it->is_string() || it->get<std::string>().empty()) {
    return fallback;
  }
  return it->get<std::string>();
}

// The readable part of a reference: what follows the ":" after the "/".
std::string shown(const std::string& ref) {
  const size_t colon = ref.find(':', ref.find('/'));
  return colon == std::string::npos ? "" : ref.substr(colon + 1);
}

std::optional<uint32_t> ipv4(const std::string& s) {
  uint32_t a, b, c, d;
  if (!RE2::FullMatch(s, R"((\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}))", &a, &b, &c, &d) ||
      a > 255 || b > 255 || c > 255 || d > 255) {
    return std::nullopt;
  }
  return a << 24 | b << 16 | c << 8 | d;
}

bool inside(const std::string& address, const std::string& cidr) {
  std::string net;
  uint32_t bits = 0;
  if (!RE2::FullMatch(cidr, R"(([\d.]+)/(\d{1,2}))", &net, &bits) || bits > 32) return false;
  std::optional<uint32_t> a = ipv4(address), n = ipv4(net);
  if (!a || !n) return false;
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (*a & mask) == (*n & mask);
}

// What an object made by the intent's create looks like.
struct Expected {
  std::string kind;
  std::string shown;  // the readable part, exactly; empty: see the allocation's rule
};

std::optional<Expected> expected(const host::StateResource& r) {
  // The dot keeps this from being empty even when both parts are unset, so a record is compared by
  // its exact text and never falls into the rules for an empty readable part.
  const std::string recordName = text(r, "vm_name") + "." + text(r, "zone");
  const std::string dnsView = text(r, "dns_view", "default");
  if (r.type == "ambrix_network_view") return Expected{"networkview", ""};
  if (r.type == "ambrix_network") {
    return Expected{"network", text(r, "cidr") + "/" + text(r, "network_view_name", "default")};
  }
  if (r.type == "ambrix_a_record") return Expected{"record:a", recordName + "/" + dnsView};
  if (r.type == "ambrix_ptr_record") return Expected{"record:ptr", recordName + "/" + dnsView};
  if (r.type == "ambrix_cname_record") {
    const std::string alias = text(r, "alias"), zone = text(r, "zone");
    const std::string name = alias.find(zone) != std::string::npos ? alias : alias + "." + zone;
    return Expected{"record:cname", name + "/" + dnsView};
  }
  if (r.type == "ambrix_ip_allocation") {
    auto dns = r.attributes.find("enable_dns");
    if (dns != r.attributes.end() && dns->is_boolean() && dns->get<bool>()) {
      return Expected{"record:host", recordName + "/" + dnsView};
    }
    return Expected{"fixedaddress", ""};
  }
  return std::nullopt;
}

bool matches(const host::StateResource& r, const Expected& e, const Orphan& o) {
  if (o.kind != e.kind) return false;
  if (!e.shown.empty()) return shown(o.ref) == e.shown;
  if (e.kind == "networkview") return o.name == text(r, "network_view_name");
  // A fixed address: ADDRESS/VIEW, on the given address or in the network.
  const std::string part = shown(o.ref);
  const size_t slash = part.find('/');
  if (slash == std::string::npos) return false;
  const std::string address = part.substr(0, slash);
  const std::string given = text(r, "ip_addr");
  return part.substr(slash + 1) == text(r, "network_view_name", "default") &&
         (given.empty() ? inside(address, text(r, "cidr")) : address == given) &&
         o.vmName == text(r, "vm_name");
}

}  // namespace

std::vector<ImportLine> MatchIntents(const std::map<std::string, host::StateResource>& intents,
                                     const std::vector<Orphan>& orphans) {
  std::vector<ImportLine> out;
  // An orphan is not used up by a match: it can be listed under several intents, and one intent
  // can list several orphans.
  for (const auto& [addr, intent] : intents) {
    std::optional<Expected> e = expected(intent);
    if (!e) continue;
    for (const Orphan& o : orphans) {
      if (!matches(intent, *e, o)) continue;
      // A view's id is its name.
      out.push_back({addr, o.kind == "networkview" ? o.name : o.ref});
    }
  }
  return out;
}

}  // namespace ulexquery
