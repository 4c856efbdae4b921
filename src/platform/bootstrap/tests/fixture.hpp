// Shared by the self-update and start-up tests: a fresh GW_DATA_DIR, a fake gw sidecar in
// an application directory, a failure report over a recording event sink, and waits with
// generous deadlines.
#pragma once

#include "update_report/failure_report.hpp"

#include "core/log.hpp"
#include "fake_gw/sidecar.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::unix::bootstrap::testing {

// Gives the tests a scripted gw, an in-memory event sink and polling waits. DaemonDirs points
// GW_DATA_DIR into its own temporary directory and hands its recording sink to the failure report,
// so what a run reports can be read back from m_sink and m_report. Runs end in their own time, so
// tests poll through wait_until, and the sink locks its list because an event may arrive on
// another thread.
class RecordingEventSink : public gateway::EventSink {
public:
    void emit(gateway::GwEventPayload payload) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(payload));
    }
    std::shared_ptr<gateway::BrowserProvider> browser() override { return nullptr; }
    std::optional<gateway::PendingOutcome> page_request(const std::string&, const std::string&,
                                                        nlohmann::json) override {
        return std::nullopt;
    }
    std::vector<gateway::GwEventPayload> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<gateway::GwEventPayload> m_events;
};

// Evaluates the condition before looking at the clock, so one that already holds succeeds even
// with a zero limit.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class DaemonDirs : public ::testing::Test {
protected:
    DaemonDirs() {
        ::setenv("GW_DATA_DIR", data_dir().c_str(), 1);
        m_report.sink = m_sink;
    }
    ~DaemonDirs() override { ::unsetenv("GW_DATA_DIR"); }

    std::filesystem::path data_dir() const { return m_tmp.path() / "data"; }
    std::filesystem::path app_dir() const { return m_tmp.path() / "app"; }
    std::filesystem::path log_path() const { return data_dir() / "logs" / "self-update.log"; }

    // Throws on failure because gtest's ASSERT macros work only in functions that return void.
    fake_gw::FakeSidecar sidecar(const nlohmann::json& script) {
        auto made = fake_gw::FakeSidecar::create(app_dir(), script);
        if (!made) throw std::runtime_error(made.error());
        return *made;
    }

    // Waits until a log line with this message has been written.
    bool wait_for_line(const std::string& message) {
        return wait_until([&] { return !m_capture.find(message).empty(); });
    }
    // The event is emitted before the record is stored, so the sink already holds it when this
    // returns true.
    bool wait_for_record() {
        return wait_until([&] { return m_report.last.get().has_value(); });
    }

    // Declared first and so destroyed last: the directory outlasts the capture and the report.
    test_support::TempDir m_tmp;
    core::log::Capture m_capture;
    std::shared_ptr<RecordingEventSink> m_sink = std::make_shared<RecordingEventSink>();
    update_report::FailureReport m_report;
};

} // namespace platform::unix::bootstrap::testing
