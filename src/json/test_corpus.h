// Tests only: the generated corpus that Python's json module wrote
// (src/json/testdata/oracle_corpus.py), as the writer's and the reader's
// tests compare against it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace klimora::json {

// Reads the corpus that Python wrote: per document the input text and
// Python's compact, spaced, indented and ASCII forms.
inline std::vector<std::string> read_corpus(int count, int seed) {
  std::string cmd = "/usr/bin/python3 " + std::string(std::getenv("KLIMORA_SOURCE_DIR") ? std::getenv("KLIMORA_SOURCE_DIR") : ".") +
                    "/src/json/testdata/oracle_corpus.py " + std::to_string(count) + " " + std::to_string(seed);
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {};
  std::string all;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  if (pclose(f) != 0) return {};
  std::vector<std::string> texts;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    size_t len = std::stoul(all.substr(pos, nl - pos));
    texts.push_back(all.substr(nl + 1, len));
    pos = nl + 1 + len;
  }
  return texts;
}

}  // namespace klimora::json
