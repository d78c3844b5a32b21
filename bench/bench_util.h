// Small helpers shared by the benchmarks: the large generated processor,
// file reading, resident memory and timing Python on the same files.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace klimora::bench {

inline std::string source_dir() {
  const char* s = std::getenv("KLIMORA_SOURCE_DIR");
  return s ? s : KLIMORA_SOURCE_DIR_DEFAULT;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A large processor (over 10 MB across the four documents), generated once
// per size into /tmp.
inline std::string large_processor(int scale = 1) {
  std::string dir = "/tmp/klimora-bench-large-x" + std::to_string(scale);
  if (access((dir + "/user/Data/Configuration/ClimateSystem.cfg").c_str(), R_OK) != 0) {
    std::string cmd = "/usr/bin/python3 " + source_dir() + "/sim/make_sample.py --preset large --rooms " +
                      std::to_string(400 * scale) + " --devices " + std::to_string(9000 * scale) +
                      " --thermostats " + std::to_string(2500 * scale) + " --seed 7 --no-lkg --out " + dir +
                      " >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("could not generate " + dir);
  }
  return dir;
}

inline std::vector<std::string> document_paths(const std::string& dir) {
  return {dir + "/user/Data/Configuration/ClimateSystem.cfg", dir + "/user/Data/Configuration/Devices.cfg",
          dir + "/user/Data/Configuration/SystemConfig.cfg", dir + "/user/Data/Subsystem/Locations.json"};
}

inline long rss_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// Best time in seconds of `body` run `rounds` times by /usr/bin/python3, with
// `paths` bound to the given files and `setup` run once before the clock.
inline double python_seconds(const std::string& body, const std::vector<std::string>& paths, int rounds,
                             const std::string& setup = "") {
  std::string script = "import time\npaths=[";
  for (const auto& p : paths) script += "'" + p + "',";
  script += "]\n" + setup + "best=1e9\nfor _ in range(" + std::to_string(rounds) + "):\n t0=time.perf_counter()\n";
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) script += " " + line + "\n";
  script += " best=min(best,time.perf_counter()-t0)\nprint(best)\n";
  std::string file = "/tmp/klimora-bench-" + std::to_string(getpid()) + ".py";
  std::ofstream(file) << script;
  FILE* p = popen(("/usr/bin/python3 " + file).c_str(), "r");
  double s = -1;
  if (p) {
    if (std::fscanf(p, "%lf", &s) != 1) s = -1;
    pclose(p);
  }
  std::remove(file.c_str());
  return s;
}

}  // namespace klimora::bench
