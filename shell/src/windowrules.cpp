/*
 * Calculations and a small state machine for windows; nothing here touches a window or starts a
 * timer, so the caller acts on the returned values. Sizes are compared in logical pixels, after
 * the physical work area is divided by the scale. The close guard lives in a table the caller
 * owns: a label must be armed before its close requests are intercepted, and each interception
 * gets a number that its timeout has to match.
 */
#include "windowrules.h"

#include <algorithm>
#include <cmath>

namespace quorvel::shell::windowrules {

using appstate::GuardState;

namespace {

// Zero or non-finite scales must stop here, since available() divides by the scale.
bool usable(const std::optional<Monitor>& m) {
  return m && m->work_width_px > 0 && m->work_height_px > 0 && std::isfinite(m->scale) && m->scale > 0;
}

// 1280x720 at scale 1.5 gives about 853.3 by 448 (720 / 1.5 - 32); the floor of 1 keeps the height
// positive on a tiny work area.
Size available(const Monitor& m) {
  return {m.work_width_px / m.scale, std::max(m.work_height_px / m.scale - 32, 1.0)};
}

}  // namespace

Fitted fit_window_size(const std::optional<Monitor>& monitor, Size wished, Size minimum) {
  if (!usable(monitor)) return {wished, minimum};
  Size avail = available(*monitor);
  // The minimum shrinks first, because std::clamp needs a lower bound no greater than its upper
  // one.
  Size min{std::min(minimum.width, avail.width), std::min(minimum.height, avail.height)};
  Size size{std::clamp(wished.width, min.width, avail.width), std::clamp(wished.height, min.height, avail.height)};
  return {size, min};
}

std::optional<Size> keep_on_screen(const std::optional<Monitor>& monitor, Size current, Size minimum) {
  if (!usable(monitor)) return std::nullopt;
  Size avail = available(*monitor);
  Size min{std::min(minimum.width, avail.width), std::min(minimum.height, avail.height)};
  Size target{std::min(avail.width, std::max(min.width, current.width)),
              std::min(avail.height, std::max(min.height, current.height))};
  if (target.width == current.width && target.height == current.height) return std::nullopt;
  return target;
}

void arm(GuardTable& table, const std::string& label) {
  if (label != "main" && label != "remote") return;
  table[label].armed = true;
}

std::optional<uint64_t> on_close_requested(GuardTable& table, const std::string& label) {
  auto it = table.find(label);
  // Pending and Held requests are intercepted again under a new number; only Allowed lets an armed
  // window through.
  if (it == table.end() || !it->second.armed || it->second.state == GuardState::Allowed) return std::nullopt;
  auto& e = it->second;
  e.generation += 1;
  e.state = GuardState::Pending;
  e.pending_generation = e.generation;
  return e.generation;
}

bool on_timeout(GuardTable& table, const std::string& label, uint64_t generation) {
  auto it = table.find(label);
  if (it == table.end() || it->second.state != GuardState::Pending || it->second.pending_generation != generation)
    return false;
  it->second.state = GuardState::Allowed;
  return true;
}

std::optional<Decision> parse_decision(const std::string& word) {
  if (word == "hold") return Decision::Hold;
  if (word == "close") return Decision::Close;
  if (word == "cancel") return Decision::Cancel;
  return std::nullopt;
}

bool resolve(GuardTable& table, const std::string& label, Decision decision) {
  auto it = table.find(label);
  if (it == table.end()) return false;
  auto& e = it->second;
  switch (decision) {
    case Decision::Close: e.state = GuardState::Allowed; return true;
    case Decision::Cancel: e.state = GuardState::Idle; return false;
    case Decision::Hold:
      if (e.state == GuardState::Pending || e.state == GuardState::Held) e.state = GuardState::Held;
      return false;
  }
  return false;
}

// The generation survives, so a timer from before the reset can't match a later request.
void reset(GuardTable& table, const std::string& label) {
  auto it = table.find(label);
  if (it == table.end()) return;
  it->second.state = GuardState::Idle;
  it->second.armed = false;
}

std::optional<double> usable_ppi(std::optional<double> raw) {
  if (!raw || !std::isfinite(*raw) || *raw < 50 || *raw > 1000) return std::nullopt;
  return raw;
}

bool store_ppi(appstate::ScreenDensity& stored, std::optional<double> ppi) {
  // Compared with the stored value, not the last reading, so slow drift adds up: after 96.0, 96.4
  // is ignored and 96.5 is news.
  bool news = !stored.measured || stored.ppi.has_value() != ppi.has_value() ||
              (ppi && stored.ppi && std::fabs(*ppi - *stored.ppi) >= 0.5);
  // A change below half a dot per inch keeps the stored value.
  if (news) stored.ppi = ppi;
  stored.measured = true;
  return news;
}

}  // namespace quorvel::shell::windowrules
