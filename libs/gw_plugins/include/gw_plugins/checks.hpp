// Value checks of the manifest: whether one value has the right form (host names, HTTPS
// URLs, link patterns, media types, file extensions, local and plugin ids, package paths),
// semantic versions as a manifest writes them, and version ranges with their matching.
// Each answers yes or no, or gives a result or nothing; callers attach their own issue
// paths and messages. Character classes are ASCII only and lengths are in bytes.
#pragma once

#include "core/semver.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace manifest {

// A lowercase DNS host name of at least two labels ("10.0.0.1" counts).
bool is_hostname(std::string_view text);
// Dot-separated segments, each a lowercase letter or digit then letters, digits or '-'.
bool is_local_id(std::string_view text);
// A file extension such as ".md" or ".tar.gz".
bool is_extension(std::string_view text);
// An absolute "https://" URL whose host passes is_hostname, with an optional digit port.
bool is_https_url(std::string_view text);
// A lowercase "type/subtype" media type, or "type/*".
bool is_mime_type(std::string_view text);
// An "https://" link pattern with a path and an optional leading "*." host label.
bool is_link_pattern(std::string_view text);

struct ExtensionId {
    std::string_view publisher;
    std::string_view name;
    bool operator==(const ExtensionId&) const = default;
};
// The two parts of a plugin id "publisher.name" (views into `text`), or nothing when
// either part breaks the rule or a second '.' follows.
std::optional<ExtensionId> split_extension_id(std::string_view text);

// The package-relative path with "." pieces dropped, or nothing for an absolute path, a
// "..", an empty piece, a backslash, ':' , NUL or a control character, or no piece left.
std::optional<std::string> normalize_package_path(std::string_view text);

// A package version as written: Unicode white space trimmed at both ends and one leading
// lowercase 'v' removed, then a semantic version. Nothing otherwise.
std::optional<core::SemVer> parse_version(std::string_view text);

// ---------------------------------------------------------------------------------------
// Version ranges.

enum class RangeOp : std::uint8_t { exact, greater, greater_eq, less, less_eq, tilde, caret, wildcard };

// One comparator: an operator and a version of one to three numeric parts (a wildcard part
// ends the numbers), with a pre-release only when all three are given.
struct Comparator {
    RangeOp op = RangeOp::exact;
    std::optional<std::uint64_t> major, minor, patch;
    std::string pre;
    bool operator==(const Comparator&) const = default;
    // Whether `version` satisfies this comparator alone (no pre-release rule).
    bool matches(const core::SemVer& version) const;
};

// One alternative of a range: comparators that must all hold.
struct VersionReq {
    std::vector<Comparator> comparators;
    bool operator==(const VersionReq&) const = default;
    // Every comparator holds, and a version with a pre-release is admitted only when one
    // of the comparators names the same major, minor and patch with a pre-release of its own.
    bool matches(const core::SemVer& version) const;
};

// Comma-separated comparators ("*" alone matches everything); nothing when the text does
// not parse.
std::optional<VersionReq> parse_version_req(std::string_view text);

using Range = std::vector<VersionReq>;

// The alternatives of a range ("||" between them, white-space separated comparators, a
// bare version an exact match, an empty alternative "*"), or nothing.
std::optional<Range> parse_range(std::string_view text);

// Whether some alternative of `range` matches `version`.
bool range_admits(const Range& range, const core::SemVer& version);

} // namespace manifest
