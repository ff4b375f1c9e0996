// The process-wide logger. Every message becomes one line on standard error:
// "YYYY/MM/DD HH:MM:SS " (local time), the message, and a line end when the
// message has none. A message is written whole even when threads log at once.
#pragma once

#include <string>
#include <string_view>

namespace axclient {

// Writes the message verbatim (no placeholder expansion).
void Log(std::string_view message);

// printf-style formatting: %s of a text prints it unchanged, %d a decimal.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats, then logs.
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace axclient
