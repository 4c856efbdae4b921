// Secret values protected at rest: one random 32-byte key held in the desktop's Secret
// Service (an item of our own schema), made at the first save and cached for the run, and
// the sealing of single values as marked text with XChaCha20-Poly1305. The associated data
// of a sealed value names its file kind, plugin id and entry, so a value moved to another
// place does not open. A value without the mark is an older version's plain value.
//
// The Secret Service is asked on the runtime's blocking pool only. A caller that waits for
// a fetch running elsewhere (a synchronous command on the main thread always does) waits
// for a key that is not cached yet at most `Timing::key_wait`, then fails as if no keyring
// were there.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace at_rest {

// The message of every failure to reach a key.
inline constexpr std::string_view k_unavailable = "the desktop keyring is not available";
// What marks a sealed value; everything after it is unpadded base64url of nonce and box.
inline constexpr std::string_view k_mark = "kf-sealed-1:";

struct Timing {
    std::chrono::milliseconds key_wait{5000};
};

// The entry under which a whole file's bytes are sealed when an unusable file is kept aside
// before it is replaced: the copy holds no value in the clear, and opens with the key, the
// file's kind and its plugin.
inline constexpr std::string_view k_aside_entry = "unparsable copy";

// The files whose values are sealed; the kind is part of the associated data.
enum class FileKind { plugin_secrets, plugin_connections, github_token };
std::string_view text(FileKind kind);

using Key = std::array<std::uint8_t, 32>;

// Where the key lives. Both calls block.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The stored key text, none when no item exists; the service's error text when it
    // cannot be reached, unlocked or read.
    virtual std::expected<std::optional<std::string>, std::string> lookup() = 0;
    // Stores a new key text.
    virtual std::expected<void, std::string> store(const std::string& key_text) = 0;
};

// The desktop's Secret Service on the session bus (libsecret).
std::shared_ptr<KeyStore> secret_service_key_store();

// What asking for the key gave.
enum class KeyState { ready, absent, unavailable };
struct KeyResult {
    KeyState state = KeyState::unavailable;
    Key key{};
};

enum class Need { existing, create };

class Protector {
public:
    explicit Protector(std::shared_ptr<KeyStore> store, Timing timing = {});

    // The key when it is cached; no waiting, no asking.
    std::optional<Key> cached() const;
    // The key: cached, or asked of the store on the blocking pool. With Need::create a
    // store without a key gets a new one; a key item that exists but cannot be read is
    // never replaced (unavailable).
    KeyResult key(Need need);

    // The key text a Secret Service item holds: standard base64 of the key's 32 bytes.
    static std::string key_text(const Key& key);
    // The key of an item's text; nothing when it is not base64 of exactly 32 bytes.
    static std::optional<Key> key_of_text(std::string_view text);

    static bool is_marked(std::string_view text) { return text.starts_with(k_mark); }
    // The marked text of `plain`.
    static std::string seal(const Key& key, FileKind kind, std::string_view plugin, std::string_view entry,
                            std::string_view plain);
    // The plain value of a marked text; none when it does not open with this key and
    // place (wrong key, altered, moved or not well formed).
    static std::optional<std::string> open(const Key& key, FileKind kind, std::string_view plugin,
                                           std::string_view entry, std::string_view marked);

private:
    struct Inflight {
        std::shared_future<KeyResult> result;
        Need need;
    };
    // Shared with fetches still under way, which may outlive the protector.
    struct State {
        std::shared_ptr<KeyStore> store;
        std::mutex mutex;        // the cache and the fetch under way
        std::mutex fetch_mutex;  // one fetch at a time
        std::optional<Key> key;
        std::shared_ptr<Inflight> inflight;
    };
    static KeyResult fetch(KeyStore& store, Need need);

    std::shared_ptr<State> m_state;
    Timing m_timing;
};

// Opens the sealed values of one file in place, asking for its (existing) key at most
// once; a value without the mark stays as it is and counts as plain.
class FileOpener {
public:
    enum class Failure { no_key, unusable };
    FileOpener(Protector& protector, FileKind kind, std::string_view plugin)
        : m_protector(protector), m_kind(kind), m_plugin(plugin) {}

    // On failure `why()` says what made the file unusable.
    std::expected<void, Failure> open(std::string_view entry, std::string& value);
    bool saw_plain() const { return m_saw_plain; }
    const std::string& why() const { return m_why; }

private:
    Protector& m_protector;
    FileKind m_kind;
    std::string_view m_plugin;
    std::optional<Key> m_key;
    bool m_saw_plain = false;
    std::string m_why;
};

// The process-wide protector over the desktop's Secret Service.
Protector& shared();

} // namespace at_rest
