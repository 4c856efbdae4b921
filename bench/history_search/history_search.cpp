// bench/history_search: the history search and the fold, each beside its physical baseline
// in the same run.
//   - search: history_index::search (20 chats, 3 per chat) over 200,000 items in 1,000
//     chats built through the real fold, for a rare term, a mid-frequency term, a
//     two-letter prefix and a two-term AND; the baseline steps the same compiled MATCH
//     through the item statement with the SQLite C API on a read-only connection of its
//     own. The ratio is printed per query.
//   - fold: index_chat over one copy of 100 members of 1,000 lines (half "item_completed"
//     with 200 to 2,000-byte texts, half other events); the baseline decodes the same file
//     with zlib and inserts the same texts with one prepared INSERT into the index's own
//     FTS5 table, in a copy of the index taken just before the fold, 2,000 rows per
//     transaction. It prints lines/s, items/s, the ratio and the growth of peak resident
//     memory.
// The data lives in a temporary directory that is removed at the end.
//
// Figures on the shared 8-core machine (ratio ours/baseline, median of the runs, the
// load average during them in brackets):
//   before (3 runs, load 11-26): rare term 10.9, mid-frequency 2.31, two-letter prefix
//     1.20, two-term AND 6.59; fold 1.18 against a new, empty FTS5 table.
//   after (3 runs, load 1-3): rare term 2.29 (173 us against 76 us), two-term AND 1.49,
//     fold 1.00 (0.90-1.06) against the copy of the same table; one run: mid-frequency
//     1.40, two-letter prefix 0.91. Under load 4-10 (3 runs): rare term 2.12, two-term
//     AND 1.54, fold 1.14.
//   early snippets from one tokenization in an FTS5 function of our own, chat rows kept
//     while the data version holds; the binaries before and after run alternately, load
//     6-19 throughout:
//     before (9 runs): rare term 2.27 (2.10-2.40; 173-356 us against 74-163 us),
//       two-term AND 1.67 (1.47-2.22); 2 runs: mid-frequency 1.32-1.36, two-letter
//       prefix 0.85-0.93, fold 0.97-1.07.
//     after (5 runs): rare term 1.60 (1.56-1.62; 128-137 us against 81-84 us in the four
//       runs at load 6-13), two-term AND 1.29 (1.22-1.33); 2 runs: mid-frequency
//       1.20-1.28, two-letter prefix 0.92-0.93, fold 1.01-1.06 (its code is unchanged).
//     The query repeats, so after the first search its chat rows are kept ones; with
//     them dropped before every search (as right after a commit), 2 runs at load 7-10
//     beside the kept ones: rare term 1.51-1.92 against 1.32-1.65, two-term AND
//     1.30-1.37 against 1.27-1.28.
//   snippets only for the items of the chats returned (no early snippets of the first
//     matching rows): the binaries before and after run alternately, 5 runs each, pinned
//     with taskset -c 5-7, load 12-28 throughout (medians, ranges in brackets):
//     before: rare term 1.68 (1.46-2.02; 378 us), mid-frequency 1.36 (0.88-1.49),
//       two-letter prefix 0.93 (0.80-0.98), two-term AND 1.26 (0.81-1.76), fold 0.98.
//     after: rare term 2.47 (1.71-3.72; 309 us), mid-frequency 1.35 (1.23-1.56),
//       two-letter prefix 0.86 (0.77-0.91), two-term AND 1.85 (1.12-1.94), fold 1.21
//       (its code is unchanged). A search with few matches runs the match a second time
//       for its snippets now.
#include "history_index/database.hpp"
#include "history_index/fold.hpp"
#include "history_index/search.hpp"

#include "history/copy.hpp"
#include "history/gzip.hpp"

#include <bench/peak_rss.hpp>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int chats = 1000;
constexpr int items_per_chat = 200;
constexpr int items_per_page = 50;
constexpr int vocabulary_size = 50'000;

std::filesystem::path g_root;
std::map<std::string, std::pair<double, double>> g_search_us;  // query name -> (ours, baseline)

// A pronounceable word for each rank, distinct across ranks.
std::string word(int rank) {
    static const char* consonants = "bcdfghjklmnprstvz";
    static const char* vowels = "aeiou";
    std::string w;
    int n = rank + 1;
    do {
        w += consonants[n % 17];
        n /= 17;
        w += vowels[n % 5];
        n /= 5;
    } while (n > 0);
    return w;
}

// Zipf-distributed ranks (exponent 1.07) by inverting the cumulative weights.
class Zipf {
public:
    explicit Zipf(int n) : m_cumulative(static_cast<std::size_t>(n)) {
        double total = 0;
        for (int i = 0; i < n; ++i) m_cumulative[static_cast<std::size_t>(i)] = total += 1.0 / std::pow(i + 1, 1.07);
        for (auto& c : m_cumulative) c /= total;
    }
    int draw(std::mt19937_64& random) {
        double u = std::uniform_real_distribution<double>(0, 1)(random);
        return static_cast<int>(std::lower_bound(m_cumulative.begin(), m_cumulative.end(), u) - m_cumulative.begin());
    }

private:
    std::vector<double> m_cumulative;
};

std::string json_string(const std::string& s) { return core::json::write_compact(core::json::Value(s)).value(); }

std::string item_line(std::uint64_t seq, const std::string& id, const std::string& kind, const std::string& text) {
    return "{\"at_ms\":" + std::to_string(seq) + ",\"payload\":{\"item_id\":\"" + id + "\",\"payload\":{\"content\":[{\"text\":" +
           json_string(text) + ",\"type\":\"text\"}],\"type\":\"" + kind + "\"},\"type\":\"item_completed\"},\"seq\":" +
           std::to_string(seq) + "}";
}

// Writes one copy whose members hold the given raw lines.
history::State write_copy(const std::string& session, const std::vector<std::string>& members, std::uint64_t last_seq,
                          std::uint64_t activity) {
    auto dir = history::copy_dir("local", session);
    (void)history::create_private_dirs(dir);
    std::ofstream out(dir / "events.jsonl.gz", std::ios::binary | std::ios::trunc);
    std::uint64_t size = 0;
    for (const auto& m : members) {
        std::string member = history::gzip_member(m).value();
        out << member;
        size += member.size();
    }
    out.close();
    history::State state = history::fresh_state("local", session);
    state.last_seq = last_seq;
    state.gz_len = size;
    state.meta = core::json::parse("{\"last_activity_ms\":" + std::to_string(activity) + "}").value();
    (void)history::save_state(dir, state);
    return state;
}

void build_corpus() {
    std::mt19937_64 random(42);
    Zipf zipf(vocabulary_size);
    auto db = history_index::open_writer().value();
    history_index::GENERATION().fetch_add(1);
    std::uint64_t now = 1'800'000'000'000;
    auto started = Clock::now();
    for (int c = 0; c < chats; ++c) {
        std::vector<std::string> members;
        std::string member;
        std::uint64_t seq = 0;
        for (int i = 0; i < items_per_chat; ++i) {
            int words = std::uniform_int_distribution<int>(20, 60)(random);
            std::string text;
            for (int w = 0; w < words; ++w) {
                if (w) text += ' ';
                text += word(zipf.draw(random));
            }
            ++seq;
            member += item_line(seq, "i" + std::to_string(i), i % 2 ? "agent_message" : "user_message", text) + "\n";
            if ((i + 1) % items_per_page == 0) {
                members.push_back(std::move(member));
                member.clear();
            }
        }
        auto state = write_copy("chat-" + std::to_string(c), members, seq, now - static_cast<std::uint64_t>(c) * 3'600'000);
        if (!history_index::index_chat(db, state)) std::abort();
    }
    std::printf("corpus: %d items in %d chats folded in %.1f s\n", chats * items_per_chat, chats,
                std::chrono::duration<double>(Clock::now() - started).count());
}

struct Query {
    const char* name;
    std::string text;
};

std::vector<Query> queries() {
    return {{"rare term", word(30'000)}, {"mid-frequency term", word(300) + " "}, {"two-letter prefix", word(0).substr(0, 2)},
            {"two-term AND", word(150) + " " + word(400) + " "}};
}

void bm_search(benchmark::State& state, Query q) {
    double total = 0;
    std::size_t hits = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto r = history_index::search(q.text, 20, 3, std::nullopt);
        total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (!r) state.SkipWithError(r.error().text().c_str());
        else hits = r->hits.size();
        benchmark::DoNotOptimize(r);
    }
    g_search_us[q.name].first = total / static_cast<double>(state.iterations());
    state.counters["chats"] = static_cast<double>(hits);
}

// The item statement stepped directly, every column read.
void bm_search_baseline(benchmark::State& state, Query q) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(history_index::index_path().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    const char* sql =
        "SELECT i.rowid, i.chat, i.item_id, i.ordinal, i.kind, i.at_ms, bm25(item_fts) AS s\n"
        "             FROM item_fts JOIN item i ON i.rowid = item_fts.rowid\n"
        "             WHERE item_fts MATCH ?1 \n"
        "             ORDER BY s * CASE i.kind WHEN 'user' THEN 1.3 WHEN 'agent' THEN 1.0 WHEN 'peer' THEN 1.0\n"
        "                                       WHEN 'error' THEN 0.6 ELSE 0.7 END\n"
        "             LIMIT 300";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    std::string match = history_index::compile_query(q.text).value();
    double total = 0;
    std::int64_t rows = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        sqlite3_reset(st);
        sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_STATIC);
        rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int64(st, 0) + sqlite3_column_int64(st, 1));
            benchmark::DoNotOptimize(sqlite3_column_text(st, 2));
            benchmark::DoNotOptimize(sqlite3_column_double(st, 6));
            ++rows;
        }
        total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    g_search_us[q.name].second = total / static_cast<double>(state.iterations());
    state.counters["rows"] = static_cast<double>(rows);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// The fold's file: 100 members of 1,000 lines, half item texts of 200 to 2,000 bytes.
struct FoldInput {
    history::State state;
    std::vector<std::string> texts;
    std::uint64_t lines = 0;
};

FoldInput fold_input() {
    std::mt19937_64 random(7);
    Zipf zipf(vocabulary_size);
    FoldInput in;
    std::vector<std::string> members;
    std::uint64_t seq = 0;
    for (int m = 0; m < 100; ++m) {
        std::string member;
        for (int l = 0; l < 1000; ++l) {
            ++seq;
            if (l % 2 == 0) {
                std::size_t target = std::uniform_int_distribution<std::size_t>(200, 2000)(random);
                std::string text;
                while (text.size() < target) {
                    if (!text.empty()) text += ' ';
                    text += word(zipf.draw(random));
                }
                in.texts.push_back(text);
                member += item_line(seq, "f" + std::to_string(seq), "user_message", text) + "\n";
            } else {
                member += "{\"at_ms\":" + std::to_string(seq) + ",\"payload\":{\"delta\":\"" + word(zipf.draw(random)) +
                          "\",\"type\":\"agent_delta\"},\"seq\":" + std::to_string(seq) + "}\n";
            }
            ++in.lines;
        }
        members.push_back(std::move(member));
    }
    in.state = write_copy("fold", members, seq, 0);
    return in;
}

void run_fold_comparison() {
    FoldInput in = fold_input();
    auto db = history_index::open_writer().value();
    // The baseline writes into a copy of the index as the fold finds it, so both add the
    // same texts to the same FTS5 table with the same segments to merge into.
    auto base_path = g_root / "baseline.sqlite3";
    sqlite3_exec(db.raw(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    std::filesystem::copy_file(history_index::index_path(), base_path);
    // The peak from here on, so the corpus built before does not hide the fold's.
    const bench::PeakGrowth peak;
    auto t0 = Clock::now();
    auto folded = history_index::index_chat(db, in.state);
    double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!folded) {
        std::printf("fold failed: %s\n", folded.error().text().c_str());
        return;
    }

    // Baseline: zlib over the same file, the same texts into the index's FTS5 table (in
    // its copy) through one prepared INSERT, with the writer's settings.
    sqlite3* bare = nullptr;
    sqlite3_open_v2(base_path.c_str(), &bare, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(bare, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-8000;", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(bare, "INSERT INTO item_fts(text) VALUES (?1)", -1, &insert, nullptr);
    auto t1 = Clock::now();
    std::ifstream file(history::copy_dir("local", "fold") / "events.jsonl.gz", std::ios::binary);
    std::string compressed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    z_stream zs{};
    inflateInit2(&zs, 15 + 16);
    zs.next_in = reinterpret_cast<Bytef*>(compressed.data());
    zs.avail_in = static_cast<uInt>(compressed.size());
    std::vector<char> out(8192);
    std::uint64_t decoded_lines = 0;
    while (zs.avail_in > 0) {
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        int rc = inflate(&zs, Z_NO_FLUSH);
        for (std::size_t i = 0; i < out.size() - zs.avail_out; ++i) decoded_lines += out[i] == '\n';
        if (rc == Z_STREAM_END) inflateReset(&zs);
        else if (rc != Z_OK) break;
    }
    inflateEnd(&zs);
    sqlite3_exec(bare, "BEGIN", nullptr, nullptr, nullptr);
    for (std::size_t i = 0; i < in.texts.size(); ++i) {
        sqlite3_reset(insert);
        sqlite3_bind_text(insert, 1, in.texts[i].data(), static_cast<int>(in.texts[i].size()), SQLITE_STATIC);
        sqlite3_step(insert);
        if ((i + 1) % 2000 == 0) {
            sqlite3_exec(bare, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_exec(bare, "BEGIN", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_exec(bare, "COMMIT", nullptr, nullptr, nullptr);
    double base = std::chrono::duration<double>(Clock::now() - t1).count();
    sqlite3_finalize(insert);
    sqlite3_close(bare);

    double lines = static_cast<double>(in.lines);
    double items = static_cast<double>(in.texts.size());
    std::printf("fold: %.0f lines/s, %.0f items/s (%.2f s); baseline: %.0f lines/s, %.0f items/s (%.2f s, %llu lines "
                "decoded); ratio %.2f; peak resident memory grew by %ld KiB during the fold\n",
                lines / ours, items / ours, ours, lines / base, items / base, base,
                static_cast<unsigned long long>(decoded_lines), ours / base, peak.kib());
}

} // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/kf-bench-history-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    g_root = tmpl;
    ::setenv("GW_CLIENT_DATA_DIR", tmpl, 1);
    build_corpus();
    for (const auto& q : queries()) {
        benchmark::RegisterBenchmark(("search/" + std::string(q.name)).c_str(), bm_search, q)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("baseline/" + std::string(q.name)).c_str(), bm_search_baseline, q)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& q : queries()) {
        auto [ours, base] = g_search_us[q.name];
        if (base > 0) std::printf("%s (%s): search %.1f us, item statement %.1f us, ratio %.2f\n", q.name, q.text.c_str(), ours, base, ours / base);
    }
    run_fold_comparison();
    std::filesystem::remove_all(g_root);
    return 0;
}
