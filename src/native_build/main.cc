// klimora-native: the native planner from a terminal.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "bacnet/gateway_memory.h"
#include "bacnet/udp_transport.h"
#include "bacnet/zone_check.h"
#include "common/app_dir.h"
#include "common/cli.h"
#include "common/console.h"
#include "common/fail.h"
#include "common/files.h"
#include "common/heap.h"
#include "common/interrupt.h"
#include "common/local_time.h"
#include "common/message.h"
#include "common/prompt.h"
#include "common/secrets.h"
#include "controller/file_ops.h"
#include "controller/host_port.h"
#include "controller/known_hosts.h"
#include "controller/paths.h"
#include "controller/processor.h"
#include "controller/zone_count.h"
#include "json/json.h"
#include "native_build/bacnet_check_cli.h"
#include "native_build/handover_sheet.h"
#include "native_build/native_cli.h"
#include "native_build/native_template.h"
#include "native_build/plan_error.h"

namespace {

using namespace klimora;

// --bacnet-check: the device instances from the processor's documents
// (when --host names it), else from --bacnet-instance, else from the
// template; then the gateway over UDP.
int bacnet_check_run(const std::string& address, native_build::NativeOptions& o, std::optional<int64_t> instance,
                     std::optional<std::string> password, const common::ProgramDirs& dirs,
                     const common::HiddenSettings& hidden, std::optional<int> timeout_ms) {
  // Collects everything one check needs: the address, the processor text, the gateway memory file,
  // the instance plan, where the plan came from, the time and the options.
  native_build::BacnetCheckRun run;
  run.address = address;
  if (!o.host.empty()) {
    try {
      // The processor text is normalised through the host/port parser. If that parse throws, the
      // host as typed with `:22` appended is used instead.
      run.processor = controller::host_port_text(controller::parse_host_port(o.host));
    } catch (const std::exception&) {
      run.processor = o.host + ":22";
    }
  }
  run.memory = bacnet::gateways_file(common::path_from_utf8(dirs.app));
  // A refused address ends with status 1 before the interrupt handler or any link is set up.
  if (auto refusal = bacnet::address_refusal(address)) {
    std::cerr << refusal->text() << "\n";
    return 1;
  }
  common::install_interrupt_handler();
  try {
    if (instance) {
      // The instance must lie in 0 to `MAX_INSTANCE - 1`, and the message names that top value.
      if (*instance < 0 || *instance >= bacnet::MAX_INSTANCE) {
        std::cerr << common::tr(common::Message("native.instance_out_of_range", {{"max", bacnet::MAX_INSTANCE - 1}}))
                  << "\n";
        return 1;
      }
      // `shared_plan` binds this one instance to all `o.zones` zones.
      run.plan = native_build::shared_plan(o.zones, static_cast<uint32_t>(*instance));
      run.source = native_build::InstanceSource::option;
    } else if (!o.host.empty()) {
      // The bindings as the processor keeps them: one instance for all
      // zones, or one per zone.
      common::ConsoleTerminal term;
      // Prompts only when no `--password` was given. With none even then, the status is 2, like a
      // usage error.
      if (!password) password = common::read_password(term, std::cerr);
      if (!password) {
        std::cerr << "--password is required\n";
        return 2;
      }
      // Checks the host key against the known-hosts file, either the hidden setting's or the one
      // under the app directory.
      controller::SshLinkFactory links(controller::known_hosts_path(hidden.known_hosts, dirs.app));
      controller::Processor host(links, controller::NATIVE_GREETING_WAIT_S);
      host.login(o.host, o.user, *password);
      // The password is wiped as soon as the login has used it.
      common::wipe(*password);
      host.open();
      json::Value climate;
      // If reading or parsing throws, the link is closed first and the error is rethrown, so the
      // link is closed on every path.
      try {
        climate = json::parse_bytes(host.read_file(controller::CLIMATE), json::Utf8Errors::Replace);
      } catch (...) {
        host.close();
        throw;
      }
      host.close();
      run.plan = native_build::bound_instances(climate);
      run.source = native_build::InstanceSource::processor;
      // A climate document that binds no zone ends with status 1 before any UDP traffic.
      if (run.plan.empty()) {
        std::cerr << common::tr(common::Message("native.no_bound_zones")) << "\n";
        return 1;
      }
    } else {
      // No processor to read: the instance the template binds.
      std::string path = o.template_path.value_or(
          common::find_shipped_file(dirs, std::string(native_build::NATIVE_TPL))
              .value_or(dirs.app + "/" + std::string(native_build::NATIVE_TPL)));
      std::optional<int64_t> id;
      try {
        std::ifstream in(common::path_from_utf8(path), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        native_build::NativeTemplate tpl = native_build::load_native_template(text.str(), path);
        // The template's `object_instance` is used first, else its device's `DeviceSpec.ObjectId`.
        // Any read or parse error is swallowed, leaving `id` empty for the check below.
        id = tpl.object_instance.get_int();
        if (!id)
          if (const json::Value* spec = tpl.device.find("DeviceSpec"); spec && spec->find("ObjectId"))
            id = spec->find("ObjectId")->get_int();
      } catch (const std::exception&) {
      }
      if (!id || *id < 0 || *id >= bacnet::MAX_INSTANCE) {
        std::cerr << common::tr(common::Message("native.instance_unknown")) << "\n";
        return 1;
      }
      run.plan = native_build::shared_plan(o.zones, static_cast<uint32_t>(*id));
      run.source = native_build::InstanceSource::template_file;
    }
    run.time = common::local_time_now("%Y-%m-%d %H:%M:%S");
    // Only a positive `--bacnet-timeout-ms` overrides the APDU timeout; zero or negative keeps the
    // default.
    if (timeout_ms && *timeout_ms > 0) run.options.apdu_timeout = std::chrono::milliseconds(*timeout_ms);
    auto transport = bacnet::open_udp_transport(bacnet::parse_endpoint(address));
    // Ctrl-C stops the reading; what was read is printed and kept.
    common::StopRequests stop;
    // `stop` is held for the whole run, and the transport polls `asked()` to end reading early on
    // Ctrl-C.
    run.options.stop = [] { return common::StopRequests::asked(); };
    return native_build::run_bacnet_check(run, *transport, std::cout, std::cerr);
  } catch (const common::Fail& e) {
    std::cerr << common::tr(e.message()) << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Sets the console to UTF-8 so the Chinese and English texts print correctly.
  common::utf8_console();
  // The language first: every help text below is in it.
  common::choose_program_lang(argc, argv);
  native_build::NativeOptions o;
  CLI::App app{"klimora-native"};
  app.set_help_flag("-h,--help", common::tr(common::Message("native.help_option")));
  app.add_option("--host", o.host, common::tr(common::Message("native.help_host")));
  app.add_option("--user", o.user, common::tr(common::Message("native.help_user")))->capture_default_str();
  std::optional<std::string> password;
  app.add_option("--password", password, common::tr(common::Message("native.help_password")));
  // Read as typed: a count beyond 64 bits must be refused as given, not wrapped.
  std::string zones_typed = std::to_string(o.zones);
  app.add_option("--zones", zones_typed, common::tr(common::Message("native.help_zones")))
      ->capture_default_str()
      ->type_name("INT")
      ->check(CLI::Validator(
          [](std::string& typed) {
            // The validator only rejects text that is not a whole number; an empty string accepts.
            // A negative or oversized count passes here and is refused after parsing, from the
            // `zone_count` result.
            return native_build::zone_count(typed).well_formed
                       ? std::string()
                       : common::tr(common::Message("native.not_a_whole_number", {{"text", typed}}));
          },
          ""));
  app.add_option("--template", o.template_path, common::tr(common::Message("native.help_template")));
  app.add_option("--template-dev", o.template_dev, common::tr(common::Message("native.help_template_dev")));
  app.add_option("--rooms", o.rooms, common::tr(common::Message("native.help_rooms")));
  app.add_option("--prefix", o.prefix, common::tr(common::Message("native.help_prefix")));
  app.add_option("--dry-run", o.dry_run, common::tr(common::Message("native.help_dry_run")))->type_name("DIR");
  app.add_flag("--apply", o.apply, common::tr(common::Message("native.help_apply")));
  app.add_flag("--yes", o.yes, common::tr(common::Message("native.help_yes")));
  app.add_option("--sheet", o.sheet, common::tr(common::Message("native.help_sheet")))->type_name("FILE.csv");
  app.add_option("--from", o.from, common::tr(common::Message("native.help_from")))->type_name("DIR");
  app.add_option("--save-plan", o.save_plan, common::tr(common::Message("native.help_save_plan")))->type_name("FILE");
  app.add_option("--plan", o.plan, common::tr(common::Message("native.help_plan")))->type_name("FILE");
  std::string journal_word;
  app.add_option("--journal", journal_word, common::tr(common::Message("native.help_journal")))
      ->type_name("put-back|keep")
      ->check(CLI::IsMember({"put-back", "keep"}));
  std::optional<std::string> bacnet_check;
  app.add_option("--bacnet-check", bacnet_check, common::tr(common::Message("native.help_bacnet_check")))
      ->type_name("ADDRESS");
  std::optional<int64_t> bacnet_instance;
  app.add_option("--bacnet-instance", bacnet_instance, common::tr(common::Message("native.help_bacnet_instance")))
      ->type_name("INT");
  // Settings for tests and support, not shown in the help.
  std::optional<int> bacnet_timeout_ms;
  // An empty group name keeps this option out of the help.
  app.add_option("--bacnet-timeout-ms", bacnet_timeout_ms, "")->group("");
  common::HiddenSettings hidden;
  common::add_hidden_settings(app, hidden);
  common::add_lang_option(app);
  // A non-negative status, such as after help or a parse error, ends the program with that status;
  // a negative one means continue.
  if (int status = common::parse_command_line(app, argc, argv); status >= 0) return status;
  const common::ProgramDirs dirs = common::program_dirs(hidden.app_dir, hidden.resource_dir);
  const native_build::ZoneCount zones = native_build::zone_count(zones_typed);
  if (!zones.refusal.empty()) {
    // A check treats a negative count and a count of 0 alike, with a message of its own. For
    // example, `--zones -3` or `--zones 0` with `--bacnet-check` gives the check's message, while
    // other refusals print as they are.
    const bool none = zones.refusal == controller::zones_not_positive().text() || (zones.well_formed && zones.zones == 0);
    std::cerr << (bacnet_check && none ? common::tr(common::Message("native.check_zones_not_positive")) : zones.refusal)
              << "\n";
    return 1;
  }
  o.zones = zones.zones;
  // A BACnet check branches off here, before the plan option checks, the heap tuning and the
  // password prompt for a run.
  if (bacnet_check) return bacnet_check_run(*bacnet_check, o, bacnet_instance, password, dirs, hidden, bacnet_timeout_ms);
  // `count` counts only options actually typed, so defaults do not conflict with `--plan`.
  if (o.plan && (app.count("--zones") || app.count("--rooms") || app.count("--prefix"))) {
    std::cerr << common::tr(common::Message("native.plan_fixes_request")) << "\n";
    return 2;
  }
  // A copy read from a folder takes neither `--host` nor `--password`; either one ends with status
  // 2.
  if (o.from && (!o.host.empty() || password)) {
    std::cerr << common::tr(common::Message("native.from_without_host")) << "\n";
    return 2;
  }
  if (o.host.empty() && !o.from) {
    std::cerr << app.help() << "--host is required\n";
    return 2;
  }
  // The run reads and plans tens of megabytes once: its heap is tuned for
  // that here, by the program, never by the planner's library, which tests
  // run in their own process.
  common::share_one_heap();
  common::heap_in_large_pages();
  common::install_interrupt_handler();
  std::cout << std::unitbuf;  // every line out before a possible stop, also into a pipe
  std::string default_tpl = common::find_shipped_file(dirs, std::string(native_build::NATIVE_TPL))
                                .value_or(common::shipped_path(dirs.app, native_build::NATIVE_TPL));
  // One stamp is taken for the whole run and shared by its backup and plan file.
  const std::string stamp = common::local_time_now(common::STAMP_FORMAT);
  controller::SshLinkFactory links(controller::known_hosts_path(hidden.known_hosts, dirs.app));
  // The processor object is created here but logs in only after the password is known, at the end
  // of `main`.
  controller::Processor host(links, controller::NATIVE_GREETING_WAIT_S, "klimora-native");
  // Every failure the run raises is printed here and turned into status 1; `PlanError` gets a
  // prefix so it can be told apart.
  auto run = [&]() -> int {
    native_build::NativeRunEnv env{dirs.app, default_tpl, stamp, std::cout, std::cerr};
    try {
      return native_build::run_native(o, host, env);
    } catch (const native_build::PlanError& e) {
      std::cerr << "PlanError: " << common::tr(e.message()) << "\n";
    } catch (const common::Fail& e) {
      std::cerr << common::tr(e.message()) << "\n";
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
    }
    return 1;
  };
  // A copy needs no link and no password.
  if (o.from) return run();
  // Without --password: typed at the terminal without echo, or the first
  // line of a piped standard input, so it never stands in the process list.
  common::ConsoleTerminal term;
  if (!password) password = common::read_password(term, std::cerr);
  // A prompt ended by an interrupt prints the aborted text and exits with the interrupted status
  // rather than a usage error.
  if (!password && common::AtPrompt::came()) {
    std::cout << common::aborted_text();
    return common::INTERRUPTED_STATUS;
  }
  if (!password) {
    std::cerr << app.help() << "--password is required\n";
    return 2;
  }
  // The password moves into the options so that one copy can be wiped right after the login.
  o.password = std::move(*password);

  o.journal = controller::journal_choice(journal_word).value_or(controller::JournalChoice::Auto);
  host.login(o.host, o.user, o.password);
  common::wipe(o.password);
  return run();
}
