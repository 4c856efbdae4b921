// A fixture for tests of the copy files: a fresh data directory in GW_CLIENT_DATA_DIR, the
// process's job queue installed once so tests can see which jobs were queued, and small
// builders of copies on disk.
#pragma once

#include "history/copy.hpp"
#include "history/gzip.hpp"
#include "history_index/jobs.hpp"

#include "core/json_read.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace history::testing {

inline history_index::JobReceiver& job_receiver() {
    static history_index::JobReceiver* rx = [] {
        auto [tx, receiver] = history_index::job_channel();
        (void)history_index::install_sender(tx);
        return new history_index::JobReceiver(std::move(receiver));
    }();
    return *rx;
}

class HistoryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("GW_CLIENT_DATA_DIR", m_dir.path().c_str(), 1);
        drain_jobs();
    }
    void TearDown() override { ::unsetenv("GW_CLIENT_DATA_DIR"); }

    // The jobs queued since the last call.
    std::vector<history_index::Job> drain_jobs() {
        std::vector<history_index::Job> out;
        while (auto job = job_receiver().try_recv()) out.push_back(std::move(*job));
        return out;
    }

    static core::json::Value json(std::string_view text) { return core::json::parse(text).value(); }

    static std::vector<core::json::Value> events(std::initializer_list<std::string_view> texts) {
        std::vector<core::json::Value> out;
        for (auto t : texts) out.push_back(json(t));
        return out;
    }

    // Writes a copy: the members (raw decoded text each) and a record whose gz_len covers
    // them all unless told otherwise.
    std::filesystem::path write_copy(const std::filesystem::path& dir, State state, const std::vector<std::string>& members,
                                     std::string tail = "") {
        std::filesystem::create_directories(dir);
        std::string bytes;
        for (const auto& m : members) bytes += gzip_member(m).value();
        std::uint64_t covered = bytes.size();
        bytes += tail;
        std::ofstream(dir / "events.jsonl.gz", std::ios::binary) << bytes;
        if (state.gz_len == 0) state.gz_len = covered;
        EXPECT_TRUE(save_state(dir, state).has_value());
        return dir;
    }

    static State state_of(std::string host, std::string session, std::uint64_t last_seq = 0) {
        State s = fresh_state(host, session);
        s.last_seq = last_seq;
        return s;
    }

    static std::string slurp(const std::filesystem::path& p) { return test_support::TempDir::read(p); }

    test_support::TempDir m_dir;
};

} // namespace history::testing
