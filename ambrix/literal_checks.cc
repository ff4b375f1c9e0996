#include "literal_checks.h"

#include <cctype>
#include <cstdint>

namespace ambrix::checks {
namespace {

std::optional<uint32_t> parseIPv4(const std::string& text) {
  uint32_t addr = 0;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    size_t digits = 0;
    uint32_t value = 0;
    // Takes up to four digits so that a fourth one is seen and refused below; the cap also keeps
    // value at 9999 or less, so it cannot overflow.
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && digits < 4) {
      value = value * 10 + static_cast<uint32_t>(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    addr = (addr << 8) | value;
  }
  if (at != text.size()) return std::nullopt;
  return addr;
}

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24 gives
// 0xFFFFFF00.
uint32_t maskOf(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

std::string formatIPv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

struct Network {
  uint32_t base;
  int prefix;
};

// The network, or the reason it is none.
std::optional<Network> parseNetwork(const std::string& text, std::string* why) {
  const size_t slash = text.find('/');
  const std::string prefixText = slash == std::string::npos ? "" : text.substr(slash + 1);
  std::optional<uint32_t> addr = parseIPv4(text.substr(0, slash));
  // At most three digits, so the std::stoi below can neither throw nor overflow.
  bool digits = !prefixText.empty() && prefixText.size() <= 3;
  for (char c : prefixText) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (!addr || !digits) {
    *why = "\"" + text + "\" is not a network in CIDR notation (such as 10.0.0.0/24)";
    return std::nullopt;
  }
  const int prefix = std::stoi(prefixText);
  if (prefix > 32) {
    *why = "\"" + text + "\" has a prefix over 32";
    return std::nullopt;
  }
  if ((*addr & ~maskOf(prefix)) != 0) {
    *why = "\"" + text + "\" has host bits set; the network is " +
           formatIPv4(*addr & maskOf(prefix)) + "/" + std::to_string(prefix);
    return std::nullopt;
  }
  return Network{*addr, prefix};
}

void append(const char* name, const std::optional<std::string>& problem,
            std::vector<std::string>* out) {
  if (problem) out->push_back(std::string("attribute \"") + name + "\": " + *problem);
}

}  // namespace

std::optional<std::string> ipv4Problem(const std::string& text) {
  if (parseIPv4(text)) return std::nullopt;
  return "\"" + text + "\" is not an IPv4 address";
}

std::optional<std::string> networkProblem(const std::string& text) {
  std::string why;
  if (parseNetwork(text, &why)) return std::nullopt;
  return why;
}

std::optional<std::string> macProblem(const std::string& text) {
  // Six pairs and five separators make 17 characters; testing the size first keeps text[2] in
  // range.
  bool ok = text.size() == 17 && (text[2] == ':' || text[2] == '-');
  for (size_t i = 0; ok && i < text.size(); ++i) {
    // Indexes 2, 5, 8, 11 and 14 must repeat the first separator, so a mix of ":" and "-" fails.
    ok = i % 3 == 2 ? text[i] == text[2] : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
  }
  if (ok) return std::nullopt;
  return "\"" + text + "\" is not a MAC address (such as 00:1a:2b:3c:4d:5e)";
}

void checkIPv4(const plugin::ResourceData& d, const char* name, std::vector<std::string>* out) {
  append(name, ipv4Problem(d.GetString(name)), out);
}

void checkNetwork(const plugin::ResourceData& d, const char* name, std::vector<std::string>* out) {
  append(name, networkProblem(d.GetString(name)), out);
}

void checkMac(const plugin::ResourceData& d, const char* name, std::vector<std::string>* out) {
  append(name, macProblem(d.GetString(name)), out);
}

void checkInside(const plugin::ResourceData& d, const char* address, const char* network,
                 std::vector<std::string>* out) {
  std::string why;
  std::optional<uint32_t> addr = parseIPv4(d.GetString(address));
  std::optional<Network> net = parseNetwork(d.GetString(network), &why);
  // Text that does not parse adds no finding here; checkIPv4 and checkNetwork are the ones that
  // word it.
  if (!addr || !net || (*addr & maskOf(net->prefix)) == net->base) return;
  out->push_back(std::string("attribute \"") + address + "\": " + d.GetString(address) +
                 " is not inside the network " + d.GetString(network) + " of \"" + network + "\"");
}

void checkReserveFits(const plugin::ResourceData& d, const char* count, const char* network,
                      std::vector<std::string>* out) {
  std::string why;
  std::optional<Network> net = parseNetwork(d.GetString(network), &why);
  if (!net) return;
  const uint64_t size = uint64_t{1} << (32 - net->prefix);
  const uint64_t free = size > 3 ? size - 3 : 0;
  const int64_t wanted = d.GetInt(count);
  if (wanted <= 0 || static_cast<uint64_t>(wanted) <= free) return;
  out->push_back(std::string("attribute \"") + count + "\": " + std::to_string(wanted) +
                 " addresses cannot be reserved in " + d.GetString(network) + ", which holds " +
                 std::to_string(free) +
                 " besides its network and broadcast addresses and its gateway");
}

}  // namespace ambrix::checks
