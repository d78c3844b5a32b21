/*
 * Runs one delivery as a Run object whose steps fill its fields in order. connect reads the
 * processor's three documents into `live`. choose_rooms builds the room table and sets the build's
 * room options. check_and_confirm builds and self-checks from the local templates, then writes a
 * dry run, stops at a declined answer, or hands back the build. write backs up under a writer
 * lock, replaces the files in one transaction and reads them back, and finish offers the reboot.
 * run_deliver checks the template folder first, then turns each ExitRequest, interrupt or other
 * exception into an exit status after closing the link.
 */
#include "deliver/deliver.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "climate_bulk_add/columns.h"
#include "climate_bulk_add/local_store.h"
#include "climate_bulk_add/validate.h"
#include "common/exit_request.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/local_file.h"
#include "common/run_log.h"
#include "common/secrets.h"
#include "common/text.h"
#include "controller/backup.h"
#include "controller/file_ops.h"
#include "controller/host_port.h"
#include "controller/journal.h"
#include "controller/link_error.h"
#include "controller/replace.h"
#include "controller/schedules.h"
#include "controller/writer_lock.h"
#include "controller/zone_lookup.h"
#include "deliver/room_choice.h"
#include "deliver/screen.h"
#include "deliver/thermostats.h"
#include "json/json.h"

namespace klimora::deliver {

namespace fs = std::filesystem;
using climate_bulk_add::Documents;
using climate_bulk_add::TEMPLATE_FILES;
using climate_bulk_add::cell;
using common::Message;
using common::pad_right;
using common::tr;

namespace {

// At most this many existing thermostats are listed by name; the warning line above them still
// gives the full count.
constexpr size_t LISTED_THERMOSTATS = 20;

// A missing file and one read_local_file cannot read both become the same runtime_error naming the
// template file, which run_deliver reports as an unexpected error with status 1.
std::string read_local(const fs::path& path) {
  std::optional<std::string> bytes;
  try {
    bytes = common::read_local_file(path);
  } catch (const common::UnreadableFile&) {
  }
  if (!bytes) throw std::runtime_error(tr(Message("deliver.template_file_missing", {{"file", common::utf8_of(path)}})));
  return std::move(*bytes);
}

std::string padded(int64_t n, size_t width) { return pad_right(std::to_string(n), width); }

// An ExitRequest that ends the run at a prompt (end of input or a stop).
common::ExitRequest cancelled() { return common::ExitRequest(Message("deliver.cancelled")); }

// The position (from 1) of the first room that can take thermostats: the
// whole-house row is a summary the console never assigns to. The first row
// when every row is one.
size_t first_assignable_row(const std::vector<controller::RoomRow>& rows) {
  for (size_t i = 0; i < rows.size(); ++i)
    if (!controller::is_whole_house(rows[i].room_id, rows[i].name)) return i + 1;
  return 1;
}

// The first five members are the caller's seams, borrowed for the run. The rest are filled by the
// steps in order, so a step reads only what an earlier one set: choose_rooms needs `live`,
// check_and_confirm needs `rows` and `build_opts`, and write needs `host_name`.
struct Run {
  Run(const DeliverOptions& o, controller::Processor& h, common::Terminal& t, const DeliverEnv& e)
      : opts(o), host(h), term(t), env(e), out(e.out), build_opts(o.build) {}
  const DeliverOptions& opts;
  controller::Processor& host;
  common::Terminal& term;
  const DeliverEnv& env;
  std::ostream& out;

  std::string host_name;
  Documents live;
  std::vector<controller::RoomRow> rows;
  climate_bulk_add::BuildOptions build_opts;
  std::string backup_shown;
  // Held from the backup through the reboot.
  std::optional<controller::WriterLock> writing;

  // A prompt: the end of input or an interrupt cancels the run.
  std::string ask(std::string_view prompt, std::string_view fallback) {
    // The guard is held only while the line is read. A nullopt answer becomes the cancelled
    // ExitRequest, which ends the run with status 1.
    common::AtPrompt guard;
    std::optional<std::string> answer = common::ask_line(term, out, prompt, fallback);
    if (!answer) throw cancelled();
    return *answer;
  }
  std::string ask_secret(std::string_view prompt) {
    common::AtPrompt guard;
    // The typed password is trimmed, so stray spaces around it do not reach the login.
    std::optional<std::string> answer = common::read_secret(term, out, prompt);
    if (!answer) throw cancelled();
    return common::trim(*answer);
  }
  // Any of --dry-run, --apply or --yes answers the room, mode and write questions from defaults;
  // the reboot question is still asked unless --no-reboot.
  bool unattended() const { return opts.dry_run || opts.apply || opts.yes; }

  // Pairs TEMPLATE_FILES[0..2] with climate, devices and locations. The raw bytes go back to the
  // caller for the damage check, while the parse drops bytes that are not valid UTF-8.
  Documents read_documents(std::string raw[3]) {
    Documents d;
    json::Value* docs[3] = {&d.climate, &d.devices, &d.locations};
    for (int i = 0; i < 3; ++i) {
      raw[i] = host.read_file(TEMPLATE_FILES[i].path);
      *docs[i] = json::parse_bytes(raw[i], json::Utf8Errors::Drop);
    }
    return d;
  }

  void connect();
  void choose_rooms();
  climate_bulk_add::BuildResult check_and_confirm(bool& written_locally);
  void write(const climate_bulk_add::BuildResult& built);
  void finish();
};

void Run::connect() {
  step(out, 1, tr(Message("deliver.step_connect")));
  const auto profile = climate_bulk_add::load_profile(common::utf8_of(common::path_from_utf8(env.app_dir) / climate_bulk_add::PROFILE_NAME));
  // The profile's remembered host and user become the prompts' defaults, with admin when no user
  // is remembered; an option skips its prompt.
  auto remembered = [&](const char* key) { return profile.count(key) ? profile.at(key) : std::string(); };
  host_name = opts.host ? *opts.host : ask(tr(Message("deliver.ask_host")), remembered("host"));
  const std::string last_user = remembered("user");
  const std::string user = opts.user ? *opts.user : ask(tr(Message("bulkadd.ssh_user")), last_user.empty() ? "admin" : last_user);
  std::string password = opts.password ? *opts.password : ask_secret(tr(Message("deliver.ssh_password")));
  // Checked only after user and password were asked, so an empty host still takes all three
  // prompts before the run ends.
  if (host_name.empty()) throw common::ExitRequest(Message("deliver.host_required"));

  out << "\n    " << tr(Message("deliver.connecting", {{"host", host_name}})) << "\n";
  try {
    host.open(host_name, user, password);
  } catch (const controller::LinkError& e) {
    // The password is wiped on the failure path here and on the success path below, before
    // anything else runs.
    common::wipe(password);
    if (e.is_auth()) {
      bad(out, tr(Message("deliver.login_refused")));
      throw common::ExitRequest(2);
    }
    // The parsed host:port is shown when the host parses; otherwise the raw host with :22
    // appended. A refused login and an unreachable host both end with status 2.
    std::string shown = host_name + ":22";
    try {
      shown = controller::host_port_text(controller::parse_host_port(host_name));
    } catch (const std::exception&) {
    }
    bad(out, tr(Message("deliver.unreachable", {{"address", shown}, {"cause", e.what()}})));
    out << "         " << tr(Message("deliver.check_address")) << "\n";
    throw common::ExitRequest(2);
  }
  common::wipe(password);
  ok(out, tr(Message("deliver.ssh_connected")));
  // A write a dead writer left half-done is settled before anything is read.
  controller::settle_for_command_line(host.files(), out, true, env.app_dir, host_name);

  std::string raw[3];
  live = read_documents(raw);
  // A damaged document is never built on: its undecodable bytes would be
  // written back changed, renaming devices nobody touched.
  for (int i = 0; i < 3; ++i)
    if (auto damaged = controller::damaged_file_problem(TEMPLATE_FILES[i].name, raw[i])) throw common::ExitRequest(*damaged);
  out << "    " << tr(Message("deliver.rooms_existing", {{"n", controller::location_rooms_of(live.locations).size()}}))
      << "\n";
}

void Run::choose_rooms() {
  step(out, 2, tr(Message("deliver.step_rooms")));
  // A malformed climate room key throws MalformedDocument, which run_deliver reports as an
  // unexpected error.
  rows = controller::room_table(live.climate, live.locations);
  if (rows.empty()) throw common::ExitRequest(Message("deliver.no_rooms"));
  out << "    " << tr(Message("deliver.room_count", {{"n", rows.size()}})) << "\n\n";
  out << "    " << pad_right("#", 4) << " " << cell(tr(Message("deliver.col_room")), 20) << " " << pad_right("roomID", 10)
      << " " << tr(Message("deliver.col_climate_record")) << "\n";
  for (size_t i = 0; i < rows.size(); ++i)
    out << "    " << padded(static_cast<int64_t>(i + 1), 4) << " " << cell(rows[i].name, 20) << " "
        << padded(rows[i].room_id, 10) << " "
        << tr(Message(rows[i].has_climate_record ? "deliver.record_exists" : "deliver.record_new")) << "\n";

  std::string spec;
  // The room choice comes from --rooms, then a nonzero --room, then the first assignable row when
  // unattended, and otherwise from a prompt defaulting to that same row. With the whole house as
  // row 1, the default is 2.
  if (opts.rooms) {
    spec = *opts.rooms;
    out << "\n    " << tr(Message("deliver.rooms_from_option", {{"rooms", spec}})) << "\n";
  } else if (opts.room && *opts.room != 0) {
    spec = std::to_string(*opts.room);
    out << "\n    " << tr(Message("deliver.room_id_from_option", {{"room", spec}})) << "\n";
  } else if (unattended()) {
    const size_t first = first_assignable_row(rows);
    spec = std::to_string(first);
    out << "\n    " << tr(Message("deliver.all_in_first_room", {{"n", first}, {"name", rows[first - 1].name}})) << "\n";
  } else {
    out << "\n    " << tr(Message("deliver.rooms_hint_order", {{"zones", ZONES}})) << "\n"
        << "    " << tr(Message("deliver.rooms_hint_counts")) << "\n";
    spec = ask(tr(Message("deliver.ask_rooms", {{"zones", ZONES}})), std::to_string(first_assignable_row(rows)));
  }
  // Every source of the choice, typed or from an option, passes through rewrite_positions with the
  // table rows before it is split into names and counts.
  spec = rewrite_positions(spec, rows);

  const climate_bulk_add::RoomCounts split = climate_bulk_add::room_counts(spec);
  const auto resolved = climate_bulk_add::resolve_rooms(common::join(split.names, ","), live.locations);

  std::string mode;
  // The mode comes from --room-mode, then block when unattended. Otherwise the answer 1 gives
  // block and any other answer gives cycle.
  if (opts.room_mode) {
    mode = *opts.room_mode;
  } else if (unattended()) {
    mode = "block";
  } else {
    out << "\n    " << tr(Message("deliver.mode_title")) << "\n"
        << "      " << tr(Message("deliver.mode_block")) << "\n"
        << "      " << tr(Message("deliver.mode_cycle")) << "\n";
    mode = ask(tr(Message("deliver.ask_choice")), "1") == "1" ? "block" : "cycle";
  }

  // Per-room counts that do not add up to ZONES end the run with status 1 and nothing written;
  // 2:6,3:4 gives 10 against 16.
  const RoomPlan plan = room_totals(split, resolved, ZONES, mode);
  out << "\n";
  for (const RoomTotal& t : plan.totals)
    out << "        " << cell(t.name, 20) << " " << tr(Message("deliver.room_zones", {{"n", t.zones}})) << "\n";
  if (plan.resolved > 1) {
    out << "\n";
    ok(out, tr(Message("deliver.several_rooms")));
  }

  // The build receives the rewritten spec, not the raw answer, together with --room and the chosen
  // mode.
  build_opts.rooms = spec;
  build_opts.room = opts.room;
  build_opts.room_mode = mode;
}

climate_bulk_add::BuildResult Run::check_and_confirm(bool& done) {
  step(out, 3, tr(Message("deliver.step_confirm")));
  const std::vector<Thermostat> existing = existing_thermostats(live.climate, live.devices);
  if (!existing.empty()) {
    warn(out, tr(Message("deliver.existing_replaced", {{"n", existing.size()}})));
    for (size_t i = 0; i < existing.size() && i < LISTED_THERMOSTATS; ++i)
      out << "           " << cell(existing[i].name, 10) << " devID " << pad_right(existing[i].id, 8)
          << " BACnet " << existing[i].instance << "\n";
  }

  climate_bulk_add::BuildOptions& b = build_opts;

  Documents tmpl;
  json::Value* tdocs[3] = {&tmpl.climate, &tmpl.devices, &tmpl.locations};
  // The templates come from the program's own folder, not from the processor.
  for (int i = 0; i < 3; ++i)
    *tdocs[i] = json::parse_bytes(read_local(common::path_from_utf8(template_dir(env)) / TEMPLATE_FILES[i].name),
                                  json::Utf8Errors::Drop);

  climate_bulk_add::BuildResult built;
  try {
    built = climate_bulk_add::build(tmpl, live, ZONES, b);
  } catch (const common::ExitRequest& e) {
    bad(out, e.message() && !e.message()->empty() ? *e.message() : tr(Message("deliver.build_failed")));
    throw;
  }
  // The gate runs before any backup or write. A problem list ends with status 4 and leaves the
  // processor and the backup folder untouched.
  const std::vector<std::string> problems = climate_bulk_add::gate(built.docs, ZONES, built.plan);
  if (!problems.empty()) {
    bad(out, tr(Message("deliver.self_check_failed")));
    for (const auto& p : problems) out << "           · " << p << "\n";
    throw common::ExitRequest(4);
  }

  std::map<int64_t, std::string> names;
  for (const auto& r : rows) names.emplace(r.room_id, r.name);
  out << "\n    " << cell(tr(Message("deliver.col_zone")), 4) << " " << cell(tr(Message("deliver.col_room")), 10) << " "
      << cell(tr(Message("deliver.col_name")), 10) << " " << pad_right("CH devID", 9) << " " << pad_right("loadID", 8) << " "
      << tr(Message("deliver.col_bacnet_device")) << "\n";
  for (const auto& r : built.plan)
    out << "    " << padded(r.n, 4) << " "
        << cell(names.count(r.room_id) ? names.at(r.room_id) : std::to_string(r.room_id), 10) << " "
        << cell(r.name, 10) << " " << padded(r.dev_id, 9) << " " << padded(r.load_id, 8) << " " << r.obj_id
        << "\n";

  // A dry run writes the three documents and one schedule file per load id into the given folder,
  // never to the processor. It sets `done`, so no write step follows.
  if (opts.dry_run) {
    const fs::path dir = common::path_from_utf8(*opts.dry_run);
    fs::create_directories(dir);
    const json::Value* docs[3] = {&built.docs.climate, &built.docs.devices, &built.docs.locations};
    for (int i = 0; i < 3; ++i) controller::write_local_file(dir / TEMPLATE_FILES[i].name, json::dumps_like_ch(*docs[i]));
    for (const auto& r : built.plan)
      controller::write_local_file(dir / controller::schedule_file_name(r.load_id),
                                   controller::schedule_blob(r.load_id, std::nullopt));
    out << "\n";
    ok(out, tr(Message("deliver.dry_run_written", {{"dir", *opts.dry_run}})));
    done = true;
    return built;
  }
  // Without --apply or --yes only y or Y proceeds. The default n and every other answer, even yes,
  // decline with status 0.
  if (!opts.apply && !opts.yes) {
    out << "\n";
    if (common::lower_ascii(ask(tr(Message("deliver.ask_write")), "n")) != "y") {
      out << "    " << tr(Message("deliver.declined")) << "\n";
      done = true;
    }
  }
  return built;
}

void Run::write(const climate_bulk_add::BuildResult& built) {
  step(out, 4, tr(Message("deliver.step_write")));
  try {
    // The lock is taken before the backup and held in `writing` until the Run is destroyed,
    // through the reboot. A busy lock ends with status 1.
    writing.emplace(env.app_dir, host_name);
  } catch (const controller::WriterBusy& e) {
    bad(out, e.what());
    throw common::ExitRequest(1);
  }
  std::string raw[3];
  // The documents are read again at write time. These bytes, not those from connect, go into the
  // backup and into each Replacement beside the new text.
  for (int i = 0; i < 3; ++i) raw[i] = host.read_file(TEMPLATE_FILES[i].path);
  // The gateway's SystemConfig.cfg goes into the backup too, so that a
  // planner can work on it.
  controller::DocumentBytes as_read;
  for (int i = 0; i < 3; ++i) as_read[TEMPLATE_FILES[i].name] = raw[i];
  as_read[controller::CONFIG_FILES[2].name] = host.read_file(controller::SYSTEM);
  const fs::path backup = controller::write_backup(
      controller::BackupLayout::Deliver, common::path_from_utf8(env.app_dir),
      controller::command_line_backup("klimora-deliver", host_name, host.transport().fingerprint(),
                                      env.clock.local_stamp(), as_read));
  // For app_dir /x/app/, the trailing separator leaves an empty filename, so `here` becomes /x/app
  // and the backup shows as app/… relative to /x. An empty relative path falls back to the full
  // one.
  fs::path here = fs::absolute(common::path_from_utf8(env.app_dir)).lexically_normal();
  if (here.filename().empty()) here = here.parent_path();  // a trailing separator
  backup_shown = common::utf8_of(backup.lexically_relative(here.parent_path()));
  if (backup_shown.empty()) backup_shown = common::utf8_of(backup);
  ok(out, tr(Message("deliver.backed_up", {{"dir", backup_shown}})));

  const std::optional<json::Value> schedule = controller::read_schedule_template(host.files());
  const json::Value* docs[3] = {&built.docs.climate, &built.docs.devices, &built.docs.locations};
  std::vector<controller::Replacement> files;
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    files.push_back({TEMPLATE_FILES[i].path, json::dumps_like_ch(*docs[i]), raw[i]});
    names.push_back(TEMPLATE_FILES[i].name);
  }
  std::vector<int64_t> load_ids;
  for (const auto& r : built.plan) load_ids.push_back(r.load_id);

  climate_bulk_add::WriteOutcome done;
  {
    // Interrupts are held for the whole transaction, so Ctrl-C never splits the set of files.
    // pending() afterwards tells whether one arrived.
    common::HoldInterrupts hold;
    done = climate_bulk_add::write_with_schedules(host, files, load_ids, schedule);
  }
  if (done.report.journal_refused) {
    bad(out, controller::journal_refused_text(done.report.cause));
    throw common::ExitRequest(1);
  }
  if (!done.report.ok) {
    // The transaction has put back what it replaced; say where each file stands.
    const std::string where =
        done.report.failed < files.size() ? names[done.report.failed] : tr(Message("deliver.schedule_files"));
    bad(out, tr(Message("deliver.write_failed", {{"file", where}, {"cause", done.report.cause}})));
    out << "         " << controller::states_text(done.report, names) << "\n";
    out << "         "
        << tr(Message(controller::all_as_before(done.report) ? "bulkadd.config_as_before" : "bulkadd.restore_from_backup"))
        << "\n";
    out << "    " << tr(Message("deliver.backup_at", {{"dir", backup_shown}})) << "\n";
    // An interrupt held during a failed write still ends as an interruption, with status 130,
    // after the processor's state is shown.
    if (common::HoldInterrupts::pending()) {
      out << "    " << controller::processor_state_text(done.report, names) << "\n";
      throw common::Interrupted{};
    }
    throw common::ExitRequest(1);
  }
  for (const auto& n : names) ok(out, tr(Message("deliver.file_written", {{"file", n}})));
  // After a clean write, a held interrupt ends the run before the read-back and before the journal
  // is ended.
  if (common::HoldInterrupts::pending()) {
    out << "    " << controller::processor_state_text(done.report, names) << "\n";
    throw common::Interrupted{};
  }

  std::string again[3];
  const Documents back = read_documents(again);
  const size_t found = existing_thermostats(back.climate, back.devices).size();
  // The read-back must find exactly ZONES thermostats; any other count ends with status 6 and
  // points to the backup.
  if (found != static_cast<size_t>(ZONES)) {
    bad(out, tr(Message("deliver.read_back_mismatch", {{"found", found}, {"zones", ZONES}})));
    out << "    " << tr(Message("deliver.backup_retry", {{"dir", backup_shown}})) << "\n";
    throw common::ExitRequest(6);
  }
  ok(out, tr(Message("deliver.read_back_ok", {{"n", found}})));
  // Written and read back: the journal has nothing left to guard.
  if (auto said = controller::end_write_or_say(host.files()); !said.empty()) bad(out, said);
}

void Run::finish() {
  step(out, 5, tr(Message("deliver.step_done")));
  out << "    " << tr(Message("deliver.written_to_ch", {{"zones", ZONES}})) << "\n\n"
      << "    " << tr(Message("deliver.reboot_needed")) << "\n"
      << "    " << tr(Message("deliver.reboot_now_question")) << "\n\n";
  if (opts.no_reboot) {
    out << "    " << tr(Message("deliver.no_reboot_given")) << "\n"
        << "    " << tr(Message("deliver.reboot_how")) << "\n";
    return;
  }
  // An empty answer reboots; end of input cancels with status 1 even though the files are already
  // written.
  if (common::lower_ascii(ask(tr(Message("deliver.ask_reboot")), "y")) == "y") {
    try {
      host.reboot();
    } catch (const std::exception&) {
      // Not sent: the operator reboots by hand, as after --no-reboot.
    }
    ok(out, tr(Message("deliver.reboot_sent")));
  } else {
    out << "    " << tr(Message("deliver.reboot_later")) << "\n";
  }
}

}  // namespace

std::string template_dir(const DeliverEnv& env) {
  return common::utf8_of(common::path_from_utf8(env.here) / "templates" / "bacnet-tstat");
}

int run_deliver(const DeliverOptions& opts, controller::Processor& host, common::Terminal& term,
                const DeliverEnv& env) {
  std::error_code ec;
  // Checked before any prompt, title or link; a missing folder returns 1 at once.
  if (!fs::is_directory(common::path_from_utf8(template_dir(env)), ec)) {
    env.out << tr(Message("deliver.template_dir_missing", {{"dir", template_dir(env)}})) << "\n"
            << tr(Message("deliver.template_ships")) << "\n";
    return 1;
  }
  int code = 0;
  Run run(opts, host, term, env);
  try {
    title(env.out, tr(Message("deliver.title")));
    env.out << "  " << tr(Message("deliver.intro", {{"zones", ZONES}})) << "\n";
    run.connect();
    run.choose_rooms();
    bool done = false;
    const climate_bulk_add::BuildResult built = run.check_and_confirm(done);
    if (!done) {
      run.write(built);
      run.finish();
    }
  } catch (const common::ExitRequest& e) {
    if (e.message()) env.err << *e.message() << "\n";
    code = e.exit_status();
  } catch (const common::Interrupted&) {
    env.out << common::aborted_text();
    code = common::INTERRUPTED_STATUS;
  } catch (const std::exception& e) {
    env.out << "\n";
    bad(env.out, tr(Message("deliver.unexpected_error", {{"type", common::type_name_of(e)}, {"what", e.what()}})));
    code = 1;
  }
  host.close();
  // The wait for Enter follows success and failure alike, but never an interrupt.
  if (env.own_window && code != common::INTERRUPTED_STATUS) {
    env.out << "\n" << tr(Message("bulkadd.press_enter_to_close")) << std::flush;
    term.read_line();
  }
  env.out << std::flush;
  return code;
}

}  // namespace klimora::deliver
