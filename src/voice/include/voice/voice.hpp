// Voice input through the site: the page's WAV recording sent for transcription and the
// account's usage asked for, both with the signed-in session's bearer at the session's
// own site. The site's JSON answer reaches the page as it came, keys sorted; a failure
// is one text, rejected as a bare JSON string.
#pragma once

#include <account/account_manager.hpp>
#include <core/json_read.hpp>
#include <dispatch/command_dispatch.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace voice {

inline constexpr std::string_view no_recording_text = "The recording did not arrive";
inline constexpr std::string_view sign_in_text = "Sign in to use voice input";
inline constexpr std::string_view wav_type = "audio/wav";

struct VoiceTiming {
    // A transcription's whole exchange, in place of the account client's limit.
    std::chrono::milliseconds transcribe_limit{180'000};
};

// POSTs `recording` to "<site>/api/voice/transcribe"; the site's answer, or the text for
// the page (signed out, `account::cannot_reach`, `machines::refused`).
[[nodiscard]] asio::awaitable<std::expected<core::json::Value, std::string>> transcribe(
    const account::AccountManager& manager, std::vector<std::uint8_t> recording, VoiceTiming timing = {});
// GETs "<site>/api/voice/usage" within the account client's limit.
[[nodiscard]] asio::awaitable<std::expected<core::json::Value, std::string>> usage(const account::AccountManager& manager);

// `voice_transcribe`: the call's raw body is the recording.
asio::awaitable<kestrafin::CommandOutcome> voice_transcribe_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> voice_usage_command(kestrafin::CommandCall& call);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace voice
