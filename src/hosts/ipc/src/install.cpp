// `host_install`, `host_list` and the host error object.
#include "hosts/install.hpp"

#include "hosts/data_dir.hpp"

#include <account/relay_endpoint.hpp>
#include <core/log.hpp>
#include <gateway/compat.hpp>
#include <pairings/pairing_store.hpp>
#include <ssh_hosts/ssh_host_store.hpp>
#include <util/text.hpp>

namespace hosts {
namespace {

// Turns an SSH alias into a remembered machine and answers with its id and address. The alias is
// trimmed and checked, the host is provisioned over SSH, and the pairing string that comes back
// gives the machine id under which the pairing and then the SSH host are saved. Registration for
// relay dials comes last. Any failure before that ends the command at once, leaving earlier
// effects in place, such as the daemon already installed on the host. The host list is fixed and
// does not read these stores.
constexpr std::string_view k_target = "hosts";

// Compares plain ASCII ranges, so the result does not depend on the locale and every byte of a
// non-ASCII letter is refused. "me@box:22" passes; a space, a slash or a quote does not.
bool alias_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '@' || c == ':';
}

} // namespace

void write_json(core::json::Writer& writer, const HostInstall& install) {
    core::json::write_object(writer, core::json::member("host_id", install.host_id),
                             core::json::member("addr", install.addr), core::json::member("probe", install.probe),
                             core::json::member("installed_binary", install.installed_binary));
}

void write_json(core::json::Writer& writer, const HostRecord& record) {
    core::json::write_object(writer, core::json::member("id", record.id), core::json::member("alias", record.alias),
                             core::json::member("label", record.label), core::json::member("kind", record.kind));
}

std::vector<HostRecord> host_list() { return {HostRecord{"local", "local", "This machine", "local"}}; }

nlohmann::ordered_json host_error_json(const RemoteError& error) {
    nlohmann::ordered_json out;
    // The ordered type keeps keys as inserted, so message is written first.
    out["message"] = error.message;
    out["needs_interactive"] = error.needs_interactive;
    return out;
}

std::expected<void, RemoteError> validate_alias(std::string_view alias) {
    const std::string shown(alias);
    // Must come before the look at the first character, which an empty view does not have.
    if (alias.empty()) return std::unexpected(RemoteError::plain("alias must not be empty"));
    // Needs its own test because "-" is allowed elsewhere: "my-box" passes, while "-v" would pass
    // the character check below.
    if (alias.front() == '-') {
        return std::unexpected(RemoteError::plain(
            "alias `" + shown +
            "` must not start with `-` \u2014 it would be parsed as an ssh option instead of a hostname"));
    }
    for (unsigned char c : alias) {
        if (!alias_char(c)) {
            return std::unexpected(RemoteError::plain(
                "alias `" + shown +
                "` contains characters not allowed in an ssh alias/hostname (allowed: letters, digits, `.`, `-`, "
                "`_`, `@`, `:`)"));
        }
    }
    return {};
}

asio::awaitable<std::expected<std::pair<std::string, provision::ProvisionOutcome>, RemoteError>> install_host(
    std::string alias, std::optional<std::string> data_dir, const InstallSeam& seam) {
    std::string version = co_await gateway::expected_gw_version();
    ssh::ProvisionOptions options{std::move(version), std::move(data_dir)};
    // A copy is moved into provisioning because the alias is still needed for the error text
    // below.
    std::string host = alias;
    auto outcome = co_await ssh::provision_host(std::move(host), std::move(options), seam.provision);
    if (!outcome) co_return std::unexpected(std::move(outcome).error());
    // Provisioning can succeed without a pairing string; without one the machine has no id to be
    // saved under, so this counts as a failure.
    if (!outcome->pairing) {
        co_return std::unexpected(RemoteError::plain("installing on " + alias + " produced no pairing string"));
    }
    // Copied out before the outcome is moved, so the outcome handed back still has its own pairing
    // as well.
    std::string pairing = *outcome->pairing;
    co_return std::pair<std::string, provision::ProvisionOutcome>(std::move(pairing), std::move(*outcome));
}

namespace {

struct InstallArgs {
    std::shared_ptr<account::AccountManager> account;
    std::string alias;
    InstallSeam seam;
};

asio::awaitable<std::expected<HostInstall, RemoteError>> host_install_task(std::shared_ptr<InstallArgs> args) {
    const std::shared_ptr<account::AccountManager>& account = args->account;
    const InstallSeam& seam = args->seam;
    // From here on the trimmed copy is used, so " box " is checked, provisioned and stored as
    // "box".
    const std::string alias(util::trim_white_space(args->alias));
    if (auto valid = validate_alias(alias); !valid) co_return std::unexpected(std::move(valid).error());

    std::string host = alias;
    std::optional<std::string> no_data_dir;
    auto installed = co_await install_host(std::move(host), std::move(no_data_dir), seam);
    if (!installed) co_return std::unexpected(std::move(installed).error());
    // Both references point into the installed result, which lives in this coroutine until it
    // returns.
    const std::string& pairing = installed->first;
    const provision::ProvisionOutcome& outcome = installed->second;
    // Written once the remote side is done, so the line can appear even when reading or saving the
    // pairing then fails.
    core::log::info(k_target, "installed gateway over ssh",
                    {{"alias", alias}, {"installed_binary", outcome.installed}});

    // The id comes from the pairing string and not from the alias, so the stores are keyed by the
    // machine itself.
    auto host_id = pairings::host_id_of(pairing);
    if (!host_id) {
        co_return std::unexpected(
            RemoteError::plain(alias + " printed a pairing string Kestrafin can't read: " + host_id.error()));
    }
    // One directory is chosen for both files, so a data directory given in the seam redirects the
    // two together.
    const std::filesystem::path dir = seam.data_dir.empty() ? client_data_dir() : seam.data_dir;
    if (auto saved = pairings::PairingStore(dir / pairings::file_name).save(*host_id, pairing); !saved) {
        co_return std::unexpected(RemoteError::plain(std::move(saved).error()));
    }
    // Saved second: if this fails, the pairing is already stored but no dial registration takes
    // place. The data directory provisioning reported is kept with the alias.
    if (auto saved = ssh_hosts::SshHostStore(dir / ssh_hosts::file_name)
                         .save(*host_id, ssh_hosts::SshHost{alias, outcome.data_dir});
        !saved) {
        co_return std::unexpected(RemoteError::plain(std::move(saved).error()));
    }
    // The account may be null here, in which case registration is skipped and the install still
    // succeeds.
    if (auto endpoint = account::RelayEndpoint::gateway_of_host(*host_id); endpoint && account) {
        co_await account->register_for_dial(std::move(*endpoint));
    }

    HostInstall reply;
    reply.host_id = *host_id;
    // A view into the reply's own id, so host_id has to be set first, and the address must be
    // copied out before the reply is moved away.
    std::string_view addr = reply.host_id;
    while (addr.starts_with("p2p:")) addr.remove_prefix(4);
    reply.addr = std::string(addr);
    reply.probe = outcome.probe;
    reply.installed_binary = outcome.installed;
    co_return reply;
}

} // namespace

// Not a coroutine itself: GCC 12 mis-copies aggregates with default member initialisers
// into a coroutine frame.
asio::awaitable<std::expected<HostInstall, RemoteError>> host_install(std::shared_ptr<account::AccountManager> account,
                                                                      std::string alias, InstallSeam seam) {
    // Nothing has run when this returns: even the alias check waits until the awaitable is
    // awaited.
    return host_install_task(
        std::make_shared<InstallArgs>(InstallArgs{std::move(account), std::move(alias), std::move(seam)}));
}

} // namespace hosts
