// klimora-native: the native planner from a terminal.
#include <ctime>
#include <exception>
#include <iostream>

#include "common/app_dir.h"
#include "common/cli.h"
#include "controller/file_ops.h"
#include "controller/schedules.h"
#include "controller/ssh_link.h"
#include "native_build/native_cli.h"
#include "native_build/native_template.h"
#include "native_build/plan_error.h"

namespace {

using namespace klimora;

// The processor over SSH; one link per open().
class SshHost : public native_build::NativeHost {
 public:
  SshHost(std::string host, std::string user, std::string password)
      : host_(std::move(host)), user_(std::move(user)), password_(std::move(password)) {}
  void open() override { link_.emplace(controller::connect_native(host_, user_, password_)); }
  std::string read_text(std::string_view path) override { return controller::read_text(link_->sftp(), path); }
  void upload(std::string_view path, std::string_view bytes) override { controller::upload(link_->sftp(), path, bytes); }
  size_t write_schedules(const json::Value& climate, const std::set<int64_t>& created) override {
    return controller::write_native_schedules(link_->sftp(), climate, created).size();
  }
  void close() noexcept override {
    if (link_) link_->close();
    link_.reset();
  }

 private:
  std::string host_, user_, password_;
  std::optional<controller::Link> link_;
};

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  native_build::NativeOptions o;
  CLI::App app{"klimora-native"};
  app.add_option("--host", o.host, "address of the processor")->required();
  app.add_option("--user", o.user, "SSH user name")->capture_default_str();
  app.add_option("--password", o.password, "SSH password")->required();
  app.add_option("--zones", o.zones, "总共要几台（含已经在跑的那台）")->capture_default_str();
  app.add_option("--template", o.template_path, "本地模板文件（默认 templates/bacnet-native/template.json）");
  app.add_option("--template-dev", o.template_dev, "本地没模板时，从主机上这台的配置就地取材");
  app.add_option("--rooms", o.rooms, "逗号分隔的 roomid，留空=自动读现有的");
  app.add_option("--prefix", o.prefix, "名字用 Bac01/Bac02 这种，留空=按房间名");
  app.add_option("--dry-run", o.dry_run, "只生成到本地目录，不碰主机")->type_name("DIR");
  app.add_flag("--apply", o.apply, "write to the processor");
  app.add_flag("--yes", o.yes, "confirms --apply");
  if (int status = common::parse_command_line(app, argc, argv); status >= 0) return status;

  std::string default_tpl = common::find_shipped_file(std::string(native_build::NATIVE_TPL))
                                .value_or(common::app_dir() + "/" + std::string(native_build::NATIVE_TPL));
  SshHost host(o.host, o.user, o.password);
  native_build::NativeRunEnv env{common::app_dir(), default_tpl, local_stamp(), std::cout, std::cerr};
  try {
    return native_build::run_native(o, host, env);
  } catch (const native_build::PlanError& e) {
    std::cerr << "PlanError: " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
  }
  return 1;
}
