#include "core/diskfull.h"

#include <errno.h>

#include <cstring>
#include <string>
#include <system_error>

namespace quorvel::diskfull {

bool is_disk_full(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG; }

std::string code_for(int e, const std::string& otherwise) { return is_disk_full(e) ? CODE : otherwise; }

Error error(int e) {
  const std::string text = std::strerror(e);
  return Error(CODE, text, STATUS, core::Json{{"error", text}});
}

std::optional<Error> of(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e); err && err->code() == CODE) {
    core::Json params = err->params().is_object() ? err->params() : core::Json::object();
    if (!params.contains("error")) params["error"] = err->message();
    return Error(CODE, err->message(), STATUS, params);
  }
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    const auto& cat = sys->code().category();
    if ((cat == std::generic_category() || cat == std::system_category()) && is_disk_full(sys->code().value()))
      return error(sys->code().value());
  }
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e); nested && nested->nested_ptr())
    return of(nested->nested_ptr());
  return std::nullopt;
}

std::optional<Error> of(std::exception_ptr e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return of(x);
  } catch (...) {
    return std::nullopt;
  }
}

void rethrow_if(std::exception_ptr e) {
  if (auto full = of(e)) throw *full;
}

}  // namespace quorvel::diskfull
