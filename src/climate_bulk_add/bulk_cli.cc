/*
 * Runs the bulk thermostat adder from the command line: it asks for any missing host, user or
 * password, reads three documents from the processor, then either lists them or their rooms, or
 * builds the zones from a captured template, gates the result, and prints the plan and sizes. The
 * result then goes to a local dry-run directory, stops at a hint, or, with --apply and --yes, is
 * written under a writer lock after a local backup, as one replace transaction with the schedules.
 * Run keeps the current stage message so that run_bulk can name the step an unexpected exception
 * came from; run_bulk turns every ending into an exit code. interactive_setup fills the zones,
 * rooms and name prefix from the operator's answers before the build reads them.
 */
#include "climate_bulk_add/bulk_cli.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "climate_bulk_add/columns.h"
#include "climate_bulk_add/local_store.h"
#include "climate_bulk_add/rooms.h"
#include "climate_bulk_add/validate.h"
#include "common/checked.h"
#include "common/exit_request.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/local_time.h"
#include "common/local_file.h"
#include "common/run_log.h"
#include "common/secrets.h"
#include "common/text.h"
#include "controller/backup.h"
#include "controller/file_ops.h"
#include "controller/journal.h"
#include "controller/paths.h"
#include "controller/schedules.h"
#include "controller/writer_lock.h"
#include "controller/zone_count.h"
#include "controller/zone_lookup.h"
#include "json/json.h"

namespace klimora::climate_bulk_add {

namespace fs = std::filesystem;
using common::Message;
using common::tr;

// The clone engine reads and writes three of the four documents: the
// gateway's SystemConfig.cfg is the native planner's alone.
const TemplateFile TEMPLATE_FILES[3] = {
    {controller::CONFIG_FILES[0].key, controller::CONFIG_FILES[0].name, controller::CONFIG_FILES[0].path},
    {controller::CONFIG_FILES[1].key, controller::CONFIG_FILES[1].name, controller::CONFIG_FILES[1].path},
    {controller::CONFIG_FILES[3].key, controller::CONFIG_FILES[3].name, controller::CONFIG_FILES[3].path}};

namespace {

// Full-width separators are turned into ASCII ones before the room answer is split.
const std::string_view FULL_COMMA = "，";  // catalogue-exempt: a separator the operator types
const std::string_view FULL_COLON = "：";  // catalogue-exempt: a separator the operator types

std::string lower(std::string_view s) { return common::lower_ascii(s); }

// False on empty text; only ASCII digits count, so no sign or spaces.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The digits' value, or nothing when they do not fit.
std::optional<int64_t> digits_value(std::string_view s) {
  // More than 18 digits is refused, so the conversion can never exceed the range of int64_t: 18
  // nines are below INT64_MAX. A value with leading zeros past 18 characters is refused as well.
  if (!all_digits(s) || s.size() > 18) return std::nullopt;
  return std::stoll(std::string(s));
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is never scanned again.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// An unreadable file and a read that returns nothing both end as the same error naming the file.
std::string read_local(const fs::path& path) {
  std::optional<std::string> bytes;
  try {
    bytes = common::read_local_file(path);
  } catch (const common::UnreadableFile&) {
  }
  if (!bytes) throw std::runtime_error(tr(Message("bulkadd.cannot_read", {{"file", common::utf8_of(path)}})));
  return std::move(*bytes);
}

Message state_text(controller::FileState s) {
  switch (s) {
    case controller::FileState::Replaced:
      return Message("bulkadd.state_replaced");
    case controller::FileState::PutBack:
      return Message("bulkadd.state_put_back");
    case controller::FileState::NotPutBack:
      return Message("bulkadd.state_not_put_back");
    case controller::FileState::Untouched:
      return Message("bulkadd.state_untouched");
  }
  // Reached only for a value outside the enum.
  return Message::verbatim("?");
}

// The room table's last column: the climate record the room has, or the one
// the write creates and what the room already holds.
std::string room_record(const controller::RoomRow& row, const char* new_record_id) {
  // `new_record_id` picks the message for a room without a climate record; it is given how many
  // ids the room already contains.
  return tr(row.has_climate_record ? Message("bulkadd.has_climate_record")
                                   : Message(new_record_id, {{"n", row.contained_count}}));
}

// Zero zones is a run of its own (the old batch goes, nothing comes); past
// MAX_ZONES the zones' BACnet object numbers would run out.
void check_zone_count(int64_t zones) {
  // Zero passes both checks.
  if (zones < 0) throw common::ExitRequest(Message("bulkadd.zones_negative"));
  if (zones > controller::MAX_ZONES) throw common::ExitRequest(controller::too_many_zones(std::to_string(zones)));
}

// The run with the step it is at, so an unexpected failure can say what failed.
struct Run {
  BulkOptions& opts;
  controller::Processor& host;
  common::Terminal& term;
  const BulkEnv& env;
  Message stage{"bulkadd.stage_start"};

  void steps();
};

void Run::steps() {
  // Each step that can fail sets `stage` first, so run_bulk's failure line names it.
  std::ostream& out = env.out;
  // 1. Modes and the profile.
  const bool wizard = opts.wizard || opts.no_arguments;
  // Outside the wizard and without a terminal, a missing host, user or password is a refusal
  // instead of a question.
  const bool interactive = wizard || term.is_terminal();
  const std::string profile_path = common::utf8_of(common::path_from_utf8(env.app_dir) / PROFILE_NAME);
  const auto profile = load_profile(profile_path);
  // A key the profile lacks gives an empty default.
  auto remembered = [&](const char* key) { return profile.count(key) ? profile.at(key) : std::string(); };

  // An explicit --zones is checked before any prompt or connection.
  if (opts.zones) check_zone_count(*opts.zones);

  // 2-4. Host, user, password.
  std::string host_name = opts.host.value_or("");
  if (host_name.empty()) {
    if (!interactive) throw common::ExitRequest(Message("bulkadd.host_required"));
    out << tr(Message("bulkadd.banner")) << "\n----------------------------------\n";
    host_name = common::ask(term, out, tr(Message("bulkadd.ask_host")), remembered("host"));
  }
  std::string user = opts.user.value_or("");
  if (user.empty()) {
    if (!interactive) throw common::ExitRequest(Message("bulkadd.user_required"));
    const std::string last = remembered("user");
    // "hello" is the suggested user when the profile has none.
    user = common::ask(term, out, tr(Message("bulkadd.ssh_user")), last.empty() ? "hello" : last);
  }
  std::string password = opts.password.value_or("");
  if (password.empty()) {
    if (!interactive) throw common::ExitRequest(Message("bulkadd.password_required"));
    password = ask_password(term, out);
  }

  // 5. Remembered before connecting, so a failed connection still keeps them.
  if (!host_name.empty() && !user.empty()) save_profile(profile_path, host_name, user);

  // 6, 7. Connect and read the three documents.
  stage = Message("bulkadd.stage_connecting", {{"host", host_name}});
  host.open(host_name, user, password);
  // The password is wiped as soon as the connection is open.
  common::wipe(password);
  // A write a dead writer left half-done is settled before anything is read.
  controller::settle_for_command_line(host.files(), out, !(opts.list || opts.list_rooms || opts.dry_run), env.app_dir,
                                      host_name);
  Documents live;
  // The raw bytes serve later for the sizes, the damage check, the backup and as each file's old
  // content in the replacement.
  std::string raw[3];
  json::Value* docs[3] = {&live.climate, &live.devices, &live.locations};
  for (int i = 0; i < 3; ++i) {
    stage = Message("bulkadd.stage_reading", {{"file", TEMPLATE_FILES[i].path}});
    raw[i] = host.read_file(TEMPLATE_FILES[i].path);
    *docs[i] = json::parse_bytes(raw[i], json::Utf8Errors::Drop);
  }
  stage = Message("bulkadd.stage_run");

  // 8. --list.
  if (opts.list) {
    for (int i = 0; i < 3; ++i) {
      out << tr(Message("bulkadd.list_header", {{"key", TEMPLATE_FILES[i].key}, {"bytes", raw[i].size()}})) << "\n";
      for (const char* member : {"devices", "loads", "rooms"})
        if (docs[i]->find(member)) summarise(out, member, *docs[i], member);
    }
    host.close();
    return;
  }
  // 9. --list-rooms.
  if (opts.list_rooms) {
    for (const auto& row : controller::room_table(live.climate, live.locations)) {
      out << common::pad_right(std::to_string(row.room_id), 8) << " " << cell(row.name, 16) << " "
          << room_record(row, "bulkadd.new_record_devices") << "\n";
    }
    host.close();
    return;
  }

  // A damaged document is never built on: its undecodable bytes would be
  // written back changed, renaming devices nobody touched.
  for (int i = 0; i < 3; ++i)
    if (auto damaged = controller::damaged_file_problem(TEMPLATE_FILES[i].name, raw[i])) {
      host.close();
      throw common::ExitRequest(*damaged);
    }

  // 10, 11. The wizard's questions; 16 zones unless told.
  if (wizard) interactive_setup(live, opts, term, out);
  // Checked again because the wizard may just have set the count from an answer.
  const int64_t zones = opts.zones.value_or(16);
  check_zone_count(zones);

  // 12. The captured thermostat.
  std::optional<std::string> tdir = opts.template_dir ? opts.template_dir : default_template(env);
  if (!tdir) throw common::ExitRequest(Message("bulkadd.template_required"));
  Documents tmpl;
  json::Value* tdocs[3] = {&tmpl.climate, &tmpl.devices, &tmpl.locations};
  for (int i = 0; i < 3; ++i) {
    const fs::path file = common::path_from_utf8(*tdir) / TEMPLATE_FILES[i].name;
    std::error_code ec;
    // The error_code form makes an unreadable path count as missing instead of throwing.
    if (!fs::is_regular_file(file, ec))
      throw common::ExitRequest(Message("bulkadd.template_file_missing", {{"file", common::utf8_of(file)}}));
    stage = Message("bulkadd.stage_reading_template", {{"file", common::utf8_of(file)}});
    *tdocs[i] = json::parse_bytes(read_local(file), json::Utf8Errors::Drop);
  }
  stage = Message("bulkadd.stage_build");

  // 13, 14. Build, then the gate: nothing is written anywhere past a problem.
  BuildResult built = build(tmpl, live, zones, opts.build);
  const std::vector<std::string> problems = gate(built.docs, zones, built.plan);
  if (!problems.empty()) {
    out << "\n" << tr(Message("bulkadd.gate_refused")) << "\n";
    for (const auto& p : problems) out << "  FAIL " << p << "\n";
    out << "\n" << tr(Message("bulkadd.nothing_touched")) << "\n";
    host.close();
    // Exit status 1 with no message, since the problems are already printed.
    throw common::ExitRequest(1);
  }
  stage = Message("bulkadd.stage_run");

  // 15, 16. The plan.
  std::map<int64_t, std::string> names;
  for (auto& [id, name] : location_rooms(built.docs.locations)) names[id] = std::move(name);
  std::set<int64_t> plan_rooms;
  for (const auto& r : built.plan) plan_rooms.insert(r.room_id);
  std::vector<std::string> room_labels;
  // A room Locations.json does not name is shown as "?".
  for (int64_t rid : plan_rooms)
    room_labels.push_back((names.count(rid) ? names.at(rid) : "?") + "(" + std::to_string(rid) + ")");
  out << tr(Message("bulkadd.plan_summary",
                    {{"zones", zones}, {"rooms", plan_rooms.size()}, {"list", common::join(room_labels, ", ")}}))
      << "\n\n";
  print_plan(out, built.plan, &names);

  // 17. Sizes.
  std::string fresh[3] = {json::dumps_like_ch(built.docs.climate), json::dumps_like_ch(built.docs.devices),
                          json::dumps_like_ch(built.docs.locations)};
  out << "\n" << tr(Message("bulkadd.sizes_title")) << "\n";
  for (int i = 0; i < 3; ++i)
    out << "  "
        << tr(Message("bulkadd.size_line", {{"file", common::pad_right(TEMPLATE_FILES[i].name, 12)},
                                            {"before", common::pad_left(std::to_string(raw[i].size()), 6)},
                                            {"after", common::pad_left(std::to_string(fresh[i].size()), 6)}}))
        << "\n";
  std::vector<int64_t> load_ids;
  for (const auto& r : built.plan) load_ids.push_back(r.load_id);

  // 18. Dry run: the local directory only, with empty schedules.
  if (opts.dry_run) {
    stage = Message("bulkadd.stage_dry_run", {{"dir", *opts.dry_run}});
    const fs::path dir = common::path_from_utf8(*opts.dry_run);
    fs::create_directories(dir);
    for (int i = 0; i < 3; ++i) {
      const fs::path file = dir / TEMPLATE_FILES[i].name;
      controller::write_local_file(file, fresh[i]);
      out << "  " << tr(Message("bulkadd.wrote_file", {{"file", common::utf8_of(file)}})) << "\n";
    }
    for (int64_t id : load_ids)
      controller::write_local_file(dir / controller::schedule_file_name(id), controller::schedule_blob(id, std::nullopt));
    out << "  " << tr(Message("bulkadd.wrote_schedules", {{"n", load_ids.size()}})) << "\n";
    host.close();
    return;
  }

  // 19-21. Confirmation.
  if (!opts.apply && wizard) {
    const std::string answer = lower(common::ask(term, out, "\n" + tr(Message("bulkadd.ask_write")), "n"));
    // Only these answers turn the run into a write; the default "n" and anything else keep it
    // read-only.
    if (answer == "y" || answer == "yes" || answer == "是") opts.apply = opts.yes = true;  // catalogue-exempt: a typed answer
  }
  if (!opts.apply) {
    out << "\n" << tr(Message("bulkadd.dry_run_hint")) << "\n";
    host.close();
    return;
  }
  // --apply alone is refused; writing needs --yes too.
  if (!opts.yes) throw common::ExitRequest(Message("bulkadd.apply_needs_yes"));

  // One writer of this processor at a time, from the backup to the end.
  stage = Message("bulkadd.stage_write_lock");
  // The lock lives until the end of steps(), so it spans the backup and the write.
  std::optional<controller::WriterLock> writing;
  try {
    writing.emplace(env.app_dir, host_name);
  } catch (const controller::WriterBusy& e) {
    throw common::ExitRequest(e.what());
  }

  // 22. The local backup of the files as read, with the gateway's
  // SystemConfig.cfg beside them, so that a planner can work on it too.
  stage = Message("bulkadd.stage_reading", {{"file", controller::SYSTEM}});
  controller::DocumentBytes as_read;
  for (int i = 0; i < 3; ++i) as_read[TEMPLATE_FILES[i].name] = raw[i];
  // SystemConfig.cfg is read only now, for the backup; nothing writes it.
  as_read[controller::CONFIG_FILES[2].name] = host.read_file(controller::SYSTEM);
  stage = Message("bulkadd.stage_backup");
  // The backup is on disk before the processor is changed.
  const std::string backup = common::utf8_of(controller::write_backup(
      controller::BackupLayout::BulkAdd, common::path_from_utf8(env.app_dir),
      controller::command_line_backup("klimora-bulkadd", host_name, host.transport().fingerprint(),
                                      env.clock.local_stamp(), as_read)));
  out << "\n" << tr(Message("bulkadd.backup_at", {{"dir", backup}})) << "\n";

  // 23-25. Through the replace transaction: all three files and the
  // schedules, or every replaced file put back.
  stage = Message("bulkadd.stage_schedule_lookup");
  const std::optional<json::Value> schedule = controller::read_schedule_template(host.files());
  stage = Message("bulkadd.stage_writing", {{"host", host_name}});
  std::vector<controller::Replacement> files;
  // Each replacement carries the remote path, the new bytes and the bytes as read.
  for (int i = 0; i < 3; ++i) files.push_back({TEMPLATE_FILES[i].path, fresh[i], raw[i]});
  WriteOutcome done;
  {
    // A stop request waits until every file is new again or old again.
    common::HoldInterrupts hold;
    done = write_with_schedules(host, files, load_ids, schedule);
    // Every file is new: the journal has nothing left to guard.
    if (done.report.ok)
      if (auto said = controller::end_write_or_say(host.files()); !said.empty()) out << "!! " << said << "\n";
  }
  std::vector<std::string> file_names;
  for (const auto& f : files) file_names.push_back(controller::remote_basename(f.path));
  if (!done.report.ok) {
    out << failed_write_text(done.report, files, "") << tr(Message("bulkadd.local_backup", {{"dir", backup}})) << "\n"
        << std::flush;
    host.close();
    // A stop request held during a failed write is reported after the failure text, with the
    // processor's file states, and ends as an interrupt instead of status 1.
    if (common::HoldInterrupts::pending()) {
      out << controller::processor_state_text(done.report, file_names) << "\n";
      throw common::Interrupted{};
    }
    throw common::ExitRequest(1);
  }
  // A stop request during a successful write also ends as an interrupt, after saying what state
  // the processor is in.
  if (common::HoldInterrupts::pending()) {
    host.close();
    out << controller::processor_state_text(done.report, file_names) << "\n";
    throw common::Interrupted{};
  }
  for (int i = 0; i < 3; ++i)
    out << "  " << tr(Message("bulkadd.wrote_file_bytes", {{"file", files[i].path}, {"bytes", fresh[i].size()}})) << "\n";
  out << "  "
      << tr(Message(schedule ? "bulkadd.wrote_schedules_copied" : "bulkadd.wrote_schedules_empty",
                    {{"n", done.schedules}}))
      << "\n";

  // 26.
  host.close();
  out << "\n" << tr(Message("bulkadd.done")) << "\n";
}

}  // namespace

std::string ask_password(common::Terminal& term, std::ostream& out) {
  // No answer because of a stop at the prompt is an interrupt; no answer otherwise is an empty
  // password.
  std::optional<std::string> typed = common::read_secret(term, out, common::password_label(), common::hidden_note());
  if (!typed && common::AtPrompt::came()) throw common::Interrupted{};
  return typed.value_or("");
}

std::string LocalClock::local_stamp() { return common::local_time_now(common::STAMP_FORMAT); }

std::optional<std::string> default_template(const BulkEnv& env) {
  std::error_code ec;
  const fs::path app = common::path_from_utf8(env.app_dir);
  // Searched in this order, and the first existing directory wins; if absolute() fails its path is
  // empty and skipped.
  for (const fs::path& p : {common::path_from_utf8(env.resource_dir) / "templates" / "bacnet-tstat",
                            app / "templates" / "bacnet-tstat",
                            fs::absolute(app / ".." / "_cp4_backup" / "_template_tstat", ec)})
    if (!p.empty() && fs::is_directory(p, ec)) return common::utf8_of(p.lexically_normal());
  return std::nullopt;
}

void interactive_setup(const Documents& live, BulkOptions& opts, common::Terminal& term, std::ostream& out) {
  const auto rows = controller::room_table(live.climate, live.locations);
  out << "\n" << tr(Message("bulkadd.rooms_on_host", {{"n", rows.size()}})) << "\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    out << "  " << common::pad_left(std::to_string(i + 1), 2) << ") " << cell(r.name, 16) << " "
        << common::pad_right(std::to_string(r.room_id), 7) << " " << room_record(r, "bulkadd.new_record_other_devices")
        << "\n";
  }
  out << "\n";

  if (!opts.zones) {
    const std::string answer = common::ask(term, out, tr(Message("bulkadd.ask_zones")), "16");
    // All digits but too long is refused as too many zones; an answer with other characters
    // silently becomes 16.
    if (all_digits(answer) && !digits_value(answer)) throw common::ExitRequest(controller::too_many_zones(answer));
    opts.zones = digits_value(answer).value_or(16);
  }
  const int64_t zones = *opts.zones;

  if (!opts.build.rooms && !opts.build.room) {
    out << tr(Message("bulkadd.rooms_hint")) << "\n"
        << "  " << tr(Message("bulkadd.rooms_hint_counts")) << "\n"
        << "  " << tr(Message("bulkadd.rooms_hint_one", {{"zones", zones}})) << "\n"
        << "  " << tr(Message("bulkadd.rooms_hint_share", {{"zones", zones}})) << "\n";
    // Spaces are removed; the default "1" picks the first room in the table.
    std::string answer = replace_all(common::ask(term, out, tr(Message("bulkadd.ask_rooms")), "1"), " ", "");
    answer = replace_all(answer, FULL_COMMA, ",");
    std::vector<std::string> heads;
    std::vector<std::optional<int64_t>> counts;
    std::stringstream split(answer);
    for (std::string token; std::getline(split, token, ',');) {
      if (token.empty()) continue;
      token = replace_all(token, FULL_COLON, ":");
      const size_t colon = token.find(':');
      std::string head = token.substr(0, colon);
      std::optional<int64_t> count;
      if (colon != std::string::npos) {
        // A count too long for 64 bits is still a count: the sum below refuses it.
        const std::string typed = common::trim(token.substr(colon + 1));
        // A count that is not all digits leaves the token without one.
        if (all_digits(typed)) count = digits_value(typed).value_or(INT64_MAX);
      }
      // A number from 1 to the table's size picks a room by its position in the table; any other
      // text is passed on as typed.
      if (auto pos = digits_value(head); pos && *pos >= 1 && *pos <= static_cast<int64_t>(rows.size()))
        head = rows[static_cast<size_t>(*pos - 1)].name;
      heads.push_back(std::move(head));
      counts.push_back(count);
    }
    if (heads.empty()) throw common::ExitRequest(Message("bulkadd.no_room_chosen"));
    // Counts are used only when every token has one; otherwise only the names are kept. For
    // example, "1:6,2:10" with 16 zones becomes "<room 1>:6,<room 2>:10".
    if (std::all_of(counts.begin(), counts.end(), [](auto& c) { return c.has_value(); })) {
      int64_t sum = 0;
      std::vector<std::string> parts;
      for (size_t i = 0; i < heads.size(); ++i) {
        // Saturating, so huge counts sum to INT64_MAX and are refused instead of wrapping round to
        // a match.
        sum = common::saturating_add(sum, *counts[i]);
        parts.push_back(heads[i] + ":" + std::to_string(*counts[i]));
      }
      if (sum != zones)
        throw common::ExitRequest(Message("common.counts_sum", {{"sum", sum}, {"zones", zones}}));
      opts.build.rooms = common::join(parts, ",");
    } else {
      opts.build.rooms = common::join(heads, ",");
      // The block or cycle question comes only when more than one distinct room was named; "2"
      // gives cycle, anything else block.
      if (std::set<std::string>(heads.begin(), heads.end()).size() > 1)
        opts.build.room_mode =
            common::ask(term, out, tr(Message("bulkadd.ask_mode")), "1") == "2" ? "cycle" : "block";
    }
  }

  // Asked only while the prefix is still "Bac", which includes an explicit --name-prefix Bac.
  if (opts.build.name_prefix == "Bac")
    opts.build.name_prefix = common::ask(term, out, tr(Message("bulkadd.ask_prefix")), "Bac");
}

WriteOutcome write_with_schedules(controller::Processor& processor, const std::vector<controller::Replacement>& files,
                                  const std::vector<int64_t>& load_ids, const std::optional<json::Value>& schedule) {
  WriteOutcome w;
  w.report = processor.replace(files, [&](controller::TransactionFiles& tx) {
    // The schedules go up inside the same replace transaction as the three files; the count is of
    // those uploaded.
    w.schedules = controller::upload_schedules(tx, load_ids, schedule).size();
  });
  return w;
}

std::string failed_write_text(const controller::ReplaceReport& report,
                              const std::vector<controller::Replacement>& files, const std::string& indent) {
  if (report.journal_refused) return "\n" + indent + controller::journal_refused_text(report.cause) + "\n";
  // A failure index past the file list means the failure came while the schedules were being
  // written.
  const bool at_file = report.failed < files.size();
  const std::string where = at_file ? files[report.failed].path : tr(Message("bulkadd.while_writing_schedules"));
  std::string text =
      "\n" + indent + tr(Message("bulkadd.write_failed", {{"where", where}, {"cause", report.cause}})) + "\n";
  // Bounded by both sizes, so a shorter states list never reads past its end.
  for (size_t i = 0; i < files.size() && i < report.states.size(); ++i)
    text += indent + "  " + files[i].path + "  " + tr(state_text(report.states[i])) + "\n";
  if (const std::string sched = controller::schedules_text(report.extras); !sched.empty())
    text += indent + "  " + sched + "\n";
  text += indent +
          tr(Message(controller::all_as_before(report) ? "bulkadd.config_as_before" : "bulkadd.restore_from_backup")) +
          "\n";
  return text;
}

void bulk_main(BulkOptions& opts, controller::Processor& host, common::Terminal& term, const BulkEnv& env) {
  // Unlike run_bulk, every exception reaches the caller.
  Run run{opts, host, term, env};
  run.steps();
}

int run_bulk(BulkOptions& opts, controller::Processor& host, common::Terminal& term, const BulkEnv& env) {
  int code = 0;
  Run run{opts, host, term, env};
  try {
    run.steps();
  } catch (const common::ExitRequest& e) {
    // An empty or blank message prints nothing.
    if (e.message() && !common::trim(*e.message()).empty()) env.out << "\n" << *e.message() << "\n";
    code = e.exit_status();
  } catch (const common::Interrupted&) {
    env.out << common::aborted_text();
    code = common::INTERRUPTED_STATUS;
  } catch (const std::exception& e) {
    // One line: what failed and why. No trace, and no text of ours carries the password.
    env.err << tr(Message("bulkadd.stage_failed",
                          {{"stage", run.stage}, {"type", common::type_name_of(e)}, {"what", e.what()}}))
            << "\n";
    code = 1;
  }
  host.close();
  // Without arguments the run waits for Enter before returning, except after an interrupt.
  if (opts.no_arguments && code != common::INTERRUPTED_STATUS) {
    env.out << "\n" << tr(Message("bulkadd.press_enter_to_close")) << std::flush;
    term.read_line();
  }
  env.out << std::flush;
  return code;
}

}  // namespace klimora::climate_bulk_add
