// Shadow scripts: for the length of one validation run, a candidate version
// of a user's script stands in the script's place without any file written
// into the project. The mapping goes from the display path (project folder,
// relative path, write-roots key) to the real file that holds the bytes.
#pragma once

#include <optional>
#include <string>

namespace quorvel::shadowscript {

// A scope: registers the mapping and makes it the active one of the current
// thread; the destructor restores the previous active key and removes the
// entry, whatever the outcome.
class Shadow {
 public:
  Shadow(const std::string& figures_dir, const std::string& rel, const std::string& source,
         const std::string& roots_key);
  ~Shadow();
  Shadow(const Shadow&) = delete;
  Shadow& operator=(const Shadow&) = delete;

 private:
  std::string key_;
  std::optional<std::string> previous_;
};

// The real file registered for the key; nothing for an empty roots key.
std::optional<std::string> lookup(const std::string& figures_dir, const std::string& rel,
                                  const std::string& roots_key);
// The real file of the current thread's validation run when its display
// path is (figures_dir, script); `script` is project-relative or an
// absolute path inside the project.
std::optional<std::string> lookup_active(const std::string& figures_dir, const std::string& script);

}  // namespace quorvel::shadowscript
