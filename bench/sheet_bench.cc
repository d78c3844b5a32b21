// The hand-over sheet of a processor with 41,842 zones (every zone whose
// seven objects fit below the largest BACnet instance), from the documents'
// bytes to the console's answer, two ways:
//   whole     the reply as it used to be: every zone as JSON and the whole
//             CSV inside the same reply, written out at once;
//   streamed  the reply the page asks for now (one page of the table) and
//             the CSV produced and handed on piece by piece.
// Each runs in a process of its own, so that one's peak memory does not hide
// the other's; the peak is the process's resident high-water mark.
//   build-release/bench/sheet_bench [zones]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench_util.h"
#include "json/json.h"
#include "native_build/handover_sheet.h"

namespace {

using namespace klimora;
using Clock = std::chrono::steady_clock;

constexpr int ROOMS = 400;
constexpr size_t PAGE = 100;  // the page's usual page of the table

// The climate and locations documents of `zones` bound thermostats, each
// with its load in one of ROOMS rooms, written once into /tmp.
std::string documents(int zones) {
  const std::string dir = "/tmp/klimora-bench-sheet-" + std::to_string(zones);
  const std::string cfg = dir + "/ClimateSystem.cfg", loc = dir + "/Locations.json";
  if (access(cfg.c_str(), R_OK) == 0 && access(loc.c_str(), R_OK) == 0) return dir;
  if (std::system(("mkdir -p " + dir).c_str()) != 0) throw std::runtime_error("cannot make " + dir);
  const int caps[10][2] = {{1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 3}, {6, 2}, {27, 5}, {28, 4}, {81, 6}, {82, 6}};
  std::string devices = "{\"$id\": \"1\"", loads = "{\"$id\": \"2\"";
  int ref = 10;
  for (int z = 1; z <= zones; ++z) {
    const int64_t base = 10000 + 100 * int64_t{z} + 1;
    const int dev_ref = ref++, load_ref = ref++;
    const std::string id = std::to_string(100000 + z), load_id = std::to_string(200000 + z);
    devices += ", \"" + id + "\": {\"$id\": \"" + std::to_string(dev_ref) + "\", \"ID\": " + id + ", \"name\": \"" +
               (z % 97 == 0 ? "=区 " : "区 ") + std::to_string(z) + " 温控\", \"load\": {\"$ref\": \"" +
               std::to_string(load_ref) + "\"}, \"DeviceSpec\": {\"ObjectId\": 6688, \"Capabilities\": {";
    for (int c = 0; c < 10; ++c)
      devices += std::string(c ? ", " : "") + "\"c" + std::to_string(c) + "\": {\"Capability\": " +
                 std::to_string(caps[c][0]) + ", \"ObjectId\": " + std::to_string(base + caps[c][1]) + "}";
    devices += "}}}";
    loads += ", \"" + load_id + "\": {\"$id\": \"" + std::to_string(load_ref) + "\", \"ID\": " + load_id +
             ", \"name\": \"Load " + std::to_string(z) + "\", \"assignedRoomID\": " + std::to_string(50000 + z % ROOMS) +
             "}";
  }
  std::string climate = "{\"devices\": " + devices + "}, \"loads\": " + loads + "}}";
  std::string locations = "{\"Locations\": [";
  for (int r = 0; r < ROOMS; ++r)
    locations += std::string(r ? ", " : "") + "{\"RegistryId\": " + std::to_string(50000 + r) + ", \"Name\": \"房间 " +
                 std::to_string(r) + ", 二层\"}";
  locations += "]}";
  std::ofstream(cfg, std::ios::binary) << climate;
  std::ofstream(loc, std::ios::binary) << locations;
  return dir;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One way, in this process: prints "<build s> <answer s> <reply bytes> <csv bytes>".
int run_mode(const std::string& mode, const std::string& dir) {
  const auto t0 = Clock::now();
  json::Value climate = json::parse_bytes(bench::read_file(dir + "/ClimateSystem.cfg"), json::Utf8Errors::Replace);
  json::Value locations = json::parse_bytes(bench::read_file(dir + "/Locations.json"), json::Utf8Errors::Replace);
  native_build::HandoverSheet sheet =
      native_build::handover_sheet(climate, locations, "10.0.0.9:22", "2027-01-15 08:00:00");
  // The console now lets the documents go once the sheet is made; it used
  // to hold them until the reply was sent.
  if (mode != "whole") climate = locations = json::Value();
  const double built = since(t0);
  const auto t1 = Clock::now();
  size_t reply = 0, csv = 0;
  FILE* sink = std::fopen("/dev/null", "wb");
  if (mode == "whole") {
    json::Value out = native_build::sheet_json(sheet);
    out.as_object().set("csv", native_build::sheet_csv(sheet));
    json::Value envelope = out;  // the reply's envelope took a copy
    envelope.as_object().set("ok", true);
    const std::string text = json::dump_spaced(envelope);
    reply = text.size();
    csv = out.find("csv")->as_string().size();
    std::fwrite(text.data(), 1, text.size(), sink);
  } else {
    const std::string text = json::dump_spaced(native_build::sheet_json(sheet, 0, PAGE));
    reply = text.size();
    std::fwrite(text.data(), 1, text.size(), sink);
    native_build::write_sheet_csv(sheet, [&](std::string_view piece) {
      csv += piece.size();
      return std::fwrite(piece.data(), 1, piece.size(), sink) == piece.size();
    });
  }
  std::fclose(sink);
  std::printf("%.3f %.3f %zu %zu\n", built, since(t1), reply, csv);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return run_mode(argv[1], argv[2]);
  const int zones = argc > 1 ? std::atoi(argv[1]) : 41842;
  const std::string dir = documents(zones);
  std::printf("hand-over sheet, %d zones (%d objects); documents in %s\n", zones, zones * 7, dir.c_str());
  std::printf("%-9s %9s %9s %9s %12s %12s %10s\n", "way", "total s", "build s", "answer s", "reply bytes", "csv bytes",
              "peak MB");
  for (const char* mode : {"whole", "streamed"}) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    const auto t = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      execl("/proc/self/exe", argv[0], mode, dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char line[256] = {0};
    ssize_t n = read(fds[0], line, sizeof line - 1);
    close(fds[0]);
    int status = 0;
    rusage use{};
    wait4(pid, &status, 0, &use);
    const double total = since(t);
    double built = 0, answered = 0;
    size_t reply = 0, csv = 0;
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(line, "%lf %lf %zu %zu", &built, &answered, &reply, &csv) != 4) {
      std::printf("%-9s failed\n", mode);
      continue;
    }
    std::printf("%-9s %9.2f %9.2f %9.2f %12zu %12zu %10.1f\n", mode, total, built, answered, reply, csv,
                static_cast<double>(use.ru_maxrss) / 1024.0);
  }
  return 0;
}
