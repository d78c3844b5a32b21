// The four configuration documents of one processor as every front end
// works on them, and where they came from: the live processor over its file
// channel, or a local folder (a backup any Klimora program wrote, or a
// folder holding the four documents). Planning, previews, the self-check
// and the hand-over sheet read the same set whatever its source; only the
// live source can ever be written back to.
//
// Reads only: nothing here writes a processor file or a local one.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/message.h"
#include "controller/paths.h"
#include "controller/sftp_client.h"
#include "json/json.h"
#include "json/size_memo.h"
#include "json/value.h"

namespace klimora::controller {

// File name -> the bytes exactly as read.
using RawFiles = std::map<std::string, std::string>;

// The four documents, parsed, in CONFIG_FILES order.
struct Documents {
  json::Value climate, devices, system, locations;
  // The climate document's largest `$id` as the reader learnt it, with the
  // document it was learnt from: it holds only while `climate` is still that
  // document, so a planner never walks the whole document for it again.
  struct LearntMaxId {
    json::Value of;
    int64_t max_id = 0;
  };
  std::optional<LearntMaxId> learnt_max_id;
  std::optional<int64_t> climate_max_id() const;
  // The written sizes of the documents as read, counted once, so that a
  // plan's sizes cost only the walk of what the plan changed.
  std::shared_ptr<const std::array<json::SizeMemo, 4>> size_memo;
  void count_sizes();
  // dumped_size(planned) of document i in CONFIG_FILES order.
  size_t written_size(size_t i, const json::Value& planned) const;

  json::Value& by_key(std::string_view key);
  const json::Value& by_key(std::string_view key) const;
  // The four documents keyed by file name, as the planner takes them.
  json::Value by_file_name() const;
};

// Where a set of documents came from.
struct ConfigOrigin {
  // The processor ("host:port") the documents are of; for a folder, the one
  // its manifest names ("" when it names none).
  std::string processor;
  // Empty for the live processor; the local folder otherwise (UTF-8).
  std::string folder;
  // For a folder: when the copy was taken, local time "%Y-%m-%d %H:%M:%S"
  // ("" when unknown), and which program's layout it is in.
  std::string time;
  std::string layout;
  bool live() const noexcept { return folder.empty(); }
};

struct ConfigSet {
  Documents docs;
  RawFiles raw;
  ConfigOrigin origin;
};

// The decoding every reader of the set uses: the console, the clone engine
// and the delivery wizard drop undecodable sequences; the planner's command
// line shows them as U+FFFD. The hand-over sheet is never a written
// document: both of its front ends show U+FFFD, so they print the same bytes.
inline constexpr json::Utf8Errors SHEET_DECODING = json::Utf8Errors::Replace;

// Parses the four raw files into `set.docs` with the given decoding.
// Raises json::ParseError for a file that is no JSON (with `keep_going`:
// leaves that document null and parses the rest), std::out_of_range for
// one that is missing.
void parse_documents(ConfigSet& set, json::Utf8Errors decoding, bool keep_going = false);

// The live source: the four files in CONFIG_FILES order through the file
// channel, whole, their opens overlapped; nothing partial is returned. The
// documents are parsed once the link is done with, so a document that does
// not parse leaves the link as it was.
ConfigSet read_config(SftpClient& sftp, std::string processor, json::Utf8Errors decoding = json::Utf8Errors::Drop);
// The folder source: a backup any Klimora program wrote, or a folder
// holding the four documents, opened exactly where the operator chose it.
// Raises common::Fail with the operator's text when the folder does not
// hold the four documents or a file fails its manifest. The documents'
// shape is the caller's to check (document_problems).
ConfigSet read_config_folder(const std::filesystem::path& folder, json::Utf8Errors decoding);
// Just the bytes of the four files, by name.
RawFiles read_raw(SftpClient& sftp);

// What makes the four files unfit to be worked on or written, one message each
// for the operator, in CONFIG_FILES order: a missing file, bytes that are no
// JSON, a document that is not one object and, with `bytes`, bytes that are
// not UTF-8 (the platform never writes such). `docs` holds the documents
// already parsed (null ones are parsed here from `raw`).
std::vector<common::Message> document_problem_messages(const RawFiles& raw, Documents& docs, bool bytes);
// The same, rendered in the current language.
std::vector<std::string> document_problems(const RawFiles& raw, Documents& docs, bool bytes);

// The SHA-256 of each of the four files (lower-case hex), by file name.
std::map<std::string, std::string> digests(const RawFiles& raw);
// The names of the files whose digest differs, in CONFIG_FILES order.
std::vector<std::string> changed_files(const std::map<std::string, std::string>& was,
                                       const std::map<std::string, std::string>& now);

}  // namespace klimora::controller
