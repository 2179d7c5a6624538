// Test cases of the secret shapes, shared by the tests of every redaction
// that uses core/secretshapes: each must remove every `secret` and keep
// every `kept` text. Test code only.
#pragma once

#include <string>
#include <vector>

namespace quorvel::core::secretshapes::cases {

struct Secret {
  const char* name;
  std::string line;    // a line of text that holds the secret
  std::string secret;  // the part that must not survive
};

inline const std::vector<Secret>& secrets() {
  static const std::vector<Secret> v = [] {
    auto c = [](const char* name, const std::string& before, const std::string& secret, const std::string& after) {
      return Secret{name, before + secret + after, secret};
    };
    return std::vector<Secret>{
        c("aws key id", "aws id ", "AKIAQ3EGRT5JX7W2KD4M", " in use"),
        c("aws temporary key id", "temp ", "ASIAV8PLNQ2KDW5XR7TZ", " here"),
        c("github fine-grained", "pat ", "github_pat_11ABCDEFG0abcdefghijklmnop_QRSTUVwxyz0123", " end"),
        c("github classic", "cloned with ", "ghp_R8mK2vQ9xLw4Tn7bZc3Hj6", "."),
        c("github oauth", "oauth ", "gho_R8mK2vQ9xLw4Tn7bZc3Hj6", ""),
        c("github server", "app ", "ghs_R8mK2vQ9xLw4Tn7bZc3Hj6", ""),
        c("gitlab", "gl ", "glpat-Ab3dEf6hIj9kLm2nOp5q", " ok"),
        c("model key", "key was ", "sk-proj-Xk29fLmq83hRtYw7", " (old)"),
        c("stripe live", "pay ", "sk_live_4eC39HqLyjWDarjtT1zdp7dc", ""),
        c("slack bot", "slack ", "xoxb-2847563910-8475639201-AbCdEfGhIjKl", " sent"),
        c("slack user", "slack ", "xoxp-2847563910-8475639201-AbCdEfGhIj", ""),
        c("google api key", "maps ", "AIzaSyD3x9Kq7Lm2Np5Rt8Vw1Yz4Bc6Df0Gh3Jk", ""),
        c("google oauth", "gcloud ", "ya29.a0AfH6SMBx7kQ2Lm9Np4Rt8Vw1", ""),
        c("hugging face", "hub ", "hf_aBcDeFgHiJkLmNoPqRsTuVwXyZ01", ""),
        c("npm", "registry ", "npm_aBcDeFgHiJkLmNoPqRsTuVwXyZ01", ""),
        c("pypi", "upload ", "pypi-AgEIcHlwaS5vcmcCJGI4Nzk1", ""),
        c("sendgrid", "mail ", "SG.aBcDeFgHiJkLmNoP.qRsTuVwXyZ0123456789", ""),
        c("web token", "auth ", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.dGVzdHNpZ25hdHVyZQ", " ok"),
        c("glued after an underscore", "crash_", "ghp_R8mK2vQ9xLw4Tn7bZc3Hj6", "_dump"),
        c("hex run", "digest ", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b", " seen"),
    };
  }();
  return v;
}

// Texts that look a little like a shape and must stay.
inline const std::vector<std::string>& kept() {
  static const std::vector<std::string> v = {
      "sk-short",                        // too short a body
      "task-manager-helpers",            // the prefix inside a word
      "ghp_abc",                         // too short a body
      "AKIA12",                          // too short a key id
      "the desk-organiser was moved",    // "sk-" inside a word
      "0123456789abcdef0123456789abcde", // 31 hex digits
      "xoxb-12",                         // too short
      "SG.short.part",                   // parts too short
  };
  return v;
}

}  // namespace quorvel::core::secretshapes::cases
