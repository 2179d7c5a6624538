#include "quorvel/project/trial/cmddiag.h"

namespace quorvel::cmddiag {

const std::set<std::string> PUBLIC_COMMANDS = {
    "R",         "Rscript",  "cc",         "gcc",       "g++",        "make",      "cmake",     "gs",
    "gswin32c",  "gswin64c", "ls",         "sh",        "bash",       "cat",       "tar",       "unzip",
    "git",       "curl",     "wget",       "java",      "node",       "python",    "python3",   "dot",
    "qpdf",      "svgo",     "dvips",      "dvipng",    "latex",      "xelatex",   "lualatex",  "pdflatex",
    "kpsewhich", "ffmpeg",   "ffprobe",    "magick",    "convert",    "identify",  "mutool",    "pandoc",
    "gnuplot",   "optipng",  "pngquant",   "jpegoptim", "pdftops",    "pdftoppm",  "pdftocairo", "soffice",
    "libreoffice", "inkscape", "tesseract", "fc-list",  "fc-match",   "rsvg-convert"};

const std::set<std::string>& dir_names() {
  static const std::set<std::string> names = {
      // macOS
      "homebrew_bin", "usr_local_bin", "macports_bin", "texbin", "x11_bin", "usr_bin", "homebrew_opt",
      "homebrew_cellar",
      // Linux
      "snap_bin", "linuxbrew_bin",
      // Windows
      "chocolatey_bin", "scoop_shims", "inkscape_bin", "ghostscript_bin", "miktex_bin", "texlive_bin", "r_bin",
      "msys2_bin"};
  return names;
}

}  // namespace quorvel::cmddiag
