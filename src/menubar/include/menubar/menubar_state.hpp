// `MenubarState`: the last snapshot of the page's state that `menubar_set` received,
// absent until the first one; kept in memory for the life of the process.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

namespace menubar {

class MenubarState {
public:
    // Replaces the stored snapshot.
    void store(nlohmann::json snapshot);
    // A copy of the stored snapshot, or nullopt while none was ever stored.
    std::optional<nlohmann::json> snapshot() const;

private:
    mutable std::mutex m_lock;
    std::optional<nlohmann::json> m_snapshot;
};

} // namespace menubar
