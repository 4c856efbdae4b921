// The managed states: one shared instance per type, registered once at start-up and
// fetched by type by every command and task that needs it. Safe from any thread.
#pragma once

#include "core/result.hpp"

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace core {

class StateRegistry {
public:
    // Makes `state` the managed value of type T. Refused (returns false, and the new
    // value is dropped) when a value of that type is managed already.
    template <class T>
    [[nodiscard]] bool manage(std::shared_ptr<T> state) {
        std::unique_lock lock(m_mutex);
        return m_states.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state))).second;
    }

    template <class T>
    [[nodiscard]] bool manage(T state) {
        return manage(std::make_shared<T>(std::move(state)));
    }

    // The managed value of type T, or null when none is managed.
    template <class T>
    std::shared_ptr<T> try_get() const {
        std::shared_lock lock(m_mutex);
        auto it = m_states.find(std::type_index(typeid(T)));
        if (it == m_states.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // The managed value of type T for the parameter `field` of the IPC command `command`.
    // Fails with "state not managed for field `<field>` on command `<command>`. You must
    // call `.manage()` before using this command".
    template <class T>
    [[nodiscard]] std::expected<std::shared_ptr<T>, Error> get(std::string_view field, std::string_view command) const {
        if (auto state = try_get<T>()) return state;
        return std::unexpected(not_managed(field, command));
    }

    template <class T>
    bool is_managed() const {
        return try_get<T>() != nullptr;
    }

    static Error not_managed(std::string_view field, std::string_view command);

private:
    mutable std::shared_mutex m_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_states;
};

} // namespace core
