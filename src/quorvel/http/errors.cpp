#include "quorvel/http/errors.h"

#include "core/atomicio.h"
#include "core/log.h"
#include "quorvel/http/app.h"
#include "quorvel/http/context.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace quorvel::http {

namespace {

std::string type_name_of(const std::exception& e) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  auto colon = out.rfind("::");
  return colon == std::string::npos ? out : out.substr(colon + 2);
}

const char* known_method(const std::string& m) {
  static const char* known[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  for (const char* k : known)
    if (m == k) return k;
  return "OTHER";
}

}  // namespace

void install_error_handlers(App& app) {
  app.on_error([](const Request& req, std::exception_ptr ep, Response& res) {
    try {
      std::rethrow_exception(ep);
    } catch (const NoProjectError& e) {
      res.set_json(e.payload(), 409);
    } catch (const atomicio::AtomicWriteError& e) {
      if (e.code() != "non_finite_number")
        log::error("quorvel", "原子写失败: %s %s: %s", log::plain(known_method(req.method)), log::plain(req.rule),
                   e.message());
      res.set_json(e.as_payload(), e.code() == "non_finite_number" ? 400 : 500);
    } catch (const Error& e) {
      // Every engine failure carries its own code and status.
      if (e.status() >= 500)
        log::error("quorvel", "请求失败: %s %s: %s", log::plain(known_method(req.method)), log::plain(req.rule),
                   e.message());
      res.set_json(e.payload(), e.status());
      if (e.status() == 503) res.set_header("Retry-After", "1");
    } catch (const std::exception& e) {
      std::string text = type_name_of(e) + ": " + e.what();
      log::error("quorvel", "未处理异常: %s %s", log::plain(known_method(req.method)), log::plain(req.rule));
      res.set_json(Json{{"error", text}, {"code", "internal_error"}, {"params", Json{{"reason", text}}}}, 500);
    } catch (...) {
      log::error("quorvel", "未处理异常: %s %s", log::plain(known_method(req.method)), log::plain(req.rule));
      res.set_json(Json{{"error", "unknown: unknown"}, {"code", "internal_error"},
                        {"params", Json{{"reason", "unknown: unknown"}}}},
                   500);
    }
    return true;
  });
}

}  // namespace quorvel::http
