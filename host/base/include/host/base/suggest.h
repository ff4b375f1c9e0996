// "did you mean" for the host's own names (resource types, attributes):
// the same nearest-name rule as the command lines of every program.
#pragma once

#include "cmdline/suggest.h"

namespace host {

using cmdline::DidYouMean;
using cmdline::Nearest;

}  // namespace host
