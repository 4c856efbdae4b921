// The blocking parts of the history commands: the switch, the status counts, clearing
// every copy and forgetting one. Each runs on the blocking pool; failures are the
// operating system's texts.
#pragma once

#include "history/copy.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace history {

// Writes "settings.json" as {"enabled":<bool>} (the history directory and its missing
// parents made 0700 first) and requires mode 0600 ("<path> did not retain mode 0600").
[[nodiscard]] std::expected<void, std::string> set_enabled(bool enabled);

// Queues the index's Job::Clear, then under STORE removes every directory of the history
// directory and every link to one (the link itself, never its target), keeping plain
// files; the first failed removal ends it.
[[nodiscard]] std::expected<void, std::string> history_clear();

// Adds the pair to FORGOTTEN, queues Job::Forgotten, then under STORE removes the pair's
// copy folder, only when its state.json names the pair or it holds no readable one. A
// missing folder counts as removed. Both ids must be non-empty (the caller checks).
[[nodiscard]] std::expected<void, std::string> history_forget(std::string_view host_id, std::string_view session_id);

} // namespace history
