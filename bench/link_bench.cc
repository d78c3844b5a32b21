// The link's whole-file speed over a slow line: connect, read the four
// documents, then replace each of them with upload. Driven by link_bench.py,
// which puts a delaying proxy in front of the simulator and times OpenSSH's
// sftp on the same files. The password comes from KLIMORA_BENCH_PASSWORD.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "controller/file_ops.h"
#include "controller/paths.h"
#include "controller/ssh_link.h"

using namespace klimora::controller;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: link_bench HOST:PORT USER KNOWN_HOSTS  (password in KLIMORA_BENCH_PASSWORD)\n");
    return 2;
  }
  const char* pw = std::getenv("KLIMORA_BENCH_PASSWORD");
  if (!pw) return 2;
  ConnectOptions o;
  o.greeting_wait_s = 30;
  o.known_hosts = argv[3];
  const std::vector<std::string> docs = {CFG, DEV, SYS, LOC};
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  std::vector<std::string> bytes;
  size_t total = 0;
  {
    Link link = connect(argv[1], argv[2], pw, o);
    for (const auto& d : docs) {
      bytes.push_back(link.sftp().read_file(d));
      total += bytes.back().size();
    }
  }
  auto t1 = clock::now();
  {
    Link link = connect(argv[1], argv[2], pw, o);
    for (size_t i = 0; i < docs.size(); ++i) upload(link.sftp(), docs[i], bytes[i]);
  }
  auto t2 = clock::now();
  std::printf("read %.3f write %.3f bytes %zu\n", std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count(), total);
  return 0;
}
