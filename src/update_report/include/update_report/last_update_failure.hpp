// LastUpdateFailure: the last gateway install or update failure of this run, as one JSON
// record in memory. A cheap handle to one shared cell: every copy sees the same value.
// The setup step creates it empty and manages it; the local daemon's start-up writes it
// and the page reads it. Nothing is written to disk.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>

namespace update_report {

class LastUpdateFailure {
public:
    LastUpdateFailure();

    // A copy of the stored record, or none.
    std::optional<nlohmann::json> get() const;
    // Replaces the stored record wholesale.
    void set(std::optional<nlohmann::json> value) const;

private:
    struct Cell {
        mutable std::mutex mutex;
        std::optional<nlohmann::json> value;
    };
    std::shared_ptr<Cell> m_cell;
};

} // namespace update_report
