// The admission rule and the installation's bucket.
#include "rollout/rollout.hpp"

#include <core/log.hpp>
#include <gw_fs/read_file.hpp>
#include <gw_fs/write_atomic.hpp>
#include <util/text.hpp>

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace rollout {
namespace {
constexpr std::string_view log_target = "rollout";
} // namespace

bool admits_bucket(const std::optional<nlohmann::json>& rollout, bool manual, std::uint8_t bucket) {
    if (!rollout || !rollout->is_number()) return true;
    double x = rollout->get<double>();
    if (x <= 0) return false;
    if (manual || x >= 100) return true;
    return x > static_cast<double>(bucket);
}

bool admits(const std::optional<nlohmann::json>& rollout, bool manual) {
    // The bucket is only decided when a number could limit admission.
    if (!rollout || !rollout->is_number()) return true;
    double x = rollout->get<double>();
    if (x <= 0) return false;
    if (manual || x >= 100) return true;
    return admits_bucket(rollout, manual, bucket::BUCKET());
}

namespace bucket {

RandomSource system_random() {
    return []() -> std::expected<std::array<std::uint8_t, 2>, std::string> {
        std::array<std::uint8_t, 2> bytes{};
        std::size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(std::error_code(errno, std::generic_category()).message());
            }
            got += static_cast<std::size_t>(n);
        }
        return bytes;
    };
}

std::optional<std::uint8_t> parse(std::string_view text) {
    std::string_view t = util::trim_white_space(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;  // not an unsigned 8-bit number
    }
    if (value >= 100) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

std::uint8_t load_or_draw(const std::filesystem::path& file, const RandomSource& random) {
    // Only a regular file within the limit is read: a FIFO is never waited on and a
    // device never read on. Such a file holds no bucket and is replaced like one that
    // does not parse.
    if (auto text = gw_fs::read_regular_file(file, max_file_bytes); text && util::is_utf8(*text)) {
        if (auto kept = parse(*text)) return *kept;
    }
    auto bytes = random();
    if (!bytes) {
        core::log::warn(log_target, "update rollout: no randomness (" + bytes.error() + "); using bucket 0");
        return 0;
    }
    auto drawn = static_cast<std::uint8_t>((static_cast<unsigned>((*bytes)[0]) | (static_cast<unsigned>((*bytes)[1]) << 8)) % 100);
    // On a fresh profile the data directory does not exist yet; without it the draw would
    // never be kept and every launch would draw again.
    auto written = gw_fs::create_parent_dirs(file);
    if (written) written = gw_fs::write_atomic(file, std::to_string(drawn), std::nullopt, gw_fs::Durability::durable);
    if (!written) {
        core::log::warn(log_target, "update rollout: could not save " + file.string() + ": " + written.error().text());
    }
    return drawn;
}

std::uint8_t BUCKET() {
    static const std::uint8_t value = load_or_draw(bucket_file_path(), system_random());
    return value;
}

} // namespace bucket
} // namespace rollout
