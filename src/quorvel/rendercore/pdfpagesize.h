// The size of a PDF's first page read in the engine's own process, from the
// page object and its parents, for plainly written files (one classic
// cross-reference table whose offsets hold the objects, as matplotlib and
// most writers leave them): only the trailer, the catalog, the page tree's
// first branch and the page are parsed. What it cannot read plainly (an
// updated, damaged or encrypted file, a cross-reference stream, a box that
// is no array of four numbers, an odd page tree) it leaves to the render
// child, whose answer this one equals wherever both answer.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel::rendercore::pdfpagesize {

struct PageSize {
  double w_pt = 0;  // the visible box (crop box within the media box), turned by /Rotate, times /UserUnit
  double h_pt = 0;
};

// The first page's size, or nothing where the render child must judge the
// file. Never throws.
std::optional<PageSize> first_page(const std::filesystem::path& pdf);

}  // namespace quorvel::rendercore::pdfpagesize
