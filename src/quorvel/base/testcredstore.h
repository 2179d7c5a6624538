// Test helper: an in-memory stand-in of the Secret Service, installed as
// the credential store's primary for the life of a scope (the file store
// stays the real one, in the test's data folder). `reachable` false plays
// a machine without a session bus; `refuse` one whose bus answers but
// whose keyring refuses to store.
#pragma once

#include "quorvel/base/credstore.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorvel::testing {

class FakeSecretService : public credstore::Backend {
 public:
  std::string name() const override { return credstore::SECRET_SERVICE; }
  bool reachable() override { return reachable_; }
  void put(const std::string& entry, const std::string& label, const std::string& secret) override {
    std::lock_guard<std::mutex> g(m_);
    if (refuse_) throw credstore::StoreUnavailable("refused");
    items_[entry] = secret;
    labels_[entry] = label;
  }
  std::optional<std::string> get(const std::string& entry) override {
    std::lock_guard<std::mutex> g(m_);
    auto it = items_.find(entry);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void remove(const std::string& entry) override {
    std::lock_guard<std::mutex> g(m_);
    items_.erase(entry);
  }

  std::map<std::string, std::string> items() {
    std::lock_guard<std::mutex> g(m_);
    return items_;
  }
  bool reachable_ = true;
  bool refuse_ = false;

 private:
  std::mutex m_;
  std::map<std::string, std::string> items_;
  std::map<std::string, std::string> labels_;
};

// Installs a fresh FakeSecretService for the scope; the real stores (and a
// cleared cache) come back after it.
class FakeCredstoreScope {
 public:
  FakeCredstoreScope() : fake(std::make_shared<FakeSecretService>()) {
    credstore::set_backends_for_tests(fake, nullptr);
  }
  ~FakeCredstoreScope() { credstore::reset_for_tests(); }
  FakeCredstoreScope(const FakeCredstoreScope&) = delete;
  FakeCredstoreScope& operator=(const FakeCredstoreScope&) = delete;
  std::shared_ptr<FakeSecretService> fake;
};

}  // namespace quorvel::testing
