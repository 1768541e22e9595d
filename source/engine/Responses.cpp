/*
 * Parses the trainer's comma-separated response settings into parallel vectors, where one index
 * means the same response in names, types and widths, and sums the widths into the output count
 * that the final layer must match.
 */
#include "engine/Responses.h"

#include <numeric>
#include <stdexcept>

#include "common/Params.h"

namespace vandel {

std::vector<std::string> comma_fields(const std::string& text) {
  // Starts with one open field that characters are appended to; each comma opens the next. Spaces
  // are kept: "3, 1" gives "3" and " 1".
  std::vector<std::string> fields(1);
  for (const char c : text) {
    if (c == ',')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  return fields;
}

// The int64_t start value makes the sum run in 64 bits; a plain 0 would add in int.
int64_t Responses::outputs() const { return std::accumulate(widths.begin(), widths.end(), int64_t{0}); }

Responses read_responses(const VdParamMap& trainer_settings) {
  const auto params = trainer_params(trainer_settings);
  Responses responses;
  responses.names = comma_fields(param_text(params, "Response Type"));
  responses.types = response_types_of(responses.names);
  const auto& size_text = param_text(params, "Response Size");
  const auto sizes = comma_fields(size_text);
  // Surplus sizes pass and are never parsed: one name with "3,1" keeps width 3.
  if (sizes.size() < responses.names.size())
    throw std::invalid_argument("Expected a Response Size for each of the " + std::to_string(responses.names.size()) +
                                " response types, got " + std::to_string(sizes.size()) + ".");
  for (size_t i = 0; i < responses.names.size(); ++i) {
    const int width = parse_int(sizes[i], "Trainer parameter Response Size, field " + std::to_string(i + 1));
    // A response of no columns has nothing for its loss to read, and its class labels no range.
    if (width < 1)
      throw std::invalid_argument("Expected a Response Size of whole numbers of 1 or more separated by commas, got " +
                                  size_text + ".");
    responses.widths.push_back(width);
  }
  return responses;
}

}  // namespace vandel
