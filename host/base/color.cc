/*
 * Decides which streams get colour and paints the marks that open a line. The decision is split in
 * two, so that it can be made from given values as well as from the process's own streams and
 * environment. Painting works on each line separately and leaves the text after a mark unchanged.
 */
#include "host/base/color.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace host {

namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kBoldRed = "\x1b[1;31m";
constexpr std::string_view kBoldYellow = "\x1b[1;33m";
constexpr std::string_view kReset = "\x1b[0m";

std::string paint(std::string_view color, std::string_view text) {
  std::string out(color);
  out += text;
  out += kReset;
  return out;
}

bool startsWith(std::string_view line, std::string_view prefix) {
  // substr shortens to what is there, so a line shorter than the prefix compares unequal.
  return line.substr(0, prefix.size()) == prefix;
}

std::string colorLine(std::string_view line) {
  if (startsWith(line, "-/+ ")) {
    // Skips three characters, not four: the blank after the symbol is kept.
    return paint(kRed, "-") + "/" + paint(kGreen, "+") + std::string(line.substr(3));
  }
  if (startsWith(line, "+ ")) return paint(kGreen, "+") + std::string(line.substr(1));
  if (startsWith(line, "~ ")) return paint(kYellow, "~") + std::string(line.substr(1));
  if (startsWith(line, "- ")) return paint(kRed, "-") + std::string(line.substr(1));
  if (startsWith(line, "Error:")) return paint(kBoldRed, "Error:") + std::string(line.substr(6));
  if (startsWith(line, "Warning:")) {
    return paint(kBoldYellow, "Warning:") + std::string(line.substr(8));
  }
  return std::string(line);
}

}  // namespace

Colors ColorFor(bool noColorAsked) {
  return ColorFor(noColorAsked, {::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1},
                  std::getenv("NO_COLOR"));
}

Colors ColorFor(bool noColorAsked, Colors terminals, const char* noColorEnv) {
  // An empty NO_COLOR counts as not set.
  if (noColorAsked || (noColorEnv && *noColorEnv)) return {};
  return terminals;
}

std::string Colorize(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    // On the last line end is npos, and substr cuts the oversized count to the remaining text. For
    // "a\n" the last piece is empty, so the final newline is kept and none is added.
    out += colorLine(std::string_view(text).substr(start, end - start));
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace host
