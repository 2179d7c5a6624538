// Opt-in anonymous usage events, sent to the maker's telemetry proxy only
// after the user enabled them. Only whitelisted events with closed-form
// property values can be expressed; events wait in a bounded in-memory
// queue and one background thread delivers them. `capture` never raises
// and never blocks; a delivery problem just drops the event.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::telemetry {

using core::Json;

constexpr int SCHEMA_VERSION = 1;
// The current version of the collection scope the user consents to.
constexpr int CONSENT_VERSION = 4;
constexpr size_t QUEUE_MAX = 128;
constexpr int NETWORK_TIMEOUT_S = 5;
constexpr const char* CONSENT_UNSET = "unset";
constexpr const char* CONSENT_ENABLED = "enabled";
constexpr const char* CONSENT_DISABLED = "disabled";
extern const std::vector<std::string> CONSENTS;

// Property kinds of the whitelist.
enum class Kind { Bool, Int, Enum, Version };
struct PropertySpec {
  Kind kind;
  long long max = 0;                // Int: 0 to max
  std::vector<std::string> values;  // Enum
};
// Event name -> its allowed properties.
extern const std::map<std::string, std::map<std::string, PropertySpec>> EVENTS;
// Properties added to every event.
extern const std::vector<std::string> AUTO_PROPS;

// An unknown event, an unlisted property or a value that does not fit.
class InvalidEvent : public Error {
 public:
  explicit InvalidEvent(const std::string& message) : Error("invalid_event", message, 400) {}
};

// QUORVEL_NO_TELEMETRY (trimmed, lower-cased) is set to anything but "",
// "0", "false", "no". Read at each call; overrides every saved choice.
bool hard_disabled();
// QUORVEL_TELEMETRY_ENDPOINT when set and not empty, else the built-in one.
std::string endpoint();

// Internal view {consent, install_id, consent_version, ever_enabled}, read
// afresh. Holds the install id: never hand it out as a whole.
Json settings();
// {consent, enabled, hard_disabled, consent_version, saved_consent_version,
// needs_reconsent}; never the install id.
Json public_settings();
// Stored consent is `enabled` for an older scope and the hard switch is off.
bool needs_reconsent();
// Hard switch off, consent `enabled`, saved scope version current.
bool enabled();
std::optional<std::string> install_id();

// Records a choice (unset, enabled, disabled) with the scope version;
// `source` is "first_run" or "settings" for the first enabling's event.
// Gives the internal view afterwards. Throws Error `invalid_consent` for
// another value; a failed configuration write reaches the caller.
Json set_consent(const std::string& consent, const std::string& source = "settings");

// Called once when the engine really starts serving, with "desktop" or
// "browser"; any other value is ignored. Sends `app_started` at most once
// per process, when telemetry is enabled.
void note_app_started(const std::string& mode);

// The checked properties of an event (a version as text). Throws
// InvalidEvent. `properties` is an object, or null for none.
Json validate(const std::string& event, const Json& properties);

// Queues one event; true when queued (not when delivered). Never raises,
// never blocks.
bool capture(const std::string& event, const Json& properties = Json::object());

// Waits until every queued event has been handled; false on time-out; true
// at once when nothing was ever queued.
bool flush(double timeout_s = 2.0);

// Installation classifiers shared with the diagnostics upload:
// macos/windows/linux/other; arm64/x86_64/other; desktop/pipx/pip/source/unknown
// (the distribution is the install kind, asked when it is needed).
std::string platform();
std::string arch();
std::string arch_of(const std::string& machine);
std::string distribution();

// Tests only: forgets this process's app mode, the `app_started` and
// certificate-warning marks, and drops waiting events.
void reset_for_testing();

}  // namespace quorvel::telemetry
