// Checks of literal attribute values that the appliance would refuse, run at
// plan (Resource::CheckConfig) so that nothing is sent, let alone half
// created. Each finding names its attribute and quotes the value.
//
// Private to the provider library.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plugin/plugin.h"

namespace ambrix::checks {

// Why `text` is not a dotted-quad IPv4 address, or nothing.
std::optional<std::string> ipv4Problem(const std::string& text);
// Why `text` is not an IPv4 network in CIDR notation (prefix 0 to 32, host
// bits zero), or nothing.
std::optional<std::string> networkProblem(const std::string& text);
// Why `text` is not a MAC address of six hexadecimal pairs joined by ":" (or
// all by "-"), or nothing.
std::optional<std::string> macProblem(const std::string& text);

// Appends `attribute "NAME": PROBLEM` when the attribute's text has one.
void checkIPv4(const plugin::ResourceData& d, const char* name, std::vector<std::string>* out);
void checkNetwork(const plugin::ResourceData& d, const char* name, std::vector<std::string>* out);
void checkMac(const plugin::ResourceData& d, const char* name, std::vector<std::string>* out);
// The address of `address` lies outside the network of `network` (both
// valid): appended as a finding for `address`.
void checkInside(const plugin::ResourceData& d, const char* address, const char* network,
                 std::vector<std::string>* out);

// More addresses to reserve (`count`, an integer attribute) than the
// network of `network` (valid) holds besides its network and broadcast
// addresses and its gateway: appended as a finding for `count`.
void checkReserveFits(const plugin::ResourceData& d, const char* count, const char* network,
                      std::vector<std::string>* out);

}  // namespace ambrix::checks
