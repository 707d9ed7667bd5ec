/*
 * Picks homes from environment variables and words the refusals for homes that are not admitted.
 * Both resolvers go through home_admission::resolve, return its path and pass its errors on. The
 * message functions write into a buffer the caller owns and return a view of it, or of a constant
 * sentence when the text does not fit, so the view must not outlive the buffer.
 */
#include "base/kel_home.h"

#include <climits>
#include <cstdlib>
#include <span>
#include <string>

#include "base/env_vars.h"
#include "base/home_admission.h"

namespace kel::kel_home {
namespace {

// A variable set to nothing counts as unset here, which lets callers fall through to the next
// source.
std::optional<std::string_view> nonEmptyEnv(env_vars::Var var) {
  auto v = env_vars::get(var);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Appends pieces into the buffer; false when they do not all fit.
bool compose(std::span<char> buffer, std::initializer_list<std::string_view> pieces,
             std::size_t& len) {
  len = 0;
  for (auto p : pieces) {
    // `len` never passes the buffer's size, so the subtraction cannot wrap. With 10 bytes and 8
    // used, a piece of 3 fails as 3 > 2, and the 8 bytes stay written.
    if (p.size() > buffer.size() - len) return false;
    p.copy(buffer.data() + len, p.size());
    len += p.size();
  }
  return true;
}

std::string_view composeOr(std::span<char> buffer, std::initializer_list<std::string_view> pieces,
                           std::string_view fallback) {
  std::size_t len = 0;
  if (compose(buffer, pieces, len)) return {buffer.data(), len};
  return fallback;
}

}  // namespace

Result<std::string> defaultHome() {
  auto home = KEL_TRY(home_admission::resolve(std::nullopt));
  return home.path();
}

HomeSource homeSource() {
  return nonEmptyEnv(env_vars::Var::KEL_HOME) ? HomeSource::kel_home_env : HomeSource::default_home;
}

AttentionHomeSource attentionHomeSource() {
  if (nonEmptyEnv(env_vars::Var::KEL_ATTENTION_HOME)) return AttentionHomeSource::attention_home;
  if (nonEmptyEnv(env_vars::Var::KEL_HOME)) return AttentionHomeSource::kel_home;
  return AttentionHomeSource::default_home;
}

Result<std::string> resolveAttentionHome() {
  auto value = nonEmptyEnv(env_vars::Var::KEL_ATTENTION_HOME);
  if (!value) value = nonEmptyEnv(env_vars::Var::KEL_HOME);
  // With neither variable set, `value` is empty and this is the same call defaultHome makes.
  auto home = KEL_TRY(home_admission::resolve(value));
  return home.path();
}

bool isDefaultHomePath(std::string_view path, std::string_view default_home) {
  std::string a(path), b(default_home);
  char ra[PATH_MAX], rb[PATH_MAX];
  if (::realpath(a.c_str(), ra) && ::realpath(b.c_str(), rb)) return std::string_view(ra) == rb;
  // Reached when either path does not resolve. The comparison is then byte for byte, so "/a/" and
  // "/a" differ.
  return path == default_home;
}

Result<std::string> pairEmbeddedHome(std::optional<std::string_view> explicit_home, std::string_view resolved) {
  // An explicit home is returned without being compared with the default.
  if (explicit_home) return std::string(*explicit_home);
  std::string home = KEL_TRY(defaultHome());
  if (!isDefaultHomePath(resolved, home)) return fail(Error::PairHomeNotLoginDefault);
  return std::string(resolved);
}

std::string_view refusalMessageFor(RefusalBuffer& buffer, std::optional<std::string_view> selected,
                                   Error error) {
  if (error == Error::KelHomeStateNotIsolated) {
    const std::string sentence = home_admission::notPrivateSentence(selected);
    // An empty sentence falls through to the general refusal at the end.
    if (!sentence.empty()) {
      return composeOr(buffer, {sentence, " (", errorName(error), ")"}, kNotPrivateSentence);
    }
  }
  if (error == Error::KelHomeNotAbsolute) {
    return composeOr(buffer, {kNotAbsoluteSentence, ": got '", selected.value_or(""), "'"},
                     kNotAbsoluteSentence);
  }
  return composeOr(buffer,
                   {kNonReleaseSentence, "; selected KEL_HOME='",
                    selected.value_or("compiled private default"), "' (", errorName(error), ")"},
                   kNonReleaseSentence);
}

std::string_view notAbsoluteMessageFor(NotAbsoluteBuffer& buffer, std::string_view value) {
  return composeOr(buffer, {kNotAbsoluteSentence, ": got '", value, "'"}, kNotAbsoluteSentence);
}

std::string_view notAbsoluteMessageWithValue(NotAbsoluteBuffer& buffer) {
  return notAbsoluteMessageFor(buffer, env_vars::get(env_vars::Var::KEL_HOME).value_or(std::string_view()));
}

}  // namespace kel::kel_home
