// The window rules that need no window: fitting a wished size into a
// monitor's work area, the close guard's hand-shake (the page may delay or
// refuse closing its window), and when a new screen density is news.
#pragma once

#include "appstate.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quorvel::shell::windowrules {

struct Size {
  double width = 0, height = 0;
};

struct Monitor {
  double work_width_px = 0, work_height_px = 0;
  double scale = 0;
};

struct Fitted {
  Size size, minimum;
};

// The wished and minimum sizes (logical pixels) fitted into the monitor's
// work area less 32 pixels of height; unchanged without a usable monitor.
Fitted fit_window_size(const std::optional<Monitor>& monitor, Size wished, Size minimum);
// The size a shown window is set to so that it stays on its monitor, or
// nothing when it is fine as it is (or cannot be judged).
std::optional<Size> keep_on_screen(const std::optional<Monitor>& monitor, Size current, Size minimum);

constexpr int CLOSE_GUARD_TIMEOUT_S = 2;

using GuardTable = std::map<std::string, appstate::CloseGuardEntry>;

// arm_close_guard: only `main` and `remote` arm; others change nothing.
void arm(GuardTable& table, const std::string& label);
// A close request: the new generation when it is intercepted (the page is
// asked and a timer started), nothing when the window may close.
std::optional<uint64_t> on_close_requested(GuardTable& table, const std::string& label);
// The timer of `generation` ran out: true when the window is now let close.
bool on_timeout(GuardTable& table, const std::string& label, uint64_t generation);
enum class Decision { Hold, Close, Cancel };
std::optional<Decision> parse_decision(const std::string& word);
// The page's answer; true when the window is to be closed again now.
bool resolve(GuardTable& table, const std::string& label, Decision decision);
// The window `remote` was destroyed.
void reset(GuardTable& table, const std::string& label);

// A raw density outside 50..1000 dpi counts as unknown.
std::optional<double> usable_ppi(std::optional<double> raw);
// Stores the new measure; true when it is news (first measure, known and
// unknown swapped, or a change of 0.5 dpi or more).
bool store_ppi(appstate::ScreenDensity& stored, std::optional<double> ppi);

}  // namespace quorvel::shell::windowrules
