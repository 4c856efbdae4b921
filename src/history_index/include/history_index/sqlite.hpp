// The index's names for the shared SQLite layer, and its file errors as index errors.
#pragma once

#include "history/copy.hpp"

#include <sqlite_db/sqlite.hpp>

namespace history_index {

using IndexError = sqlite_db::Error;
template <class T>
using IndexResult = sqlite_db::Result<T>;
using sqlite_db::Connection;
using sqlite_db::Statement;

// A file error of the history copy as an index error.
inline IndexError index_error(const history::IoError& error) { return IndexError::io(error.code, error.message); }

} // namespace history_index
