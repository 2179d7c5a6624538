/*
 * Checks how a family name is quoted and given its fallback chain, then runs a table of SVG
 * snippets through the rewriter that adds those chains to finished markup. The first part compares
 * whole strings, so the order of the chains is checked too. The table pairs each input with its
 * wanted output and also feeds that output back in.
 */
#include "quorvel/rendercore/svg/svgfonts.h"

#include <gtest/gtest.h>

namespace svgfonts_ns = quorvel::rendercore::svgfonts;

TEST(SvgFonts, FamilyList) {
  EXPECT_EQ(svgfonts_ns::family_list("Liberation Serif", "serif"), "'Liberation Serif', 'Times New Roman', Times, serif");
  EXPECT_EQ(svgfonts_ns::family_list("Noto Sans SC", "cjk"),
            "'Noto Sans SC', 'Microsoft YaHei', 'PingFang SC', 'Noto Sans CJK SC', sans-serif");
  // The C++ literal holds one backslash. It and the quote are dropped rather than escaped, so the
  // name becomes My Odd Face.
  EXPECT_EQ(svgfonts_ns::family_list("My 'Odd\\ Face", "user"), "'My Odd Face'");
  EXPECT_EQ(svgfonts_ns::css_family("A'B"), "'AB'");
}

TEST(SvgFonts, ExtendsMatplotlibFamilies) {
  // Spelled out here instead of being taken from family_list, so a changed chain fails the test.
  const std::string sans = "'Liberation Sans', Arial, Helvetica, sans-serif";
  // The bold face is a family name of its own and takes the same fallbacks as the regular one.
  const std::string cjk = "'Noto Sans SC Bold', 'Microsoft YaHei', 'PingFang SC', 'Noto Sans CJK SC', sans-serif";
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"(<text style="font: 10px 'Liberation Sans'">x</text>)", "<text style=\"font: 10px " + sans + "\">x</text>"},
      {R"(<g style="fill: #000; font-family: Noto Sans SC Bold; font-size: 3px">)",
       "<g style=\"fill: #000; font-family: " + cjk + "; font-size: 3px\">"},
      {R"(<g style="font-family:'Liberation Sans'">)", "<g style=\"font-family:" + sans + "\">"},
      {R"(<text font-family=" Liberation Mono ">)",
       R"(<text font-family="'Liberation Mono', 'Courier New', Courier, monospace">)"},
      {R"(<text font-family="'Noto Serif SC'" x="1">)",
       R"(<text font-family="'Noto Serif SC', 'Songti SC', SimSun, 'Noto Serif CJK SC', serif" x="1">)"},
      // Left alone: another family, single-quoted values, text nodes, a
      // name followed by a comma, a longer unknown name, declarations.
      {R"(<text style="font: 10px 'DejaVu Sans'">)", R"(<text style="font: 10px 'DejaVu Sans'">)"},
      {R"(<text style='font-family: Liberation Sans'>)", R"(<text style='font-family: Liberation Sans'>)"},
      {R"(<style>text { font-family: Liberation Sans; }</style>)",
       R"(<style>text { font-family: Liberation Sans; }</style>)"},
      {R"(<p>style="font-family: Liberation Sans"</p>)", R"(<p>style="font-family: Liberation Sans"</p>)"},
      {R"(<g style="font-family: 'Liberation Sans', serif">)", R"(<g style="font-family: 'Liberation Sans', serif">)"},
      {R"(<g style="font-family: Liberation Sans Narrow">)", R"(<g style="font-family: Liberation Sans Narrow">)"},
      {R"(<!-- style="font-family: Liberation Sans" -->)", R"(<!-- style="font-family: Liberation Sans" -->)"},
      {R"(<g font-family="Liberation Sans, Arial">)", R"(<g font-family="Liberation Sans, Arial">)"},
  };
  for (const auto& c : cases) {
    std::string once = svgfonts_ns::extend_matplotlib_families(c.in);
    EXPECT_EQ(once, c.want) << c.in;
    // The second pass must find the comma after the name and add nothing.
    EXPECT_EQ(svgfonts_ns::extend_matplotlib_families(once), once) << c.in;
  }
}
