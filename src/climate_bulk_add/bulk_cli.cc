#include "climate_bulk_add/bulk_cli.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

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

// The clone engine reads and writes three of the four documents: the
// gateway's SystemConfig.cfg is the native planner's alone.
const TemplateFile TEMPLATE_FILES[3] = {
    {controller::CONFIG_FILES[0].key, controller::CONFIG_FILES[0].name, controller::CONFIG_FILES[0].path},
    {controller::CONFIG_FILES[1].key, controller::CONFIG_FILES[1].name, controller::CONFIG_FILES[1].path},
    {controller::CONFIG_FILES[3].key, controller::CONFIG_FILES[3].name, controller::CONFIG_FILES[3].path}};

namespace {

std::string lower(std::string_view s) { return common::lower_ascii(s); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The digits' value, or nothing when they do not fit.
std::optional<int64_t> digits_value(std::string_view s) {
  if (!all_digits(s) || s.size() > 18) return std::nullopt;
  return std::stoll(std::string(s));
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

std::string read_local(const fs::path& path) { return common::read_local_file_or(path, "cannot read "); }

std::string state_text(controller::FileState s) {
  switch (s) {
    case controller::FileState::Replaced:
      return "已是新内容";
    case controller::FileState::PutBack:
      return "已恢复原样";
    case controller::FileState::NotPutBack:
      return "没能恢复，请用本地备份恢复";
    case controller::FileState::Untouched:
      return "没有改动";
  }
  return "?";
}

// Zero zones is a run of its own (the old batch goes, nothing comes); past
// MAX_ZONES the zones' BACnet object numbers would run out.
void check_zone_count(int64_t zones) {
  if (zones < 0) throw common::ExitRequest("要添加的台数不能是负数");
  if (zones > controller::MAX_ZONES) throw common::ExitRequest(controller::too_many_zones(std::to_string(zones)));
}

// The run with the step it is at, so an unexpected failure can say what failed.
struct Run {
  BulkOptions& opts;
  controller::Processor& host;
  common::Terminal& term;
  const BulkEnv& env;
  std::string stage = "start";

  void steps();
};

void Run::steps() {
  std::ostream& out = env.out;
  // 1. Modes and the profile.
  const bool wizard = opts.wizard || opts.no_arguments;
  const bool interactive = wizard || term.is_terminal();
  const std::string profile_path = common::utf8_of(common::path_from_utf8(env.app_dir) / PROFILE_NAME);
  const auto profile = load_profile(profile_path);
  auto remembered = [&](const char* key) { return profile.count(key) ? profile.at(key) : std::string(); };

  if (opts.zones) check_zone_count(*opts.zones);

  // 2-4. Host, user, password.
  std::string host_name = opts.host.value_or("");
  if (host_name.empty()) {
    if (!interactive) throw common::ExitRequest("--host is required when not running in a terminal");
    out << "Crestron Home 温控器批量添加\n----------------------------------\n";
    host_name = common::ask(term, out, "主机 IP 或主机名", remembered("host"));
  }
  std::string user = opts.user.value_or("");
  if (user.empty()) {
    if (!interactive) throw common::ExitRequest("--user is required when not running in a terminal");
    const std::string last = remembered("user");
    user = common::ask(term, out, "SSH 用户名", last.empty() ? "hello" : last);
  }
  std::string password = opts.password.value_or("");
  if (password.empty()) {
    if (!interactive) throw common::ExitRequest("--password is required when not running in a terminal");
    password = ask_password(term, out);
  }

  // 5. Remembered before connecting, so a failed connection still keeps them.
  if (!host_name.empty() && !user.empty()) save_profile(profile_path, host_name, user);

  // 6, 7. Connect and read the three documents.
  stage = "connecting to " + host_name;
  host.open(host_name, user, password);
  common::wipe(password);
  // A write a dead writer left half-done is settled before anything is read.
  controller::settle_for_command_line(host.files(), out, !(opts.list || opts.list_rooms || opts.dry_run), env.app_dir,
                                      host_name);
  Documents live;
  std::string raw[3];
  json::Value* docs[3] = {&live.climate, &live.devices, &live.locations};
  for (int i = 0; i < 3; ++i) {
    stage = std::string("reading ") + TEMPLATE_FILES[i].path;
    raw[i] = host.read_file(TEMPLATE_FILES[i].path);
    *docs[i] = json::parse_bytes(raw[i], json::Utf8Errors::Drop);
  }
  stage = "the run";

  // 8. --list.
  if (opts.list) {
    for (int i = 0; i < 3; ++i) {
      out << TEMPLATE_FILES[i].key << "  (" << raw[i].size() << " bytes)\n";
      for (const char* member : {"devices", "loads", "rooms"})
        if (docs[i]->find(member)) summarise(out, member, *docs[i], member);
    }
    host.close();
    return;
  }
  // 9. --list-rooms.
  if (opts.list_rooms) {
    for (const auto& row : controller::room_table(live.climate, live.locations)) {
      out << common::pad_right(std::to_string(row.room_id), 8) << " " << common::pad_right(row.name, 16) << " "
          << (row.has_climate_record ? std::string("已有暖通记录")
                                     : "将新建暖通记录（现有 " + std::to_string(row.contained_count) + " 个设备）")
          << "\n";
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
  const int64_t zones = opts.zones.value_or(16);
  check_zone_count(zones);

  // 12. The captured thermostat.
  std::optional<std::string> tdir = opts.template_dir ? opts.template_dir : default_template(env);
  if (!tdir) throw common::ExitRequest("--template is required (a directory with a captured config)");
  Documents tmpl;
  json::Value* tdocs[3] = {&tmpl.climate, &tmpl.devices, &tmpl.locations};
  for (int i = 0; i < 3; ++i) {
    const fs::path file = common::path_from_utf8(*tdir) / TEMPLATE_FILES[i].name;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) throw common::ExitRequest("template file missing: " + common::utf8_of(file));
    stage = "reading the template " + common::utf8_of(file);
    *tdocs[i] = json::parse_bytes(read_local(file), json::Utf8Errors::Drop);
  }
  stage = "the build";

  // 13, 14. Build, then the gate: nothing is written anywhere past a problem.
  BuildResult built = build(tmpl, live, zones, opts.build);
  const std::vector<std::string> problems = gate(built.docs, zones, built.plan);
  if (!problems.empty()) {
    out << "\n拒绝写入，生成结果没通过自检：\n";
    for (const auto& p : problems) out << "  FAIL " << p << "\n";
    out << "\n处理器上的文件一个字节都没动。\n";
    host.close();
    throw common::ExitRequest(1);
  }
  stage = "the run";

  // 15, 16. The plan.
  std::map<int64_t, std::string> names;
  for (auto& [id, name] : location_rooms(built.docs.locations)) names[id] = std::move(name);
  std::set<int64_t> plan_rooms;
  for (const auto& r : built.plan) plan_rooms.insert(r.room_id);
  std::vector<std::string> room_labels;
  for (int64_t rid : plan_rooms)
    room_labels.push_back((names.count(rid) ? names.at(rid) : "?") + "(" + std::to_string(rid) + ")");
  out << "plan: " << zones << " thermostats over " << plan_rooms.size()
      << " room(s): " << common::join(room_labels, ", ") << "\n\n";
  print_plan(out, built.plan, &names);

  // 17. Sizes.
  std::string fresh[3] = {json::dumps_like_ch(built.docs.climate), json::dumps_like_ch(built.docs.devices),
                          json::dumps_like_ch(built.docs.locations)};
  out << "\nresulting document sizes:\n";
  for (int i = 0; i < 3; ++i)
    out << "  " << common::pad_right(TEMPLATE_FILES[i].name, 12) << " " << common::pad_left(std::to_string(raw[i].size()), 6)
        << " -> " << common::pad_left(std::to_string(fresh[i].size()), 6) << " bytes\n";
  std::vector<int64_t> load_ids;
  for (const auto& r : built.plan) load_ids.push_back(r.load_id);

  // 18. Dry run: the local directory only, with empty schedules.
  if (opts.dry_run) {
    stage = "writing the dry run to " + *opts.dry_run;
    const fs::path dir = common::path_from_utf8(*opts.dry_run);
    fs::create_directories(dir);
    for (int i = 0; i < 3; ++i) {
      const fs::path file = dir / TEMPLATE_FILES[i].name;
      controller::write_local_file(file, fresh[i]);
      out << "  wrote " << common::utf8_of(file) << "\n";
    }
    for (int64_t id : load_ids)
      controller::write_local_file(dir / controller::schedule_file_name(id), controller::schedule_blob(id, std::nullopt));
    out << "  wrote " << load_ids.size() << " schedule file(s)\n";
    host.close();
    return;
  }

  // 19-21. Confirmation.
  if (!opts.apply && wizard) {
    const std::string answer = lower(common::ask(term, out, "\n写入这台主机吗？输入 y 确认，其它任意键退出", "n"));
    if (answer == "y" || answer == "yes" || answer == "是") opts.apply = opts.yes = true;
  }
  if (!opts.apply) {
    out << "\n(dry run only -- pass --dry-run DIR to save, or --apply --yes to write)\n";
    host.close();
    return;
  }
  if (!opts.yes) throw common::ExitRequest("--apply needs --yes");

  // One writer of this processor at a time, from the backup to the end.
  stage = "the write lock";
  std::optional<controller::WriterLock> writing;
  try {
    writing.emplace(env.app_dir, host_name);
  } catch (const controller::WriterBusy& e) {
    throw common::ExitRequest(e.what());
  }

  // 22. The local backup of the files as read, with the gateway's
  // SystemConfig.cfg beside them, so that a planner can work on it too.
  stage = std::string("reading ") + controller::SYSTEM;
  controller::DocumentBytes as_read;
  for (int i = 0; i < 3; ++i) as_read[TEMPLATE_FILES[i].name] = raw[i];
  as_read[controller::CONFIG_FILES[2].name] = host.read_file(controller::SYSTEM);
  stage = "the local backup";
  const std::string backup = common::utf8_of(controller::write_backup(
      controller::BackupLayout::BulkAdd, common::path_from_utf8(env.app_dir),
      controller::command_line_backup("klimora-bulkadd", host_name, host.transport().fingerprint(),
                                      env.clock.local_stamp(), as_read)));
  out << "\nbackup: " << backup << "\n";

  // 23-25. Through the replace transaction: all three files and the
  // schedules, or every replaced file put back.
  stage = "looking for a schedule to copy";
  const std::optional<json::Value> schedule = controller::read_schedule_template(host.files());
  stage = "writing to " + host_name;
  std::vector<controller::Replacement> files;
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
    out << failed_write_text(done.report, files, "") << "本地备份：" << backup << "\n" << std::flush;
    host.close();
    if (common::HoldInterrupts::pending()) {
      out << controller::processor_state_text(done.report, file_names) << "\n";
      throw common::Interrupted{};
    }
    throw common::ExitRequest(1);
  }
  if (common::HoldInterrupts::pending()) {
    host.close();
    out << controller::processor_state_text(done.report, file_names) << "\n";
    throw common::Interrupted{};
  }
  for (int i = 0; i < 3; ++i) out << "  wrote " << files[i].path << " (" << fresh[i].size() << " bytes)\n";
  out << "  wrote " << done.schedules << " schedule file(s)" << (schedule ? "（照抄现场模板）" : "（空计划）") << "\n";

  // 26.
  host.close();
  out << "\nDone. Restart the CH app (or reboot the processor) so it reloads the config.\n";
}

}  // namespace

std::string ask_password(common::Terminal& term, std::ostream& out) {
  std::optional<std::string> typed = common::read_secret(term, out, common::password_label(), common::hidden_note());
  if (!typed && common::AtPrompt::came()) throw common::Interrupted{};
  return typed.value_or("");
}

std::string LocalClock::local_stamp() { return common::local_time_now(common::STAMP_FORMAT); }

std::optional<std::string> default_template(const BulkEnv& env) {
  std::error_code ec;
  const fs::path app = common::path_from_utf8(env.app_dir);
  for (const fs::path& p : {common::path_from_utf8(env.resource_dir) / "templates" / "bacnet-tstat",
                            app / "templates" / "bacnet-tstat",
                            fs::absolute(app / ".." / "_cp4_backup" / "_template_tstat", ec)})
    if (!p.empty() && fs::is_directory(p, ec)) return common::utf8_of(p.lexically_normal());
  return std::nullopt;
}

void interactive_setup(const Documents& live, BulkOptions& opts, common::Terminal& term, std::ostream& out) {
  const auto rows = controller::room_table(live.climate, live.locations);
  out << "\n这台主机上已有 " << rows.size() << " 个房间：\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    out << "  " << common::pad_left(std::to_string(i + 1), 2) << ") " << common::pad_right(r.name, 16) << " "
        << common::pad_right(std::to_string(r.room_id), 7) << " "
        << (r.has_climate_record ? std::string("已有暖通记录")
                                 : "将新建暖通记录（含 " + std::to_string(r.contained_count) + " 个其它设备）")
        << "\n";
  }
  out << "\n";

  if (!opts.zones) {
    const std::string answer = common::ask(term, out, "要添加几台温控器", "16");
    if (all_digits(answer) && !digits_value(answer)) throw common::ExitRequest(controller::too_many_zones(answer));
    opts.zones = digits_value(answer).value_or(16);
  }
  const int64_t zones = *opts.zones;

  if (!opts.build.rooms && !opts.build.room) {
    out << "填房间序号，多选用逗号。可以顺手写每间几台：\n"
        << "  2:6,3:4  = 第 2 个房间放 6 台，第 3 个房间放 4 台  ← 最常用\n"
        << "  1        = 全部 " << zones << " 台放进第 1 个房间\n"
        << "  1,2      = 这两个房间平摊 " << zones << " 台\n";
    std::string answer = replace_all(common::ask(term, out, "分配到哪些房间", "1"), " ", "");
    answer = replace_all(answer, "，", ",");
    std::vector<std::string> heads;
    std::vector<std::optional<int64_t>> counts;
    std::stringstream split(answer);
    for (std::string token; std::getline(split, token, ',');) {
      if (token.empty()) continue;
      token = replace_all(token, "：", ":");
      const size_t colon = token.find(':');
      std::string head = token.substr(0, colon);
      std::optional<int64_t> count;
      if (colon != std::string::npos) {
        // A count too long for 64 bits is still a count: the sum below refuses it.
        const std::string typed = common::trim(token.substr(colon + 1));
        if (all_digits(typed)) count = digits_value(typed).value_or(INT64_MAX);
      }
      if (auto pos = digits_value(head); pos && *pos >= 1 && *pos <= static_cast<int64_t>(rows.size()))
        head = rows[static_cast<size_t>(*pos - 1)].name;
      heads.push_back(std::move(head));
      counts.push_back(count);
    }
    if (heads.empty()) throw common::ExitRequest("没有选中任何房间");
    if (std::all_of(counts.begin(), counts.end(), [](auto& c) { return c.has_value(); })) {
      int64_t sum = 0;
      std::vector<std::string> parts;
      for (size_t i = 0; i < heads.size(); ++i) {
        sum = common::saturating_add(sum, *counts[i]);
        parts.push_back(heads[i] + ":" + std::to_string(*counts[i]));
      }
      if (sum != zones)
        throw common::ExitRequest("每间台数加起来是 " + std::to_string(sum) + "，但这次要加 " + std::to_string(zones) + " 台");
      opts.build.rooms = common::join(parts, ",");
    } else {
      opts.build.rooms = common::join(heads, ",");
      if (std::set<std::string>(heads.begin(), heads.end()).size() > 1)
        opts.build.room_mode = common::ask(term, out, "分发方式 1=按顺序填满  2=逐台轮流", "1") == "2" ? "cycle" : "block";
    }
  }

  if (opts.build.name_prefix == "Bac") opts.build.name_prefix = common::ask(term, out, "设备名前缀", "Bac");
}

WriteOutcome write_with_schedules(controller::Processor& processor, const std::vector<controller::Replacement>& files,
                                  const std::vector<int64_t>& load_ids, const std::optional<json::Value>& schedule) {
  WriteOutcome w;
  w.report = processor.replace(files, [&](controller::TransactionFiles& tx) {
    w.schedules = controller::upload_schedules(tx, load_ids, schedule).size();
  });
  return w;
}

std::string failed_write_text(const controller::ReplaceReport& report,
                              const std::vector<controller::Replacement>& files, const std::string& indent) {
  if (report.journal_refused) return "\n" + indent + controller::journal_refused_text(report.cause) + "\n";
  const bool at_file = report.failed < files.size();
  std::string text = "\n" + indent + "写入失败（" + (at_file ? files[report.failed].path : std::string("写计划文件时")) +
                     "）：" + report.cause + "\n";
  for (size_t i = 0; i < files.size() && i < report.states.size(); ++i)
    text += indent + "  " + files[i].path + "  " + state_text(report.states[i]) + "\n";
  if (const std::string sched = controller::schedules_text(report.extras); !sched.empty())
    text += indent + "  " + sched + "\n";
  text += indent + (controller::all_as_before(report) ? "处理器上的配置和写入前一样。" : "有文件没能恢复，请用本地备份恢复。") +
          "\n";
  return text;
}

void bulk_main(BulkOptions& opts, controller::Processor& host, common::Terminal& term, const BulkEnv& env) {
  Run run{opts, host, term, env};
  run.steps();
}

int run_bulk(BulkOptions& opts, controller::Processor& host, common::Terminal& term, const BulkEnv& env) {
  int code = 0;
  Run run{opts, host, term, env};
  try {
    run.steps();
  } catch (const common::ExitRequest& e) {
    if (e.message() && !common::trim(*e.message()).empty()) env.out << "\n" << *e.message() << "\n";
    code = e.exit_status();
  } catch (const common::Interrupted&) {
    env.out << common::aborted_text();
    code = common::INTERRUPTED_STATUS;
  } catch (const std::exception& e) {
    // One line: what failed and why. No trace, and no text of ours carries the password.
    env.err << run.stage << " failed: " << common::type_name_of(e) << ": " << e.what() << "\n";
    code = 1;
  }
  host.close();
  if (opts.no_arguments && code != common::INTERRUPTED_STATUS) {
    env.out << "\n按回车关闭窗口" << std::flush;
    term.read_line();
  }
  env.out << std::flush;
  return code;
}

}  // namespace klimora::climate_bulk_add
