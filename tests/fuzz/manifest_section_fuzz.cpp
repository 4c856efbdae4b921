// The manifest section: package.json text parsed as the package store parses it, and its
// "kestrafin" value read. The read gives a section or one non-empty failure without a
// place; a section that reads holds exactly what the contributes, platforms and entry
// point readers give for its values alone; and a contributes value that fails alone makes
// the whole section fail.
#include "fuzz.hpp"

#include "gw_plugins/section.hpp"

namespace json = core::json;

namespace {

// The value of a section key in either form: the object's key, or the array's element at
// the key's position; nullptr when absent.
const json::Value* part(const json::Value& section, const char* key, std::size_t position) {
    if (section.is_object()) {
        auto it = section.find(key);
        return it == section.end() ? nullptr : &*it;
    }
    if (section.is_array() && position < section.size()) return &section[position];
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto package = json::parse(kf_fuzz::text_of(data, size));
    if (!package || !package->is_object()) return 0;
    auto found = package->find("kestrafin");
    if (found == package->end()) return 0;
    const json::Value& value = *found;

    auto section = manifest::read_section(value);
    if (!section) {
        FUZZ_CHECK(!section.error().message.empty());
        FUZZ_CHECK(section.error().line == 0 && section.error().column == 0);
    }

    const json::Value* contributes = part(value, "contributes", 7);
    const json::Value* platforms = part(value, "platforms", 4);
    const json::Value* entrypoints = part(value, "entrypoints", 3);
    if (contributes && !manifest::read_contributes(*contributes)) FUZZ_CHECK(!section);
    if (!section) return 0;

    // Required keys are present in a section that read.
    FUZZ_CHECK(contributes && platforms);
    auto alone_contributes = manifest::read_contributes(*contributes);
    FUZZ_CHECK(alone_contributes && *alone_contributes == section->contributes);
    auto alone_platforms = manifest::read_platforms(*platforms);
    FUZZ_CHECK(alone_platforms && *alone_platforms == section->platforms);
    if (entrypoints) {
        auto alone_entrypoints = manifest::read_entrypoints(*entrypoints);
        FUZZ_CHECK(alone_entrypoints && *alone_entrypoints == section->entrypoints);
    } else {
        FUZZ_CHECK(section->entrypoints == manifest::Entrypoints{});
    }
    return 0;
}
