// The handshake between a host and a provider plugin, shared by both sides:
// the host starts the plugin with kMagicCookieEnv set to kMagicCookie and the
// protocol versions it speaks in kProtocolVersionsEnv ("4,5"); the plugin
// refuses to run without the cookie and answers with one line
// "VERSION|unix|SOCKETPATH|grpc" on standard output.
#pragma once

namespace plugin {

inline constexpr const char* kMagicCookieEnv = "VELDMARK_PLUGIN_MAGIC_COOKIE";
inline constexpr const char* kMagicCookie =
    "a385c665dc5822baf5ba6c130ca3c4fd486c19b71338eb8c8c6add33f0b43406";
inline constexpr const char* kProtocolVersionsEnv = "VELDMARK_PLUGIN_PROTOCOL_VERSIONS";

}  // namespace plugin
