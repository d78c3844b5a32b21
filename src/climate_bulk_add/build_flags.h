// The clone engine's build options (device, object and gateway numbers, the
// name prefix) on a program's command line: one registration for every
// program that builds thermostats, each with its own help texts and order.
// Never checks the numbers; build() does.
#pragma once

#include <initializer_list>
#include <string>

#include <CLI/CLI.hpp>

#include "climate_bulk_add/build.h"

namespace klimora::climate_bulk_add {

enum class BuildFlag { DevBase, DevStep, ObjBase, ObjStep, ObjectBase, NamePrefix, Gateway, Priority };

// A build option as a program shows it: which one, and its help text in the
// program's language.
struct BuildFlagHelp {
  BuildFlag flag;
  std::string help;
};

// Registers the given options into `b`, in the given order. With
// `show_defaults` the help shows each one's default (--dev-base has none:
// it is worked out from the processor).
void add_build_options(CLI::App& app, BuildOptions& b, std::initializer_list<BuildFlagHelp> flags, bool show_defaults);

}  // namespace klimora::climate_bulk_add
