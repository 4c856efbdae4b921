// Reading package archives within the package limits and unpacking them into a staging
// directory. The ZIP reader is ours, from the end record to the inflating of each entry's
// raw data, under our own bounds: names are judged as the central directory stores them,
// and a header that lies about a size or a place meets our texts and never makes us write
// more than the limits allow.
#include "gw_plugins/archive.hpp"

#include "gw_plugins/checks.hpp"

#include "core/utf8.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/ustring.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_map>

namespace archive {

namespace {

// Size of one raw piece and of one inflate output buffer. Both are handed to zlib as uInt, so the
// value has to stay within that type.
constexpr std::size_t CHUNK = 64 * 1024;

std::string num(std::uint64_t v) { return std::to_string(v); }

std::string errno_text(int error) { return std::system_category().message(error); }

// A central directory that goes on after the entries its end record counts: other readers
// take its remaining records for entries too.
std::string uncounted(std::uint64_t count) {
    return "the central directory holds more than the " + num(count) + " entries its end record counts";
}

} // namespace

// A manifest failure keeps its own error object and is worded here; the other kinds carry a
// finished message, so whoever builds one has to put path and numbers into it.
std::string ArchiveError::text() const {
    switch (kind) {
    case Kind::manifest: return "invalid manifest: " + manifest.text();
    default: return message;
    }
}

// ---------------------------------------------------------------------------------------
// Native executables

std::string_view label(NativeTarget target) {
    // Indexed by the enumerator's value: the order here has to be the declaration order of
    // NativeTarget, and target_of walks the same six entries, so a new target needs a change in
    // both places.
    static constexpr std::string_view labels[] = {"macos-arm64", "macos-x64",   "linux-arm64",
                                                  "linux-x64",   "windows-x64", "windows-arm64"};
    return labels[static_cast<std::size_t>(target)];
}

namespace {

std::optional<NativeTarget> target_of(std::string_view text) {
    for (int i = 0; i < 6; ++i)
        if (label(static_cast<NativeTarget>(i)) == text) return static_cast<NativeTarget>(i);
    // A platform name without a label gives none, and add_natives then leaves that executable out
    // of the map.
    return std::nullopt;
}

// Turns platform-to-path into path-to-uses. One file may serve several platforms or both parts, so
// each path collects a list: a file named for macos-arm64 and macos-x64 gets two pairs, and
// extract requires it to pass as both.
template <class Map>
void add_natives(NativeMap& out, const Map& native, NativePart part) {
    for (const auto& [platform, path] : native)
        if (auto target = target_of(manifest::text(platform))) out[path].emplace_back(part, *target);
}

// Reads four bytes, first one highest: 00 00 00 02 gives 2. The caller has to know that at + 4
// lies within h. The step through unsigned char keeps bytes from 0x80 up from being sign-extended
// into the higher bits.
std::uint32_t be32(std::string_view h, std::size_t at) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(h[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}
// The same bytes with the last one highest: 50 4B 03 04 gives 0x04034B50, which is why the ZIP
// signatures below are written that way round. The bounds are again the caller's.
std::uint32_t le32(std::string_view h, std::size_t at) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(h[at + i])); };
    return b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0);
}
std::uint32_t le16(std::string_view h, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(h[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(h[at + 1])) << 8;
}
// Picks the byte order at run time, because an ELF file states its own in its header.
std::uint32_t u16(std::string_view h, std::size_t at, bool big) {
    if (!big) return le16(h, at);
    return static_cast<std::uint32_t>(static_cast<unsigned char>(h[at])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(h[at + 1]));
}

// Accepts a universal file if one of its architecture records has the wanted CPU, or a 64-bit
// little-endian Mach-O whose own CPU field matches. Headers too short to tell are refused.
bool is_mach_o(std::string_view h, std::uint32_t cpu) {
    if (h.size() < 4) return false;
    bool fat20 = h.starts_with(std::string_view("\xCA\xFE\xBA\xBE", 4));
    bool fat32 = h.starts_with(std::string_view("\xCA\xFE\xBA\xBF", 4));
    if (fat20 || fat32) {
        if (h.size() < 8) return false;
        std::uint32_t count = be32(h, 4);
        // The count comes from the file, so it is bounded before the loop. The largest table, 8 +
        // 64 * 32 = 2056 bytes, still fits into the 4096 header bytes extract keeps.
        if (count < 1 || count > 64) return false;
        std::uint64_t record = fat20 ? 20 : 32;
        for (std::uint64_t k = 0; k < count; ++k) {
            // Each record begins with its CPU type, so only the step differs between the two
            // layouts: the third record starts at 8 + 2 * 20 = 48 or at 8 + 2 * 32 = 72.
            std::uint64_t at = 8 + k * record;
            // A table cut off by the end of the header is no failure by itself; the records before
            // the cut have been tested and none matched.
            if (at + 4 > h.size()) break;
            if (be32(h, at) == cpu) return true;
        }
        return false;
    }
    if (h.starts_with(std::string_view("\xCF\xFA\xED\xFE", 4))) return h.size() >= 8 && le32(h, 4) == cpu;
    return false;
}

// Wants a 64-bit ELF file for the machine. Each length test stands before the first read that
// needs it, so a header cut at any point gives false and is never read past its end.
bool is_elf(std::string_view h, std::uint32_t machine) {
    if (h.size() < 5 || !h.starts_with("\x7F" "ELF") || h[4] != 2) return false;
    if (h.size() < 18) return false;
    if (h[5] != 1 && h[5] != 2) return false;
    // Byte 5 tells how the file's own numbers are stored, so the type and machine fields can be
    // read only after it is known.
    bool big = h[5] == 2;
    std::uint32_t type = u16(h, 16, big);
    // Type 3 is accepted beside 2 because position-independent executables are marked as shared
    // objects.
    if (type != 2 && type != 3) return false;
    if (h.size() < 20) return false;
    return u16(h, 18, big) == machine;
}

// Follows the offset at byte 60 to the PE header and wants an executable image that is no DLL, for
// the machine, in the 64-bit format. With the 4096 bytes extract keeps, that header has to start
// at 4070 or earlier, since its last field read ends 26 bytes in.
bool is_pe(std::string_view h, std::uint32_t machine) {
    if (h.size() < 2 || !h.starts_with("MZ") || h.size() < 64) return false;
    // Kept in 64 bits although the field has 32: an offset near 0xFFFFFFFF plus the small field
    // offsets then cannot wrap round to a place inside h.
    std::uint64_t at = le32(h, 60);
    auto inside = [&](std::uint64_t offset, std::uint64_t width) { return at + offset + width <= h.size(); };
    if (!inside(22, 2)) return false;
    // With the PE header at 128 this reads bytes 150 and 151. The fields are tested out of file
    // order, so each one has its own inside() test.
    std::uint32_t characteristics = le16(h, at + 22);
    if (!(characteristics & 0x0002) || (characteristics & 0x2000)) return false;
    if (!inside(0, 4) || h.substr(at, 4) != std::string_view("PE\0\0", 4)) return false;
    if (!inside(4, 2) || le16(h, at + 4) != machine) return false;
    return inside(24, 2) && le16(h, at + 24) == 0x20B;
}

} // namespace

// Looks only at entry points given as a table of native executables. One given as a single path
// adds nothing here, so extract does not test its header or change its mode.
NativeMap native_binaries(const manifest::Manifest& manifest) {
    NativeMap out;
    const auto& entry = manifest.section.entrypoints;
    if (entry.gateway)
        if (const auto* native = std::get_if<manifest::NativeEntry>(&*entry.gateway))
            add_natives(out, native->native, NativePart::gateway);
    if (entry.device)
        if (const auto* native = std::get_if<manifest::NativeDeviceEntry>(&*entry.device))
            add_natives(out, native->native, NativePart::device);
    return out;
}

// Collects the package files that MCP servers run, normalized so they compare with the paths scan
// returns. Servers without such a file, and paths that do not normalize, are passed over; a file
// two servers share appears once.
std::set<std::string> mcp_scripts(const manifest::Manifest& manifest) {
    std::set<std::string> out;
    for (const auto& server : manifest.section.contributes.mcp_servers)
        if (auto file = manifest.mcp_command_file(server))
            if (auto path = manifest::normalize_package_path(*file)) out.insert(std::move(*path));
    return out;
}

// The header may be just the first bytes of the file. Every platform has its own machine number,
// so a valid executable for another processor fails as well.
bool is_native_executable(std::string_view header, NativeTarget target) {
    switch (target) {
    case NativeTarget::macos_arm64: return is_mach_o(header, 0x0100000C);
    case NativeTarget::macos_x64: return is_mach_o(header, 0x01000007);
    case NativeTarget::linux_arm64: return is_elf(header, 183);
    case NativeTarget::linux_x64: return is_elf(header, 62);
    case NativeTarget::windows_x64: return is_pe(header, 0x8664);
    case NativeTarget::windows_arm64: return is_pe(header, 0xAA64);
    }
    return false;
}

// Judges the last extension of the last segment, ignoring ASCII case: "a/X.HTML" and ".js" are
// active, while "app.js.txt", "lib.js/readme" and "name." are not.
bool has_active_extension(std::string_view path) {
    static constexpr std::string_view active[] = {"js",  "ts",   "sh",   "mjs",  "cjs",  "jsx",  "tsx",
                                                  "htm", "html", "wasm", "svgz", "node", "xhtml"};
    auto slash = path.rfind('/');
    std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = segment.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string ext(segment.substr(dot + 1));
    // Lowered by hand for ASCII only, so the outcome does not hang on the process locale.
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::find(std::begin(active), std::end(active), ext) != std::end(active);
}

// ---------------------------------------------------------------------------------------
// The reader

namespace {

// The signatures are written as le32 returns them; the sizes further down cover the fixed part of
// each record, without the names, extra fields and comments that follow.
constexpr std::uint32_t SIG_LOCAL = 0x04034B50;
constexpr std::uint32_t SIG_CENTRAL = 0x02014B50;
constexpr std::uint32_t SIG_END = 0x06054B50;
constexpr std::uint32_t SIG_END64 = 0x06064B50;
constexpr std::uint32_t SIG_LOCATOR64 = 0x07064B50;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t END64_SIZE = 56;
constexpr std::size_t LOCATOR64_SIZE = 20;
constexpr std::uint16_t METHOD_STORE = 0;
constexpr std::uint16_t METHOD_DEFLATE = 8;
constexpr std::uint16_t FIELD_ZIP64 = 0x0001;
constexpr std::uint16_t FIELD_UNICODE_PATH = 0x7075;
constexpr std::uint32_t FLAG_DATA_DESCRIPTOR = 0x0008;  // the CRC-32 and sizes follow the data

std::uint64_t le64(std::string_view h, std::size_t at) {
    return static_cast<std::uint64_t>(le32(h, at)) | static_cast<std::uint64_t>(le32(h, at + 4)) << 32;
}

// Reads exactly `size` bytes at `offset`; a short file is an error.
std::expected<std::string, std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
    // The buffer is allocated before anything is read, so callers bound the size first: the tail
    // of the archive, a fixed header, or variable parts whose lengths are 16-bit fields.
    std::string out(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        if (n == 0) return std::unexpected(std::string("unexpected end of the archive"));
        // pread may return less than asked for, so the loop goes on from what has arrived. It also
        // leaves the file position alone, so reads of several entries do not disturb each other.
        done += static_cast<std::size_t>(n);
    }
    return out;
}

// Calls `each(id, data)` for every whole field of an extra block, in order.
template <class Each>
void for_each_field(std::string_view extra, Each&& each) {
    // A field is a 2-byte id, a 2-byte size and the data: one of size 8 at 0 puts the next at 12.
    // Fewer than four bytes left over end the walk.
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const std::uint32_t id = le16(extra, at), size = le16(extra, at + 2);
        // A size that runs past the block ends the walk; the fields before it have already been
        // passed on.
        if (at + 4 + size > extra.size()) break;
        each(id, extra.substr(at + 4, size));
        at += 4 + size;
    }
}

// Whether an Info-ZIP Unicode Path field of `extra` names another file than `name`. Every
// such field counts, not only the first or the last: readers differ in which one they take.
bool names_another(std::string_view extra, std::string_view name) {
    bool other = false;
    for_each_field(extra, [&](std::uint32_t id, std::string_view field) {
        // The other name starts at byte 5, after a version byte and a 4-byte CRC-32. That CRC-32
        // is not compared, so a field left over from an earlier name also counts as another name.
        if (id == FIELD_UNICODE_PATH && field.size() >= 5 && field[0] == 1 && field.substr(5) != name) other = true;
    });
    return other;
}

// The 64-bit values of a ZIP64 field for the sizes (and offset) that hold all ones, in
// the order the format gives them.
void widen(std::string_view extra, std::uint64_t& size, std::uint64_t& compressed, std::uint64_t* offset) {
    // The field holds values only for the members that are all ones, packed without gaps. With
    // size and offset at 0xFFFFFFFF and compressed at 100, its first 8 bytes are the size and the
    // next 8 the offset, so the order of the three calls below must not change.
    for_each_field(extra, [&](std::uint32_t id, std::string_view field) {
        if (id != FIELD_ZIP64) return;
        std::size_t next = 0;
        auto wide = [&](std::uint64_t& value) {
            if (value != 0xFFFFFFFF) return;
            // With too short a field the value stays 0xFFFFFFFF and is then judged as an ordinary
            // size or offset.
            if (next + 8 <= field.size()) value = le64(field, next);
            next += 8;
        };
        wide(size);
        wide(compressed);
        if (offset) wide(*offset);
    });
}

// Unix mode from the external attributes: the high 16 bits of Unix-made entries; for
// DOS-made ones a directory or a regular file, read-only by its attribute, never
// executable; none for any other system.
std::optional<std::uint32_t> unix_mode(std::uint8_t opsys, std::uint32_t attributes) {
    // 0x81A40000 gives 0100644, a regular file. Attributes of zero give mode 0, which scan accepts
    // as having no file type and treats as not executable.
    if (opsys == 3) return attributes >> 16;
    if (opsys == 0) {
        if (attributes & 0x10) return 0040755;
        return (attributes & 0x01) ? 0100444 : 0100644;
    }
    return std::nullopt;
}

} // namespace

// Opens the file and reads only its end records; entries are read when they are asked for. On each
// failure after the open, the destructor of the local Zip closes the descriptor.
std::expected<Zip, std::string> Zip::open(const std::filesystem::path& path) {
    Zip zip;
    zip.m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (zip.m_fd < 0) return std::unexpected(errno_text(errno));
    struct stat st {};
    if (::fstat(zip.m_fd, &st) != 0) return std::unexpected(errno_text(errno));
    zip.m_size = static_cast<std::uint64_t>(st.st_size);
    return read_end(std::move(zip));
}

// Takes the archive from memory. From here on Zip::read_at and the raw reads of read() choose
// their source by m_contents, so both kinds of archive meet the same checks.
std::expected<Zip, std::string> Zip::open_bytes(std::string_view contents) {
    Zip zip;
    zip.m_contents = contents;
    zip.m_size = contents.size();
    return read_end(std::move(zip));
}

// Finds the end record, takes the ZIP64 values where needed, and fixes where the central directory
// starts and ends. The bounds set here are what record() and info() subtract from later, so they
// have to be proved against the archive size before they are stored.
std::expected<Zip, std::string> Zip::read_end(Zip zip) {
    const std::string not_zip = "Not a zip archive";
    if (zip.m_size < END_SIZE) return std::unexpected(not_zip);

    // The end record is the last one whose comment reaches no further than the archive.
    const std::uint64_t tail_size = std::min<std::uint64_t>(zip.m_size, END_SIZE + 0xFFFF);
    // At most 22 + 65535 bytes are read, the longest an end record with its comment can be.
    auto tail = zip.read_at(zip.m_size - tail_size, static_cast<std::size_t>(tail_size));
    if (!tail) return std::unexpected(tail.error());
    std::optional<std::size_t> end;
    // Counts down from the last place an end record fits. A tail of exactly 22 bytes is tried at 0
    // and nowhere else. The decrement sits in the condition because an unsigned index cannot go
    // below zero.
    for (std::size_t at = tail->size() - END_SIZE + 1; at-- > 0;) {
        if (le32(*tail, at) == SIG_END && at + END_SIZE + le16(*tail, at + 20) <= tail->size()) {
            end = at;
            break;
        }
    }
    if (!end) return std::unexpected(not_zip);
    const std::string_view record = std::string_view(*tail).substr(*end, END_SIZE);
    const std::uint64_t end_at = zip.m_size - tail_size + *end;
    if (le16(record, 4) != 0 || le16(record, 6) != 0) return std::unexpected(std::string("Multi-disk zip archives not supported"));
    // One disk: the entries on this disk are all the entries.
    const std::string counts_differ = "the end record counts its entries on this disk and in all differently";
    if (le16(record, 8) != le16(record, 10)) return std::unexpected(counts_differ);
    std::uint64_t count = le16(record, 10);
    std::uint64_t directory_size = le32(record, 12);
    std::uint64_t directory = le32(record, 16);
    // The directory has to end where the next structure begins: at the end record, or at the ZIP64
    // end record once one is found.
    std::uint64_t directory_limit = end_at;
    // All ones in any of the three fields may point to ZIP64 values. Without a locator they are
    // taken as they stand, so an archive of exactly 65535 entries still opens.
    if (count == 0xFFFF || directory_size == 0xFFFFFFFF || directory == 0xFFFFFFFF) {
        // ZIP64: the locator just before the end record names the ZIP64 end record.
        if (end_at >= LOCATOR64_SIZE) {
            auto locator = zip.read_at(end_at - LOCATOR64_SIZE, LOCATOR64_SIZE);
            if (!locator) return std::unexpected(locator.error());
            if (le32(*locator, 0) == SIG_LOCATOR64) {
                const std::uint64_t at = le64(*locator, 8);
                // Written as subtractions because `at` is any 64-bit number from the file and at +
                // 56 could wrap. With the end record at 1000 the locator starts at 980, so the
                // ZIP64 record may start at 924 at the latest. The first test keeps the second
                // from going below zero.
                if (at > end_at - LOCATOR64_SIZE || end_at - LOCATOR64_SIZE - at < END64_SIZE)
                    return std::unexpected(std::string("the ZIP64 end record lies outside the archive"));
                auto end64 = zip.read_at(at, END64_SIZE);
                if (!end64) return std::unexpected(end64.error());
                if (le32(*end64, 0) != SIG_END64) return std::unexpected(std::string("no ZIP64 end record where its locator points"));
                if (le64(*end64, 24) != le64(*end64, 32)) return std::unexpected(counts_differ);
                // The values of the ZIP64 record replace all three, not just the one that was all
                // ones.
                count = le64(*end64, 32);
                directory_size = le64(*end64, 40);
                directory = le64(*end64, 48);
                directory_limit = at;
            }
        }
    }
    // Tests the start first, so that the difference cannot wrap, then the size. After this,
    // directory + directory_size is known not to overflow either.
    if (directory > directory_limit || directory_limit - directory < directory_size)
        return std::unexpected(std::string("the central directory lies outside the archive"));
    // Nothing lies between the directory and the end records, where records no count
    // covers could hide; and no directory at all without entries.
    if (directory_limit - directory != directory_size)
        return std::unexpected(std::string("the central directory does not end where the end record begins"));
    if (count == 0 && directory_size != 0) return std::unexpected(uncounted(0));
    zip.m_count = count;
    zip.m_directory = directory;
    zip.m_directory_end = directory + directory_size;
    zip.m_next = directory;
    return zip;
}

// Either exactly `size` bytes or a failure, from both sources. The offset is compared before it is
// subtracted, so a huge one fails and does not wrap.
std::expected<std::string, std::string> Zip::read_at(std::uint64_t offset, std::size_t size) const {
    if (!m_contents) return archive::read_at(m_fd, offset, size);
    if (offset > m_contents->size() || m_contents->size() - offset < size)
        return std::unexpected(std::string("unexpected end of the archive"));
    return std::string(m_contents->substr(static_cast<std::size_t>(offset), size));
}

// The descriptor has one owner: the source is left with -1, so its destructor closes nothing. Each
// member has to be carried over here and in the assignment below, or a moved archive loses its
// bounds or the records already read.
Zip::Zip(Zip&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_contents(other.m_contents), m_size(other.m_size), m_count(other.m_count),
      m_directory(other.m_directory), m_directory_end(other.m_directory_end), m_records(std::move(other.m_records)),
      m_extents(std::move(other.m_extents)), m_next(other.m_next), m_broken(std::move(other.m_broken)) {}
Zip& Zip::operator=(Zip&& other) noexcept {
    // Without this test, assigning an archive to itself would close the descriptor it goes on
    // using.
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_contents = other.m_contents;
        m_size = other.m_size;
        m_count = other.m_count;
        m_directory = other.m_directory;
        m_directory_end = other.m_directory_end;
        m_records = std::move(other.m_records);
        m_extents = std::move(other.m_extents);
        m_next = other.m_next;
        m_broken = std::move(other.m_broken);
    }
    return *this;
}
Zip::~Zip() {
    if (m_fd >= 0) ::close(m_fd);
}

// Reads the central directory on demand and in order: a record's place is known only from the
// lengths of the one before, so asking for index 5 first reads 0 to 4. The records stay cached.
// This and info() change the cached state although they are const, so threads sharing one Zip need
// a lock of their own.
std::expected<const Zip::Record*, std::string> Zip::record(std::uint64_t index) const {
    if (index >= m_count) return std::unexpected(std::string("Invalid argument"));
    while (m_records.size() <= index) {
        // A broken directory stays broken: nothing after the bad record can be located, so each
        // later request gets the same text, while records read before it still answer.
        if (m_broken) return std::unexpected(*m_broken);
        auto fail = [&](std::string text) -> std::expected<const Record*, std::string> {
            m_broken = std::move(text);
            return std::unexpected(*m_broken);
        };
        // m_next never passes m_directory_end, because it moves on only after the whole record was
        // found to fit; this subtraction and the one below rely on that.
        if (m_directory_end - m_next < CENTRAL_SIZE) return fail("the central directory ends before this entry");
        auto fixed = read_at(m_next, CENTRAL_SIZE);
        if (!fixed) return fail(fixed.error());
        if (le32(*fixed, 0) != SIG_CENTRAL) return fail("no central directory record where this entry should be");
        // The lengths of the name, the extra block and the comment, at most 3 * 65535 bytes. The
        // comment is stepped over and not kept.
        const std::uint64_t variable = std::uint64_t{le16(*fixed, 28)} + le16(*fixed, 30) + le16(*fixed, 32);
        if (m_directory_end - m_next - CENTRAL_SIZE < variable) return fail("the central directory ends inside this entry");
        auto rest = read_at(m_next + CENTRAL_SIZE, static_cast<std::size_t>(variable));
        if (!rest) return fail(rest.error());
        m_next += CENTRAL_SIZE + variable;
        // Only after the last counted record can it be seen whether more follow. In a directory of
        // 200 bytes that counts 2 entries, a second record ending at 180 fails here, before it is
        // cached.
        if (m_records.size() + 1 == m_count && m_next != m_directory_end) return fail(uncounted(m_count));

        Record r;
        const std::string_view h = *fixed;
        const std::size_t name_size = le16(h, 28), extra_size = le16(h, 30);
        r.info.name = rest->substr(0, name_size);
        r.info.method = static_cast<std::uint16_t>(le16(h, 10));
        r.info.encrypted = (le16(h, 8) & 0x0001) != 0;
        r.crc = le32(h, 16);
        r.info.compressed_size = le32(h, 20);
        r.info.size = le32(h, 24);
        // The high byte of this field names the system that made the entry and decides how the
        // attributes are read.
        r.info.mode = unix_mode(static_cast<std::uint8_t>(le16(h, 4) >> 8), le32(h, 38));
        r.local_offset = le32(h, 42);
        const std::string_view extra = std::string_view(*rest).substr(name_size, extra_size);
        // Has to come after all three values were set from their 32-bit fields, since widen
        // replaces just those that are all ones.
        widen(extra, r.info.size, r.info.compressed_size, &r.local_offset);
        // Only noted here and refused in info(), so the fault belongs to this entry and does not
        // stop the walk to the following ones.
        r.renamed = names_another(extra, r.info.name);
        m_records.push_back(std::move(r));
    }
    return &m_records[static_cast<std::size_t>(index)];
}

// Checks an entry's local header against its central record, once: data_offset is set as the last
// step and marks an entry that passed. A failed entry has none, so asking again repeats the
// checks. read() calls this first, so no data is read from an unchecked place.
std::expected<EntryInfo, std::string> Zip::info(std::uint64_t index) const {
    auto found = record(index);
    if (!found) return std::unexpected(found.error());
    Record& r = m_records[static_cast<std::size_t>(index)];
    if (!r.data_offset) {
        using Failed = std::unexpected<std::string>;
        if (r.renamed) return Failed("a Unicode Path field of its central record names another file");
        // The local header, and the data after it, lie before the central directory.
        if (r.local_offset > m_directory || m_directory - r.local_offset < LOCAL_SIZE)
            return Failed("no local header at offset " + num(r.local_offset));
        auto local = read_at(r.local_offset, LOCAL_SIZE);
        if (!local) return Failed(local.error());
        if (le32(*local, 0) != SIG_LOCAL) return Failed("no local header at offset " + num(r.local_offset));
        const std::size_t name_size = le16(*local, 26), extra_size = le16(*local, 28);
        // Cannot overflow: the header was just found to lie before the directory, and the two
        // lengths add at most 131070.
        const std::uint64_t data = r.local_offset + LOCAL_SIZE + name_size + extra_size;
        // Compares the compressed size with the room left before the directory, again by
        // subtraction because the size may be any 64-bit value.
        if (data > m_directory || m_directory - data < r.info.compressed_size)
            return Failed(std::string("its data runs past the start of the central directory"));

        // A reader that walks the local headers sees what they say: it must be what the
        // central record says.
        auto variable = read_at(r.local_offset + LOCAL_SIZE, name_size + extra_size);
        if (!variable) return Failed(variable.error());
        const std::string_view name = std::string_view(*variable).substr(0, name_size);
        const std::string_view extra = std::string_view(*variable).substr(name_size);
        if (name != r.info.name) return Failed(std::string("its local header names another file"));
        if (names_another(extra, r.info.name))
            return Failed(std::string("a Unicode Path field of its local header names another file"));
        if (le16(*local, 8) != r.info.method) return Failed(std::string("its local header gives another compression method"));
        // With the flag set the local header need not hold the real values yet, so they are not
        // compared and the central record's sizes are used.
        if ((le16(*local, 6) & FLAG_DATA_DESCRIPTOR) == 0) {
            std::uint64_t size = le32(*local, 22), compressed = le32(*local, 18);
            // ZIP64 values count here as well, or a large entry whose local fields are all ones
            // would seem to differ from its central record. A local header has no offset to widen.
            widen(extra, size, compressed, nullptr);
            if (le32(*local, 14) != r.crc) return Failed(std::string("its local header gives another CRC-32"));
            if (size != r.info.size || compressed != r.info.compressed_size)
                return Failed(std::string("its local header gives other sizes"));
        }

        // No two entries share a header or a byte of data.
        const std::uint64_t end = data + r.info.compressed_size;
        // m_extents maps each checked entry's header offset to its end and index. Since the stored
        // ranges do not overlap, the nearest one on either side is enough. With 100 to 200 stored,
        // 50 to 120 fails on its following neighbour, 150 to 300 on its preceding one, and 200 to
        // 300 only touches and passes.
        auto after = m_extents.lower_bound(r.local_offset);
        if (after != m_extents.end() && after->first == r.local_offset)
            return Failed("its local header is entry " + num(after->second.second) + "'s as well");
        if (after != m_extents.end() && after->first < end)
            return Failed("it overlaps entry " + num(after->second.second));
        if (after != m_extents.begin())
            if (auto before = std::prev(after); before->second.first > r.local_offset)
                return Failed("it overlaps entry " + num(before->second.second));
        // Recorded only after every check has passed, so a refused entry takes no room from
        // others. Which of two overlapping entries is refused depends on which was asked for
        // first.
        m_extents.emplace(r.local_offset, std::pair{end, index});
        r.data_offset = data;
    }
    return r.info;
}

// Passes an entry's unpacked bytes to the sink in pieces and returns how many there were, never
// more than `limit`. Reaching the limit is not a failure, so callers pass the allowed size plus
// one and judge by the count. A ReadFailure has its first member true when no data could be read
// at all and false once reading began; a failure of the sink comes back unchanged.
std::expected<std::uint64_t, std::variant<Zip::ReadFailure, ArchiveError>> Zip::read(std::uint64_t index,
                                                                                    std::uint64_t limit,
                                                                                    const Sink& sink) const {
    using Failure = std::variant<ReadFailure, ArchiveError>;
    auto located = info(index);
    if (!located) return std::unexpected(Failure(ReadFailure{true, located.error()}));
    const Record& r = m_records[static_cast<std::size_t>(index)];
    if (r.info.method != METHOD_STORE && r.info.method != METHOD_DEFLATE)
        return std::unexpected(Failure(ReadFailure{true, "Compression method not supported"}));
    if (r.info.encrypted) return std::unexpected(Failure(ReadFailure{true, "Encryption method not supported"}));

    std::uint64_t offset = *r.data_offset;
    std::uint64_t left = r.info.compressed_size;
    // Raw data held in memory is read in place; from the file, through `in`.
    std::vector<char> in(m_contents ? 0 : CHUNK);
    std::vector<char> out(CHUNK);
    std::uint64_t produced = 0;
    // The next piece of raw data, at most 64 KiB; empty at its end.
    auto next_raw = [&]() -> std::expected<std::string_view, std::string> {
        // `left` starts as the compressed size, so raw reads stop at the end of this entry's data
        // and do not run into the next header.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, left));
        if (want == 0) return std::string_view();
        if (m_contents) {
            // An empty piece means the regular end of the data to both loops below, so running out
            // of archive has to be a failure instead.
            if (offset >= m_contents->size()) return std::unexpected(std::string("unexpected end of the archive"));
            const std::size_t n = std::min<std::size_t>(want, m_contents->size() - static_cast<std::size_t>(offset));
            std::string_view piece = m_contents->substr(static_cast<std::size_t>(offset), n);
            offset += n;
            left -= n;
            return piece;
        }
        for (;;) {
            ssize_t n = ::pread(m_fd, in.data(), want, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(errno_text(errno));
            if (n == 0) return std::unexpected(std::string("unexpected end of the archive"));
            offset += static_cast<std::uint64_t>(n);
            left -= static_cast<std::uint64_t>(n);
            return std::string_view(in.data(), static_cast<std::size_t>(n));
        }
    };

    if (r.info.method == METHOD_STORE) {
        while (produced < limit) {
            auto got = next_raw();
            if (!got) return std::unexpected(Failure(ReadFailure{false, got.error()}));
            if (got->empty()) break;
            // The last piece is cut to the limit: with 10 bytes allowed and 65536 read, the sink
            // gets 10.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(got->size(), limit - produced));
            produced += take;
            if (auto ok = sink(got->substr(0, take)); !ok) return std::unexpected(Failure(std::move(ok).error()));
        }
        return produced;
    }

    z_stream zs{};
    // The negative window size asks for raw deflate data, as ZIP stores it, without the zlib
    // header and checksum.
    if (inflateInit2(&zs, -15) != Z_OK) return std::unexpected(Failure(ReadFailure{false, "cannot start inflate"}));
    // Declared only after inflateInit2 succeeded, so that each of the many returns below frees
    // zlib's state exactly once.
    struct Ender {
        z_stream* z;
        ~Ender() { inflateEnd(z); }
    } ender{&zs};
    bool input_done = false;
    for (;;) {
        if (produced >= limit) return produced;
        // New input is fetched only when the old is used up: next_in points into `in`, which the
        // next read overwrites.
        if (zs.avail_in == 0 && !input_done) {
            auto got = next_raw();
            if (!got) return std::unexpected(Failure(ReadFailure{false, got.error()}));
            if (got->empty()) input_done = true;
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(got->data()));
            zs.avail_in = static_cast<uInt>(got->size());
        }
        // The output buffer is never offered larger than what the limit still allows, so even
        // highly compressed data cannot produce a byte beyond it.
        std::uint64_t room = std::min<std::uint64_t>(CHUNK, limit - produced);
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(room);
        int rc = inflate(&zs, Z_NO_FLUSH);
        std::size_t made = static_cast<std::size_t>(room - zs.avail_out);
        // Output is passed on before the return code is judged, because the call that ends the
        // stream may also deliver its last bytes.
        if (made > 0) {
            produced += made;
            if (auto ok = sink(std::string_view(out.data(), made)); !ok)
                return std::unexpected(Failure(std::move(ok).error()));
        }
        if (rc == Z_STREAM_END) return produced;
        // A call without progress means that zlib wants more input. While raw data remains the
        // loop fetches it; once it is used up the stream was cut short, and going on would never
        // end.
        if (rc == Z_BUF_ERROR && made == 0) {
            if (input_done) return std::unexpected(Failure(ReadFailure{false, "unexpected end of compressed data"}));
            continue;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            return std::unexpected(Failure(ReadFailure{false, zs.msg ? zs.msg : "invalid compressed data"}));
    }
}

// ---------------------------------------------------------------------------------------
// The entry scan

namespace {

// Folds case for the whole of Unicode, to compare paths as a case-insensitive file system might.
// Text that ICU cannot convert comes back unchanged; scan tests for UTF-8 first, so this is not
// the usual way for broken names.
std::string unicode_lower(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // UTF-16 never takes more units than UTF-8 takes bytes, so the byte count plus a terminator is
    // enough.
    std::vector<UChar> wide(text.size() + 1);
    int32_t wide_length = 0;
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return std::string(text);
    // Lowercasing can lengthen text: U+0130 becomes two units. Hence the room for three per unit;
    // the UTF-8 buffer below needs the same factor, as one unit takes at most three bytes.
    std::vector<UChar> lower(static_cast<std::size_t>(wide_length) * 3 + 1);
    status = U_ZERO_ERROR;
    // The empty locale is ICU's root, so "I" becomes "i" on every machine, also under a Turkish
    // default.
    int32_t lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wide_length,
                                        "", &status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out(static_cast<std::size_t>(lower_length) * 3 + 1, '\0');
    int32_t out_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(), lower_length, &status);
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(out_length));
    return out;
}

// Takes only the type bits of a mode. A directory type on a name without a closing slash falls to
// the default text.
std::string_view kind_of(std::uint32_t type) {
    switch (type) {
    case 0010000: return "a FIFO";
    case 0020000:
    case 0060000: return "a device file";
    case 0120000: return "a symlink";
    case 0140000: return "a socket";
    default: return "not a regular file";
    }
}

} // namespace

// Judges every entry before anything is written and returns the files in archive order under
// normalized paths. The first fault refuses the whole archive. extract builds its targets straight
// from these paths, so it must only be given entries that passed here.
std::expected<std::vector<Entry>, ArchiveError> scan(const Zip& zip, const PackageLimits& limits) {
    std::vector<Entry> files;
    std::set<std::string> seen;
    std::unordered_map<std::string, std::string> prefixes;  // lowercased prefix -> as first met
    std::uint64_t total = 0;
    std::uint64_t count = zip.count();
    for (std::uint64_t index = 0; index < count; ++index) {
        auto info = zip.info(index);
        if (!info) return std::unexpected(ArchiveError::msg("reading entry " + num(index) + ": " + info.error()));
        const std::string& name = info->name;
        // Comes before the name is used in any text; this failure therefore gives the index alone.
        if (!core::utf8::is_valid(name))
            return std::unexpected(ArchiveError::msg("entry " + num(index) + " has a name that is not UTF-8"));
        bool directory = name.ends_with('/') || name.ends_with('\\');
        if (info->mode) {
            std::uint32_t type = *info->mode & 0170000;
            // Type 0 passes because some archives store none. A directory type needs a directory
            // name as well. Mode 0120777 has the type 0120000 and is refused as a symlink.
            if (type != 0 && type != 0100000 && !(type == 0040000 && directory))
                return std::unexpected(ArchiveError::msg("'" + name + "' is " + std::string(kind_of(type)) +
                                                         "; only regular files are allowed"));
        }
        if (info->encrypted) return std::unexpected(ArchiveError::msg("'" + name + "' is encrypted"));
        if (info->method != METHOD_STORE && info->method != METHOD_DEFLATE)
            return std::unexpected(ArchiveError::msg("'" + name + "' uses an unsupported compression method"));
        std::string_view raw = name;
        if (directory)
            while (raw.ends_with('/')) raw.remove_suffix(1);
        // Everything below uses the normalized path, so two spellings such as "./node" and "node"
        // count as one file.
        auto path = manifest::normalize_package_path(raw);
        if (!path)
            return std::unexpected(
                ArchiveError::msg("'" + name + "' is not a safe relative path (absolute, '..', or a drive)"));
        // Tests every leading folder and then the path itself: "a/b/c" gives "a", "a/b" and
        // "a/b/c". "Src/a.js" beside "src/b.js" fails at the first step, since both fold to "src";
        // on a case-insensitive disk they would share a folder. Directory entries take part too.
        for (std::size_t at = 0;;) {
            std::size_t slash = path->find('/', at);
            std::string prefix = path->substr(0, slash);
            auto [it, added] = prefixes.emplace(unicode_lower(prefix), prefix);
            if (!added && it->second != prefix)
                return std::unexpected(ArchiveError::msg("'" + prefix + "' and '" + it->second + "' differ only in case"));
            if (slash == std::string::npos) break;
            at = slash + 1;
        }
        // Directory entries are checked but not returned. extract makes folders from the file
        // paths, so an empty folder does not appear in the result.
        if (directory) continue;
        if (!seen.insert(*path).second) return std::unexpected(ArchiveError::msg("'" + *path + "' appears more than once"));
        if (info->size > limits.entry_bytes)
            return std::unexpected(ArchiveError::msg("'" + *path + "' is " + num(info->size) + " bytes; the limit is " +
                                                     num(limits.entry_bytes)));
        // A sum that wraps is replaced by the largest value, so it cannot come out small and slip
        // under the limit.
        total = total + info->size < total ? UINT64_MAX : total + info->size;
        if (total > limits.unpacked_bytes)
            return std::unexpected(
                ArchiveError::msg("the archive unpacks to more than " + num(limits.unpacked_bytes) + " bytes"));
        // Any one execute bit is enough: 0100755 counts as executable, 0100644 and an unknown mode
        // do not.
        files.push_back(Entry{std::move(*path), index, info->size, info->mode && (*info->mode & 0111) != 0});
    }
    // A file whose path and "/" begin another file's path: in byte order that other path
    // follows it, before any path that does not begin so.
    for (const Entry& entry : files) {
        std::string dir = entry.path + "/";
        // The search starts at the path with its slash, not at the next path: with "a", "a.txt"
        // and "a/b" the neighbour of "a" is "a.txt", because "." sorts before "/".
        auto next = seen.lower_bound(dir);
        if (next != seen.end() && next->starts_with(dir))
            return std::unexpected(ArchiveError::msg("'" + entry.path + "' is both a file and a directory"));
    }
    return files;
}

// Reads one root file into memory. The declared size is tested first to refuse early, but it is
// only a claim, so the read itself is capped at one byte past the limit and the real length is
// tested afterwards.
std::expected<std::string, ArchiveError> read_metadata(const Zip& zip, const std::vector<Entry>& entries,
                                                       std::string_view name, const PackageLimits& limits) {
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.path == name; });
    if (entry == entries.end()) return std::unexpected(ArchiveError::msg("the archive has no root " + std::string(name)));
    if (entry->size > limits.metadata_bytes)
        return std::unexpected(
            ArchiveError::msg(std::string(name) + " is larger than " + num(limits.metadata_bytes) + " bytes"));
    std::string content;
    auto read = zip.read(entry->index, limits.metadata_bytes + 1, [&](std::string_view chunk) -> Status {
        content.append(chunk);
        return {};
    });
    if (!read) {
        // This sink never fails, so the error can only be a ReadFailure. A sink that could return
        // an ArchiveError would make this get throw.
        const auto& failure = std::get<Zip::ReadFailure>(read.error());
        return std::unexpected(ArchiveError::msg((failure.opening ? "reading entry " : "decompressing entry ") +
                                                 num(entry->index) + ": " + failure.text));
    }
    if (content.size() > limits.metadata_bytes)
        return std::unexpected(ArchiveError::msg("entry " + num(entry->index) + " is larger than " +
                                                 num(limits.metadata_bytes) + " bytes"));
    return content;
}

// ---------------------------------------------------------------------------------------
// The inventory check

namespace {

// Lowercase hex only: extract compares digests as text, so there has to be a single spelling.
bool is_digest(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

// Ties inventory, manifest and archive together before extraction: same id and version, and the
// same set of files both ways. Sizes and hashes are not compared here, as that needs the unpacked
// bytes; extract does it.
Status check_inventory(const pack::Inventory& inventory, const manifest::Manifest& manifest,
                       const std::vector<Entry>& entries) {
    const std::string file(pack::INVENTORY_FILE);
    if (inventory.schema_version != 1) return std::unexpected(ArchiveError::msg(file + ": schemaVersion must be 1"));
    if (inventory.id != manifest.id)
        return std::unexpected(
            ArchiveError::msg(file + " is for '" + inventory.id + "', the manifest for '" + manifest.id + "'"));
    // The versions are compared as parsed values; text that does not parse fails with the same
    // message as a different version.
    auto version = manifest::parse_version(inventory.version);
    if (!version || !(*version == manifest.version))
        return std::unexpected(ArchiveError::msg(file + " is for version " + inventory.version + ", the manifest for " +
                                                 manifest.version.to_string()));
    for (const auto& [path, record] : inventory.files) {
        auto normalized = manifest::normalize_package_path(path);
        // Paths have to be listed in normalized form already, because they are looked up as plain
        // text against the paths from scan.
        if (!normalized || *normalized != path)
            return std::unexpected(ArchiveError::msg(file + " lists '" + path + "', which is not a normalized path"));
        if (!is_digest(record.sha256))
            return std::unexpected(ArchiveError::msg(file + ": '" + path + "' has no valid sha256"));
    }
    std::set<std::string_view> packed;
    // The inventory is left out of the set, as it cannot hold its own hash. One that lists itself
    // therefore fails below as naming a file the archive does not contain.
    for (const Entry& entry : entries)
        if (entry.path != pack::INVENTORY_FILE) packed.insert(entry.path);
    for (std::string_view path : packed)
        if (!inventory.files.contains(std::string(path)))
            return std::unexpected(ArchiveError::msg("'" + std::string(path) + "' is not in " + file));
    for (const auto& [path, record] : inventory.files)
        if (!packed.contains(path))
            return std::unexpected(ArchiveError::msg(file + " lists '" + path + "', which the archive does not contain"));
    return {};
}

// ---------------------------------------------------------------------------------------
// Extraction

namespace {

// Closes the descriptor on every way out of the loop body in extract, the failing ones included.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

Status io_failure(int error) { return std::unexpected(ArchiveError::io(errno_text(error))); }

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_failure(errno);
        }
        // write may take only part of the data, so the rest is offered again until none is left.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

struct Sha256 {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx); }
    void update(std::string_view data) { EVP_DigestUpdate(ctx, data.data(), data.size()); }
    // Finishes the digest, so it may be called once per object and no update may follow.
    std::string hex() {
        std::array<std::uint8_t, 32> digest{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx, digest.data(), &length);
        return pack::hex(std::span(digest.data(), length));
    }
};

} // namespace

// Unpacks each entry into the staging directory while hashing it, then compares size, hash and
// executable header. It stops at the first failure and leaves the files written so far where they
// are; removing the staging directory is up to the caller.
Status extract(const Zip& zip, const std::vector<Entry>& entries, const pack::InventoryFiles& files,
               const NativeMap& natives, const std::set<std::string>& mcp, const std::filesystem::path& staging,
               std::uint64_t unpacked_limit) {
    (void)mcp;  // MCP scripts keep the mode every file is created with
    std::uint64_t written = 0;
    std::filesystem::path made;  // the last parent created: entries in one folder come in a row
    for (const Entry& entry : entries) {
        std::filesystem::path target = staging / entry.path;
        if (std::filesystem::path parent = target.parent_path(); parent != made) {
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
            if (ec) return std::unexpected(ArchiveError::io(ec.message()));
            made = std::move(parent);
        }
        // O_EXCL makes an existing file a failure, so nothing is overwritten and no entry can
        // write through a link at that place. The mode 0666 is narrowed by the umask and has no
        // execute bit, whatever the archive says.
        Fd fd{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
        if (fd.fd < 0) return io_failure(errno);

        auto native = natives.find(entry.path);
        bool keep_header = native != natives.end();
        std::string header;
        Sha256 sha;
        std::uint64_t read = 0;
        // One byte more than declared is allowed through, so that a longer entry shows itself:
        // with 5 declared, a sixth byte reaches the sink and fails there.
        auto produced = zip.read(entry.index, entry.size + 1, [&](std::string_view chunk) -> Status {
            read += chunk.size();
            written += chunk.size();
            // Tested before the chunk is written, so the excess never reaches the disk. `written`
            // runs across all entries and holds the total to the limit even where each entry keeps
            // its own size.
            if (read > entry.size || written > unpacked_limit)
                return std::unexpected(ArchiveError::msg("'" + entry.path + "' unpacks to more bytes than its header declares"));
            sha.update(chunk);
            // Keeps at most the first 4096 bytes, collected over as many chunks as it takes, for
            // the header test after the hash has matched.
            if (keep_header && header.size() < 4096) header.append(chunk.substr(0, 4096 - header.size()));
            return write_all(fd.fd, chunk);
        });
        if (!produced) {
            if (auto* failure = std::get_if<Zip::ReadFailure>(&produced.error()))
                return std::unexpected(ArchiveError::msg((failure->opening ? "reading '" : "decompressing '") +
                                                         entry.path + "': " + failure->text));
            return std::unexpected(std::get<ArchiveError>(std::move(produced).error()));
        }
        if (::fsync(fd.fd) != 0) return io_failure(errno);
        if (read < entry.size)
            return std::unexpected(ArchiveError::msg("'" + entry.path + "' is shorter than its header declares"));
        // The inventory has no hash of its own to compare with; its size was still checked above.
        if (entry.path == pack::INVENTORY_FILE) continue;
        auto listed = files.find(entry.path);
        // The hash is asked for last, so it is finished at most once and only when the size
        // already agrees.
        if (listed == files.end() || listed->second.size != read || listed->second.sha256 != sha.hex())
            return std::unexpected(ArchiveError::msg("'" + entry.path + "' does not match its " +
                                                     std::string(pack::INVENTORY_FILE) + " hash"));
        if (keep_header) {
            bool device = false;
            for (const auto& [part, target_platform] : native->second) {
                // Every platform the manifest names for this file has to fit, so one built for a
                // single processor fails when it is declared for two.
                if (!is_native_executable(header, target_platform))
                    return std::unexpected(
                        ArchiveError::msg(entry.path + " is not a " + std::string(label(target_platform)) + " executable"));
                device = device || part == NativePart::device;
            }
            // Only executables of the device part become runnable here, and only after all their
            // tests passed. The change goes through the open descriptor, so it reaches the very
            // file that was hashed.
            if (device && ::fchmod(fd.fd, 0755) != 0) return io_failure(errno);
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// Packing

std::expected<std::string, ArchiveError> pack(const pack::PackageFiles& files) {
    pack::PackageFiles normalized;
    for (const auto& [key, bytes] : files) {
        if (key == pack::INVENTORY_FILE) {
            normalized[key] = bytes;
            continue;
        }
        auto path = manifest::normalize_package_path(key);
        if (!path) return std::unexpected(ArchiveError::msg("unsafe path '" + key + "'"));
        normalized[*path] = bytes;
    }
    auto archive = pack::pack_normalized(normalized);
    if (!archive) return std::unexpected(ArchiveError::msg(std::move(archive).error()));
    return std::move(*archive);
}

} // namespace archive
