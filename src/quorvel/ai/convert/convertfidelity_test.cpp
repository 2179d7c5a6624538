/*
 * Checks raster_drawing on short scripts, each with a label and the expected answer. The first
 * four reach a painting call through a resolvable draw object; the other five lack the painting
 * method, a clear binding or the Pillow import.
 */
#include "quorvel/ai/convert/convertfidelity.h"

#include "quorvel/pyast/parser.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// EXPECT_TRUE records a failure but does not stop, so the second test of ok() keeps a failed parse
// from reaching the tree.
bool paints(const std::string& script) {
  auto r = pyast::parse_text(script);
  EXPECT_TRUE(r.ok()) << script;
  return r.ok() && convertfidelity::raster_drawing(r.tree->root);
}

TEST(ConvertFidelity, PillowPaintingIsFoundOnlyOnAResolvedDrawObject) {
  struct Case {
    const char* what;
    const char* script;
    bool paints;
  };
  // In the case bound twice both values are draw objects, yet the count of two alone prevents a
  // finding. The shadowing case also counts `d` twice, once as variable and once as parameter.
  for (const Case& c : std::vector<Case>{
           {"direct on Draw's result", "import PIL.ImageDraw\nPIL.ImageDraw.Draw(img).line([0, 0, 1, 1])\n", true},
           {"draw object in a variable",
            "from PIL import Image, ImageDraw\nimg = Image.new('RGB', (9, 9))\nd = ImageDraw.Draw(img)\n"
            "d.rectangle([1, 1, 5, 5])\n",
            true},
           {"Draw imported by name", "from PIL.ImageDraw import Draw as D\nD(img).text((0, 0), 'x')\n", true},
           {"inside a function", "from PIL import ImageDraw\ndef paint(img):\n    d = ImageDraw.Draw(img)\n"
                                 "    d.ellipse([0, 0, 3, 3])\n",
            true},
           {"only opening and measuring",
            "from PIL import Image, ImageFont, ImageDraw\nimg = Image.open('photo.png')\n"
            "font = ImageFont.truetype('f.ttf', 12)\nd = ImageDraw.Draw(img)\nd.textbbox((0, 0), 'x', font=font)\n",
            false},
           {"draw name bound twice",
            "from PIL import ImageDraw\nd = ImageDraw.Draw(a)\nd = ImageDraw.Draw(b)\nd.rectangle([0, 0, 1, 1])\n",
            false},
           {"a parameter shadows it", "from PIL import ImageDraw\nd = ImageDraw.Draw(a)\ndef f(d):\n    d.line([0])\n",
            false},
           {"relative import", "from .PIL import ImageDraw\nImageDraw.Draw(a).line([0])\n", false},
           {"matplotlib only", "import matplotlib.pyplot as plt\nplt.plot([1])\nplt.text(0, 0, 'x')\n", false},
       })
    EXPECT_EQ(paints(c.script), c.paints) << c.what;
}

}  // namespace
}  // namespace quorvel
