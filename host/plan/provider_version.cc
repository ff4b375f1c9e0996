/*
 * Decides whether a plugin's reported version satisfies a constraint such as ">= 1.2, < 2.0". The
 * constraint is cut at commas, and each term loses its operator before the rest goes through the
 * same parser as the plugin's version. Both sides become lists of integers that are compared part
 * by part. A malformed constraint gives an invalid-argument error, while a version that is
 * unreadable or out of range gives a failed precondition.
 */
#include "host/plan/provider_version.h"

#include <optional>
#include <vector>

#include "common/number.h"

namespace host {

namespace {

using Parts = std::vector<int64_t>;

std::string_view strip(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool consumePrefix(std::string_view* s, std::string_view prefix) {
  if (s->substr(0, prefix.size()) != prefix) return false;
  s->remove_prefix(prefix.size());
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  // Empty pieces are kept, so a trailing comma as in ">= 1.2," yields an empty last term, which
  // meets() then reports as not parsing.
  for (size_t at = 0;;) {
    const size_t next = s.find(sep, at);
    out.push_back(
        s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// Turns "v1.2.0-beta" into {1, 2, 0}. One bad part rejects the whole text, as does text with
// nothing left before the suffix.
std::optional<Parts> parseVersion(std::string_view text) {
  text = strip(text);
  consumePrefix(&text, "v");
  // A pre-release or build suffix does not take part in the comparison.
  text = text.substr(0, text.find_first_of("-+"));
  if (text.empty()) return std::nullopt;
  Parts out;
  for (std::string_view p : split(text, '.')) {
    std::optional<int64_t> n = common::ParseCount(p, 0, 1LL << 40);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

// Takes copies because it pads the shorter list with zeros: 1.2 becomes {1, 2, 0} and so equals
// 1.2.0.
int compare(Parts a, Parts b) {
  const size_t n = std::max(a.size(), b.size());
  a.resize(n);
  b.resize(n);
  return a < b ? -1 : a == b ? 0 : 1;
}

// Whether v meets one "[OP] VERSION"; none when it does not parse.
std::optional<bool> meets(const Parts& v, std::string_view one) {
  one = strip(one);
  std::string_view op = "=";
  // Two-character operators must come before their one-character prefixes. Otherwise ">=1.2" would
  // match ">" and leave "=1.2" for the version parser. A term without an operator means "=".
  for (std::string_view candidate : {"~>", ">=", "<=", "!=", ">", "<", "="}) {
    if (consumePrefix(&one, candidate)) {
      op = candidate;
      break;
    }
  }
  std::optional<Parts> want = parseVersion(one);
  if (!want) return std::nullopt;
  const int c = compare(v, *want);
  if (op == "=") return c == 0;
  if (op == "!=") return c != 0;
  if (op == ">") return c > 0;
  if (op == ">=") return c >= 0;
  if (op == "<") return c < 0;
  if (op == "<=") return c <= 0;
  // ~>: at least want, below the next step of its last but one part.
  if (c < 0) return false;
  // Drops the last part, if there is more than one, and raises the new last one: "~> 1.4.2" gives
  // {1, 4} and then {1, 5}, so 1.4.9 passes and 1.5.0 does not. "~> 1.4" allows anything below 2,
  // and so does "~> 1".
  Parts upper(want->begin(), want->end() - (want->size() > 1 ? 1 : 0));
  ++upper.back();
  return compare(v, upper) < 0;
}

}  // namespace

absl::Status CheckProviderVersion(const std::string& provider, const std::string& constraint,
                                  const std::string& version) {
  if (constraint.empty()) return absl::OkStatus();
  const std::optional<Parts> v = parseVersion(version);
  bool ok = v.has_value();
  for (std::string_view one : split(constraint, ',')) {
    // An unreadable plugin version is replaced by 0 just to keep the constraint's syntax checked;
    // ok is already false and stays so. The loop doesn't stop at the first unmet term either, so a
    // malformed later term is still reported.
    std::optional<bool> met = meets(v.value_or(Parts{0}), one);
    if (!met) {
      return absl::InvalidArgumentError(
          "required_providers: the version constraint \"" + constraint + "\" of " + provider +
          " does not parse (such as \">= 1.2, < 2.0\" or \"~> 1.4\")");
    }
    ok = ok && *met;
  }
  if (ok) return absl::OkStatus();
  return absl::FailedPreconditionError(
      "the configuration requires " + provider + " version " + constraint + ", but the plugin is " +
      (version.empty() ? "of no reported version" : "version " + version));
}

}  // namespace host
