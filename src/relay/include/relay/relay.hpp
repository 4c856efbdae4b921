// The program's own peer-to-peer identity: the Ed25519 key kept in "relay.key" in the data
// directory (created when missing or not a key, then kept for the whole run) and the
// client ids the account registers with the site; whether the user is signed in, as the
// relay and dialling code reads it; whether a relay URL is one of the configured relays;
// and the refusal that tells a signed-out user that a pairing needs sign-in.
#pragma once

#include <p2p/endpoint.hpp>
#include <p2p/secret_key.hpp>
#include <gw_protocol/endpoint_key.hpp>
#include <url/url.hpp>

#include <asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gw_net {
class EndpointPool;
}

namespace relay {

// True exactly while the account is signed in; only the account writes it. Read without
// a lock: a reader may see the old value for the moment of a change.
extern std::atomic<bool> SIGNED_IN;

inline constexpr std::string_view key_file_name = "relay.key";
inline constexpr std::string_view sign_in_refusal = "Sign in to reach machines over the Kestrafin relay";

// One key file and the key it yields, loaded or created at most once. The program has one
// (`KEY`, over "relay.key" in the data directory); tests make their own.
class KeyStore {
public:
    explicit KeyStore(std::filesystem::path file);
    KeyStore(const KeyStore&) = delete;
    KeyStore& operator=(const KeyStore&) = delete;
    ~KeyStore();

    // The key once it has been had, without touching the file again. Otherwise, under the
    // write lock: the file's key (its mode set to 0600 when it was another); a new key,
    // written durably, when the file is missing or holds no key. Blocking. Fails with
    // "reading relay.key: <error>" (the file is left alone), "securing relay.key:
    // <error>" or "saving relay.key: <error>"; nothing is cached then, so the next call
    // tries again.
    [[nodiscard]] std::expected<p2p::SecretKey, std::string> get();

    const std::filesystem::path& file() const { return m_file; }

private:
    std::expected<p2p::SecretKey, std::string> load_or_create();

    std::filesystem::path m_file;
    std::mutex m_key_write;                  // KEY_WRITE: held while the file is read or created
    std::atomic<const p2p::SecretKey*> m_key{nullptr};  // the once-set cell
};

// The program's key store over "relay.key" in the data directory.
KeyStore& KEY();

// `KEY().get()`.
[[nodiscard]] std::expected<p2p::SecretKey, std::string> app_key();

// The once-set cell of the pool of the program's own identity. `POOL()` is the program's;
// tests make their own.
class PoolCell {
public:
    // The pool once created, else nothing; never creates it.
    [[nodiscard]] std::shared_ptr<gw_net::EndpointPool> get() const;
    // The pool, created from the store's key when there is none (a pool stored by a
    // parallel call wins). Fails with the key's error text; the cell stays empty then.
    [[nodiscard]] std::expected<std::shared_ptr<gw_net::EndpointPool>, std::string> get_or_create(KeyStore& keys,
                                                                                               p2p::BindFn bind);

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<gw_net::EndpointPool> m_pool;
};

PoolCell& POOL();

// The program's own peer-to-peer endpoint, bound on first use from the relay key through
// `POOL()`, with `relays` added when missing. Fails with the key's or the bind's text.
[[nodiscard]] asio::awaitable<std::expected<p2p::EndpointHandle, std::string>> endpoint(std::span<const url::Url> relays);
[[nodiscard]] asio::awaitable<std::expected<p2p::EndpointHandle, std::string>> endpoint(std::span<const url::Url> relays,
                                                                                       PoolCell& cell, KeyStore& keys,
                                                                                       p2p::BindFn bind);

// This client's relay client ids: the key's public key, or nothing (with the warning "no
// relay key for this app") when no key can be had. Never fails.
std::vector<gw_protocol::EndpointKey> client_ids();
std::vector<gw_protocol::EndpointKey> client_ids(KeyStore& store);

// Whether `relay` is one of the configured relay URLs (read from the backend settings on
// every call): the same normalised URL, or, for a configured text that is no URL, the
// same text once trailing "/" are removed from both.
bool is_kestrafin_relay(const url::Url& relay);
bool is_kestrafin_relay(const url::Url& relay, const std::vector<std::string>& configured);

// The refusal of a pairing that needs sign-in while signed out: one that goes over a
// configured relay or carries no token. Nothing for a pairing that does not decode.
std::optional<std::string> pairing_refusal(std::string_view pairing);

} // namespace relay
