// Text from the plugin or the appliance made safe for a terminal.
#pragma once

#include <string>
#include <string_view>

namespace host {

// Ids and one-line texts: control characters (C0, DEL, and C1 as UTF-8)
// show as \n, \r, \t or \xHH (C1: \u0080 to \u009f), so that none of them
// moves the cursor, clears the screen or hides what was printed before.
// Everything else, backslashes included, stays as it is.
std::string ShowText(std::string_view text);

// A message from the plugin (an error text, which may quote the appliance):
// as ShowText, but its line ends stay line ends, and every line after the
// first is indented by four blanks, so that no line of it can pass for one
// of the host's own.
std::string ShowMessage(std::string_view text);

}  // namespace host
