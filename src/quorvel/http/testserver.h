// Test helper: a real application on a loopback port, served on a thread
// for one test, with the HTTP core's error answers installed.
#pragma once

#include "quorvel/http/app.h"
#include "quorvel/http/errors.h"
#include "quorvel/http/events.h"

#include <httplib.h>

#include <functional>
#include <thread>

namespace quorvel::testing {

// A real application on a loopback port, served on a thread for one test.
class Served {
 public:
  explicit Served(std::function<void(http::App&)> setup) {
    http::install_error_handlers(app_);
    setup(app_);
    port_ = app_.bind("127.0.0.1", 0);
    thread_ = std::thread([this] { app_.serve(); });
  }
  ~Served() {
    http::close_all_streams();
    app_.stop();
    thread_.join();
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }
  int port() const { return port_; }
  http::App& app() { return app_; }

 private:
  http::App app_;
  int port_;
  std::thread thread_;
};

}  // namespace quorvel::testing
