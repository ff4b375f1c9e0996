/*
 * Keeps the simulated appliance's objects in memory and answers reads and writes on them with an
 * HTTP status and a JSON body. Handle and Batch take mu_ and pass each request to handleLocked,
 * which picks search, readRef, create, update or remove. A write first runs prepare, which fills
 * in defaults, turns next-available functions into real values and reports conflicts. place then
 * stores the record and updates the lookup maps and the sets of taken addresses and names, and
 * erase takes it out of them again. Records must enter and leave through these two, or allocation
 * and conflict checks work from stale data.
 */
#include "simulator/store.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string_view>

namespace ulexsim {

using json = nlohmann::json;

namespace {

// Followed by "CIDR,VIEW". A client may send such a text in place of an address; resolveAddress
// overwrites it with the address it finds, so the address is what gets stored.
constexpr std::string_view kNextIp = "func:nextavailableip:";
constexpr std::string_view kNextNetwork = "func:nextavailablenetwork:";

// Types a client may create, update and delete, in the order a seed is loaded.
const std::array<std::string, 9> kWritableTypes = {
    "networkview", "networkcontainer", "network",      "fixedaddress",          "record:host",
    "record:a",    "record:ptr",       "record:cname", "extensibleattributedef"};
// Types that only answer reads; their objects come from the built-in defaults or a seed.
const std::array<std::string, 5> kReadOnlyTypes = {"userprofile", "upgradestatus", "member",
                                                   "capacityreport", "grid"};
// Host entries are no records of their own: they live in the "ipv4addrs" array of a host record.
// This type can be searched, and its references can be read, but it is in neither list above, so a
// create on it is refused.
constexpr std::string_view kHostEntryType = "record:host_ipv4addr";

// Members answered when a read names no "_return_fields".
const std::map<std::string, std::vector<std::string>> kDefaultFields = {
    {"networkview", {"name", "is_default"}},
    {"network", {"network", "network_view"}},
    {"networkcontainer", {"network", "network_view"}},
    {"fixedaddress", {"ipv4addr", "mac", "network_view"}},
    {"record:host", {"ipv4addrs", "name", "view"}},
    {"record:a", {"ipv4addr", "name", "view"}},
    {"record:ptr", {"ptrdname", "view"}},
    {"record:cname", {"canonical", "name", "view"}},
    {"extensibleattributedef", {"comment", "name", "type"}},
    {"userprofile", {"name"}},
    {"upgradestatus", {"type"}},
    {"member", {"host_name"}},
    {"capacityreport", {"name"}},
    {"grid", {"name"}},
};

bool isWritable(const std::string& type) {
  return std::find(kWritableTypes.begin(), kWritableTypes.end(), type) != kWritableTypes.end();
}
bool isReadOnly(const std::string& type) {
  return std::find(kReadOnlyTypes.begin(), kReadOnlyTypes.end(), type) != kReadOnlyTypes.end();
}
bool isKnownType(const std::string& type) {
  return isWritable(type) || isReadOnly(type) || type == kHostEntryType;
}

// Status 0 means "check passed, carry on" and is internal to the store; the answers to requests
// carry 200, 201 or an error status.
Reply ok() { return Reply{0, nullptr}; }
// Meant for the results of checks, where success is 0. A finished answer such as 201 would count
// as failed here, which is why LoadSeed compares the status of create with 201 instead.
bool failed(const Reply& r) { return r.status != 0; }

Reply invalid(const std::string& text) { return MakeError(400, ErrorKind::Invalid, text); }
Reply conflict(const std::string& text) { return MakeError(400, ErrorKind::Conflict, text); }

std::string inQuotes(const std::string& s) { return "'" + s + "'"; }

// ---- IPv4 text forms ----

std::optional<uint32_t> parseAddr(std::string_view s) {
  // Reads exactly four decimal parts joined by dots. Leading zeros are accepted and still read as
  // decimal, so "010" is 10.
  uint32_t value = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    uint32_t n = 0;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      n = n * 10 + static_cast<uint32_t>(s[i] - '0');
      // At most three digits a part keeps n at 999 or less, so it cannot overflow before the check
      // against 255.
      if (++digits > 3) return std::nullopt;
      ++i;
    }
    if (digits == 0 || n > 255) return std::nullopt;
    value = (value << 8) | n;
  }
  // Text left over after the fourth part, such as a blank or "/24", makes the whole address
  // invalid.
  if (i != s.size()) return std::nullopt;
  return value;
}

std::string formatAddr(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return buf;
}

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. A prefix of 24
// shifts by 8 and gives 0xFFFFFF00.
uint32_t maskOf(int prefix) { return prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix); }

struct Cidr {
  uint32_t base = 0;
  int prefix = 0;
  uint32_t last() const { return base | ~maskOf(prefix); }
  // Relies on base having zero host bits, which parseCidr enforces; with a stray host bit in base
  // no address would match.
  bool contains(uint32_t a) const { return (a & maskOf(prefix)) == base; }
  bool overlaps(const Cidr& o) const { return base <= o.last() && o.base <= last(); }
  bool operator==(const Cidr&) const = default;
  std::string text() const { return formatAddr(base) + "/" + std::to_string(prefix); }
};

// A network in CIDR notation whose host bits are zero.
std::optional<Cidr> parseCidr(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parseAddr(s.substr(0, slash));
  auto p = s.substr(slash + 1);
  // One or two characters are allowed for the prefix, so the number built below stays under 100.
  if (!addr || p.empty() || p.size() > 2) return std::nullopt;
  int prefix = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  if (prefix > 32 || (*addr & ~maskOf(prefix)) != 0) return std::nullopt;
  return Cidr{*addr, prefix};
}

bool validMac(std::string_view s) {
  // Six pairs of hex digits with colons at indexes 2, 5, 8, 11 and 14, which makes 17 characters.
  // Both letter cases pass; dashes do not.
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// ---- JSON helpers ----

std::string asText(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A missing member and one that is not a string both give an empty string, so callers that must
// tell these apart check with stringField first.
std::string str(const json& f, const char* key) {
  auto it = f.find(key);
  return it != f.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Checks that `key` of `f` is a string; an absent member takes `def`, or is an error when
// `def` is null (then the empty string counts as missing too).
Reply stringField(json& f, const char* key, const char* def) {
  auto it = f.find(key);
  if (it == f.end()) {
    if (!def) return invalid("Required field " + inQuotes(key) + " is missing.");
    // The default is written into the object itself, so it gets stored and later reads and
    // searches see it.
    f[key] = def;
    return ok();
  }
  if (!it->is_string()) return invalid("Field " + inQuotes(key) + " must be a string.");
  if (!def && it->get_ref<const std::string&>().empty()) {
    return invalid("Required field " + inQuotes(key) + " is missing.");
  }
  return ok();
}

// The MAC is optional, but a member that is present must be valid: JSON null or an empty string is
// an error, not the same as leaving it out.
Reply checkMac(const json& f) {
  auto it = f.find("mac");
  if (it == f.end()) return ok();
  if (!it->is_string() || !validMac(it->get_ref<const std::string&>())) {
    return invalid(inQuotes(asText(*it)) + " is not a valid MAC address.");
  }
  return ok();
}

Reply checkExtattrs(json& f) {
  auto it = f.find("extattrs");
  if (it == f.end()) {
    // Stored objects of the writable types thus have this member even when the client sent none.
    f["extattrs"] = json::object();
    return ok();
  }
  if (!it->is_object()) return invalid("Field 'extattrs' must be a JSON object.");
  for (auto& [name, v] : it->items()) {
    // Just the presence of "value" is checked; it may be of any JSON type, and matches compares it
    // as text.
    if (!v.is_object() || !v.contains("value")) {
      return invalid("Extensible attribute " + inQuotes(name) +
                     " must be an object with a \"value\" member.");
    }
  }
  return ok();
}

// The DNS zone of a record name: everything after its first dot.
std::string zoneOf(const std::string& name) {
  auto dot = name.find('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string reverseName(uint32_t a) {
  return std::to_string(a & 255) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string((a >> 16) & 255) + "." + std::to_string(a >> 24) + ".in-addr.arpa";
}

// Splits "a,b,c" at commas.
std::vector<std::string> splitCommas(std::string_view s) {
  // Empty pieces are kept, so n commas give n + 1 pieces and an empty text gives one empty piece.
  // Callers that need a fixed number of arguments can therefore test the size.
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// The (DNS view, lower-case name) a record holds in DNS, or none: host records that are not in
// DNS and objects that are not records hold no name.
std::optional<std::pair<std::string, std::string>> dnsNameKey(const std::string& type,
                                                              const json& fields) {
  // value() throws when "configure_for_dns" is present but not a boolean, so prepareHost checks
  // its type before this function sees the record.
  const bool record = type == "record:a" || type == "record:ptr" || type == "record:cname" ||
                      (type == "record:host" && fields.value("configure_for_dns", true) == true);
  if (!record || !fields.contains("name") || !fields["name"].is_string()) return std::nullopt;
  std::string name = fields["name"].get<std::string>();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const json view = fields.value("view", json("default"));
  return std::make_pair(view.is_string() ? view.get<std::string>() : view.dump(), name);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The network view named in "func:nextavailableip:CIDR,VIEW", or empty when `v` is no such text.
std::string funcIpView(const json& v) {
  if (!v.is_string() || !startsWith(v.get_ref<const std::string&>(), kNextIp)) return {};
  const auto& s = v.get_ref<const std::string&>();
  auto comma = s.find(',', kNextIp.size());
  return comma == std::string::npos ? std::string() : s.substr(comma + 1);
}

}  // namespace

// The kind sets the wording of "Error" and the "code", while the status is passed separately.
// "text" holds the bare message, which LoadSeed picks out of the body for its own error.
Reply MakeError(int status, ErrorKind kind, const std::string& text) {
  std::string error;
  std::string code;
  switch (kind) {
    case ErrorKind::Conflict:
      error = "UlexDataError: None (UlexDataConflictError: " + text + ")";
      code = "Client.Ulex.Data.Conflict";
      break;
    case ErrorKind::Invalid:
      error = "UlexDataError: None (UlexDataInvalidError: " + text + ")";
      code = "Client.Ulex.Data.Invalid";
      break;
    case ErrorKind::NotFound:
      error = "UlexDataError: None (UlexDataNotFoundError: " + text + ")";
      code = "Client.Ulex.Data.NotFound";
      break;
    case ErrorKind::Proto:
      error = "UlexProtoError: " + text;
      code = "Client.Ulex.Proto";
      break;
  }
  return Reply{status, json{{"Error", error}, {"code", code}, {"text", text}}};
}

// The built-in objects go in through insert and skip the checks of prepare. No lock is taken, as
// no other thread can use the store during construction.
Store::Store(std::string user) : user_(std::move(user)) {
  insert(Record{"networkview", "",
                json{{"name", "default"}, {"is_default", true}, {"extattrs", json::object()}}});
  insert(Record{"userprofile", "", json{{"name", user_}}});
  seedReadOnlyDefaults();
}

void Store::seedReadOnlyDefaults() {
  // Has the shape of a seed, object type to array of objects. LoadSeed drops the built-in objects
  // of a read-only type before it adds those of the seed.
  const json defaults = {
      {"grid",
       json::array({{{"name", "Simulated Grid"}, {"ntp_setting", {{"enable_ntp", false}}}}})},
      {"member", json::array({{{"host_name", "sim.localdomain"},
                               {"config_addr_type", "IPV4"},
                               {"platform", "VIRTUAL"},
                               {"time_zone", "(UTC) Coordinated Universal Time"}}})},
      {"upgradestatus", json::array({{{"type", "GRID"},
                                      {"upgrade_group", "Default"},
                                      {"subelements_status", json::array()}}})},
      {"capacityreport", json::array({{{"name", "sim.localdomain"},
                                       {"hardware_type", "VIRTUAL"},
                                       {"max_capacity", 100000},
                                       {"object_counts", json::array()},
                                       {"percent_used", 0},
                                       {"role", "Grid Master"},
                                       {"total_objects", 0}}})},
  };
  for (auto& [type, list] : defaults.items()) {
    for (const auto& e : list) insert(Record{type, "", e});
  }
}

// ---- reference forms ----

std::string Store::newId() {
  // A bijection of the counter, so identifiers look opaque but are never reused.
  uint64_t v = nextId_++ * 0x9E3779B97F4A7C15ull;
  // 16 hex digits, zero-padded, plus the terminating zero.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string Store::readablePart(const Record& r) const {
  const json& f = r.fields;
  const std::string& t = r.type;
  std::string part;
  if (t == "network" || t == "networkcontainer") {
    part = str(f, "network") + "/" + str(f, "network_view");
  } else if (t == "fixedaddress") {
    part = str(f, "ipv4addr") + "/" + str(f, "network_view");
  } else if (t == "record:host" || t == "record:a" || t == "record:cname") {
    part = str(f, "name") + "/" + str(f, "view");
  } else if (t == "record:ptr") {
    part = str(f, "ptrdname") + "/" + str(f, "view");
  } else if (t == "member") {
    part = str(f, "host_name");
  } else if (t == "upgradestatus") {
    part = str(f, "type");
  } else {
    part = str(f, "name");
  }
  // Without any usable field the type name stands in, so the part after the colon is not empty.
  return part.empty() ? t : part;
}

// ---- bookkeeping ----

void Store::index(const Record& r, int delta) {
  // Adds (+1) or removes (-1) what a record holds: its addresses and its DNS name. The removing
  // call must see the same fields as the adding one, so a stored record may not be edited in
  // place. Text that is no address, including a missing member that arrives as "null", is passed
  // over.
  auto apply = [this, delta](std::multiset<uint32_t>& set, const json& addrText)
                   ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
                     auto a = parseAddr(asText(addrText));
                     if (!a) return;
                     if (delta > 0) {
                       set.insert(*a);
                     } else if (auto it = set.find(*a); it != set.end()) {
                       // Erases one occurrence through the iterator. Several records may hold the
                       // same address, and erasing by value would drop it for all of them.
                       set.erase(it);
                       // Counts releases, so that the hints of nextAddress know when a lower
                       // address may have become free.
                       ++freed_;
                     }
                   };
  if (r.type == "fixedaddress") {
    apply(fixedTaken_[str(r.fields, "network_view")], r.fields.value("ipv4addr", json()));
  } else if (r.type == "record:host") {
    auto& set = hostTaken_[str(r.fields, "network_view")];
    for (const auto& e : r.fields.value("ipv4addrs", json::array())) {
      apply(set, e.value("ipv4addr", json()));
    }
  } else if (r.type == "record:a" || r.type == "record:ptr") {
    // These records belong to a DNS view, not a network view, so their addresses go into one
    // shared set that nextAddress honours in every network view.
    apply(dnsTaken_, r.fields.value("ipv4addr", json()));
  }
  if (auto key = dnsNameKey(r.type, r.fields)) {
    // CNAMEs and other records are counted apart, because checkNameFree allows several other
    // records on one name but nothing beside a CNAME.
    NameUse& use = dnsNames_[*key];
    (r.type == "record:cname" ? use.cnames : use.others) += delta;
    // checkNameFree relies on found entries having a count above zero, so an entry goes away with
    // its last record.
    if (use.cnames == 0 && use.others == 0) dnsNames_.erase(*key);
  }
}

// For new records: builds a reference unless the caller has already set one, and takes the next
// sequence number. update calls place directly to keep the old number.
void Store::insert(Record r) {
  if (r.ref.empty()) r.ref = r.type + "/" + newId() + ":" + readablePart(r);
  place(nextSeq_++, std::move(r));
}

// Enters the record in every lookup map under seq. The number must not be in use: emplace would
// keep the existing record while the maps already describe the new one.
void Store::place(uint64_t seq, Record r) {
  byRef_[r.ref] = seq;
  byType_[r.type].insert(seq);
  for (const auto& e : r.fields.value("ipv4addrs", json::array())) {
    // Host entries have references of their own that lead to the host record, so readRef can find
    // an entry without a scan. They must be assigned before this point.
    if (e.is_object() && e.contains("_ref")) hostEntryRefs_[asText(e["_ref"])] = seq;
  }
  index(r, +1);
  // Comes last because it moves r away, and the steps above still read it.
  records_.emplace(seq, std::move(r));
}

// Takes back what place entered; an unknown number does nothing. Objects that depend on this one
// are left alone, which is why remove deals with them itself.
void Store::erase(uint64_t seq) {
  auto it = records_.find(seq);
  if (it == records_.end()) return;
  const Record& r = it->second;
  index(r, -1);
  byRef_.erase(r.ref);
  byType_[r.type].erase(seq);
  for (const auto& e : r.fields.value("ipv4addrs", json::array())) {
    if (e.is_object() && e.contains("_ref")) hostEntryRefs_.erase(asText(e["_ref"]));
  }
  // Must stay last: r refers to this element and is used up to here.
  records_.erase(it);
}

bool Store::viewExists(const std::string& name) const {
  auto it = byType_.find("networkview");
  if (it == byType_.end()) return false;
  for (uint64_t seq : it->second) {
    if (str(records_.at(seq).fields, "name") == name) return true;
  }
  return false;
}

// Returns the network of the view that holds the address, or null. prepareNetwork lets no two
// networks of a view overlap, so the first hit is the one. Containers do not count. The pointer
// leads into records_, so do not keep it across a change to the store.
const Store::Record* Store::containingNetwork(uint32_t addr, const std::string& view) const {
  auto it = byType_.find("network");
  if (it == byType_.end()) return nullptr;
  for (uint64_t seq : it->second) {
    const Record& r = records_.at(seq);
    if (str(r.fields, "network_view") != view) continue;
    auto c = parseCidr(str(r.fields, "network"));
    if (c && c->contains(addr)) return &r;
  }
  return nullptr;
}

// Gives each entry of a host its reference. An entry keeps the one from the old record when
// address and host name are the same and the host's own reference did not change; otherwise it
// gets a new one. r.ref must therefore be final before the call.
void Store::assignHostEntryRefs(Record& r, const Record* old) {
  const std::string host = str(r.fields, "name");
  const std::string view = str(r.fields, "view");
  for (auto& e : r.fields["ipv4addrs"]) {
    const std::string addr = str(e, "ipv4addr");
    std::string ref;
    if (old) {
      for (const auto& o : old->fields.value("ipv4addrs", json::array())) {
        if (str(o, "ipv4addr") == addr && str(o, "host") == host && old->ref == r.ref) {
          ref = str(o, "_ref");
        }
      }
    }
    if (ref.empty()) {
      ref = std::string(kHostEntryType) + "/" + newId() + ":" + addr + "/" + host + "/" + view;
    }
    e["_ref"] = ref;
  }
}

// ---- allocation ----

Reply Store::nextAddress(const std::string& cidrText, const std::string& view,
                         const std::set<uint32_t>& pending) {
  // Finds the lowest free address of an existing network. Nothing is reserved here: the address
  // counts as taken once the record is placed, or, within one host request, once it is in
  // `pending`.
  auto cidr = parseCidr(cidrText);
  if (!cidr) return invalid(inQuotes(cidrText) + " is not a valid network in CIDR notation.");
  if (!viewExists(view)) return invalid("The network view " + inQuotes(view) + " does not exist.");
  bool found = false;
  for (uint64_t seq : byType_["network"]) {
    // The CIDR must name a network exactly. Asking for a /25 inside an existing /24 is an error,
    // not a search of that half.
    const json& f = records_.at(seq).fields;
    if (str(f, "network_view") == view && parseCidr(str(f, "network")) == cidr) found = true;
  }
  if (!found) {
    return invalid("The network " + cidr->text() + " does not exist in network view " +
                   inQuotes(view) + ".");
  }
  uint64_t lo = cidr->base;
  uint64_t hi = cidr->last();
  if (cidr->prefix <= 30) {
    ++lo;
    --hi;
  }
  const auto& fixed = fixedTaken_[view];
  const auto& hosts = hostTaken_[view];
  // Base and prefix are packed into one number. The prefix is at most 32 and fits in the low 8
  // bits, so two networks cannot share a key.
  Hint& hint = hints_[{view, uint64_t{cidr->base} << 8 | static_cast<uint64_t>(cidr->prefix)}];
  // The hint holds as long as nothing was released since it was written. With .1 to .40 taken, one
  // call walks up to .41 and notes it; the next starts at .41 instead of .1. A release anywhere
  // changes freed_ and brings back the full scan.
  if (hint.freed == freed_ && hint.from > lo) lo = hint.from;
  for (uint64_t a = lo; a <= hi; ++a) {
    auto addr = static_cast<uint32_t>(a);
    if (fixed.count(addr) || hosts.count(addr) || dnsTaken_.count(addr) || pending.count(addr)) {
      continue;
    }
    // Everything below `addr` is taken now; not so when addresses of this request are still
    // pending, since the request may yet fail and leave them free.
    if (pending.empty()) hint = Hint{addr, freed_};
    return Reply{0, formatAddr(addr)};
  }
  return conflict("No free address is left in network " + cidr->text() + " of network view " +
                  inQuotes(view) + ".");
}

// Checks an address or, for a next-available function, replaces it in place. After success `value`
// parses as an IPv4 address, and the callers dereference parseAddr on the strength of that.
Reply Store::resolveAddress(json& value, const std::set<uint32_t>& pending) {
  if (!value.is_string()) return invalid("Field 'ipv4addr' must be a string.");
  const std::string text = value.get<std::string>();
  if (startsWith(text, kNextIp)) {
    std::string args = text.substr(kNextIp.size());
    auto comma = args.find(',');
    if (comma == std::string::npos) {
      return invalid(inQuotes(text) + " is not a valid next-available function.");
    }
    // Everything after the first comma is taken as the view name, just as funcIpView reads it.
    Reply r = nextAddress(args.substr(0, comma), args.substr(comma + 1), pending);
    if (failed(r)) return r;
    value = r.body;
    return ok();
  }
  if (!parseAddr(text)) return invalid(inQuotes(text) + " is not a valid IPv4 address.");
  return ok();
}

// Finds the lowest free, aligned network of the wanted size inside a block and writes it to
// fields["network"]. The block itself need not exist as a network or container.
Reply Store::nextNetwork(const std::string& funcText, json& fields, uint64_t self) {
  const std::string type = "network";
  auto parts = splitCommas(funcText.substr(kNextNetwork.size()));
  if (parts.size() != 3)
    return invalid(inQuotes(funcText) + " is not a valid next-available function.");
  auto block = parseCidr(parts[0]);
  if (!block) return invalid(inQuotes(parts[0]) + " is not a valid network in CIDR notation.");
  // Stays -1 when the text is not one or two digits, which the range check below then turns into
  // an error; stoi thus never sees text it would throw on.
  int prefix = -1;
  if (!parts[2].empty() && parts[2].size() <= 2 &&
      std::all_of(parts[2].begin(), parts[2].end(), [](char c) { return c >= '0' && c <= '9'; })) {
    prefix = std::stoi(parts[2]);
  }
  // A wanted network cannot be larger than its block: a /16 inside a /24 is refused, a /24 inside
  // a /24 is allowed.
  if (prefix < block->prefix || prefix > 32) {
    return invalid(inQuotes(parts[2]) + " is not a valid prefix length inside " + block->text() +
                   ".");
  }
  const std::string& view = parts[1];
  if (!viewExists(view)) return invalid("The network view " + inQuotes(view) + " does not exist.");
  // prepareNetwork has filled in the view by now, from the function if the client sent none, so a
  // mismatch means that the client named two different views.
  if (str(fields, "network_view") != view) {
    return invalid("The next-available function names network view " + inQuotes(view) +
                   " but the network is in " + inQuotes(str(fields, "network_view")) + ".");
  }
  std::vector<Cidr> used;
  for (uint64_t seq : byType_[type]) {
    if (seq == self) continue;
    const json& f = records_.at(seq).fields;
    auto c = parseCidr(str(f, "network"));
    // Networks larger than the block count too: an existing /16 around a /24 block uses up the
    // whole block.
    if (c && str(f, "network_view") == view && c->overlaps(*block)) used.push_back(*c);
  }
  // Sorted by address, so the first hit below is the lowest one and the search moves upwards step
  // by step.
  std::sort(used.begin(), used.end(), [](const Cidr& a, const Cidr& b) { return a.base < b.base; });
  // The number of addresses in the wanted network. It needs 64 bits, since a /0 has 2^32 of them.
  const uint64_t size = uint64_t{1} << (32 - prefix);
  uint64_t cand = block->base;
  while (cand + size - 1 <= block->last()) {
    Cidr c{static_cast<uint32_t>(cand), prefix};
    auto hit = std::find_if(used.begin(), used.end(), [&](const Cidr& u) { return u.overlaps(c); });
    if (hit == used.end()) {
      fields["network"] = c.text();
      return ok();
    }
    uint64_t after = uint64_t{hit->last()} + 1;
    cand = (after + size - 1) / size * size;
  }
  return conflict("No free /" + std::to_string(prefix) + " network is left in block " +
                  block->text() + " of network view " + inQuotes(view) + ".");
}

// ---- checking objects ----

Reply Store::prepare(const std::string& type, json& fields, uint64_t self) {
  // Checks and completes an object in place before it is stored. A reference sent by the client is
  // dropped, because create and update set it themselves. `self` is the number of the object being
  // updated, or 0 for a new one.
  fields.erase("_ref");
  if (Reply r = checkExtattrs(fields); failed(r)) return r;
  if (type == "networkview" || type == "extensibleattributedef") {
    return prepareNamed(type, fields, self);
  }
  if (type == "network" || type == "networkcontainer") return prepareNetwork(type, fields, self);
  if (type == "fixedaddress") return prepareFixedAddress(fields);
  if (type == "record:host") return prepareHost(fields);
  return prepareDnsRecord(type, fields);
}

// For the types whose name alone identifies an object. The comparison is exact, so names that
// differ in case are different objects.
Reply Store::prepareNamed(const std::string& type, json& fields, uint64_t self) {
  if (Reply r = stringField(fields, "name", nullptr); failed(r)) return r;
  const std::string name = str(fields, "name");
  for (uint64_t seq : byType_[type]) {
    if (seq != self && str(records_.at(seq).fields, "name") == name) {
      return conflict(std::string(type == "networkview" ? "The network view "
                                                        : "The extensible attribute definition ") +
                      inQuotes(name) + " already exists.");
    }
  }
  if (type == "networkview") {
    if (!fields.contains("is_default")) fields["is_default"] = false;
  } else if (Reply r = stringField(fields, "type", "STRING"); failed(r)) {
    return r;
  }
  return ok();
}

// Networks are compared with networks and containers with containers, so a network may lie inside
// a container.
Reply Store::prepareNetwork(const std::string& type, json& fields, uint64_t self) {
  if (Reply r = stringField(fields, "network", nullptr); failed(r)) return r;
  const std::string text = str(fields, "network");
  // The view named in the function must be taken over before the default applies below; otherwise
  // a function for another view would end in "default" and fail the comparison in nextNetwork.
  if (!fields.contains("network_view") && startsWith(text, kNextNetwork)) {
    auto parts = splitCommas(text.substr(kNextNetwork.size()));
    if (parts.size() == 3) fields["network_view"] = parts[1];
  }
  if (Reply r = stringField(fields, "network_view", "default"); failed(r)) return r;
  const std::string view = str(fields, "network_view");
  if (!viewExists(view)) return invalid("The network view " + inQuotes(view) + " does not exist.");
  if (startsWith(text, kNextNetwork)) {
    if (type != "network") {
      return invalid("Next-available networks can only be allocated for networks.");
    }
    if (Reply r = nextNetwork(text, fields, self); failed(r)) return r;
  }
  // Read again from fields, because nextNetwork may have replaced the function text with a real
  // network.
  auto cidr = parseCidr(str(fields, "network"));
  if (!cidr) {
    return invalid(inQuotes(str(fields, "network")) + " is not a valid network in CIDR notation.");
  }
  for (uint64_t seq : byType_[type]) {
    if (seq == self) continue;
    const json& f = records_.at(seq).fields;
    auto other = parseCidr(str(f, "network"));
    if (!other || str(f, "network_view") != view || !other->overlaps(*cidr)) continue;
    if (type == "network") {
      return conflict("The network " + cidr->text() + " overlaps the existing network " +
                      other->text() + " in network view " + inQuotes(view) + ".");
    }
    // Containers may nest, but not repeat or cross each other.
    bool nested = (other->contains(cidr->base) && other->prefix < cidr->prefix) ||
                  (cidr->contains(other->base) && cidr->prefix < other->prefix);
    if (!nested) {
      return conflict("The network container " + cidr->text() +
                      " overlaps the existing network container " + other->text() +
                      " in network view " + inQuotes(view) + ".");
    }
  }
  return ok();
}

// A fixed address must lie in an existing network of its view, and the object is stored with that
// network's text in "network".
Reply Store::prepareFixedAddress(json& fields) {
  if (!fields.contains("network_view")) {
    std::string fv = funcIpView(fields.value("ipv4addr", json()));
    fields["network_view"] = fv.empty() ? "default" : fv;
  }
  if (Reply r = stringField(fields, "network_view", "default"); failed(r)) return r;
  const std::string view = str(fields, "network_view");
  if (!viewExists(view)) return invalid("The network view " + inQuotes(view) + " does not exist.");
  if (Reply r = stringField(fields, "ipv4addr", nullptr); failed(r)) return r;
  if (Reply r = checkMac(fields); failed(r)) return r;
  // Noted before resolveAddress overwrites the function text with the address.
  bool allocated = startsWith(str(fields, "ipv4addr"), kNextIp);
  if (Reply r = resolveAddress(fields["ipv4addr"], {}); failed(r)) return r;
  const std::string addrText = str(fields, "ipv4addr");
  uint32_t addr = *parseAddr(addrText);
  const Record* net = containingNetwork(addr, view);
  if (!net) {
    return invalid("The address " + addrText + " is not inside any network of network view " +
                   inQuotes(view) + ".");
  }
  const std::string netText = str(net->fields, "network");
  if (fields.contains("network")) {
    const json& given = fields["network"];
    if (!given.is_string() || !parseCidr(given.get<std::string>())) {
      return invalid(inQuotes(asText(given)) + " is not a valid network in CIDR notation.");
    }
    // Compared as parsed values, not as text, so another spelling of the same network still
    // matches.
    if (parseCidr(given.get<std::string>()) != parseCidr(netText)) {
      return invalid("The address " + addrText + " is not inside network " + asText(given) +
                     " of network view " + inQuotes(view) + ".");
    }
  }
  fields["network"] = netText;
  auto cidr = *parseCidr(netText);
  if (!allocated && cidr.prefix <= 30 && (addr == cidr.base || addr == cidr.last())) {
    return invalid("The address " + addrText + " is the network or broadcast address of " +
                   netText + ".");
  }
  // Only another fixed address of the same view is a conflict. One held by a host, A or PTR record
  // is accepted when named outright, though nextAddress would not pick it.
  if (fixedTaken_[view].count(addr)) {
    return conflict("The fixed address " + addrText + " already exists in network view " +
                    inQuotes(view) + ".");
  }
  return ok();
}

// Brings a host record into one stored form: "ipv4addrs" holds entries with resolved addresses,
// and the view, zone and DNS flag are filled in.
Reply Store::prepareHost(json& fields) {
  if (Reply r = stringField(fields, "name", nullptr); failed(r)) return r;
  if (Reply r = stringField(fields, "view", "default"); failed(r)) return r;
  // A single "ipv4addr" is short for a list with one entry. It is ignored as a source when the
  // list is present.
  if (!fields.contains("ipv4addrs") && fields.contains("ipv4addr")) {
    fields["ipv4addrs"] = json::array({{{"ipv4addr", fields["ipv4addr"]}}});
    fields.erase("ipv4addr");
  }
  // This iterator is used again after other members are added to `fields`. That works because
  // nlohmann::json keeps objects in a std::map, whose iterators survive inserts; ordered_json
  // would not allow it.
  auto entries = fields.find("ipv4addrs");
  if (entries == fields.end() || !entries->is_array() || entries->empty()) {
    return invalid("Field 'ipv4addrs' must be a non-empty array.");
  }
  if (!fields.contains("network_view")) {
    // Only the first entry is asked for a view. The type test is needed because value() throws on
    // anything but an object, and the entries are not checked until the loop below.
    std::string fv =
        funcIpView((*entries)[0].is_object() ? (*entries)[0].value("ipv4addr", json()) : json());
    fields["network_view"] = fv.empty() ? "default" : fv;
  }
  if (Reply r = stringField(fields, "network_view", "default"); failed(r)) return r;
  const std::string view = str(fields, "network_view");
  if (!viewExists(view)) return invalid("The network view " + inQuotes(view) + " does not exist.");
  if (!fields.contains("configure_for_dns")) fields["configure_for_dns"] = true;
  if (!fields["configure_for_dns"].is_boolean()) {
    return invalid("Field 'configure_for_dns' must be a boolean.");
  }
  if (!fields.contains("zone")) fields["zone"] = zoneOf(str(fields, "name"));
  std::set<uint32_t> pending;
  json normalized = json::array();
  for (auto& e : *entries) {
    if (!e.is_object()) return invalid("Every entry of 'ipv4addrs' must be a JSON object.");
    if (Reply r = stringField(e, "ipv4addr", nullptr); failed(r)) return r;
    if (Reply r = checkMac(e); failed(r)) return r;
    if (Reply r = resolveAddress(e["ipv4addr"], pending); failed(r)) return r;
    const std::string addrText = str(e, "ipv4addr");
    uint32_t addr = *parseAddr(addrText);
    if (!containingNetwork(addr, view)) {
      return invalid("The address " + addrText + " is not inside any network of network view " +
                     inQuotes(view) + ".");
    }
    pending.insert(addr);
    // Entries are rebuilt from known members, and others that the client sent are dropped. The
    // host name is copied in, where assignHostEntryRefs compares it on a later update.
    json entry = {{"ipv4addr", addrText}, {"host", str(fields, "name")}};
    if (e.contains("mac")) entry["mac"] = e["mac"];
    if (e.contains("configure_for_dhcp")) entry["configure_for_dhcp"] = e["configure_for_dhcp"];
    if (e.contains("_ref")) entry["_ref"] = e["_ref"];
    normalized.push_back(std::move(entry));
  }
  fields["ipv4addrs"] = std::move(normalized);
  return checkNameFree("record:host", fields);
}

// Covers A, PTR and CNAME records. Their addresses need not lie in any network; one named by a
// function comes from an existing network all the same.
Reply Store::prepareDnsRecord(const std::string& type, json& fields) {
  if (Reply r = stringField(fields, "view", "default"); failed(r)) return r;
  if (type == "record:cname") {
    if (Reply r = stringField(fields, "name", nullptr); failed(r)) return r;
    if (Reply r = stringField(fields, "canonical", nullptr); failed(r)) return r;
  } else {
    if (Reply r = stringField(fields, type == "record:a" ? "name" : "ptrdname", nullptr);
        failed(r)) {
      return r;
    }
    if (Reply r = stringField(fields, "ipv4addr", nullptr); failed(r)) return r;
    if (Reply r = resolveAddress(fields["ipv4addr"], {}); failed(r)) return r;
    if (type == "record:ptr" && !fields.contains("name")) {
      fields["name"] = reverseName(*parseAddr(str(fields, "ipv4addr")));
    }
  }
  if (!fields.contains("zone")) fields["zone"] = zoneOf(str(fields, "name"));
  return checkNameFree(type, fields);
}

// Applies the DNS rule that a CNAME stands alone on its name. Several A, PTR or host records may
// share one. update takes the old record out first, so a record does not block itself.
Reply Store::checkNameFree(const std::string& type, const json& fields) const {
  auto key = dnsNameKey(type, fields);
  if (!key) return ok();
  auto found = dnsNames_.find(*key);
  if (found == dnsNames_.end()) return ok();
  const std::string where = inQuotes(str(fields, "name")) + " in DNS view " + inQuotes(key->first);
  if (found->second.cnames > 0) {
    return conflict("The name " + where +
                    " already holds a CNAME record; no other record may share its name.");
  }
  if (type == "record:cname") {
    return conflict("The name " + where +
                    " already holds another record; no CNAME record may share its name.");
  }
  return ok();
}

// ---- requests ----

Reply Store::Handle(const std::string& method, const std::string& object, const json& data,
                    const Params& args) {
  // Taken here and not in handleLocked, so that Batch can hold the lock over all its entries.
  common::MutexLock lock(&mu_);
  return handleLocked(method, object, data, args);
}

Reply Store::handleLocked(const std::string& method, const std::string& object, const json& data,
                          const Params& args) {
  // No type name contains a slash and every reference has one after its type, so this alone tells
  // the two apart.
  if (object.find('/') != std::string::npos) {
    if (method == "GET") return readRef(object, args);
    if (method == "PUT") return update(object, data);
    if (method == "DELETE") return remove(object);
    return invalid("Operation " + method + " is not allowed on a reference.");
  }
  if (!isKnownType(object)) {
    return MakeError(400, ErrorKind::Proto, "Unknown object type (" + object + ")");
  }
  if (method == "GET") return search(object, data, args);
  if (method == "POST") return create(object, data);
  return invalid("Operation " + method + " is not allowed on object type " + object + ".");
}

// Also called by LoadSeed, so seeded objects pass the same checks as those from clients.
Reply Store::create(const std::string& type, const json& data) {
  if (!isWritable(type)) return invalid("Operation create is not allowed for " + type + ".");
  if (!data.is_object()) return invalid("The request body must be a JSON object.");
  Record r{type, "", data};
  // The check works on the copy in r, so a failed create leaves nothing stored.
  if (Reply err = prepare(type, r.fields, 0); failed(err)) return err;
  r.ref = type + "/" + newId() + ":" + readablePart(r);
  // Must come before insert, since place enters the entry references in their map.
  if (type == "record:host") assignHostEntryRefs(r, nullptr);
  std::string ref = r.ref;
  insert(std::move(r));
  return Reply{201, ref};
}

Reply Store::update(const std::string& ref, const json& data) {
  auto found = byRef_.find(ref);
  if (found == byRef_.end()) {
    return MakeError(404, ErrorKind::NotFound, "Reference " + ref + " not found");
  }
  uint64_t seq = found->second;
  // A copy, because erase below destroys the stored record and a failed check has to put it back.
  const Record old = records_.at(seq);
  if (!isWritable(old.type))
    return invalid("Operation update is not allowed for " + old.type + ".");
  if (!data.is_object()) return invalid("The request body must be a JSON object.");
  Record cand = old;
  // Merges top-level members only: members not sent keep their value, while a sent "extattrs"
  // replaces the whole set.
  for (auto& [k, v] : data.items()) {
    if (k != "_ref") cand.fields[k] = v;
  }
  if (old.type == "record:host" && data.contains("ipv4addrs")) {
    // A replaced address list loses the old entry references unless an entry is unchanged.
    for (auto& e : cand.fields["ipv4addrs"]) {
      if (e.is_object()) e.erase("_ref");
    }
  }
  // Checked with the old object out of the way, so it does not conflict with itself.
  erase(seq);
  Reply err;
  try {
    err = prepare(old.type, cand.fields, seq);
  } catch (...) {
    place(seq, old);  // never lose the object, whatever the checks ran into
    throw;
  }
  if (failed(err)) {
    place(seq, old);
    return err;
  }
  // Renaming a host gives it a new reference, and the old one is no longer found; a change to its
  // comment keeps it.
  if (readablePart(cand) != readablePart(old)) {
    cand.ref = old.type + "/" + newId() + ":" + readablePart(cand);
  }
  // Runs after the reference is settled, because a new host reference also means new references
  // for its entries.
  if (old.type == "record:host") assignHostEntryRefs(cand, &old);
  std::string newRef = cand.ref;
  // The old sequence number is used again, so the object keeps its place in search results.
  place(seq, std::move(cand));
  return Reply{200, newRef};
}

Reply Store::remove(const std::string& ref) {
  auto found = byRef_.find(ref);
  if (found == byRef_.end()) {
    return MakeError(404, ErrorKind::NotFound, "Reference " + ref + " not found");
  }
  const Record& r = records_.at(found->second);
  if (!isWritable(r.type)) return invalid("Operation delete is not allowed for " + r.type + ".");
  const std::string type = r.type;
  const std::string view = str(r.fields, "network_view");
  if (type == "networkview") {
    if (str(r.fields, "name") == "default") {
      return invalid("The default network view cannot be deleted.");
    }
    // Everything that lives in the view goes with it.
    const std::string name = str(r.fields, "name");
    for (const char* t : {"network", "networkcontainer", "fixedaddress"}) {
      // Iterates over a copy, because erase removes numbers from the very set in byType_.
      for (uint64_t seq : std::set<uint64_t>(byType_[t])) {
        if (str(records_.at(seq).fields, "network_view") == name) erase(seq);
      }
    }
  } else if (type == "network") {
    // The addresses reserved inside a network go with it.
    auto cidr = parseCidr(str(r.fields, "network"));
    // Fixed addresses only; host records with addresses in the network stay.
    for (uint64_t seq : std::set<uint64_t>(byType_["fixedaddress"])) {
      const json& f = records_.at(seq).fields;
      auto a = parseAddr(str(f, "ipv4addr"));
      if (cidr && a && str(f, "network_view") == view && cidr->contains(*a)) erase(seq);
    }
  }
  std::string answer = ref;
  if (auto again = byRef_.find(ref); again != byRef_.end()) erase(again->second);
  return Reply{200, answer};
}

// Finds whole objects first, then single host entries. An entry is returned in full, so
// "_return_fields" has no effect on it.
Reply Store::readRef(const std::string& ref, const Params& args) const {
  if (auto it = byRef_.find(ref); it != byRef_.end()) {
    return Reply{200, project(records_.at(it->second), args)};
  }
  if (auto it = hostEntryRefs_.find(ref); it != hostEntryRefs_.end()) {
    for (const auto& e : records_.at(it->second).fields.value("ipv4addrs", json::array())) {
      if (str(e, "_ref") == ref) return Reply{200, e};
    }
  }
  return MakeError(404, ErrorKind::NotFound, "Reference " + ref + " not found");
}

// Criteria may come from the body and from the query. All must match, and without criteria every
// object of the type is returned, in the order of creation.
Reply Store::search(const std::string& type, const json& data, const Params& args) const {
  json criteria = json::object();
  if (data.is_object()) {
    criteria = data;
  } else if (!data.is_null()) {
    return invalid("The search criteria must be a JSON object.");
  }
  // Names with a leading underscore, such as "_return_fields", are options and not fields. A query
  // argument replaces a body member of the same name.
  for (const auto& [k, v] : args) {
    if (!k.empty() && k[0] != '_') criteria[k] = v;
  }
  json out = json::array();
  if (type == kHostEntryType) {
    for (uint64_t seq :
         byType_.count("record:host") ? byType_.at("record:host") : std::set<uint64_t>()) {
      for (const auto& e : records_.at(seq).fields.value("ipv4addrs", json::array())) {
        // Each entry is wrapped as a record of its own, so that matches can treat it like any
        // other object.
        Record entry{type, str(e, "_ref"), e};
        if (matches(entry, criteria)) out.push_back(e);
      }
    }
    return Reply{200, out};
  }
  auto it = byType_.find(type);
  if (it == byType_.end()) return Reply{200, out};
  for (uint64_t seq : it->second) {
    const Record& r = records_.at(seq);
    if (matches(r, criteria)) out.push_back(project(r, args));
  }
  return Reply{200, out};
}

// True when every criterion holds. A field the object lacks is a mismatch, not an error.
bool Store::matches(const Record& r, const json& criteria) const {
  const json& f = r.fields;
  for (const auto& [k, want] : criteria.items()) {
    if (k.empty() || k[0] == '_') continue;
    // A leading star names an extensible attribute: "*Site" looks up "Site" in "extattrs" and
    // compares its value.
    if (k[0] == '*') {
      auto ea = f.find("extattrs");
      if (ea == f.end() || !ea->is_object() || !ea->contains(k.substr(1))) return false;
      const json& attr = (*ea)[k.substr(1)];
      // Seeded read-only objects do not pass checkExtattrs, so an attribute can be a bare value
      // here.
      const json& value = attr.is_object() && attr.contains("value") ? attr["value"] : attr;
      if (asText(value) != asText(want)) return false;
      continue;
    }
    // A host holds its addresses and MACs in its entries, so one matching entry is enough. With
    // both criteria given, they may be met by different entries.
    if (r.type == "record:host" && (k == "ipv4addr" || k == "mac") && !f.contains(k)) {
      const auto& entries = f.value("ipv4addrs", json::array());
      // Named copies: a structured binding cannot be captured by every compiler.
      const std::string& key = k;
      const std::string wanted = asText(want);
      bool any = std::any_of(entries.begin(), entries.end(), [&](const json& e) {
        return e.contains(key) && asText(e[key]) == wanted;
      });
      if (!any) return false;
      continue;
    }
    auto have = f.find(k);
    if (have == f.end()) return false;
    // Query arguments are text, so "true" must also match a stored boolean. The reverse does not
    // hold: a number in the criteria does not match a stored string.
    if (*have != want && !(want.is_string() && asText(*have) == want.get<std::string>())) {
      return false;
    }
  }
  return true;
}

json Store::project(const Record& r, const Params& args) const {
  std::vector<std::string> names;
  bool explicitList = false;
  for (const auto& [k, v] : args) {
    if (k == "_return_fields" || k == "_return_fields+") {
      // "_return_fields" replaces the default members, while "_return_fields+" adds to them. If
      // both are sent, the defaults are left out and the names of both are used.
      if (k == "_return_fields") explicitList = true;
      for (auto& n : splitCommas(v)) names.push_back(n);
    }
  }
  if (!explicitList) {
    if (auto d = kDefaultFields.find(r.type); d != kDefaultFields.end()) {
      names.insert(names.end(), d->second.begin(), d->second.end());
    }
  }
  json out = {{"_ref", r.ref}};
  for (const auto& n : names) {
    // A requested field that the object lacks is left out without an error; "_ref" is there in any
    // case.
    if (auto it = r.fields.find(n); it != r.fields.end()) out[n] = *it;
  }
  return out;
}

// ---- batch, seed, dump ----

// A batch answers one JSON object per entry, so clients can decode the
// answer as a list of objects: a written reference becomes {"_ref": ...}, a
// search's list {"result": [...]}; objects (a read, an error) stay as they are.
static json batchResult(json body) {
  // A successful create, update or delete answers with the bare reference as a string.
  if (body.is_string()) return json{{"_ref", std::move(body)}};
  if (body.is_array()) return json{{"result", std::move(body)}};
  return body;
}

// Runs the entries in order and answers 200 even when some fail. A failed entry shows up as an
// error object in its position, and neither undoes earlier entries nor stops later ones.
Reply Store::Batch(const json& entries) {
  if (!entries.is_array()) return invalid("The request body must be a JSON array.");
  // Held for the whole batch, so no other request gets in between. The loop must call
  // handleLocked, as Handle would take the lock again.
  common::MutexLock lock(&mu_);
  json results = json::array();
  for (const auto& e : entries) {
    if (!e.is_object() || !e.contains("method") || !e["method"].is_string() ||
        !e.contains("object") || !e["object"].is_string()) {
      results.push_back(invalid("Every entry needs the text members 'method' and 'object'.").body);
      continue;
    }
    Params args;
    if (auto a = e.find("args"); a != e.end() && a->is_object()) {
      // Arguments take the same text form as those of a query, so the number 5 becomes "5".
      for (auto& [k, v] : a->items()) args.emplace_back(k, asText(v));
    }
    Reply r = handleLocked(e["method"].get<std::string>(), e["object"].get<std::string>(),
                           e.value("data", json()), args);
    // The status of a single entry is not passed on; clients tell an error by its "Error" member.
    results.push_back(batchResult(std::move(r.body)));
  }
  return Reply{200, results};
}

// Type names and arrays are checked before anything changes. A bad entry later on ends the load
// with an error, and the objects loaded up to then stay.
absl::Status Store::LoadSeed(const json& seed) {
  if (!seed.is_object()) return absl::InvalidArgumentError("the seed must be a JSON object");
  for (auto& [type, list] : seed.items()) {
    // The user profile is read-only but may not be seeded, since it is built from the user given
    // to the constructor.
    if (!isWritable(type) && (!isReadOnly(type) || type == "userprofile")) {
      return absl::InvalidArgumentError("the seed names an object type that cannot be seeded: " +
                                        type);
    }
    if (!list.is_array())
      return absl::InvalidArgumentError("the seed member " + type + " must be an array");
  }
  common::MutexLock lock(&mu_);
  for (const auto& type : kReadOnlyTypes) {
    if (!seed.contains(type)) continue;
    // The seed replaces the built-in objects of this type. The set is copied because erase changes
    // it.
    for (uint64_t seq : std::set<uint64_t>(byType_[type])) erase(seq);
    for (const auto& e : seed[type]) {
      if (!e.is_object())
        return absl::InvalidArgumentError("every seed entry of " + type + " must be an object");
      Record r{type, "", e};
      // A reference in the seed is dropped, and insert builds a new one.
      r.fields.erase("_ref");
      insert(std::move(r));
    }
  }
  // The order of the list matters, not that of the seed: a network needs its view, and fixed
  // addresses and hosts need their network, or create refuses them.
  for (const auto& type : kWritableTypes) {
    if (!seed.contains(type)) continue;
    size_t n = 0;
    for (const auto& e : seed[type]) {
      Reply r = create(type, e);
      if (r.status != 201) {
        return absl::InvalidArgumentError("seed entry " + std::to_string(n) + " of " + type + ": " +
                                          str(r.body, "text"));
      }
      ++n;
    }
  }
  return absl::OkStatus();
}

json Store::Dump() const {
  common::MutexLock lock(&mu_);
  json out = json::object();
  // Every type appears in the dump, with an empty array if it has no objects, so readers need not
  // test for a missing member.
  for (const auto& t : kWritableTypes) out[t] = json::array();
  for (const auto& t : kReadOnlyTypes) out[t] = json::array();
  for (const auto& [seq, r] : records_) {
    json o = r.fields;
    o["_ref"] = r.ref;
    out[r.type].push_back(std::move(o));
  }
  return out;
}

// Takes out one object of any type, without the write checks and the cascade of remove: a network
// goes and its fixed addresses stay. Returns false for an unknown reference, including that of a
// host entry.
bool Store::Remove(const std::string& ref) {
  common::MutexLock lock(&mu_);
  auto it = byRef_.find(ref);
  if (it == byRef_.end()) return false;
  erase(it->second);
  return true;
}

}  // namespace ulexsim
