// An error the plugin answered a call with, as a run reports it: its text
// untouched, and the details the plugin sent beside it in the protocol.
#pragma once

#include <string>

#include "host/run/run_report.h"
#include "proto/provider.pb.h"

namespace host {

// The error of `where`'s `operation` ("create", "read", ...): the message
// as the plugin gave it, its hint and remote message; an import id (the
// object exists already) becomes the hint that names the import adopting
// it, "plugin-host import WHERE ID", the id quoted for a shell when it
// needs to be.
RunError AnsweredError(const std::string& where, const std::string& operation,
                       const std::string& message, const veldmark::plugin::ErrorDetail& detail);

// `word` as one word of a POSIX shell: as it is when it holds only letters,
// digits and "-_./:=@%+,", else in single quotes.
std::string ShellWord(const std::string& word);

}  // namespace host
