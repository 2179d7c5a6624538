#include "quorvel/publication/journalremote.h"

#include "core/atomicio.h"
#include "core/hashing.h"

#include <sodium.h>

#include <cstdio>
#include <regex>
#include <stdexcept>

#ifndef QUORVEL_JOURNAL_KEY_PROD1
// The maker's public key for the catalogue index; configured per build.
#define QUORVEL_JOURNAL_KEY_PROD1 ""
#endif

namespace quorvel::journalremote {

namespace {

std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

[[noreturn]] void fail(const char* code, const char* message) { throw RemoteCatalogError(code, message); }

bool is_json_int(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

void check_index(const Json& idx) {
  static const std::regex pub_re("^[a-z0-9][a-z0-9_.-]{0,63}$");
  static const std::regex jr_re("^[a-z0-9][a-z0-9_.-]{0,95}$");
  static const std::regex date_re("^[0-9]{4}-[0-9]{2}-[0-9]{2}$");
  static const std::regex sha_re("^[0-9a-f]{64}$");
  if (!idx.is_object() || !is_json_int(idx.value("schema", Json())) || idx["schema"] != 1 ||
      idx.value("kind", Json()) != INDEX_KIND)
    fail("index_invalid", "索引 schema / kind 不对");
  const Json& rev = idx.contains("catalog_rev") ? idx["catalog_rev"] : Json();
  if (!is_json_int(rev) || rev.get<long long>() < 1) fail("index_invalid", "catalog_rev 必须是正整数");
  const Json& issued = idx.contains("issued") ? idx["issued"] : Json();
  if (!issued.is_string() || !std::regex_match(issued.get<std::string>(), date_re))
    fail("index_invalid", "issued 不是日期");
  if (!idx.contains("publishers") || !idx["publishers"].is_object() || !idx.contains("journals") ||
      !idx["journals"].is_object())
    fail("index_invalid", "缺 publishers / journals");
  for (auto it = idx["publishers"].begin(); it != idx["publishers"].end(); ++it) {
    const Json& p = it.value();
    if (!std::regex_match(it.key(), pub_re) || !p.is_object() || p.size() != 1 || !p.contains("label") ||
        !p["label"].is_string())
      fail("index_invalid", "出版社条目不合法");
  }
  for (auto it = idx["journals"].begin(); it != idx["journals"].end(); ++it) {
    const Json& j = it.value();
    bool ok = std::regex_match(it.key(), jr_re) && j.is_object() && j.contains("label") && j["label"].is_string() &&
              j.contains("publisher") && j["publisher"].is_string() &&
              idx["publishers"].contains(j["publisher"].get<std::string>()) && j.contains("bundle") &&
              j["bundle"].is_object() && j["bundle"].size() == 2 && j["bundle"].contains("sha256") &&
              j["bundle"]["sha256"].is_string() &&
              std::regex_match(j["bundle"]["sha256"].get<std::string>(), sha_re) && j["bundle"].contains("bytes") &&
              is_json_int(j["bundle"]["bytes"]) && j["bundle"]["bytes"].get<long long>() >= 1 &&
              j["bundle"]["bytes"].get<long long>() <= static_cast<long long>(MAX_BUNDLE_BYTES);
    if (!ok) fail("index_invalid", "期刊条目不合法");
  }
}

}  // namespace

const KeyTable& trusted_keys() {
  static const KeyTable keys = [] {
    KeyTable t;
    std::string k = QUORVEL_JOURNAL_KEY_PROD1;
    if (!k.empty()) t["prod-1"] = k;
    return t;
  }();
  return keys;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  if (sodium_init() < 0) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

Json verify_envelope(std::string_view raw, const KeyTable& keys) {
  auto env = core::try_parse_json(raw);
  if (!env || !core::is_valid_utf8(raw)) fail("index_invalid", "索引信封不是 JSON");
  if (!env->is_object()) fail("index_invalid", "索引信封不是对象");
  auto nonempty = [&](const char* k) {
    return env->contains(k) && !(*env)[k].is_null() && !((*env)[k].is_string() && (*env)[k].get<std::string>().empty());
  };
  if (!nonempty("sig") || !nonempty("payload")) fail("signature_missing", "索引没有签名");
  if (env->value("alg", Json()) != "ed25519") fail("signature_invalid", "不支持的签名算法");
  const Json& kid = env->contains("key_id") ? (*env)["key_id"] : Json();
  if (!kid.is_string() || !keys.count(kid.get<std::string>())) fail("key_unknown", "签名钥不在内置公钥里");
  std::optional<std::string> payload, sig, key;
  if ((*env)["payload"].is_string()) payload = core::base64_decode_strict((*env)["payload"].get<std::string>());
  if ((*env)["sig"].is_string()) sig = core::base64_decode_strict((*env)["sig"].get<std::string>());
  key = core::base64_decode_strict(keys.at(kid.get<std::string>()));
  if (!payload || !sig || !key) fail("signature_invalid", "签名或载荷不是合法 base64");
  if (!ed25519_verify(*key, *payload, *sig)) fail("signature_invalid", "签名不匹配");
  auto idx = core::try_parse_json(*payload);
  if (!idx || !core::is_valid_utf8(*payload)) fail("index_invalid", "索引载荷不是 JSON");
  check_index(*idx);
  return *idx;
}

Json assemble_without_packs(const Json& index) {
  Json publishers = Json::object();
  for (auto it = index["publishers"].begin(); it != index["publishers"].end(); ++it)
    publishers[it.key()] = Json{{"label", it.value()["label"]}};
  Json journals = Json::object();
  for (auto it = index["journals"].begin(); it != index["journals"].end(); ++it) {
    const Json& j = it.value();
    Json s = Json{{"label", j["label"]}, {"publisher", j["publisher"]}};
    if (j.contains("issn")) s["issn"] = j["issn"];
    if (j.contains("aliases")) s["aliases"] = j["aliases"];
    journals[it.key()] = s;
  }
  return Json{{"schema", 1}, {"catalog_rev", index["catalog_rev"]}, {"publishers", publishers}, {"journals", journals}};
}

void selftest(const std::optional<std::string>& index_path, const KeyTable& keys) {
  // RFC 8032, section 7.1, test 1: the empty message.
  const std::string pk = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig = from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  if (!ed25519_verify(pk, "", sig)) throw std::runtime_error("journal Ed25519 selftest failed: RFC 8032 vector rejected");
  if (ed25519_verify(pk, "tampered", sig))
    throw std::runtime_error("journal Ed25519 selftest accepted a tampered message");
  if (index_path) {
    std::string raw;
    try {
      raw = atomicio::read_file(*index_path);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("cannot read index: ") + e.what());
    }
    Json index;
    try {
      index = verify_envelope(raw, keys);
    } catch (const RemoteCatalogError& e) {
      throw std::runtime_error(e.code() + ": " + e.message());
    }
    Json catalog = assemble_without_packs(index);
    std::printf("journal catalog rev=%s journals=%zu\n", core::dump_compact(catalog["catalog_rev"]).c_str(),
                catalog["journals"].size());
  }
  std::printf("journal Ed25519 selftest passed\n");
  std::fflush(stdout);
}

}  // namespace quorvel::journalremote
