// The link's whole-file speed: read the four documents, then replace each of
// them with upload. Driven by link_bench.py, which times OpenSSH's sftp on
// the same files in the same rounds.
//
//   link_bench HOST:PORT USER KNOWN_HOSTS    over SSH (password in KLIMORA_BENCH_PASSWORD)
//   link_bench --pipe ROOT [PROGRAM ARG...]  over a local sftp-server on a pipe, the
//                                            documents under ROOT; PROGRAM (default
//                                            OpenSSH's sftp-server) may be a relay that
//                                            delays the bytes and starts the server
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/heap.h"
#include "controller/file_ops.h"
#include "controller/paths.h"
#include "testing/pipe_stream.h"
#include "controller/sftp_client.h"
#include "controller/ssh_link.h"

using namespace klimora::controller;

namespace {

struct Times {
  double read = 0, write = 0;
  size_t bytes = 0;
};

// Opens a session, reads the four documents over it and closes it, then does
// the same with their replacement.
Times run(const std::function<void(const std::function<void(SftpClient&)>&)>& session, const std::string& root) {
  const std::vector<std::string> docs = {root + CLIMATE, root + DEVICES, root + SYSTEM, root + LOCATIONS};
  using clock = std::chrono::steady_clock;
  Times t;
  std::vector<std::string> bytes;
  auto t0 = clock::now();
  session([&](SftpClient& sftp) {
    // As klimora-native reads them: the four together.
    bytes.resize(docs.size());
    sftp.read_files(docs, [&](size_t i, std::string&& b) {
      t.bytes += b.size();
      bytes[i] = std::move(b);
    });
  });
  auto t1 = clock::now();
  session([&](SftpClient& sftp) {
    for (size_t i = 0; i < docs.size(); ++i) upload(sftp, docs[i], bytes[i]);
  });
  auto t2 = clock::now();
  t.read = std::chrono::duration<double>(t1 - t0).count();
  t.write = std::chrono::duration<double>(t2 - t1).count();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // The heap as klimora-native's main tunes it before it reads: the documents
  // land in fresh memory, and in 4 KiB pages their page faults would cost
  // more than the transfer itself.
  klimora::common::share_one_heap();
  klimora::common::heap_in_large_pages();
  Times t;
  if (argc >= 3 && std::strcmp(argv[1], "--pipe") == 0) {
    PipeStream::Options o;
    if (argc >= 4) {
      o.server = argv[3];
      o.args.assign(argv + 4, argv + argc);
    }
    t = run([&](const std::function<void(SftpClient&)>& use) {
      auto sftp = local_sftp(o);
      use(*sftp);
      sftp->close_session();
    }, argv[2]);
  } else if (argc == 4) {
    const char* pw = std::getenv("KLIMORA_BENCH_PASSWORD");
    if (!pw) return 2;
    ConnectOptions o;
    o.greeting_wait_s = 30;
    o.known_hosts = argv[3];
    t = run([&](const std::function<void(SftpClient&)>& use) {
      Link link = connect(argv[1], argv[2], pw, o);
      use(link.sftp());
    }, "");
  } else {
    std::fprintf(stderr,
                 "usage: link_bench HOST:PORT USER KNOWN_HOSTS  (password in KLIMORA_BENCH_PASSWORD)\n"
                 "       link_bench --pipe ROOT [SERVER_PROGRAM ARG...]\n");
    return 2;
  }
  std::printf("read %.3f write %.3f bytes %zu\n", t.read, t.write, t.bytes);
  return 0;
}
