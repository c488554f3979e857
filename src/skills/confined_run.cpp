// Confining a tool's child: the rules it runs under, beside its private
// temporary folder and, for a program that may use the network, its proxy.
#include "skills/confined_run.h"

#include <memory>
#include <string>

#include "i18n/catalogue.h"
#include "platform/confinement.h"
#include "platform/egress_proxy.h"
#include "platform/process.h"
#include "sessions/workspace.h"

namespace skills::execution {

namespace {

// Every spelling of the proxy variables clients read (curl and Python take
// the lower-case ones, many others the upper-case ones; Node 24 honours them
// when NODE_USE_ENV_PROXY is set). A bypass list would send requests around
// the proxy, where the kernel refuses them anyway.
void point_at_proxy(process::Command& command, const std::string& address) {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    command.env.emplace_back(name, address);
  }
  for (const char* name : {"no_proxy", "NO_PROXY"}) command.env.emplace_back(name, std::nullopt);
  command.env.emplace_back("NODE_USE_ENV_PROXY", "1");
}

}  // namespace

ConfinedRun::ConfinedRun(RunTempDir temp_dir) : temp_dir_(std::move(temp_dir)) {}

ConfinedRun::ConfinedRun(ConfinedRun&& other) noexcept
    : temp_dir_(std::move(other.temp_dir_)), proxy_(std::move(other.proxy_)) {}

ConfinedRun::~ConfinedRun() = default;

Result<ConfinedRun> ConfinedRun::prepare(process::Command& command, const Reach& reach, bool is_zh) {
  if (!confinement::available()) return fail(std::string(i18n::lookup(is_zh, "skills.confinementUnavailable")));
  ConfinedRun run(TRY(RunTempDir::make_for(command)));

  confinement::Rules rules;
  if (reach.workspace) rules.writable_held.push_back({reach.workspace->fd, reach.workspace->path});
  rules.writable.push_back(run.temp_dir());
  rules.readable = reach.readable;
  if (!command.argv.empty()) {
    if (auto program = process::find_program(command.argv.front()); program.ok()) rules.programs.push_back(*program);
  }
  if (auto data_dir = sessions::program_data_dir()) rules.closed.push_back(*data_dir);
  if (reach.network == Reach::Network::Pinned) {
    rules.network = confinement::Network::Tcp;
    rules.tcp_ports = reach.ports;
  } else if (reach.network == Reach::Network::Public && confinement::tcp_ports_enforced()) {
    run.proxy_ = TRY(egress_proxy::Proxy::start());
    rules.network = confinement::Network::Tcp;
    rules.tcp_ports = {run.proxy_->port()};
    point_at_proxy(command, run.proxy_->address());
  }
  command.confinement = std::make_shared<const confinement::Ruleset>(TRY(confinement::Ruleset::create(rules)));
  return run;
}

}  // namespace skills::execution
