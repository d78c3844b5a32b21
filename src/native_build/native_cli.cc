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

#include "common/files.h"
#include "common/interrupt.h"
#include "common/text.h"
#include "controller/file_ops.h"
#include "controller/journal.h"
#include "controller/paths.h"
#include "controller/schedules.h"
#include "controller/writer_lock.h"
#include "controller/zone_count.h"
#include "json/json.h"
#include "native_build/doc_util.h"
#include "native_build/plan.h"
#include "native_build/selfcheck.h"

namespace klimora::native_build {

namespace fs = std::filesystem;

namespace {

constexpr const auto& CLUSTER = controller::CONFIG_FILES;

// A local file that is not there is missing; one that is there but cannot
// be read (a folder, no permission, a read error) raises with the reason.
std::optional<std::string> read_local(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(common::path_from_utf8(path), ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  auto unreadable = [&](const std::string& why) {
    return std::runtime_error("模板文件 " + path + " 存在，但读不出来（" + why + "），请检查它的权限或换一个文件");
  };
  if (!fs::is_regular_file(st)) throw unreadable("不是普通文件");
  std::ifstream in(common::path_from_utf8(path), std::ios::binary);
  if (!in) throw unreadable(std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw unreadable("读取出错");
  return s.str();
}

// A planned document written straight to a local file, never held whole as
// text; its size in bytes.
size_t write_local_document(const fs::path& file, const json::Value& doc) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  const size_t size = out ? json::dump_json_to(doc, out) : 0;
  out.close();
  if (!out) throw std::runtime_error("写不进 " + common::utf8_of(file));
  return size;
}

void write_local(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("写不进 " + common::utf8_of(file));
}

// The journal of a write that went through goes; one that will not go is
// found and finished at the next connect.
void end_write_quietly(controller::Processor& host, const NativeRunEnv& env) {
  if (auto said = controller::end_write_or_say(host.files()); !said.empty()) env.out << "!! " << said << "\n";
}

int end_run(const NativeRunEnv& env, std::string_view message) {
  env.err << message << "\n";
  return 1;
}

// Room ids from --rooms, each kept when a location has it.
std::vector<int64_t> rooms_from_option(std::string_view option, const std::unordered_map<int64_t, std::string>& names) {
  std::vector<int64_t> out;
  for (const std::string& item : common::comma_items(option)) {
    json::Value text(item);
    auto rid = to_int(&text);
    if (!rid) throw std::invalid_argument("--rooms 里的 " + item + " 不是整数");
    if (names.count(*rid)) out.push_back(*rid);
  }
  return out;
}

std::vector<int64_t> processor_rooms(const json::Value& locations) {
  std::vector<int64_t> out;
  const json::Value* arr = locations.find("Locations");
  if (!arr || !arr->is_array()) return out;
  for (const auto& loc : arr->as_array())
    if (loc.is_object())
      if (auto rid = strict_int(loc.find("RegistryId")); rid && *rid != WHOLE_HOUSE_ID) out.push_back(*rid);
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
    out.refusal = controller::ZONES_NOT_POSITIVE;
    return out;
  }
  // A count too large for 64 bits is refused as typed, never wrapped or cut.
  const auto value = digits_value(digits);
  if (!value) {
    out.refusal = controller::too_many_zones(text);
    return out;
  }
  out.zones = *value;
  if (auto refusal = controller::zone_count_refusal(*value)) out.refusal = *refusal;
  return out;
}

int run_native(const NativeOptions& opts, controller::Processor& host, const NativeRunEnv& env) {
  if (opts.sheet) return run_sheet(opts, host, env);
  // 1. A zone count the processor cannot hold is refused before any link.
  if (auto refusal = controller::zone_count_refusal(opts.zones)) return end_run(env, *refusal);

  // 2. Read the four documents over one link. Sound bytes are parsed as they
  // are; the bytes as read are kept only for a write, which backs them up and
  // puts them back on a failure.
  const bool writing = opts.apply && !opts.dry_run;
  std::vector<std::string> raw;
  std::vector<std::string> damaged;
  json::Value docs = json::Value::object();
  // The climate document's largest `$id`, learnt while reading it: the
  // planner need not walk the document for it.
  std::optional<int64_t> climate_max_id;
  host.open();
  try {
    // A write a dead writer left half-done is settled before anything is read.
    controller::settle_for_command_line(host.files(), env.out, writing, env.app_dir, opts.host, opts.journal);
    DocumentFeed feed(host);
    for (size_t i = 0; i < CLUSTER.size(); ++i) {
      const auto& d = CLUSTER[i];
      std::string bytes = feed.take(i);
      // A damaged document is never planned on: its undecodable bytes would
      // be written back changed.
      if (auto p = controller::damaged_file_problem(d.name, bytes)) damaged.push_back(*p);
      json::ReadFacts facts;
      docs.as_object().set(d.name, json::parse_bytes(bytes, json::Utf8Errors::Replace, facts));
      if (d.name == CLIMATE_FILE) climate_max_id = facts.max_id;
      raw.push_back(writing ? std::move(bytes) : std::string());
    }
  } catch (...) {
    host.close();
    throw;
  }
  host.close();
  if (!damaged.empty()) {
    for (const auto& p : damaged) env.out << "!! " << p << "\n";
    return end_run(env, "校验不通过，未写入");
  }

  // 3. Template: the local file, else one captured from the processor.
  const std::string tpl_path = opts.template_path.value_or(env.default_template);
  std::string tpl_label;
  NativeTemplate tpl;
  std::optional<std::string> tpl_bytes;
  try {
    tpl_bytes = read_local(tpl_path);
  } catch (const std::runtime_error& e) {
    return end_run(env, e.what());
  }
  if (auto bytes = tpl_bytes) {
    tpl = load_native_template(*bytes, tpl_path);
    tpl_label = "本地 " + tpl_path;
  } else {
    if (!opts.template_dev || *opts.template_dev == 0)
      return end_run(env, "本地没有模板文件，请给 --template-dev 指定主机上已配好的那台");
    tpl = template_from_host(docs, *opts.template_dev);
    env.out << "用主机上设备 " << *opts.template_dev << " 就地取材当模板\n";
    tpl_label = "主机设备 " + int_text(*opts.template_dev);
  }

  // 4. Rooms.
  const json::Value& locations = *docs.find(LOCATIONS_FILE);
  const auto names = room_names(locations);
  std::vector<int64_t> rooms = opts.rooms.empty() ? processor_rooms(locations) : rooms_from_option(opts.rooms, names);
  if (rooms.empty()) return end_run(env, "找不到可用房间");

  // 5. Distribution, rooms filled one after another.
  const std::vector<int64_t> counts = spread(opts.zones, rooms.size());
  json::Array spec;
  for (size_t i = 0; i < rooms.size(); ++i) spec.push_back(json::Object{{"id", rooms[i]}, {"count", counts[i]}});
  const std::vector<int64_t> assign = expand_assign(opts.zones, json::Value(std::move(spec)));

  // 6. Plan. The documents as read are not needed afterwards: the plan takes them over.
  NativePlan plan =
      plan_native(std::move(docs), opts.zones, assign, tpl, opts.prefix, std::nullopt, {}, climate_max_id);

  // 7. Print.
  std::map<int64_t, int64_t> per_room;
  for (int64_t rid : assign) ++per_room[rid];
  std::vector<std::string> room_cells;
  for (int64_t rid : rooms) room_cells.push_back(names.at(rid) + "(" + int_text(per_room[rid]) + ")");
  env.out << "模板：" << tpl_label << "\n";
  env.out << "房间：" << common::join(room_cells, ", ") << "\n";
  env.out << "新增 " << plan.added << " 台\n\n";
  env.out << cell("区", 4) << " " << cell("设备号", 8) << " " << cell("负载号", 8) << " " << cell("房间", 8) << " "
          << cell("对象基址", 10) << " " << cell("名称", 16) << "\n";
  for (const auto& row : plan.plan) {
    env.out << cell(int_text(row.zone), 4) << " " << cell(int_text(row.dev_id), 8) << " "
            << cell(row.load_id ? int_text(*row.load_id) : "None", 8) << " " << cell(int_text(row.room_id), 8) << " "
            << cell(int_text(row.object_base), 10) << " " << cell(row.name, 16) << (row.exists ? " (已存在)" : "")
            << "\n";
  }
  env.out << "\n";

  // 8, 9. Nothing with problems is written anywhere.
  if (!plan.problems.empty()) {
    for (const auto& p : plan.problems) env.out << "!! " << p << "\n";
    return end_run(env, "校验不通过，未写入");
  }
  env.out << "校验通过：$id 无重复，$ref 全部可解析\n";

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
      env.out << "写出 " << common::utf8_of(common::path_from_utf8(*opts.dry_run) / std::string(CLUSTER[i].name)) << "  (" << sizes[i]
              << " 字节)\n";
    }
    return 0;
  }
  // 11, 12.
  if (!opts.apply) {
    env.out << "\n只生成不写入。加 --apply --yes 才会写回主机。\n";
    return 0;
  }
  if (!opts.yes) return end_run(env, "--apply 需要同时给 --yes");
  const std::vector<PayloadFile> payload = payload_of(plan);

  // One writer of this processor at a time, from the backup to the reboot.
  std::optional<controller::WriterLock> lock;
  try {
    lock.emplace(env.app_dir, opts.host);
  } catch (const controller::WriterBusy& e) {
    return end_run(env, e.what());
  }

  // 13. Backup of the texts as read.
  // A folder of its own, even for a run started in the same second.
  const fs::path app = common::path_from_utf8(env.app_dir);
  fs::create_directories(app);
  fs::path bak;
  for (int n = 1;; ++n) {
    bak = app / ("_bak_native_" + env.stamp + (n == 1 ? std::string() : "-" + std::to_string(n)));
    if (fs::create_directory(bak)) break;
  }
  for (size_t i = 0; i < raw.size(); ++i) write_local(bak / std::string(CLUSTER[i].name), raw[i]);
  env.out << "原文件已备份到 " << common::utf8_of(bak) << "\n";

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
    env.out << controller::processor_state_text(report, file_names) << "\n" << common::ABORTED_TEXT << std::flush;
    return common::INTERRUPTED_STATUS;
  }
  if (!report.ok) {
    const auto& r = report;
    if (r.journal_refused)
      return end_run(env, controller::journal_refused_text(r.cause) + "原文件备份在 " + common::utf8_of(bak));
    std::string what = r.failed < file_names.size() ? "写入 " + file_names[r.failed] : std::string("写入计划文件");
    return end_run(env, what + " 失败（" + r.cause + "）。" + controller::states_text(r, file_names) +
                            (controller::all_as_before(r) ? "处理器上的配置和写入前一样。" : "") + "原文件备份在 " +
                            common::utf8_of(bak));
  }
  for (size_t i = 0; i < payload.size(); ++i)
    env.out << "已写入 " << CLUSTER[i].path << "  (" << payload[i].text.size() << " 字节)\n";
  env.out << "已写入 " << schedules << " 个计划文件（ClimateScheduler_*.dat）\n";

  // 17. The processor loads the configuration only after a reboot, which is the operator's call.
  env.out << "\n写入完成。**必须重启 CP4-R** 才会加载。\n";
  return 0;
}

}  // namespace klimora::native_build
