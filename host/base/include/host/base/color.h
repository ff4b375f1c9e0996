// Colour on a terminal: the plan's symbols, and the "Error:" and
// "Warning:" that open a line. None when the stream is not a terminal,
// with --no-color, or when NO_COLOR is set and not empty.
#pragma once

#include <string>

namespace host {

// Whether each of the host's streams gets colour.
struct Colors {
  bool out = false;
  bool err = false;
};

// For standard output and standard error as they are now; none when
// --no-color was given (noColorAsked).
Colors ColorFor(bool noColorAsked);
// The same decision for streams that are terminals as `terminals` says,
// with NO_COLOR's value `noColorEnv` (null: not set).
Colors ColorFor(bool noColorAsked, Colors terminals, const char* noColorEnv);

// text with the escapes added, line by line: a leading "+", "~", "-" or
// "-/+" followed by a blank, and a leading "Error:" or "Warning:". The rest
// is left as it is (what the plugin sent is escaped before it gets here).
std::string Colorize(const std::string& text);

}  // namespace host
