/*
 * Draws eight random 16-bit values and prints them as a UUID, with the version and variant bits
 * forced.
 */
#include "serverless/agent_id.h"

#include <cstdint>
#include <cstdio>
#include <random>

namespace tav {

std::string GenerateAgentId() {
  std::random_device source;
  std::uniform_int_distribution<unsigned> draw(0, 0xffff);
  uint16_t values[8];
  for (uint16_t& value : values) value = static_cast<uint16_t>(draw(source));

  // The version nibble (4) and the variant bits (10) of a random UUID.
  const unsigned version_group = (values[4] & 0x0fffu) | 0x4000u;
  // A draw of 0xffff becomes 0xbfff, so this group starts with 8, 9, a or b.
  const unsigned variant_group = (values[3] & 0x3fffu) | 0x8000u;
  char text[37];
  std::snprintf(text, sizeof text, "%04x%04x-%04x-%04x-%04x-%04x%04x%04x", values[7], values[6], values[5],
                version_group, variant_group, values[2], values[1], values[0]);
  return text;
}

}  // namespace tav
