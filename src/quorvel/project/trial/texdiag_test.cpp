#include "quorvel/project/trial/texdiag.h"
#include "testpaths.h"

#include "core/atomicio.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace quorvel;
namespace fs = std::filesystem;
using core::Json;

namespace {

std::string fixture(const std::string& name) {
  return atomicio::read_file(fs::path(QUORVEL_SOURCE_DIR) / "tests" / "fixtures" / "texlogs" / name);
}

std::string classified(const std::string& text) {
  auto f = texdiag::classify(text);
  if (!f) return "none";
  return f->code() + " " + f->as_fact().dump();
}

TEST(TexDiag, CapturedLogs) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"latex_missing.txt", R"(tex_command_missing {"kind":"command_missing","command":"latex"})"},
      {"type1ec_missing.txt", R"(tex_package_missing {"kind":"package_missing","command":"latex","file":"type1ec.sty"})"},
      {"tfm_missing.txt", R"(tex_package_missing {"kind":"package_missing","command":"latex","file":"ecrm1000.tfm"})"},
      {"undefined_macro.txt",
       R"(tex_compile_failed {"kind":"compile_error","command":"latex","line":"Undefined control sequence."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(classified(fixture(c.file)), c.want) << c.file;
}

TEST(TexDiag, Templates) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      // A full path in any case, ending in .exe: its lower-cased base name.
      {"Failed to process string with tex because C:\\TeX\\bin\\DVIPNG.EXE could not be found",
       R"(tex_command_missing {"kind":"command_missing","command":"dvipng"})"},
      {"Failed to process string with tex because /opt/bin/mytex could not be found",
       R"(tex_command_missing {"kind":"command_missing","command":"other"})"},
      // A path holding a blank, or a tail on another line: no command-missing match.
      {"Failed to process string with tex because C:\\Program Files\\latex.exe could not be found", "none"},
      {"Failed to process string with tex because latex\n could not be found", "none"},
      {"Matplotlib's TeX implementation searched for a file named 'cmr10.tfm' in your texmf tree, but could not find it",
       R"(tex_failed {"kind":"unknown","file":"cmr10.tfm"})"},
      {"Matplotlib's TeX implementation searched for a file named '' in your texmf tree", R"(tex_failed {"kind":"unknown"})"},
      // A missing file with a blank in its name: kind kept, no file, code tex_failed.
      {"latex was not able to process the following string:\n! LaTeX Error: File `my pkg.sty' not found.\n",
       R"(tex_failed {"kind":"package_missing","command":"latex"})"},
      // A log without "! " lines.
      {"latex was not able to process the following string:\nb'x'\n", R"(tex_failed {"kind":"compile_error","command":"latex"})"},
      {"Traceback:\n  File \"/site-packages/matplotlib/dviread.py\", line 3\nOSError: bad",
       R"(tex_failed {"kind":"unknown"})"},
      // The script's own words about LaTeX prove nothing.
      {"ValueError: latex rendering of my label failed", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(classified(c.text), c.want) << c.text;
  std::string long_line = "latex was not able to process the following string:\n! " + std::string(300, 'x');
  EXPECT_EQ(texdiag::classify(long_line)->line.size(), 200u);
}

TEST(TexDiag, FactsFromElsewhere) {
  EXPECT_EQ(texdiag::code_for(Json("x")), "tex_failed");
  EXPECT_EQ(texdiag::code_for(Json{{"kind", "nope"}}), "tex_failed");
  EXPECT_EQ(texdiag::clean_fact(Json{{"kind", "command_missing"}, {"command", "rm -rf"}, {"extra", 1}}),
            Json({{"kind", "command_missing"}, {"command", "other"}}));
  EXPECT_EQ(texdiag::clean_fact(Json{{"kind", "package_missing"}, {"file", "../etc/x"}}), Json({{"kind", "package_missing"}}));
  EXPECT_EQ(texdiag::params_of(Json{{"kind", "compile_error"}, {"line", "L"}, {"file", ""}}), Json({{"line", "L"}}));
  EXPECT_EQ(texdiag::params_of(Json{{"line", "L"}}), Json::object());
  EXPECT_EQ(texdiag::safe_file("a" + std::string(80, 'b')).size(), 81u);
  EXPECT_EQ(texdiag::safe_file("a" + std::string(81, 'b')), "");
  EXPECT_EQ(texdiag::safe_file("\xc3\xa9.sty"), "");
}

}  // namespace
