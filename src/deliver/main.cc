// klimora-deliver: the guided sixteen-zone field delivery. This file only
// wires the real parts: options, the SSH link, the terminal, the clock and
// the interrupt handler.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "climate_bulk_add/build_flags.h"
#include "climate_bulk_add/bulk_cli.h"
#include "climate_bulk_add/program.h"
#include "common/app_dir.h"
#include "common/cli.h"
#include "common/console.h"
#include "controller/processor.h"
#include "controller/ssh_link.h"
#include "deliver/deliver.h"

using namespace klimora;

int main(int argc, char** argv) {
  common::utf8_console();
  deliver::DeliverOptions o;
  CLI::App app{"Zonara（16 区）现场交付工具"};
  app.footer("不带任何参数运行就是交互向导。");
  app.add_option("--host", o.host, "CH 处理器地址");
  app.add_option("--user", o.user, "SSH 用户名");
  app.add_option("--password", o.password, "SSH 口令（不给就交互输入，不进磁盘）");
  app.add_option("--rooms", o.rooms, "房间序号或名称，逗号分隔；不给就交互选择");
  app.add_option("--room", o.room, "全部放进同一个房间（roomID）");
  app.add_option("--room-mode", o.room_mode, "block 填满 / cycle 轮流")->check(CLI::IsMember({"block", "cycle"}));
  using climate_bulk_add::BuildFlag;
  climate_bulk_add::add_build_options(app, o.build,
                                      {{BuildFlag::NamePrefix, "设备名前缀，默认 Bac -> Bac01..Bac16"},
                                       {BuildFlag::DevBase, "CH 设备号起点，默认按现有最大号自动排"},
                                       {BuildFlag::DevStep, "CH 每台预留的号位数，默认 6"},
                                       {BuildFlag::ObjBase, "BACnet 设备实例号（真机 Hosted Device = 6688）"},
                                       {BuildFlag::ObjStep, "每区设备实例步进；0 = 16 区共用 6688 这一台"},
                                       {BuildFlag::ObjectBase, "对象号基址"},
                                       {BuildFlag::Gateway, "CH BACnet 网关设备号"},
                                       {BuildFlag::Priority, "BACnet 写优先级"}},
                                      false);
  app.add_option("--dry-run", o.dry_run, "生成文件到本地目录，不写处理器")->type_name("DIR");
  app.add_flag("--apply", o.apply, "直接写入，不再确认");
  app.add_flag("--yes", o.yes, "等同 --apply");
  app.add_flag("--no-reboot", o.no_reboot, "写完不重启处理器（默认会问）");
  // Settings for tests and support, not shown in the help.
  common::HiddenSettings hidden;
  common::add_hidden_settings(app, hidden);
  if (int status = common::parse_command_line(app, argc, argv); status >= 0) return status;

  return climate_bulk_add::start_program("klimora-deliver", hidden, controller::DELIVER_GREETING_WAIT_S,
                                         [&](controller::Processor& host, common::Terminal& term,
                                             climate_bulk_add::Clock& clock, const common::ProgramDirs& dirs) {
                                           deliver::DeliverEnv env{dirs.app, dirs.resources, std::cout, std::cerr,
                                                                   clock, common::console_window_is_own()};
                                           return deliver::run_deliver(o, host, term, env);
                                         });
}
