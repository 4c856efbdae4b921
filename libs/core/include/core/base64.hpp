// Standard base64 (letters, digits, "+" and "/", "=" padding): the encoder and its strict
// decoder, which takes only the canonical form: padding required, no surplus "=", unused
// trailing bits zero, no line breaks or other characters.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::base64 {

[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode(std::string_view bytes);

// The bytes, or why the text is not canonical base64: "invalid length <n>", "invalid byte
// <b>, offset <i>" (a character outside the alphabet, or "=" out of place), "invalid last
// symbol <b>, offset <i>" (unused bits not zero), "invalid padding".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

} // namespace core::base64
