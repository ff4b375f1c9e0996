/*
 * Copies text byte by byte with visible escapes for control characters; ShowMessage passes each
 * line through ShowText and joins the results with real line ends.
 */
#include "host/base/terminal_text.h"

namespace host {

std::string ShowText(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // 0 past the end, so a lone final 0xc2 is copied unchanged.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += {'\\', 'x', hex[c >> 4], hex[c & 15]};
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += {'\\', 'u', '0', '0', hex[next >> 4], hex[next & 15]};
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string ShowMessage(std::string_view text) {
  std::string out;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    out += ShowText(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
    // A final line end gets no indent after it.
    out += start < text.size() ? "\n    " : "\n";
  }
}

}  // namespace host
