// kf_keep_snippet: FTS5's snippet for the current row, built from one tokenization and
// handed to the running search.
//
// The built-in snippet() tokenizes the text twice (once to find where sentences start,
// once to copy the chosen window) and grows its result one sqlite3_mprintf() a piece.
// Here the tokens are read once into an array and both steps run over it. The choice of
// window and the copying follow snippet() step for step, pieces cut at a NUL byte as its
// printf does, so the text is byte for byte the same (the search tests compare the two).
#include "snippets.hpp"

#include <sqlite3.h>

#include <cstring>
#include <new>
#include <vector>

namespace history_index::detail {

namespace {

constexpr int window_tokens = 12;
constexpr std::string_view open_mark = "\x01";
constexpr std::string_view close_mark = "\x02";
constexpr std::string_view ellipsis = "\xE2\x80\xA6";

struct Token {
    int start;
    int end;
};

struct Instance {
    int phrase;
    int column;
    int offset;
    int size;
};

int collect_token(void* context, int flags, const char*, int, int start, int end) {
    if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
    try {
        static_cast<std::vector<Token>*>(context)->push_back({start, end});
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    }
    return SQLITE_OK;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What kf_keep_snippet keeps between calls: where to put the snippets and the buffers of
// one row, reused from row to row.
struct Keeper {
    EarlySnippets** target = nullptr;
    std::vector<Instance> instances;
    std::vector<Token> tokens;
    std::vector<int> firsts;
    std::vector<unsigned char> seen;
    std::string marked;
};

// The phrase instances of column 0 taken together where they overlap, in order.
class Coalesced {
public:
    explicit Coalesced(const std::vector<Instance>& all) : m_all(all) { next(); }
    int start = -1;
    int end = -1;
    void next() {
        start = -1;
        end = -1;
        for (; m_at < m_all.size(); ++m_at) {
            const Instance& i = m_all[m_at];
            if (i.column != 0) continue;
            int last = i.offset - 1 + i.size;
            if (start < 0) {
                start = i.offset;
                end = last;
            } else if (i.offset <= end) {
                if (last > end) end = last;
            } else {
                break;
            }
        }
    }

private:
    const std::vector<Instance>& m_all;
    std::size_t m_at = 0;
};

// The snippet of the current row with its marks, or false in `has_text` when the row has
// no text (snippet() gives NULL then). Answers an SQLite result code.
int marked_snippet(const Fts5ExtensionApi* api, Fts5Context* fts, Keeper& keeper, std::string& out, bool& has_text) {
    has_text = false;
    int phrases = api->xPhraseCount(fts);
    int count = 0;
    int rc = api->xInstCount(fts, &count);
    if (rc != SQLITE_OK) return rc;
    auto& instances = keeper.instances;
    instances.resize(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        Instance& i = instances[static_cast<std::size_t>(k)];
        rc = api->xInst(fts, k, &i.phrase, &i.column, &i.offset);
        if (rc != SQLITE_OK) return rc;
        i.size = api->xPhraseSize(fts, i.phrase);
    }

    const char* doc = nullptr;
    int doc_bytes = 0;
    rc = api->xColumnText(fts, 0, &doc, &doc_bytes);
    if (rc != SQLITE_OK) return rc;
    auto& tokens = keeper.tokens;
    tokens.clear();
    if (doc) {
        rc = api->xTokenize(fts, doc, doc_bytes, &tokens, collect_token);
        if (rc != SQLITE_OK) return rc;
    }
    int doc_tokens = 0;
    rc = api->xColumnSize(fts, 0, &doc_tokens);
    if (rc != SQLITE_OK) return rc;

    // The first token of each sentence: the first of all, and each after blanks that
    // follow a '.' or ':'.
    auto& firsts = keeper.firsts;
    firsts.clear();
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        if (k == 0) {
            firsts.push_back(0);
            continue;
        }
        int at = tokens[k].start - 1;
        char c = 0;
        for (; at >= 0; --at) {
            c = doc[at];
            if (!is_blank(c)) break;
        }
        if (at != tokens[k].start - 1 && (c == '.' || c == ':')) firsts.push_back(static_cast<int>(k));
    }

    // A window of window_tokens from `from`: 1000 for each phrase's first instance in it,
    // 1 for each further one; and, when asked, where to start so that its instances sit
    // in the middle.
    auto& seen = keeper.seen;
    seen.resize(static_cast<std::size_t>(phrases > 0 ? phrases : 0));
    auto score = [&](int from, int* adjusted) {
        std::fill(seen.begin(), seen.end(), 0);
        int total = 0;
        int first = -1;
        int last = 0;
        std::int64_t until = static_cast<std::int64_t>(from) + window_tokens;
        for (const Instance& i : instances) {
            if (i.column != 0 || i.offset < from || i.offset >= until) continue;
            auto& mark = seen[static_cast<std::size_t>(i.phrase)];
            total += mark ? 1 : 1000;
            mark = 1;
            if (first < 0) first = i.offset;
            last = i.offset + i.size;
        }
        if (adjusted) {
            std::int64_t start = first - (window_tokens - (last - first)) / 2;
            if (start + window_tokens > doc_tokens) start = doc_tokens - window_tokens;
            if (start < 0) start = 0;
            *adjusted = static_cast<int>(start);
        }
        return total;
    };

    int best_start = 0;
    int best_score = 0;
    for (const Instance& i : instances) {
        if (i.column != 0) continue;
        if (i.offset > doc_tokens) return SQLITE_CORRUPT_VTAB;
        int adjusted = 0;
        int s = score(i.offset, &adjusted);
        if (s > best_score) {
            best_score = s;
            best_start = adjusted;
        }
        if (!firsts.empty() && doc_tokens > window_tokens) {
            std::size_t sentence = 0;
            while (sentence + 1 < firsts.size() && firsts[sentence + 1] <= i.offset) ++sentence;
            if (firsts[sentence] < i.offset) {
                s = score(firsts[sentence], nullptr) + (firsts[sentence] == 0 ? 120 : 100);
                if (s > best_score) {
                    best_score = s;
                    best_start = firsts[sentence];
                }
            }
        }
    }
    if (!doc) return SQLITE_OK;
    has_text = true;

    // Each piece ends at its first NUL byte, as the printf snippet() builds with does.
    auto append = [&](int from, int to) {
        const char* piece = doc + from;
        std::size_t bytes = to >= from ? static_cast<std::size_t>(to - from) : std::strlen(piece);
        const void* nul = std::memchr(piece, '\0', bytes);
        out.append(piece, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - piece) : bytes);
    };
    out.clear();
    const int range_start = best_start;
    const int range_end = best_start + window_tokens - 1;
    Coalesced hit(instances);
    if (best_start > 0) out += ellipsis;
    while (hit.start >= 0 && hit.start < best_start) hit.next();
    int copied = 0;
    bool is_open = false;
    for (int position = range_start; position <= range_end && position < static_cast<int>(tokens.size()); ++position) {
        const Token& t = tokens[static_cast<std::size_t>(position)];
        if (range_start && position == range_start) copied = t.start;
        if (is_open && (position <= hit.start || hit.start < 0) && t.start > copied) {
            out += close_mark;
            is_open = false;
        }
        if (position == hit.start && !is_open) {
            append(copied, t.start);
            out += open_mark;
            copied = t.start;
            is_open = true;
        }
        if (position == hit.end) {
            if (!is_open) {
                out += open_mark;
                is_open = true;
            }
            append(copied, t.end);
            copied = t.end;
            hit.next();
        }
        if (position == range_end) {
            if (is_open) {
                if (hit.start >= 0 && position >= hit.start) {
                    append(copied, t.end);
                    copied = t.end;
                }
                out += close_mark;
                is_open = false;
            }
            append(copied, t.end);
            copied = t.end;
        }
    }
    if (is_open) out += close_mark;
    if (range_end >= doc_tokens - 1)
        append(copied, doc_bytes);
    else
        out += ellipsis;
    return SQLITE_OK;
}

void keep_snippet(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int count, sqlite3_value** values) {
    sqlite3_result_null(context);
    auto* keeper = static_cast<Keeper*>(api->xUserData(fts));
    EarlySnippets** target = keeper->target;
    if (count != 1) {
        sqlite3_result_error(context, "kf_keep_snippet takes the head after the table", -1);
        return;
    }
    if (!*target) return;
    try {
        std::string& marked = keeper->marked;
        bool has_text = false;
        int rc = marked_snippet(api, fts, *keeper, marked, has_text);
        if (rc != SQLITE_OK) {
            sqlite3_result_error_code(context, rc);
            return;
        }
        if (!has_text || sqlite3_value_type(values[0]) != SQLITE_TEXT) return;
        const auto* head = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
        std::string_view head_text(head ? head : "", static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
        (*target)->try_emplace(api->xRowid(fts), unmark_snippet(marked), std::string(head_text));
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(context);
    }
}

} // namespace

IndexResult<void> register_keep_snippet(Connection& db, EarlySnippets** target) {
    fts5_api* api = nullptr;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db.raw(), "SELECT fts5(?1)", -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(db.raw());
    sqlite3_finalize(st);
    if (rc != SQLITE_OK) return std::unexpected(db.error(rc));
    if (!api || api->iVersion < 2) return std::unexpected(IndexError::database(SQLITE_ERROR, "FTS5 is not available"));
    auto* keeper = new Keeper();
    keeper->target = target;
    // Once the function is created the connection owns the keeper and deletes it on close.
    rc = api->xCreateFunction(api, "kf_keep_snippet", keeper, keep_snippet, [](void* p) { delete static_cast<Keeper*>(p); });
    if (rc != SQLITE_OK) {
        delete keeper;
        return std::unexpected(db.error(rc));
    }
    return {};
}

} // namespace history_index::detail
