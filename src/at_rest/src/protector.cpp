// The key cache, the wait for a key on the blocking pool and the sealing of values.
#include "at_rest/protector.hpp"

#include <core/base64.hpp>
#include <core/log.hpp>
#include <core/runtime.hpp>

#include <asio/post.hpp>

#include <sodium.h>

#include <cstdlib>
#include <functional>
#include <vector>

namespace at_rest {

namespace {

constexpr std::string_view k_target = "at_rest";

void init_sodium() {
    // Without a working random source nothing can be sealed safely.
    if (sodium_init() < 0) std::abort();
}

std::string associated_data(FileKind kind, std::string_view plugin, std::string_view entry) {
    std::string ad(text(kind));
    ad += '\0';
    ad += plugin;
    ad += '\0';
    ad += entry;
    return ad;
}

} // namespace

std::string_view text(FileKind kind) {
    switch (kind) {
    case FileKind::plugin_secrets: return "plugin-secrets";
    case FileKind::plugin_connections: return "plugin-connections";
    case FileKind::github_token: return "plugin_github";
    }
    return "";
}

Protector::Protector(std::shared_ptr<KeyStore> store, Timing timing)
    : m_state(std::make_shared<State>()), m_timing(timing) {
    m_state->store = std::move(store);
}

std::optional<Key> Protector::cached() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->key;
}

std::string Protector::key_text(const Key& key) { return core::base64::encode(std::span<const std::uint8_t>(key)); }

std::optional<Key> Protector::key_of_text(std::string_view text) {
    auto bytes = core::base64::decode(text);
    if (!bytes || bytes->size() != Key{}.size()) return std::nullopt;
    Key key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

KeyResult Protector::fetch(KeyStore& store, Need need) {
    auto found = store.lookup();
    if (!found) {
        core::log::warn(k_target, "couldn't read the stored-values key from the desktop keyring", {{"e", found.error()}});
        return {};
    }
    if (*found) {
        auto key = key_of_text(**found);
        if (!key) {
            // Never replaced: values sealed under the item's key would be lost for good.
            core::log::warn(k_target, "the desktop keyring holds a stored-values key that is not one");
            return {};
        }
        return {KeyState::ready, *key};
    }
    if (need == Need::existing) return {KeyState::absent, {}};
    init_sodium();
    KeyResult r{KeyState::ready, {}};
    randombytes_buf(r.key.data(), r.key.size());
    if (auto saved = store.store(key_text(r.key)); !saved) {
        core::log::warn(k_target, "couldn't save a stored-values key in the desktop keyring", {{"e", saved.error()}});
        return {};
    }
    core::log::info(k_target, "made the stored-values key in the desktop keyring");
    return r;
}

KeyResult Protector::key(Need need) {
    // On the blocking pool a new fetch runs right here (its wait is the Secret Service's
    // own); elsewhere it runs on the pool. Waiting for a fetch that runs elsewhere is
    // bounded, so that the main thread never hangs on the keyring.
    const bool on_pool = core::runtime::blocking_pool().get_executor().running_in_this_thread();
    std::shared_ptr<Inflight> mine;
    std::function<void()> run_here;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->key) return {KeyState::ready, *m_state->key};
        // A fetch under way serves this caller too, unless it may not make the key this
        // caller needs.
        if (!m_state->inflight || (need == Need::create && m_state->inflight->need == Need::existing)) {
            // The future holds the result alone: one that held the task would hold the
            // state through it, and the state holds the future of the fetch under way (a
            // fetch that outlived its last waiter kept both for good).
            auto done = std::make_shared<std::promise<KeyResult>>();
            m_state->inflight = std::make_shared<Inflight>(Inflight{done->get_future().share(), need});
            auto task = [state = m_state, need, done] {
                try {
                    // One fetch at a time, so that two callers never make two keys.
                    std::lock_guard one(state->fetch_mutex);
                    {
                        std::lock_guard inner(state->mutex);
                        if (state->key) {
                            done->set_value(KeyResult{KeyState::ready, *state->key});
                            return;
                        }
                    }
                    KeyResult r = fetch(*state->store, need);
                    {
                        std::lock_guard inner(state->mutex);
                        if (r.state == KeyState::ready) state->key = r.key;
                    }
                    done->set_value(r);
                } catch (...) {
                    done->set_exception(std::current_exception());
                }
            };
            if (on_pool) run_here = std::move(task);
            else asio::post(core::runtime::blocking_pool(), std::move(task));
        }
        mine = m_state->inflight;
    }
    if (run_here) run_here();
    if (!run_here && mine->result.wait_for(m_timing.key_wait) != std::future_status::ready) {
        core::log::warn(k_target, "the desktop keyring didn't answer in time");
        return {};
    }
    KeyResult r = mine->result.get();
    {
        // Done: the next caller finds the key cached or asks again.
        std::lock_guard lock(m_state->mutex);
        if (m_state->inflight == mine) m_state->inflight.reset();
    }
    return r;
}

std::string Protector::seal(const Key& key, FileKind kind, std::string_view plugin, std::string_view entry,
                            std::string_view plain) {
    init_sodium();
    const std::string ad = associated_data(kind, plugin, entry);
    std::vector<std::uint8_t> out(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plain.size() +
                                  crypto_aead_xchacha20poly1305_ietf_ABYTES);
    randombytes_buf(out.data(), crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    unsigned long long boxed = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        out.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &boxed,
        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
        reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, out.data(), key.data());
    out.resize(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + boxed);
    const std::size_t len = sodium_base64_ENCODED_LEN(out.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    std::string encoded(len, '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), out.data(), out.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    encoded.resize(len - 1);
    return std::string(k_mark) + encoded;
}

std::optional<std::string> Protector::open(const Key& key, FileKind kind, std::string_view plugin,
                                           std::string_view entry, std::string_view marked) {
    if (!is_marked(marked)) return std::nullopt;
    init_sodium();
    std::string_view encoded = marked.substr(k_mark.size());
    // The mark alone holds no box (and an empty buffer has no address to decode into).
    if (encoded.empty()) return std::nullopt;
    std::vector<std::uint8_t> box(encoded.size());
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(box.data(), box.size(), encoded.data(), encoded.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != encoded.data() + encoded.size())
        return std::nullopt;
    if (len < crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES)
        return std::nullopt;
    const std::string ad = associated_data(kind, plugin, entry);
    std::string plain(len - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES - crypto_aead_xchacha20poly1305_ietf_ABYTES,
                      '\0');
    unsigned long long plain_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
            box.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, len - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
            reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), box.data(), key.data()) != 0)
        return std::nullopt;
    plain.resize(plain_len);
    return plain;
}

Protector& shared() {
    static Protector protector(secret_service_key_store());
    return protector;
}

std::expected<void, FileOpener::Failure> FileOpener::open(std::string_view entry, std::string& value) {
    if (!Protector::is_marked(value)) {
        m_saw_plain = true;
        return {};
    }
    if (!m_key) {
        KeyResult got = m_protector.key(Need::existing);
        if (got.state == KeyState::unavailable) return std::unexpected(Failure::no_key);
        if (got.state == KeyState::absent) {
            m_why = "the keyring holds no key for its values";
            return std::unexpected(Failure::unusable);
        }
        m_key = got.key;
    }
    auto opened = Protector::open(*m_key, m_kind, m_plugin, entry, value);
    if (!opened) {
        m_why = "a value does not open";
        return std::unexpected(Failure::unusable);
    }
    value = std::move(*opened);
    return {};
}

} // namespace at_rest
