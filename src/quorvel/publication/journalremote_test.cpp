#include "quorvel/publication/journalremote.h"

#include "core/hashing.h"

#include <gtest/gtest.h>
#include <sodium.h>

using namespace quorvel;
using namespace quorvel::journalremote;

namespace {

struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Signer() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  KeyTable keys() const {
    return {{"test-1", core::base64_encode(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk))}};
  }
  std::string envelope(const std::string& payload, const std::string& key_id = "test-1") const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk);
    return core::dump_json(Json{{"alg", "ed25519"},
                                {"key_id", key_id},
                                {"payload", core::base64_encode(payload)},
                                {"sig", core::base64_encode(std::string_view(reinterpret_cast<char*>(sig), sizeof sig))}});
  }
};

const std::string kIndex = R"({"schema": 1, "kind": "quorvel-journal-catalog-index", "catalog_rev": 7, "issued": "2026-01-31",
 "publishers": {"acme": {"label": "Acme"}},
 "journals": {"j.one": {"label": "J One", "publisher": "acme", "issn": "1234-5678",
   "bundle": {"sha256": "0000000000000000000000000000000000000000000000000000000000000000", "bytes": 10}}}})";

std::string code_of(const std::string& raw, const KeyTable& keys) {
  try {
    verify_envelope(raw, keys);
    return "ok";
  } catch (const RemoteCatalogError& e) {
    return e.code();
  }
}

}  // namespace

TEST(JournalRemote, VerifiesAndAssembles) {
  Signer s;
  Json idx = verify_envelope(s.envelope(kIndex), s.keys());
  Json cat = assemble_without_packs(idx);
  EXPECT_EQ(cat["catalog_rev"], 7);
  EXPECT_EQ(cat["journals"]["j.one"]["issn"], "1234-5678");
}

TEST(JournalRemote, RefusalsCarryTheirCodes) {
  Signer s;
  std::string good = s.envelope(kIndex);
  Json env = core::parse_json(good);
  Json tampered = env;
  std::string payload = *core::base64_decode_strict(env["payload"].get<std::string>());
  payload[10] ^= 1;
  tampered["payload"] = core::base64_encode(payload);
  Json nosig = env;
  nosig.erase("sig");
  Json badb64 = env;
  badb64["sig"] = "!!!!";
  std::string idx_bad = kIndex;
  idx_bad.replace(idx_bad.find("\"catalog_rev\": 7"), 16, "\"catalog_rev\": true");
  struct {
    std::string raw;
    const char* code;
  } cases[] = {{"not json", "index_invalid"},
               {"[1]", "index_invalid"},
               {core::dump_json(nosig), "signature_missing"},
               {s.envelope(kIndex, "other"), "key_unknown"},
               {core::dump_json(tampered), "signature_invalid"},
               {core::dump_json(badb64), "signature_invalid"},
               {s.envelope("not json"), "index_invalid"},
               {s.envelope(idx_bad), "index_invalid"},
               {good, "ok"}};
  for (auto& c : cases) EXPECT_EQ(code_of(c.raw, s.keys()), c.code) << c.raw.substr(0, 60);
}

TEST(JournalRemote, SelftestVectorsPassAndAnUnknownKeyFails) {
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(selftest(std::nullopt, {}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "journal Ed25519 selftest passed\n");
  EXPECT_FALSE(ed25519_verify("short", "", std::string(64, '\0')));
}
