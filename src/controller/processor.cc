/*
 * Builds links to the processor in two steps, the SSH transport and then its SFTP file channel,
 * and gives a Processor that keeps the login and at most one open link. Between connect() and
 * open_files() a half-open connection waits in its own field. Reads, the replace transaction,
 * settling and reboot all go through files() or transport(), which raise a LinkError of kind Other
 * while no link is open. replace and issue_reboot open further links with the same login through
 * open_another.
 */
#include "controller/processor.h"

#include "common/secrets.h"
#include "controller/link_error.h"

namespace klimora::controller {

Link LinkFactory::open(const std::string& host, const std::string& user, const std::string& password,
                       std::optional<int> wait_s) {
  // The transport comes first; if the file channel then throws, t is released here and no Link is
  // made.
  auto t = open_transport(host, user, password, wait_s);
  auto s = open_files(*t);
  return Link(std::move(t), std::move(s));
}

std::unique_ptr<Transport> SshLinkFactory::open_transport(const std::string& host, const std::string& user,
                                                          const std::string& password, std::optional<int> wait_s) {
  ConnectOptions o;
  o.greeting_wait_s = wait_s;
  // The host-key file goes to the connect step, which checks the key before login.
  o.known_hosts = known_hosts_;
  return controller::open_transport(host, user, password, o);
}

std::unique_ptr<SftpClient> SshLinkFactory::open_files(Transport& transport) {
  // Any Transport can be passed in, but the SFTP channel is opened only on the SSH one; any other
  // kind is refused as Other.
  auto* ssh = dynamic_cast<SshTransport*>(&transport);
  if (!ssh) throw LinkError(LinkErrorKind::Other, "not an SSH connection");
  return open_sftp(*ssh);
}

Processor::Processor(LinkFactory& links, std::optional<int> greeting_wait_s, std::string program, Clock& clock)
    : links_(links), wait_s_(greeting_wait_s), program_(std::move(program)), clock_(clock) {}

Processor::~Processor() {
  // The links are closed before the password they were opened with is wiped.
  close();
  common::wipe(password_);
}

void Processor::login(std::string_view host, std::string_view user, std::string_view password) {
  // The old password is wiped before the new one replaces it.
  common::wipe(password_);
  host_ = host;
  user_ = user;
  password_ = password;
}

void Processor::open() {
  // If the factory throws, link_ stays empty after the close, so is_open() reports false.
  close();
  link_.emplace(links_.open(host_, user_, password_, wait_s_));
}

namespace {
[[noreturn]] void not_open() { throw LinkError(LinkErrorKind::Other, "the link is closed"); }
}  // namespace

Transport& Processor::connect() {
  close();
  connecting_ = links_.open_transport(host_, user_, password_, wait_s_);
  return *connecting_;
}

void Processor::open_files() {
  if (!connecting_) not_open();
  auto files = links_.open_files(*connecting_);
  // This moves connecting_ into the link, leaving it null. If open_files throws, it stays set
  // until close() ends it.
  link_.emplace(std::move(connecting_), std::move(files));
}

std::string Processor::read_file(std::string_view path) { return files().read_file(path); }
void Processor::read_files(const std::vector<std::string>& paths,
                           const std::function<void(size_t, std::string&&)>& deliver) {
  files().read_files(paths, deliver);
}

SftpClient& Processor::files() {
  if (!link_) not_open();
  return link_->sftp();
}

Transport& Processor::transport() {
  if (!link_) not_open();
  return link_->transport();
}

ReplaceReport Processor::replace(const std::vector<Replacement>& files, const AfterStep& after) {
  // Only replace writes a journal naming the program and the user; replace_again passes none.
  const JournalWriter writer = journal_writer(program_, user_);
  // The fresh-link source is used only when putting files back needs a new link.
  return replace_files(this->files(), files, fresh_link_from([this] { return open_another(); }), after, &writer);
}

ReplaceReport Processor::replace_again(const std::vector<Replacement>& files) {
  return replace_files(this->files(), files, fresh_link_from([this] { return open_another(); }));
}

void Processor::end_write() { controller::end_write(files()); }

Settlement Processor::settle(JournalChoice choice) { return settle_journal(files(), choice); }

std::string Processor::reboot() { return controller::reboot(transport(), REBOOT_DWELL_S, clock_); }

bool Processor::issue_reboot() noexcept {
  try {
    // The extra link is closed when it leaves scope; any exception from opening it or from the
    // exchange becomes false.
    Link link = open_another();
    return controller::issue_reboot(link.transport(), clock_);
  } catch (const std::exception&) {
    return false;
  }
}

std::string Processor::command(std::string_view command, double wait) {
  // Without a link it returns "" rather than raising as read_file does.
  if (!link_) return {};
  return ssh_line(link_->transport(), command, wait, clock_);
}

Link Processor::open_another() { return open_another(wait_s_); }

Link Processor::open_another(std::optional<int> greeting_wait_s) {
  return links_.open(host_, user_, password_, greeting_wait_s);
}

void Processor::close() noexcept {
  // The link is closed first, then any half-open connection, and both are reset so that is_open()
  // turns false.
  if (link_) link_->close();
  link_.reset();
  if (connecting_) connecting_->close();
  connecting_.reset();
}

}  // namespace klimora::controller
