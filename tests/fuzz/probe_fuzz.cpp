// A host's answer to the provisioning probe: what is read is written again as the probe's
// own lines (in another order, with CR LF) and reads the same; every text read is valid
// UTF-8 without a line break; a data directory is absolute; the flags are only set by
// their whole line.
#include "fuzz.hpp"

#include "core/utf8.hpp"
#include "provision/provision.hpp"

#include <string>

namespace {

std::string lines_of(const provision::ProbeReport& r) {
    std::string out = "noise before the report\r\n";
    if (r.data_dir) out += "GW_DATA_DIR:" + *r.data_dir + "\r\n";
    if (r.has_executable) out += "  GW_BIN:yes\n";
    if (r.probe.gw_live) out += "GW_LIVE:yes \r\n";
    // "gw " in front as the daemon prints it; the reader takes every such prefix off.
    if (r.probe.gw_version) out += "GW_VERSION:gw " + *r.probe.gw_version + "\n";
    if (r.probe.uname_sm) out += "GW_UNAME:" + *r.probe.uname_sm + "\n";
    return out;
}

void check_text(const std::optional<std::string>& text) {
    if (!text) return;
    FUZZ_CHECK(!text->empty());
    FUZZ_CHECK(text->find('\n') == std::string::npos);
    FUZZ_CHECK(core::utf8::lossy(*text) == *text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view out = kf_fuzz::text_of(data, size);
    auto report = provision::parse_probe(out);
    FUZZ_CHECK(report.probe.reachable);
    check_text(report.probe.uname_sm);
    check_text(report.probe.gw_version);
    check_text(report.data_dir);
    if (report.data_dir) FUZZ_CHECK(report.data_dir->front() == '/');
    if (report.probe.gw_version) FUZZ_CHECK(*report.probe.gw_version != "none" || out.find("gw none") != out.npos);
    if (report.probe.gw_live) FUZZ_CHECK(out.find("GW_LIVE:yes") != out.npos);
    if (report.has_executable) FUZZ_CHECK(out.find("GW_BIN:yes") != out.npos);

    auto again = provision::parse_probe(lines_of(report));
    FUZZ_CHECK(again.probe == report.probe);
    FUZZ_CHECK(again.data_dir == report.data_dir);
    FUZZ_CHECK(again.has_executable == report.has_executable);
    return 0;
}
