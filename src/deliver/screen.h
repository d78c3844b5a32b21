// How the delivery wizard writes to the console: a title between two rules,
// numbered steps, and status lines whose prefixes are all nine characters
// wide so their texts line up. Output only; nothing here reads input.
#pragma once

#include <ostream>
#include <string_view>

namespace klimora::deliver {

inline constexpr int ZONES = 16;

void title(std::ostream& out, std::string_view text);
void step(std::ostream& out, int n, std::string_view text);
void ok(std::ostream& out, std::string_view text);
void warn(std::ostream& out, std::string_view text);
void bad(std::ostream& out, std::string_view text);

}  // namespace klimora::deliver
