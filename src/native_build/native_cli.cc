#include "native_build/native_cli.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <exception>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/fail.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/local_file.h"
#include "common/text.h"
#include "common/version.h"
#include "controller/backup.h"
#include "controller/config_set.h"
#include "controller/file_ops.h"
#include "controller/sha256.h"
#include "controller/journal.h"
#include "controller/paths.h"
#include "controller/schedules.h"
#include "controller/writer_lock.h"
#include "controller/zone_count.h"
#include "controller/zone_lookup.h"
#include "json/json.h"
#include "native_build/doc_util.h"
#include "native_build/plan.h"
#include "native_build/plan_file.h"
#include "native_build/selfcheck.h"

namespace klimora::native_build {

namespace fs = std::filesystem;

namespace {

constexpr const auto& CLUSTER = controller::CONFIG_FILES;

// A local file that is not there is missing; one that is there but cannot
// be read (a folder, no permission, a read error) raises with the reason.
std::optional<std::string> read_local(const std::string& path) {
  try {
    return common::read_local_file(common::path_from_utf8(path));
  } catch (const common::UnreadableFile& e) {
    throw common::Fail(
        common::Message("native.template_unreadable", {{"path", path}, {"error", std::string(e.what())}}));
  }
}

// A planned document written straight to a local file, never held whole as
// text; its size in bytes.
size_t write_local_document(const fs::path& file, const json::Value& doc) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  const size_t size = out ? json::dump_json_to(doc, out) : 0;
  out.close();
  if (!out) throw common::Fail(common::Message("native.cannot_write", {{"path", common::utf8_of(file)}}));
  return size;
}

// The journal of a write that went through goes; one that will not go is
// found and finished at the next connect.
void end_write_quietly(controller::Processor& host, const NativeRunEnv& env) {
  if (auto said = controller::end_write_or_say(host.files()); !said.empty()) env.out << "!! " << said << "\n";
}

int end_run(const NativeRunEnv& env, const common::Message& message) {
  env.err << common::tr(message) << "\n";
  return 1;
}

// Another part's text as a message, whether it comes as one or as text
// already rendered.
[[maybe_unused]] common::Message as_message(const common::Message& m) { return m; }
common::Message as_message(std::string text) { return common::Message::verbatim(std::move(text)); }

// One line of the output in the program's language.
void say(std::ostream& out, const common::Message& m) { out << common::tr(m) << "\n"; }

// Room ids from --rooms, each kept when a location has it.
std::vector<int64_t> rooms_from_option(std::string_view option, const std::unordered_map<int64_t, std::string>& names) {
  std::vector<int64_t> out;
  for (const std::string& item : common::comma_items(option)) {
    json::Value text(item);
    auto rid = to_int(&text);
    if (!rid) throw common::Fail(common::Message("native.rooms_option_not_integer", {{"item", item}}));
    if (names.count(*rid)) out.push_back(*rid);
  }
  return out;
}

std::vector<int64_t> processor_rooms(const json::Value& locations) {
  std::vector<int64_t> out;
  for (const auto& room : controller::location_rooms_of(locations))
    if (room.id != WHOLE_HOUSE_ID) out.push_back(room.id);
  return out;
}

std::string cell(std::string_view s, size_t width) { return common::pad_right(s, width); }

// The four documents' bytes as the link delivers them: a thread of its own
// reads the next document while the one before is parsed. Nothing else uses
// the host meanwhile; the thread ends with this object.
class DocumentFeed {
 public:
  explicit DocumentFeed(controller::Processor& host) : host_(host) {
    for (auto& s : slots_) arrivals_.push_back(s.get_future());
    reader_ = std::thread([this] { run(); });
  }
  ~DocumentFeed() {
    stop_ = true;
    reader_.join();
  }
  DocumentFeed(const DocumentFeed&) = delete;
  DocumentFeed& operator=(const DocumentFeed&) = delete;
  // Document i of CLUSTER; a failure of the link is raised here.
  std::string take(size_t i) { return arrivals_[i].get(); }

 private:
  // Thrown from a delivery when nobody takes the documents any more.
  struct Stopped {};
  void run() {
    size_t i = 0;
    std::vector<std::string> paths;
    for (const auto& d : CLUSTER) paths.emplace_back(d.path);
    try {
      host_.read_files(paths, [&](size_t k, std::string&& bytes) {
        if (stop_) throw Stopped{};
        slots_[k].set_value(std::move(bytes));
        i = k + 1;
      });
    } catch (const Stopped&) {
    } catch (...) {
      for (; i < CLUSTER.size(); ++i) slots_[i].set_exception(std::current_exception());
    }
  }
  controller::Processor& host_;
  std::array<std::promise<std::string>, CLUSTER.size()> slots_;
  std::vector<std::future<std::string>> arrivals_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// A plan file read whole; a missing or unreadable file is said plainly.
PlanFile read_plan_file_at(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(common::path_from_utf8(path), ec);
  if (!ec && size > PLAN_FILE_MAX)
    throw common::Fail(
        common::Message("native.with_path", {{"what", common::Message("native.plan_file_too_large")}, {"path", path}}));
  std::optional<std::string> bytes;
  try {
    bytes = common::read_local_file(common::path_from_utf8(path));
  } catch (const common::UnreadableFile& e) {
    throw common::Fail(
        common::Message("native.plan_file_unreadable", {{"path", path}, {"error", std::string(e.what())}}));
  }
  if (!bytes) throw common::Fail(common::Message("native.plan_file_missing", {{"path", path}}));
  return read_plan_file(*bytes);
}

}  // namespace

std::vector<int64_t> spread(int64_t zones, size_t rooms) {
  std::vector<int64_t> out(rooms, 0);
  if (rooms == 0 || zones <= 0) return out;
  const int64_t r = static_cast<int64_t>(rooms);
  for (size_t i = 0; i < rooms; ++i) out[i] = zones / r + (static_cast<int64_t>(i) < zones % r ? 1 : 0);
  return out;
}

ZoneCount zone_count(std::string_view typed) {
  ZoneCount out;
  const std::string text = common::trim(typed);
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (!all_digits(digits)) return out;
  out.well_formed = true;
  if (negative) {
    out.refusal = controller::zones_not_positive().text();
    return out;
  }
  // A count too large for 64 bits is refused as typed, never wrapped or cut.
  const auto value = digits_value(digits);
  if (!value) {
    out.refusal = controller::too_many_zones(text).text();
    return out;
  }
  out.zones = *value;
  if (auto refusal = controller::zone_count_refusal(*value)) out.refusal = refusal->text();
  return out;
}

int run_native(const NativeOptions& opts, controller::Processor& host, const NativeRunEnv& env) {
  if (opts.sheet) return run_sheet(opts, host, env);
  // 1. A zone count the processor cannot hold is refused before any link.
  if (auto refusal = controller::zone_count_refusal(opts.zones)) return end_run(env, *refusal);

  // 2. Read the four documents over one link, or from the --from folder.
  // Sound bytes are parsed as they are; the bytes as read are kept only for
  // a write, which backs them up and puts them back on a failure.
  const bool writing = opts.apply && !opts.dry_run;
  if (opts.from && writing) return end_run(env, common::Message(FROM_NEVER_WRITES));
  // The SHA-256 of the bytes planned on: a saved plan's base, or what an
  // opened plan's base is compared with.
  const bool digesting = opts.save_plan || opts.plan;
  std::map<std::string, std::string> base;
  std::string processor = opts.from ? std::string() : controller::processor_address(opts.host);
  std::vector<std::string> raw;
  std::vector<std::string> damaged;
  json::Value docs = json::Value::object();
  // The climate document's largest `$id`, learnt while reading it: the
  // planner need not walk the document for it.
  std::optional<int64_t> climate_max_id;
  // The host key the documents came with, for the backup's manifest.
  std::string fingerprint;
  if (opts.from) {
    controller::ConfigSet set =
        controller::read_config_folder(common::path_from_utf8(*opts.from), json::Utf8Errors::Replace);
    damaged = controller::document_problems(set.raw, set.docs, true);
    if (damaged.empty()) {
      docs = set.docs.by_file_name();
      climate_max_id = set.docs.climate_max_id();
      base = controller::digests(set.raw);
      processor = set.origin.processor;
      std::vector<common::Message> line{common::Message("native.reading_backup", {{"folder", set.origin.folder}})};
      if (!set.origin.time.empty())
        line.emplace_back("native.backup_time", std::initializer_list<common::Arg>{{"time", set.origin.time}});
      if (!processor.empty())
        line.emplace_back("native.backup_processor", std::initializer_list<common::Arg>{{"processor", processor}});
      say(env.out, common::Message::sequence(std::move(line)));
    }
  } else {
    host.open();
    try {
      fingerprint = host.transport().fingerprint();
      // A write a dead writer left half-done is settled before anything is read.
      controller::settle_for_command_line(host.files(), env.out, writing, env.app_dir, opts.host, opts.journal);
      DocumentFeed feed(host);
      for (size_t i = 0; i < CLUSTER.size(); ++i) {
        const auto& d = CLUSTER[i];
        std::string bytes = feed.take(i);
        // A damaged document is never planned on: its undecodable bytes would
        // be written back changed.
        if (auto p = controller::damaged_file_problem(d.name, bytes)) damaged.push_back(*p);
        if (digesting) base[d.name] = controller::sha256_hex(bytes);
        json::ReadFacts facts;
        // Without a write the bytes are needed no more: the document keeps them as its text.
        docs.as_object().set(d.name, writing ? json::parse_bytes(std::string_view(bytes), json::Utf8Errors::Replace, facts)
                                             : json::parse_bytes(std::move(bytes), json::Utf8Errors::Replace, facts));
        if (d.name == CLIMATE_FILE) climate_max_id = facts.max_id;
        raw.push_back(writing ? std::move(bytes) : std::string());
      }
    } catch (...) {
      host.close();
      throw;
    }
    host.close();
  }
  if (!damaged.empty()) {
    for (const auto& p : damaged) env.out << "!! " << p << "\n";
    return end_run(env, common::Message("native.checks_failed"));
  }

  // An opened plan: its request replaces --zones/--rooms/--prefix, and its
  // base is compared with what was read.
  std::optional<PlanFile> opened;
  std::vector<std::string> changed;
  if (opts.plan) {
    opened = read_plan_file_at(*opts.plan);
    if (auto refusal = other_processor_refusal(*opened, processor)) return end_run(env, *refusal);
    changed = controller::changed_files(opened->base, base);
    if (changed.empty())
      say(env.out, common::Message("native.plan_base_unchanged", {{"made", opened->made}}));
    else
      say(env.out, common::Message("native.plan_base_changed", {{"made", opened->made}, {"files", changed}}));
  }
  const int64_t zones_wanted = opened ? opened->request.zones : opts.zones;
  if (auto refusal = controller::zone_count_refusal(zones_wanted)) return end_run(env, *refusal);

  // 3. Template: the local file, else one captured from the processor.
  const std::string tpl_path = opts.template_path.value_or(env.default_template);
  common::Message tpl_label = common::Message::verbatim("");
  NativeTemplate tpl;
  std::optional<std::string> tpl_bytes;
  try {
    tpl_bytes = read_local(tpl_path);
  } catch (const common::Fail& e) {
    return end_run(env, e.message());
  } catch (const std::runtime_error& e) {
    return end_run(env, common::Message::verbatim(e.what()));
  }
  if (auto bytes = tpl_bytes) {
    tpl = load_native_template(*bytes, tpl_path);
    tpl_label = common::Message("native.template_local", {{"path", tpl_path}});
  } else {
    if (!opts.template_dev || *opts.template_dev == 0) return end_run(env, common::Message("native.no_local_template"));
    tpl = template_from_host(docs, *opts.template_dev);
    say(env.out, common::Message("native.template_from_device", {{"device", *opts.template_dev}}));
    tpl_label = common::Message("native.template_host_device", {{"device", *opts.template_dev}});
  }

  // 4. Rooms.
  const json::Value& locations = *docs.find(LOCATIONS_FILE);
  const auto names = room_names(locations);
  std::vector<int64_t> rooms;
  std::vector<int64_t> assign;
  std::vector<std::string> zone_names;
  std::string prefix = opts.prefix;
  if (opened) {
    // A room of the plan that is gone would take its zones elsewhere.
    for (int64_t rid : opened->request.room_ids())
      if (!names.count(rid)) return end_run(env, common::Message("native.plan_room_gone", {{"room", rid}}));
    rooms = opened->request.room_ids();
    assign = opened->request.zone_rooms();
    if (static_cast<int64_t>(assign.size()) != zones_wanted)
      return end_run(env, common::Message("native.plan_room_counts_wrong", {{"zones", zones_wanted}}));
    if (opened->request.names) zone_names = *opened->request.names;
    prefix = opened->request.prefix;
  } else {
    rooms = opts.rooms.empty() ? processor_rooms(locations) : rooms_from_option(opts.rooms, names);
    if (rooms.empty()) return end_run(env, common::Message("native.no_rooms"));
    // 5. Distribution, rooms filled one after another.
    const std::vector<int64_t> counts = spread(opts.zones, rooms.size());
    json::Array spec;
    for (size_t i = 0; i < rooms.size(); ++i) spec.push_back(json::Object{{"id", rooms[i]}, {"count", counts[i]}});
    assign = expand_assign(opts.zones, json::Value(std::move(spec)));
  }

  // 6. Plan. The documents as read are not needed afterwards: the plan takes them over.
  NativePlan plan =
      plan_native(std::move(docs), zones_wanted, assign, tpl, prefix, std::nullopt, zone_names, climate_max_id);
  const PlanCounts now{zones_wanted, plan.added, static_cast<int64_t>(plan.plan.size()) - plan.added, plan.changed,
                       plan.total};

  // 7. Print.
  std::map<int64_t, int64_t> per_room;
  for (int64_t rid : assign) ++per_room[rid];
  std::vector<std::string> room_cells;
  for (int64_t rid : rooms) room_cells.push_back(names.at(rid) + "(" + int_text(per_room[rid]) + ")");
  say(env.out, common::Message("native.print_template", {{"template", tpl_label}}));
  say(env.out, common::Message("native.print_rooms", {{"rooms", common::join(room_cells, ", ")}}));
  say(env.out, common::Message("native.print_added", {{"n", plan.added}}));
  env.out << "\n";
  env.out << cell(common::tr(common::Message("native.column_zone")), 4) << " "
          << cell(common::tr(common::Message("native.column_device")), 8) << " "
          << cell(common::tr(common::Message("native.column_load")), 8) << " "
          << cell(common::tr(common::Message("native.column_room")), 8) << " "
          << cell(common::tr(common::Message("native.column_object_base")), 10) << " "
          << cell(common::tr(common::Message("native.column_name")), 16) << "\n";
  const std::string exists_mark = " " + common::tr(common::Message("native.zone_exists_mark"));
  for (const auto& row : plan.plan) {
    env.out << cell(int_text(row.zone), 4) << " " << cell(int_text(row.dev_id), 8) << " "
            << cell(row.load_id ? int_text(*row.load_id) : "None", 8) << " " << cell(int_text(row.room_id), 8) << " "
            << cell(int_text(row.object_base), 10) << " " << cell(row.name, 16) << (row.exists ? exists_mark : "")
            << "\n";
  }
  env.out << "\n";

  // 8, 9. Nothing with problems is written anywhere.
  if (!plan.problems.empty()) {
    for (const auto& p : plan.problems) env.out << "!! " << p.text() << "\n";
    return end_run(env, common::Message("native.checks_failed"));
  }
  say(env.out, common::Message("native.checks_passed"));
  if (opened && !changed.empty()) {
    say(env.out, common::Message("native.counts_when_planned", {{"counts", counts_text(opened->counts)}}));
    say(env.out, common::Message("native.counts_now", {{"counts", counts_text(now)}}));
  }
  if (opts.save_plan) {
    PlanFile saved;
    saved.version = KLIMORA_VERSION;
    saved.processor = processor;
    saved.made = time_of_stamp(env.stamp);
    // The plan file's own record of its source, the same in every language.
    saved.source = opts.from ? "备份 " + *opts.from : "CH " + processor;  // catalogue-exempt: a value of the file
    saved.base = base;
    saved.request.zones = zones_wanted;
    std::map<int64_t, int64_t> tally;
    for (int64_t rid : assign) ++tally[rid];
    for (int64_t rid : rooms)
      if (tally.count(rid)) saved.request.rooms.push_back({rid, tally[rid]});
    saved.request.prefix = prefix;
    if (opened) {
      saved.request.assign = opened->request.assign;
      saved.request.names = opened->request.names;
    }
    saved.counts = now;
    try {
      controller::write_local_file(common::path_from_utf8(*opts.save_plan), plan_file_text(saved));
    } catch (const std::runtime_error& e) {
      return end_run(env, common::Message::verbatim(e.what()));
    }
    say(env.out, common::Message("native.plan_saved", {{"path", *opts.save_plan}}));
  }

  // 10. Dry run: the local directory only. The climate document, the
  // largest, is written on a thread of its own beside the others (both only
  // read the plan); each goes to its file as it is serialised.
  if (opts.dry_run) {
    fs::create_directories(common::path_from_utf8(*opts.dry_run));
    const json::Value* planned[] = {&plan.climate, &plan.devices, &plan.system, &plan.locations};
    static_assert(std::size(planned) == std::size(CLUSTER));
    size_t sizes[std::size(planned)] = {};
    std::exception_ptr failed[std::size(planned)];
    auto write_one = [&](size_t i) {
      try {
        sizes[i] = write_local_document(common::path_from_utf8(*opts.dry_run) / std::string(CLUSTER[i].name),
                                        *planned[i]);
      } catch (...) {
        failed[i] = std::current_exception();
      }
    };
    {
      std::thread first(write_one, 0);
      for (size_t i = 1; i < std::size(planned); ++i) write_one(i);
      first.join();
    }
    for (size_t i = 0; i < std::size(planned); ++i) {
      if (failed[i]) std::rethrow_exception(failed[i]);
      say(env.out, common::Message(
                       "native.wrote_local_file",
                       {{"path", common::utf8_of(common::path_from_utf8(*opts.dry_run) / std::string(CLUSTER[i].name))},
                        {"bytes", sizes[i]}}));
    }
    return 0;
  }
  // 11, 12.
  if (!opts.apply) {
    env.out << "\n";
    say(env.out, common::Message("native.planned_only"));
    return 0;
  }
  if (!opts.yes) return end_run(env, common::Message("native.apply_needs_yes"));
  // A plan made on other documents is never written unseen: the operator
  // sees both counts first and saves the plan again on what is there now.
  if (opened && !changed.empty()) return end_run(env, common::Message("native.plan_base_differs"));
  const std::vector<PayloadFile> payload = payload_of(plan);

  // One writer of this processor at a time, from the backup to the reboot.
  std::optional<controller::WriterLock> lock;
  try {
    lock.emplace(env.app_dir, opts.host);
  } catch (const controller::WriterBusy& e) {
    return end_run(env, common::Message::verbatim(e.what()));
  }

  // 13. Backup of the texts as read, whole in a folder of its own, even for
  // a run started in the same second.
  controller::DocumentBytes as_read;
  for (size_t i = 0; i < raw.size(); ++i) as_read[CLUSTER[i].name] = raw[i];
  const fs::path bak = controller::write_backup(
      controller::BackupLayout::Native, common::path_from_utf8(env.app_dir),
      controller::command_line_backup("klimora-native", opts.host, fingerprint, env.stamp, as_read));
  say(env.out, common::Message("native.backed_up", {{"path", common::utf8_of(bak)}}));

  // 14-16. Write over a new link, in one transaction: the four documents in
  // place, then the schedules; a failure puts back what was replaced.
  std::set<int64_t> created;
  for (const auto& row : plan.plan)
    if (!row.exists && row.load_id) created.insert(*row.load_id);
  std::vector<controller::Replacement> files;
  std::vector<std::string> file_names;
  for (size_t i = 0; i < payload.size(); ++i) {
    files.push_back({CLUSTER[i].path, payload[i].text, raw[i]});
    file_names.emplace_back(CLUSTER[i].name);
  }
  size_t schedules = 0;
  host.open();
  controller::ReplaceReport report;
  try {
    // A stop request waits until every file is new again or old again.
    common::HoldInterrupts hold;
    report = host.replace(files, [&](controller::TransactionFiles& tx) {
      schedules = controller::write_native_schedules(tx, plan.climate, created).size();
    });
    // Every document is new and every schedule file written: the journal
    // has nothing left to guard.
    if (report.ok) end_write_quietly(host, env);
  } catch (...) {
    host.close();
    throw;
  }
  host.close();
  if (common::HoldInterrupts::pending()) {
    env.out << controller::processor_state_text(report, file_names) << "\n" << common::aborted_text() << std::flush;
    return common::INTERRUPTED_STATUS;
  }
  if (!report.ok) {
    const auto& r = report;
    const common::Message backup_at("native.backup_at", {{"path", common::utf8_of(bak)}});
    if (r.journal_refused)
      return end_run(env,
                     common::Message::sequence({as_message(controller::journal_refused_text(r.cause)), backup_at}));
    std::vector<common::Message> parts;
    if (r.failed < file_names.size())
      parts.emplace_back("native.write_of_file_failed",
                         std::initializer_list<common::Arg>{{"file", file_names[r.failed]}, {"cause", r.cause}});
    else
      parts.emplace_back("native.write_of_schedules_failed", std::initializer_list<common::Arg>{{"cause", r.cause}});
    parts.push_back(as_message(controller::states_text(r, file_names)));
    if (controller::all_as_before(r)) parts.emplace_back("native.config_as_before");
    parts.push_back(backup_at);
    return end_run(env, common::Message::sequence(std::move(parts)));
  }
  for (size_t i = 0; i < payload.size(); ++i)
    say(env.out,
        common::Message("native.wrote_remote_file", {{"path", CLUSTER[i].path}, {"bytes", payload[i].text.size()}}));
  say(env.out, common::Message("native.wrote_schedules", {{"n", schedules}}));

  // 17. The processor loads the configuration only after a reboot, which is the operator's call.
  env.out << "\n";
  say(env.out, common::Message("native.write_done"));
  return 0;
}

}  // namespace klimora::native_build
