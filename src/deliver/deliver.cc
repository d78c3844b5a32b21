#include "deliver/deliver.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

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
using common::pad_right;

namespace {

const char* const CANCELLED = "\n已取消。";
constexpr size_t LISTED_THERMOSTATS = 20;

std::string read_local(const fs::path& path) { return common::read_local_file_or(path, "模板文件缺失："); }

std::string padded(int64_t n, size_t width) { return pad_right(std::to_string(n), width); }

// The position (from 1) of the first room that can take thermostats: the
// whole-house row is a summary the console never assigns to. The first row
// when every row is one.
size_t first_assignable_row(const std::vector<controller::RoomRow>& rows) {
  for (size_t i = 0; i < rows.size(); ++i)
    if (!controller::is_whole_house(rows[i].room_id, rows[i].name)) return i + 1;
  return 1;
}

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
    common::AtPrompt guard;
    std::optional<std::string> answer = common::ask_line(term, out, prompt, fallback);
    if (!answer) throw common::ExitRequest(CANCELLED);
    return *answer;
  }
  std::string ask_secret(std::string_view prompt) {
    common::AtPrompt guard;
    std::optional<std::string> answer = common::read_secret(term, out, prompt);
    if (!answer) throw common::ExitRequest(CANCELLED);
    return common::trim(*answer);
  }
  bool unattended() const { return opts.dry_run || opts.apply || opts.yes; }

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
  step(out, 1, "连接 Crestron Home");
  const auto profile = climate_bulk_add::load_profile(common::utf8_of(common::path_from_utf8(env.app_dir) / climate_bulk_add::PROFILE_NAME));
  auto remembered = [&](const char* key) { return profile.count(key) ? profile.at(key) : std::string(); };
  host_name = opts.host ? *opts.host : ask("主机地址", remembered("host"));
  const std::string last_user = remembered("user");
  const std::string user = opts.user ? *opts.user : ask("SSH 用户名", last_user.empty() ? "admin" : last_user);
  std::string password = opts.password ? *opts.password : ask_secret("SSH 密码");
  if (host_name.empty()) throw common::ExitRequest("必须给出主机地址");

  out << "\n    正在连接 " << host_name << " ...\n";
  try {
    host.open(host_name, user, password);
  } catch (const controller::LinkError& e) {
    common::wipe(password);
    if (e.is_auth()) {
      bad(out, "用户名或口令不对");
      throw common::ExitRequest(2);
    }
    std::string shown = host_name + ":22";
    try {
      shown = controller::host_port_text(controller::parse_host_port(host_name));
    } catch (const std::exception&) {
    }
    bad(out, "连不上 " + shown + "（" + e.what() + "）");
    out << "         现场先确认这台处理器地址对不对、22 端口通不通。\n";
    throw common::ExitRequest(2);
  }
  common::wipe(password);
  ok(out, "SSH 已连接");
  // A write a dead writer left half-done is settled before anything is read.
  controller::settle_for_command_line(host.files(), out, true, env.app_dir, host_name);

  std::string raw[3];
  live = read_documents(raw);
  // A damaged document is never built on: its undecodable bytes would be
  // written back changed, renaming devices nobody touched.
  for (int i = 0; i < 3; ++i)
    if (auto damaged = controller::damaged_file_problem(TEMPLATE_FILES[i].name, raw[i])) throw common::ExitRequest(*damaged);
  out << "    已有房间  " << controller::location_rooms_of(live.locations).size() << " 个\n";
}

void Run::choose_rooms() {
  step(out, 2, "分配到房间");
  rows = controller::room_table(live.climate, live.locations);
  if (rows.empty()) throw common::ExitRequest("这台 CH 上没有任何房间。请先在 CH App 里建好房间再运行本工具。");
  out << "    这台 CH 现有 " << rows.size() << " 个房间：\n\n";
  out << "    " << pad_right("#", 4) << " " << pad_right("房间", 20) << " " << pad_right("roomID", 10) << " 暖通记录\n";
  for (size_t i = 0; i < rows.size(); ++i)
    out << "    " << padded(static_cast<int64_t>(i + 1), 4) << " " << pad_right(rows[i].name, 20) << " "
        << padded(rows[i].room_id, 10) << " " << (rows[i].has_climate_record ? "已有" : "将新建") << "\n";

  std::string spec;
  if (opts.rooms) {
    spec = *opts.rooms;
    out << "\n    命令行指定：" << spec << "\n";
  } else if (opts.room && *opts.room != 0) {
    spec = std::to_string(*opts.room);
    out << "\n    命令行指定 roomID：" << spec << "\n";
  } else if (unattended()) {
    const size_t first = first_assignable_row(rows);
    spec = std::to_string(first);
    out << "\n    未指定房间，全部放进第 " << first << " 个（" << rows[first - 1].name << "）\n";
  } else {
    out << "\n    输入房间序号，用逗号分隔；" << ZONES << " 台会按顺序填满。\n"
        << "    要指定每间几台就写成 2:6,3:4（第 2 间 6 台、第 3 间 4 台）。\n";
    spec = ask("这 " + std::to_string(ZONES) + " 台放到哪些房间", std::to_string(first_assignable_row(rows)));
  }
  spec = rewrite_positions(spec, rows);

  const climate_bulk_add::RoomCounts split = climate_bulk_add::room_counts(spec);
  const auto resolved = climate_bulk_add::resolve_rooms(common::join(split.names, ","), live.locations);

  std::string mode;
  if (opts.room_mode) {
    mode = *opts.room_mode;
  } else if (unattended()) {
    mode = "block";
  } else {
    out << "\n    分发方式：\n"
        << "      1 = 按顺序填满（前几个填满再放下一个）\n"
        << "      2 = 逐台轮流（每间房一台一台往下轮）\n";
    mode = ask("选择", "1") == "1" ? "block" : "cycle";
  }

  const RoomPlan plan = room_totals(split, resolved, ZONES, mode);
  out << "\n";
  for (const RoomTotal& t : plan.totals) out << "        " << pad_right(t.name, 20) << " " << t.zones << " 台\n";
  if (plan.resolved > 1) {
    out << "\n";
    ok(out, "多房间：已按房间分别写入，重启后会各自保留（台架已验证）。");
  }

  build_opts.rooms = spec;
  build_opts.room = opts.room;
  build_opts.room_mode = mode;
}

climate_bulk_add::BuildResult Run::check_and_confirm(bool& done) {
  step(out, 3, "确认写入内容");
  const std::vector<Thermostat> existing = existing_thermostats(live.climate, live.devices);
  if (!existing.empty()) {
    warn(out, "这台 CH 里已经有 " + std::to_string(existing.size()) + " 台 BACnet 温控器，会被本次写入替换：");
    for (size_t i = 0; i < existing.size() && i < LISTED_THERMOSTATS; ++i)
      out << "           " << pad_right(existing[i].name, 10) << " devID " << pad_right(existing[i].id, 8)
          << " BACnet " << existing[i].instance << "\n";
  }

  climate_bulk_add::BuildOptions& b = build_opts;

  Documents tmpl;
  json::Value* tdocs[3] = {&tmpl.climate, &tmpl.devices, &tmpl.locations};
  for (int i = 0; i < 3; ++i)
    *tdocs[i] = json::parse_bytes(read_local(common::path_from_utf8(template_dir(env)) / TEMPLATE_FILES[i].name),
                                  json::Utf8Errors::Drop);

  climate_bulk_add::BuildResult built;
  try {
    built = climate_bulk_add::build(tmpl, live, ZONES, b);
  } catch (const common::ExitRequest& e) {
    bad(out, e.message() && !e.message()->empty() ? *e.message() : std::string("生成失败"));
    throw;
  }
  const std::vector<std::string> problems = climate_bulk_add::gate(built.docs, ZONES, built.plan);
  if (!problems.empty()) {
    bad(out, "生成结果没通过自检，未写入任何数据：");
    for (const auto& p : problems) out << "           · " << p << "\n";
    throw common::ExitRequest(4);
  }

  std::map<int64_t, std::string> names;
  for (const auto& r : rows) names.emplace(r.room_id, r.name);
  out << "\n    " << pad_right("区", 4) << " " << pad_right("房间", 10) << " " << pad_right("名称", 10) << " "
      << pad_right("CH devID", 9) << " " << pad_right("loadID", 8) << " BACnet 设备\n";
  for (const auto& r : built.plan)
    out << "    " << padded(r.n, 4) << " "
        << pad_right(names.count(r.room_id) ? names.at(r.room_id) : std::to_string(r.room_id), 10) << " "
        << pad_right(r.name, 10) << " " << padded(r.dev_id, 9) << " " << padded(r.load_id, 8) << " " << r.obj_id
        << "\n";

  if (opts.dry_run) {
    const fs::path dir = common::path_from_utf8(*opts.dry_run);
    fs::create_directories(dir);
    const json::Value* docs[3] = {&built.docs.climate, &built.docs.devices, &built.docs.locations};
    for (int i = 0; i < 3; ++i) controller::write_local_file(dir / TEMPLATE_FILES[i].name, json::dumps_like_ch(*docs[i]));
    for (const auto& r : built.plan)
      controller::write_local_file(dir / controller::schedule_file_name(r.load_id),
                                   controller::schedule_blob(r.load_id, std::nullopt));
    out << "\n";
    ok(out, "已生成到 " + *opts.dry_run + "（没有写入处理器）");
    done = true;
    return built;
  }
  if (!opts.apply && !opts.yes) {
    out << "\n";
    if (common::lower_ascii(ask("写入这台处理器吗？输入 y 确认", "n")) != "y") {
      out << "    已取消，处理器未被改动。\n";
      done = true;
    }
  }
  return built;
}

void Run::write(const climate_bulk_add::BuildResult& built) {
  step(out, 4, "写入");
  try {
    writing.emplace(env.app_dir, host_name);
  } catch (const controller::WriterBusy& e) {
    bad(out, e.what());
    throw common::ExitRequest(1);
  }
  std::string raw[3];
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
  fs::path here = fs::absolute(common::path_from_utf8(env.app_dir)).lexically_normal();
  if (here.filename().empty()) here = here.parent_path();  // a trailing separator
  backup_shown = common::utf8_of(backup.lexically_relative(here.parent_path()));
  if (backup_shown.empty()) backup_shown = common::utf8_of(backup);
  ok(out, "原配置已备份到 " + backup_shown);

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
    common::HoldInterrupts hold;
    done = climate_bulk_add::write_with_schedules(host, files, load_ids, schedule);
  }
  if (done.report.journal_refused) {
    bad(out, controller::journal_refused_text(done.report.cause));
    throw common::ExitRequest(1);
  }
  if (!done.report.ok) {
    // The transaction has put back what it replaced; say where each file stands.
    const std::string where = done.report.failed < files.size() ? names[done.report.failed] : "计划文件";
    bad(out, "写入 " + where + " 时出错：" + done.report.cause);
    out << "         " << controller::states_text(done.report, names) << "\n";
    out << "         "
        << (controller::all_as_before(done.report) ? "处理器上的配置和写入前一样。" : "有文件没能恢复，请用本地备份恢复。")
        << "\n";
    out << "    原配置在 " << backup_shown << "。\n";
    if (common::HoldInterrupts::pending()) {
      out << "    " << controller::processor_state_text(done.report, names) << "\n";
      throw common::Interrupted{};
    }
    throw common::ExitRequest(1);
  }
  for (const auto& n : names) ok(out, "已写入 " + n);
  if (common::HoldInterrupts::pending()) {
    out << "    " << controller::processor_state_text(done.report, names) << "\n";
    throw common::Interrupted{};
  }

  std::string again[3];
  const Documents back = read_documents(again);
  const size_t found = existing_thermostats(back.climate, back.devices).size();
  if (found != static_cast<size_t>(ZONES)) {
    bad(out, "回读不一致：配置里只有 " + std::to_string(found) + " 台，应为 " + std::to_string(ZONES) + " 台");
    out << "    原配置在 " << backup_shown << "，可以让 CH 恢复后再试。\n";
    throw common::ExitRequest(6);
  }
  ok(out, "回读确认：" + std::to_string(found) + " 台都在配置里");
  // Written and read back: the journal has nothing left to guard.
  if (auto said = controller::end_write_or_say(host.files()); !said.empty()) bad(out, said);
}

void Run::finish() {
  step(out, 5, "完成");
  out << "    16 台温控器已写入这台 CH。\n\n"
      << "    还差一步：**重启处理器**，CH 才会读入新配置。\n"
      << "    重启约 3 分钟。现在重启吗？\n\n";
  if (opts.no_reboot) {
    out << "    本次带 --no-reboot，没有重启。稍后自行重启：\n"
        << "    Toolbox 控制台输入 reboot，或者断电重上。\n";
    return;
  }
  if (common::lower_ascii(ask("输入 y 立即重启", "y")) == "y") {
    try {
      host.reboot();
    } catch (const std::exception&) {
      // Not sent: the operator reboots by hand, as after --no-reboot.
    }
    ok(out, "重启命令已发出，约 3 分钟后回来在 CH App 里看");
  } else {
    out << "    稍后自行重启：Toolbox 控制台输入 reboot，或断电重上。\n";
  }
}

}  // namespace

std::string template_dir(const DeliverEnv& env) {
  return common::utf8_of(common::path_from_utf8(env.here) / "templates" / "bacnet-tstat");
}

int run_deliver(const DeliverOptions& opts, controller::Processor& host, common::Terminal& term,
                const DeliverEnv& env) {
  std::error_code ec;
  if (!fs::is_directory(common::path_from_utf8(template_dir(env)), ec)) {
    env.out << "缺少模板目录：" << template_dir(env) << "\n"
            << "模板是单台温控器的形状，随工具一起发布，不应缺失。\n";
    return 1;
  }
  int code = 0;
  Run run(opts, host, term, env);
  try {
    title(env.out, "Zonara（16 区）· 现场交付");
    env.out << "  16 个温控区，一次写入 Crestron Home。\n";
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
    bad(env.out, std::string("出现意外错误：") + common::type_name_of(e) + ": " + e.what());
    code = 1;
  }
  host.close();
  if (env.own_window && code != common::INTERRUPTED_STATUS) {
    env.out << "\n按回车关闭窗口" << std::flush;
    term.read_line();
  }
  env.out << std::flush;
  return code;
}

}  // namespace klimora::deliver
