#include "webui/start_up.h"

#include "common/files.h"
#include "common/process.h"

namespace klimora::webui {

std::vector<std::string> start_up_problems(const common::ProgramDirs& dirs) {
  std::vector<std::string> lines;
  std::vector<std::string> missing;
  for (const char* rel : {"webui/index.html", "templates/bacnet-native/template.json"})
    if (!common::find_shipped_file(dirs, rel)) missing.push_back(rel);
  if (!missing.empty()) {
    std::string program = "klimora";
    try {
      program = common::utf8_of(common::path_from_utf8(common::executable_path()).filename());
    } catch (const std::exception&) {
    }
    std::string list;
    for (const std::string& m : missing) list += (list.empty() ? "" : "、") + m;
    lines.push_back("  缺少随工具发布的文件：" + list);
    lines.push_back("  请把下载的压缩包整个解压到一个文件夹，再运行那个文件夹里的 " + program +
                    "（只拿出 " + program + " 一个文件是用不了的）");
  }
  if (!common::folder_takes_files(dirs.app)) {
    lines.push_back("  这个文件夹不能写入：" + dirs.app);
    lines.push_back("  Klimora 要在自己的文件夹里记下处理器的主机密钥、写入前的备份和运行日志。");
    lines.push_back("  请把整个文件夹移到能写入的地方（例如「文档」或桌面）再运行，或者用安装程序安装。");
  }
  if (!lines.empty()) {
    lines.insert(lines.begin(), "  !! 启动检查没通过：");
    lines.push_back("");
  }
  return lines;
}

}  // namespace klimora::webui
