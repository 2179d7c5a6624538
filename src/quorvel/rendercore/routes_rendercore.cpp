/*
 * Turns exceptions about choosing or reaching a render back end into logged 500 answers. The
 * handler rethrows the stored exception to sort it by type, and returns false with the response
 * untouched for one it does not recognise.
 */
#include "quorvel/rendercore/routes.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/http/app.h"
#include "quorvel/rendercore/pdfbackend.h"

namespace quorvel::rendercore {

void install_backend_error_answer(http::App& app) {
  app.on_error([](const http::Request&, std::exception_ptr ep, http::Response& res) {
    try {
      std::rethrow_exception(ep);
    } catch (const pdfbackend::BackendSelectionError& e) {
      log::error("quorvel", "渲染后端选择失败: %s", e.message());
      res.set_json(core::Json{{"error", e.message()}, {"code", e.code()}, {"params", core::Json{{"value", e.value()}}}},
                   500);
      return true;
    } catch (const std::exception& e) {
      if (!pdfbackend::is_backend_unavailable(ep)) return false;
      log::error("quorvel", "渲染后端不可用: %s", e.what());
      // "error" carries the full message, while the "reason" parameter is cut by utf8_prefix with
      // a limit of 300.
      res.set_json(core::Json{{"error", e.what()},
                              {"code", "backend_unavailable"},
                              {"params", core::Json{{"reason", core::utf8_prefix(e.what(), 300)}}}},
                   500);
      return true;
    } catch (...) {
      return false;
    }
  });
}

}  // namespace quorvel::rendercore
