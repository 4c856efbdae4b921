// The snippets the item statement keeps for the running search (an FTS5 auxiliary
// function of the read connection), inside the index library only.
#pragma once

#include "history_index/search.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace history_index::detail {

// rowid -> (unmarked snippet, head).
using EarlySnippets = std::map<std::int64_t, std::pair<Snippet, std::string>>;

// Registers kf_keep_snippet(item_fts, head) on the connection: for the current row it
// builds the snippet exactly as snippet(item_fts, 0, char(1), char(2), '…', 12) does (the
// arguments of the search's other statements) in one pass of the tokenizer, and keeps
// it unmarked with `head` under the row's rowid in *target while that is not null. A row
// whose text or head is not text is not kept. The function returns NULL.
[[nodiscard]] IndexResult<void> register_keep_snippet(Connection& db, EarlySnippets** target);

} // namespace history_index::detail
