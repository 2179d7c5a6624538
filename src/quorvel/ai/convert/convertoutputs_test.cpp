// The output-name rewrite of converted scripts, read back by the parser and
// run for real with /usr/bin/python3 and matplotlib.
#include "quorvel/ai/convert/convertoutputs.h"

#include "core/process.h"
#include "core/testtemp.h"
#include "quorvel/pyast/parser.h"
#include "quorvel/pyast/walk.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
namespace co = convertoutputs;

// The session id is twelve lowercase hex digits; the refusal test below shows that capitals or a
// shorter id are not accepted.
const std::string SID = "0123456789ab";

// Answers the code of the refusal, or an empty string when normalize accepts the script, so a
// refusal that fails to come shows up as a mismatch of codes. Any other exception passes through
// and fails the test.
std::string refusal_of(std::string_view script, const std::string& sid = SID) {
  try {
    co::normalize(script, sid);
  } catch (const co::OutputIdentityError& e) {
    return e.code;
  }
  return "";
}

// Both texts must parse before the trees are compared: the && chain stops early, so the tree of a
// failed parse is never dereferenced.
bool same_tree(const std::string& a, const std::string& b) {
  auto ta = pyast::parse_text(a), tb = pyast::parse_text(b);
  return ta.ok() && tb.ok() && pyast::equal_ignoring_positions(ta.tree->root, tb.tree->root);
}

TEST(ConvertOutputs, OnlyTheSaveCallsChangeAndEveryOtherByteStays) {
  // The script mixes what a careless rewrite would disturb: CRLF line ends, trailing comments,
  // quotes nested in an f-string, a call spread over two lines and a call without arguments.
  const std::string script =
      "\"\"\"Doc.\"\"\"\r\n"
      "from __future__ import annotations\r\n"
      "import matplotlib\r\n"
      "matplotlib.use('Agg')  # keep\r\n"
      "import matplotlib.pyplot as plt\r\n"
      "fig = plt.figure()\r\n"
      "name = f\"{'fig'}_{1}.png\"\r\n"
      "fig.savefig(name,\r\n"
      "            dpi=50)   # spaced\r\n"
      "plt.savefig()\r\n";
  const std::string out = co::normalize(script, SID);
  const std::string helper = co::helper_source(co::savefig_helper_name(SID), co::name_suffix(SID));
  // The wrapper comes after the docstring and the __future__ import.
  const std::string head = "\"\"\"Doc.\"\"\"\r\nfrom __future__ import annotations\r\n\n" + helper + "\n";
  // This has to be an ASSERT: once the head matches, out is at least that long, so the substr from
  // head.size() below cannot throw. The blank lines around the wrapper are bare LF even though the
  // script uses CRLF.
  ASSERT_EQ(out.substr(0, head.size()), head) << out;
  // The callable becomes the first argument and the old argument text follows unchanged. A call
  // that had no arguments therefore ends in `plt.savefig, )`, which is still valid Python.
  EXPECT_EQ(out.substr(head.size()),
            "import matplotlib\r\n"
            "matplotlib.use('Agg')  # keep\r\n"
            "import matplotlib.pyplot as plt\r\n"
            "fig = plt.figure()\r\n"
            "name = f\"{'fig'}_{1}.png\"\r\n"
            "_quorvel_editable_savefig_0123456789ab(fig.savefig, name,\r\n"
            "            dpi=50)   # spaced\r\n"
            "_quorvel_editable_savefig_0123456789ab(plt.savefig, )\r\n");
  // Idempotent, to the byte.
  EXPECT_EQ(co::normalize(out, SID), out);
  // The tree equals the input's with only those calls replaced.
  std::string expected_tree = script;
  // Replaces the first occurrence only. A text that is not found makes std::string::replace throw,
  // so a stale expectation cannot pass unnoticed.
  auto replace = [&](const std::string& from, const std::string& to) {
    expected_tree.replace(expected_tree.find(from), from.size(), to);
  };
  replace("fig.savefig(name,", "_quorvel_editable_savefig_0123456789ab(fig.savefig, name,");
  // Written without the trailing comma that the real output has, and the helper below goes in
  // without blank lines; neither makes a difference to a tree compared without positions.
  replace("plt.savefig()", "_quorvel_editable_savefig_0123456789ab(plt.savefig)");
  replace("from __future__ import annotations\r\n", "from __future__ import annotations\r\n" + helper);
  EXPECT_TRUE(same_tree(out, expected_tree));
  // Nothing to rewrite: the same bytes, a BOM included.
  EXPECT_EQ(co::normalize("\xEF\xBB\xBFprint(1)\n", SID), "\xEF\xBB\xBFprint(1)\n");
  const std::string bom = co::normalize("\xEF\xBB\xBF" "import matplotlib.pyplot as plt\nplt.savefig('a.png')\n", SID);
  // rfind with position 0 looks at the start of the text only, so this says that the output does
  // not begin with the mark.
  EXPECT_EQ(bom.rfind("\xEF\xBB\xBF", 0), std::string::npos);
}

TEST(ConvertOutputs, AliasesBoundMethodsAndGetattrAreRewrittenPdfPagesFirst) {
  // The save function is reached by an imported alias, a variable holding a bound method, a
  // getattr call and the pdf object of a with statement, so matching the text `.savefig(` alone
  // would miss several of them.
  const std::string script =
      "from matplotlib.pyplot import savefig as keep\n"
      "from matplotlib.backends.backend_pdf import PdfPages\n"
      "import matplotlib.pyplot as plt\n"
      "fig = plt.figure()\n"
      "save = fig.savefig\n"
      "save('a.png')\n"
      "getattr(fig, 'savefig')('b.png')\n"
      "keep('c.png')\n"
      "with PdfPages('d.pdf') as pdf:\n"
      "    pdf.savefig(fig)\n";
  const std::string out = co::normalize(script, SID);
  for (const char* line : {"_quorvel_editable_savefig_0123456789ab(save, 'a.png')",
                           "_quorvel_editable_savefig_0123456789ab(getattr(fig, 'savefig'), 'b.png')",
                           "_quorvel_editable_savefig_0123456789ab(keep, 'c.png')",
                           "with _quorvel_editable_pdfpages_0123456789ab(PdfPages, 'd.pdf') as pdf:",
                           "    _quorvel_editable_savefig_0123456789ab(pdf.savefig, fig)"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The savefig wrapper stands in front of the PdfPages wrapper.
  EXPECT_LT(out.find("def _quorvel_editable_savefig_"), out.find("def _quorvel_editable_pdfpages_"));
  // With both wrappers present a second pass must still recognise them and add nothing.
  EXPECT_EQ(co::normalize(out, SID), out);
}

TEST(ConvertOutputs, RefusalsHaveTheirCodes) {
  EXPECT_EQ(refusal_of("print(1)\n", "0123456789AB"), "invalid_output_identity");
  EXPECT_EQ(refusal_of("print(1)\n", "0123"), "invalid_output_identity");
  EXPECT_EQ(refusal_of("x = (\n"), "syntax_error");
  // The byte 0xff occurs nowhere in valid UTF-8.
  EXPECT_EQ(refusal_of("x = '\xff'\n"), "not_utf8");
  // The inner save call lies within the callee of the outer one, so the two byte ranges to rewrite
  // would nest.
  EXPECT_EQ(refusal_of("f(a.savefig('x')).savefig('y')\n"), "overlapping_savefig_calls");
  const std::string once = co::normalize("import matplotlib.pyplot as plt\nplt.savefig('a.png')\n", SID);
  std::string tampered = once;
  const std::string from = "text = base + '_matplotlib_0123456789ab' + ext";
  // Makes sure that the wrapper still holds this line; otherwise the replacement below would have
  // nothing to change. The tampered text keeps the wrapper's name but not its body, which is what
  // gets refused.
  ASSERT_NE(tampered.find(from), std::string::npos);
  tampered.replace(tampered.find(from), from.size(), "text = 'elsewhere.png'");
  EXPECT_EQ(refusal_of(tampered), "output_helper_changed");
  // Calls already routed through a wrapper are no save calls for another
  // session either.
  EXPECT_EQ(co::normalize(once, "ba9876543210"), once);
}

TEST(ConvertOutputs, AtRunTimeMatplotlibsOutputsGetTheSuffixAndOthersPassUnchanged) {
  const fs::path dir = core::test_temp_dir("convert-outputs-run");
  // Covers each kind of output: a string, a Path, bytes given by keyword, a name that already has
  // the suffix, a memory buffer, a foreign class with a savefig of its own, and PdfPages with a
  // keyword file name.
  const std::string script =
      "import io, pathlib\n"
      "import matplotlib\n"
      "matplotlib.use('Agg')\n"
      "import matplotlib.pyplot as plt\n"
      "from matplotlib.backends.backend_pdf import PdfPages\n"
      "fig = plt.figure()\n"
      "plt.plot([1, 2])\n"
      "fig.savefig('plain.png')\n"
      "plt.savefig(pathlib.Path('path.svg'))\n"
      "fig.savefig(fname=b'bytes.png')\n"
      "fig.savefig('kept_matplotlib_0123456789ab.png')\n"
      "buf = io.BytesIO()\n"
      "fig.savefig(buf, format='png')\n"
      "assert buf.getvalue().startswith(b'\\x89PNG')\n"
      "class Other:\n"
      "    def savefig(self, name):\n"
      "        open(name, 'w').write('other')\n"
      "Other().savefig('other.txt')\n"
      "with PdfPages(filename='pages.pdf') as pdf:\n"
      "    pdf.savefig(fig)\n";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before Python starts.
  std::ofstream(dir / "conv.py", std::ios::binary) << co::normalize(script, SID);
  core::SpawnOptions o;
  o.argv = {"/usr/bin/python3", "conv.py"};
  // The script saves under relative names, so its working directory decides where the files below
  // are looked for.
  o.cwd = dir.string();
  auto r = core::run_process(o, std::chrono::seconds(120));
  // Status 0 also covers the script's own assert that the buffer received PNG data.
  ASSERT_EQ(r.status, 0) << r.err;
  // For example, `plain.png` becomes `plain_matplotlib_0123456789ab.png`, while the name that
  // already had the suffix and the foreign `other.txt` stay as they were.
  for (const char* name : {"plain_matplotlib_0123456789ab.png", "path_matplotlib_0123456789ab.svg",
                           "bytes_matplotlib_0123456789ab.png", "kept_matplotlib_0123456789ab.png", "other.txt",
                           "pages_matplotlib_0123456789ab.pdf"})
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  // No output may appear under its unsuffixed name as well, nor with the suffix twice.
  for (const char* name : {"plain.png", "path.svg", "bytes.png", "pages.pdf", "kept_matplotlib_0123456789ab_matplotlib_0123456789ab.png"})
    EXPECT_FALSE(fs::exists(dir / name)) << name;
}

}  // namespace
}  // namespace quorvel
