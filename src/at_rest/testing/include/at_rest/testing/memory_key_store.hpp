// A key store in memory for tests of code that seals values: it holds the key text and can
// be switched to answer as a locked, refusing or absent Secret Service would. Tests only.
#pragma once

#include <at_rest/protector.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace at_rest::testing {

class MemoryKeyStore final : public KeyStore {
public:
    enum class Mode {
        working,   // lookups and saves succeed
        locked,    // the key item exists but cannot be read: lookups fail
        refusing,  // lookups work, saves fail
        absent,    // no Secret Service: everything fails
    };

    std::expected<std::optional<std::string>, std::string> lookup() override {
        std::this_thread::sleep_for(delay.load());
        ++lookups;
        std::lock_guard guard(m_mutex);
        if (m_mode == Mode::locked) return std::unexpected(std::string("the stored-values key is locked"));
        if (m_mode == Mode::absent) return std::unexpected(std::string("no Secret Service on the bus"));
        return m_text;
    }
    std::expected<void, std::string> store(const std::string& key_text) override {
        ++stores;
        std::lock_guard guard(m_mutex);
        if (m_mode != Mode::working) return std::unexpected(std::string("the Secret Service refused the item"));
        m_text = key_text;
        return {};
    }

    void set_mode(Mode mode) {
        std::lock_guard guard(m_mutex);
        m_mode = mode;
    }
    std::optional<std::string> text() const {
        std::lock_guard guard(m_mutex);
        return m_text;
    }
    void set_text(std::optional<std::string> text) {
        std::lock_guard guard(m_mutex);
        m_text = std::move(text);
    }

    std::atomic<int> lookups{0};
    std::atomic<int> stores{0};
    std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds(0)};

private:
    mutable std::mutex m_mutex;
    Mode m_mode = Mode::working;
    std::optional<std::string> m_text;
};

} // namespace at_rest::testing
