/*
 * Registers a program's chosen build options on a CLI11 app, each bound straight to its field in a
 * BuildOptions, so parsed values land in the struct the build later reads. add_one maps one
 * BuildFlag to its flag name and field, and add_build_options walks the given list in order, which
 * sets the order the help shows.
 */
#include "climate_bulk_add/build_flags.h"

namespace klimora::climate_bulk_add {

namespace {

CLI::Option* add_one(CLI::App& app, BuildOptions& b, const BuildFlagHelp& f) {
  switch (f.flag) {
    case BuildFlag::DevBase: return app.add_option("--dev-base", b.dev_base, f.help);
    case BuildFlag::DevStep: return app.add_option("--dev-step", b.dev_step, f.help);
    case BuildFlag::ObjBase: return app.add_option("--obj-base", b.obj_base, f.help);
    case BuildFlag::ObjStep: return app.add_option("--obj-step", b.obj_step, f.help);
    case BuildFlag::ObjectBase: return app.add_option("--object-base", b.object_base, f.help);
    case BuildFlag::NamePrefix: return app.add_option("--name-prefix", b.name_prefix, f.help);
    case BuildFlag::Gateway: return app.add_option("--gateway", b.gateway, f.help);
    case BuildFlag::Priority: return app.add_option("--priority", b.priority, f.help);
  }
  // Reached only for a value outside the enum; the caller then skips the default capture.
  return nullptr;
}

}  // namespace

void add_build_options(CLI::App& app, BuildOptions& b, std::initializer_list<BuildFlagHelp> flags, bool show_defaults) {
  for (const BuildFlagHelp& f : flags) {
    CLI::Option* option = add_one(app, b, f);
    // capture_default_str takes the bound field's value at this moment, so the help shows whatever
    // `b` holds when the options are registered; --dev-base is left out because its optional is
    // empty until build() works it out.
    if (option && show_defaults && f.flag != BuildFlag::DevBase) option->capture_default_str();
  }
}

}  // namespace klimora::climate_bulk_add
