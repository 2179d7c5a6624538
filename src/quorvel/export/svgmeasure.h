// What an SVG's root and text elements say about its physical size and
// fonts: the measurement that final acceptance reports and that the SVG
// observation reuses on a tree the static SVG boundary already accepted.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorvel/rendercore/svg/svgasset.h"

namespace quorvel::svgmeasure {

struct Measure {
  std::optional<std::array<double, 2>> size_mm;  // both lengths present and convertible
  std::optional<bool> viewbox_ok;                // null without a viewBox or without a size
  std::vector<std::string> fonts;                // distinct first families of the text elements
  bool has_text = false;
  bool text_outlined = false;  // no text element, but matplotlib's text_N outline groups
};

// An SVG length in millimetres (units pt, px, in, mm, cm; none means px),
// or none.
std::optional<double> length_mm(std::string_view value);
Measure measure(const rendercore::svgasset::Document& doc);
// Every text below an element, in document order (its own tail excluded).
std::string itertext(const rendercore::svgasset::Document& doc, size_t element);
// An element's name without the SVG namespace ("" for a foreign element).
std::string local_tag(const rendercore::svgasset::Element& e);
// Visits, depth first in document order, every element that paints: the
// root's containers (svg, g, symbol) are entered, a use continues with the
// element it names, and nothing else is entered (definitions on their own
// paint nothing). `visit` gets the element and its tag and returns false to
// stop. The boundary proved every reference resolves and none loops.
void walk_painted(const rendercore::svgasset::Document& doc,
                  const std::function<bool(size_t, const std::string&)>& visit);

using IdIndex = std::unordered_map<std::string, size_t>;
IdIndex id_index(const rendercore::svgasset::Document& doc);
// The element a local href (plain or XLink) of `e` names, or none.
std::optional<size_t> href_target(const IdIndex& ids, const rendercore::svgasset::Element& e);

}  // namespace quorvel::svgmeasure
