/*
 * Writes the wizard's console frame: titles between 62-character bars of "=", numbered steps over
 * a 62-character rule of "-", and status lines behind nine-character prefixes.
 */
#include "deliver/screen.h"

#include <string>

namespace klimora::deliver {

namespace {
const std::string BAR(62, '=');
const std::string RULE(62, '-');
}  // namespace

void title(std::ostream& out, std::string_view text) { out << "\n" << BAR << "\n  " << text << "\n" << BAR << "\n"; }

void step(std::ostream& out, int n, std::string_view text) { out << "\n[" << n << "] " << text << "\n" << RULE << "\n"; }

void ok(std::ostream& out, std::string_view text) { out << "    OK   " << text << "\n"; }

void warn(std::ostream& out, std::string_view text) { out << "    !    " << text << "\n"; }

void bad(std::ostream& out, std::string_view text) { out << "    X    " << text << "\n"; }

}  // namespace klimora::deliver
