// The model price table and the cost estimate of one model request of the
// built-in executor, for the execution trace. Only rows from the vendors'
// published price lists as of PRICING_VERSION are held, and a vendor is
// recognised only by an official base address: every gateway or custom
// endpoint, and every model not in the table, has no cost (which is not a
// cost of zero). A cost is always an estimate: cache writes are priced at
// the base input rate and surcharges are not modelled. Usage the engine
// only estimated is never priced. Nothing here raises.
#pragma once

#include "core/json.h"
#include "quorvel/ai/connections/record.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::ai_pricing {

using core::Json;

inline constexpr const char* PRICING_VERSION = "2026-10-27";
inline constexpr const char* CURRENCY = "USD";
// The official base addresses that the vendor catalogue presets.
inline constexpr const char* ANTHROPIC_BASE_URL = "https://api.anthropic.com";
inline constexpr const char* OPENAI_BASE_URL = "https://api.openai.com/v1";

// US dollars per million tokens.
struct Rates {
  double input;
  double cached_input;
  double output;
};
// A tier applies up to `max_input_tokens` input tokens (none: no limit).
struct Tier {
  std::optional<long long> max_input_tokens;
  Rates rates;
};
struct Row {
  std::string vendor;
  std::string model;
  std::vector<Tier> tiers;  // a flat row has one
};
const std::vector<Row>& table();

// "anthropic", "openai" or none, from the record's `base_url` (trailing
// slashes removed) only.
std::optional<std::string> vendor_of(const std::optional<ai_providers::Record>& endpoint);
// Dollars for one request, not rounded; none when no rates apply. Input
// tokens include the cached ones; cached tokens are clamped to [0, input].
std::optional<double> estimate(const std::optional<std::string>& vendor, const Json& model, long long input_tokens,
                               long long cached_tokens, long long output_tokens);
// The trace's usage record of a `usage` event line ({source, input_tokens,
// output_tokens, cached_input_tokens} and, for a reported usage on a priced
// model, `cost` {amount, currency, pricing_version}); null when the event
// is not an object.
Json usage_with_cost(const Json& event, const std::optional<ai_providers::Record>& endpoint, const Json& model);
// {provider, model} for a recognised vendor and a model of the table, else
// an empty object.
Json model_attributes(const std::optional<ai_providers::Record>& endpoint, const Json& model);

// Registers the version, the vendors and the model names in the execution
// trace's vocabularies; done once, on first use of this module.
void register_vocabularies();

}  // namespace quorvel::ai_pricing
