/*
 * Builds the tail of an error message about an unknown address. A dotted address goes straight to
 * the general suggestion; a bare word is matched against the parts of the known addresses.
 */
#include "host/base/address_hint.h"

#include "host/base/suggest.h"

namespace host {

namespace {

// The known address whose NAME, else whose TYPE, is `word` or nearest to it.
std::string byPart(std::string_view word, const std::vector<std::string>& known) {
  std::vector<std::string> addresses, names, types;
  for (const std::string& a : known) {
    // Only the first dot splits, so a dot inside an instance key stays in the name. Addresses
    // without one are skipped in all three lists, which keeps their indexes aligned.
    const size_t dot = a.find('.');
    if (dot == std::string::npos) continue;
    addresses.push_back(a);
    names.push_back(a.substr(dot + 1));
    types.push_back(a.substr(0, dot));
  }
  // Names are tried fully before types, so even a near name wins over an exact type.
  for (const std::vector<std::string>* parts : {&names, &types}) {
    for (size_t i = 0; i < parts->size(); ++i) {
      if ((*parts)[i] == word) return addresses[i];
    }
    const std::string near = Nearest(word, *parts);
    for (size_t i = 0; !near.empty() && i < parts->size(); ++i) {
      if ((*parts)[i] == near) return addresses[i];
    }
  }
  return "";
}

}  // namespace

std::string AddressHint(std::string_view given, const std::vector<std::string>& known) {
  if (given.find('.') != std::string_view::npos) return DidYouMean(given, known);
  std::string hint = "; an address is TYPE.NAME";
  if (std::string meant = byPart(given, known); !meant.empty()) {
    return hint + ": did you mean " + meant + "?";
  }
  return known.empty() ? hint : hint + ", such as " + known.front();
}

}  // namespace host
