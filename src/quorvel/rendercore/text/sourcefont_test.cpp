/*
 * Checks the parser at the edges of its limits, then the sibling lookup and the error's message.
 * The helpers build a smallest valid object and overlay the keys a case wants to change, so a
 * refused case differs from a valid one in a single respect. A table drives the accept and refuse
 * cases; the values of parsed fields are checked after it.
 */
#include "quorvel/rendercore/text/sourcefont.h"

#include <gtest/gtest.h>

namespace sf = quorvel::rendercore::sourcefont;
using quorvel::core::Json;

namespace {

const std::string H1(64, 'a');
const std::string H2(64, 'b');
const std::string H3(64, 'c');

// Keys in extra replace the defaults, so a case can break the hash or family as well as add
// fields. A key cannot be removed this way, which is why the "no family" case builds its object by
// hand.
Json ref(Json extra = Json::object()) {
  Json o = {{"family", "DejaVu Sans"}, {"sha256", H1}};
  for (auto& [k, v] : extra.items()) o[k] = v;
  return o;
}

Json sib(const std::string& h, Json extra = Json::object()) {
  Json o = {{"sha256", h}};
  for (auto& [k, v] : extra.items()) o[k] = v;
  return o;
}

}  // namespace

TEST(SourceFont, ParsesAndRefuses) {
  struct Case {
    std::string name;
    Json raw;
    bool valid;
  } cases[] = {
      {"minimal", ref(), true},
      {"face 1023", ref({{"face", 1023}}), true},
      {"face true", ref({{"face", true}}), false},
      {"face 1024", ref({{"face", 1024}}), false},
      {"face -1", ref({{"face", -1}}), false},
      {"face 1.5", ref({{"face", 1.5}}), false},
      {"hash in capitals", ref({{"sha256", std::string(64, 'A')}}), false},
      {"hash of 63 digits", ref({{"sha256", std::string(63, 'a')}}), false},
      {"hash and a line feed", ref({{"sha256", H1 + "\n"}}), false},
      {"no family", Json{{"sha256", H1}}, false},
      {"blank family", ref({{"family", "   "}}), false},
      {"family of 200 with spaces", ref({{"family", " " + std::string(198, 'x') + " "}}), true},
      {"family of 201", ref({{"family", std::string(201, 'x')}}), false},
      {"three siblings", ref({{"siblings", Json::array({sib(H2), sib(H3), sib(H2)})}}), true},
      {"four siblings", ref({{"siblings", Json::array({sib(H2), sib(H3), sib(H2), sib(H3)})}}), false},
      {"sibling bold a string", ref({{"siblings", Json::array({sib(H2, {{"bold", "yes"}})})}}), false},
      {"sibling without hash", ref({{"siblings", Json::array({Json::object()})}}), false},
      {"siblings null", ref({{"siblings", nullptr}}), true},
      {"top-level bold a string", ref({{"bold", "yes"}}), true},
      {"cjk null", ref({{"cjk", nullptr}}), true},
      {"cjk without family", ref({{"cjk", Json{{"sha256", H2}}}}), false},
      {"cjk valid", ref({{"cjk", Json{{"family", "Noto"}, {"sha256", H2}, {"face", 2}}}}), true},
      {"not an object", Json("DejaVu"), false},
  };
  for (const auto& c : cases) {
    auto [font, reason] = sf::parse_source_font(c.raw);
    EXPECT_EQ(font.has_value(), c.valid) << c.name;
    // A valid value must give a font and no reason, a broken one a reason and no font; null,
    // checked after the loop, is the one input that gives neither.
    EXPECT_EQ(reason.has_value(), !c.valid) << c.name;
    if (reason) EXPECT_EQ(*reason, "invalid") << c.name;
  }
  auto [none, no_reason] = sf::parse_source_font(Json());
  EXPECT_FALSE(none);
  EXPECT_FALSE(no_reason);

  // Mixes the two treatments of flags: the string "yes" is dropped to false without refusing the
  // reference, while a real true is kept. The absent face shows up as index 0 in the identity.
  auto [font, r] = sf::parse_source_font(ref({{"family", "  Fira  "}, {"bold", "yes"}, {"italic", true}}));
  ASSERT_TRUE(font);
  EXPECT_EQ(font->family(), "Fira");
  EXPECT_FALSE(font->bold);
  EXPECT_TRUE(font->italic);
  EXPECT_EQ(font->primary.identity(), std::make_pair(H1, int64_t(0)));
}

TEST(SourceFont, SiblingAndError) {
  auto [font, r] = sf::parse_source_font(
      ref({{"siblings", Json::array({sib(H2), sib(H3, {{"bold", true}, {"face", 4}})})}}));
  ASSERT_TRUE(font);
  // The H2 sibling has neither flag and so counts as regular; the lookup passes over it and lands
  // on H3 with face 4.
  auto bold = font->primary.sibling(true, false);
  ASSERT_TRUE(bold);
  EXPECT_EQ(bold->sha256, H3);
  EXPECT_EQ(bold->face, 4);
  EXPECT_EQ(bold->family, "DejaVu Sans");
  EXPECT_FALSE(bold->siblings);
  EXPECT_FALSE(font->primary.sibling(true, true));

  sf::UserFontUnavailable plain("not_found");
  EXPECT_STREQ(plain.what(), "not_found");
  sf::UserFontUnavailable detailed("too_large", "/x/y.ttf 300 bytes");
  EXPECT_STREQ(detailed.what(), "too_large: /x/y.ttf 300 bytes");
  EXPECT_THROW(sf::UserFontUnavailable("gone"), std::logic_error);
}
