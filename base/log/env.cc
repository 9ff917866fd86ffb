/*
 * Turns environment variables and severity text into typed settings. The two env readers share one
 * lookup and end the process through Panic on malformed text, while SeverityFlag::Set hands its
 * error back to the caller.
 */
#include <cstdlib>

#include "base/kelvor/exit.h"
#include "base/log/internal.h"
#include "base/strings/format.h"
#include "base/strings/strconv.h"

namespace base::log::internal {
namespace {

// Unset and empty are the same.
const char* getenvNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

[[noreturn]] void parseFailure(const char* name, const char* value,
                               const Error& err) {
  kelvor::Panic(Sprintf("log: error parsing %s=%q: %v", name, value, err));
}

}  // namespace

Settings& settings() {
  static auto* s = new Settings;
  return *s;
}

Error SeverityFlag::Set(std::string_view text) {
  // A name is tried first and its error dropped; the text must then be a number, so 4 yields the
  // range error. The cell is stored to only on success.
  auto [sev, err] = logsink::ParseSeverity(text);
  if (!err) {
    cell_->store(sev.value());
    return {};
  }
  Result<int64_t> n = Atoi(text);
  if (!n.ok()) return n.error();
  if (*n < 0 || *n > 3) {
    return Error::New(
        Sprintf("Severity %d out of range (min %d, max %d).", *n, 0, 3));
  }
  cell_->store(static_cast<int32_t>(*n));
  return {};
}

uint64_t envUint64(const char* name, uint64_t def) {
  const char* v = getenvNonEmpty(name);
  if (v == nullptr) return def;
  Result<uint64_t> n = ParseUint(v, 0);
  // parseFailure does not return, so the dereference below is reached only with a parsed value.
  if (!n.ok()) parseFailure(name, v, n.error());
  return *n;
}

bool envBool(const char* name) {
  const char* v = getenvNonEmpty(name);
  if (v == nullptr) return false;
  Result<bool> b = ParseBool(v);
  if (!b.ok()) parseFailure(name, v, b.error());
  return *b;
}

}  // namespace base::log::internal
