// Script shorthands and the JSON script reader of the executable.
#include "fake_gw/script.hpp"

#include "core/json_read.hpp"
#include "core/json_write.hpp"

#include <fstream>
#include <sstream>

namespace fake_gw {
namespace {

using core::json::Value;

// Falls back to the text "null" when the value cannot be written, so a caller gets JSON text to
// store in either case.
std::string compact(const Value& v) { return core::json::write_compact(v).value_or("null"); }

// All or nothing: one element that is not a string fails the whole list, and the error names the
// key passed in `what`. An empty array is valid and gives an empty list, which then replaces
// whatever default the caller's field had.
std::expected<std::vector<std::string>, std::string> string_list(const Value& v, std::string_view what) {
    std::vector<std::string> out;
    if (!v.is_array()) return std::unexpected(std::string(what) + " must be a list of strings");
    for (const auto& e : v) {
        if (!e.is_string()) return std::unexpected(std::string(what) + " must be a list of strings");
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Declared ahead of its definition because rule_of decodes "raw_hex" and "then_hex" with it.
std::expected<std::string, std::string> hex_bytes(const std::string& hex);

// Reads one element of "rules". Most branches test the type together with the key, so a known key
// with a value of the wrong type falls through to the final else and fails there, just as a
// misspelt one does. Keys that are absent keep the defaults of Rule.
std::expected<Rule, std::string> rule_of(const Value& v) {
    // The order of the tests matters: on a const JSON value operator[] requires the key to exist,
    // so contains() has to come first.
    if (!v.is_object() || !v.contains("method") || !v["method"].is_string()) {
        return std::unexpected(std::string("every rule needs a string \"method\""));
    }
    Rule r;
    r.method = v["method"].get<std::string>();
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        const Value& x = it.value();
        if (k == "method") continue;
        if (k == "result") {
            // A result of any JSON type is kept as its text, so the string ok in a script is
            // stored with its quotes, as "ok". That is the same form Rule::answer expects from its
            // caller.
            r.result = compact(x);
        } else if (k == "error") {
            // Checked inside the branch so that the message can say what is wrong. The members are
            // read leniently, unlike the rule's own keys: a code or message that is missing or of
            // another type leaves the default of ErrorReply.
            if (!x.is_object()) return std::unexpected(std::string("\"error\" must be an object"));
            ErrorReply e;
            if (x.contains("code") && x["code"].is_number_integer()) e.code = x["code"].get<std::int64_t>();
            if (x.contains("message") && x["message"].is_string()) e.message = x["message"].get<std::string>();
            // Data may be of any type; an explicit null is stored as the text "null", which
            // differs from leaving the key out.
            if (x.contains("data")) e.data = compact(x["data"]);
            r.error = std::move(e);
        } else if (k == "result_bytes" && x.is_number_unsigned()) {
            // The unsigned test accepts 0 and 5 but refuses -5 and 5.0, which end in the error at
            // the bottom of the chain. The other counts and durations here use the same test.
            r.result_bytes = x.get<std::size_t>();
        } else if (k == "lines" || k == "then") {
            // Both keys share this branch. The type is checked by string_list rather than in the
            // condition, so the error can say that the value must be a list of strings.
            auto list = string_list(x, k);
            if (!list) return std::unexpected(list.error());
            (k == "lines" ? r.lines : r.then) = std::move(*list);
        } else if (k == "delay_ms" && x.is_number_unsigned()) {
            r.delay = std::chrono::milliseconds(x.get<std::uint64_t>());
        } else if ((k == "no_answer" || k == "close" || k == "stop_reading") && x.is_boolean()) {
            (k == "no_answer" ? r.no_answer : k == "close" ? r.close : r.stop_reading) = x.get<bool>();
        } else if ((k == "close_after" || k == "with_port_bytes") && x.is_boolean()) {
            (k == "close_after" ? r.close_after : r.with_port_bytes) = x.get<bool>();
        } else if (k == "unterminated_bytes" && x.is_number_unsigned()) {
            r.unterminated = x.get<std::size_t>();
        } else if (k == "times" && x.is_number_unsigned()) {
            r.times = x.get<int>();
        } else if (k == "raw_hex" && x.is_string()) {
            auto raw = hex_bytes(x.get<std::string>());
            if (!raw) return std::unexpected(raw.error());
            r.raw = std::move(*raw);
        } else if (k == "skip" && x.is_number_unsigned()) {
            r.skip = x.get<int>();
        } else if (k == "echo" && x.is_boolean()) {
            r.echo = x.get<bool>();
        } else if (k == "flood" && x.is_object()) {
            // Filled in a local first and handed to the rule only after each of its keys has been
            // accepted. An empty object is valid and yields a Flood with its defaults.
            Rule::Flood flood;
            for (auto f = x.begin(); f != x.end(); ++f) {
                const Value& y = f.value();
                if (f.key() == "bytes" && y.is_number_unsigned()) {
                    flood.bytes = y.get<std::uint64_t>();
                } else if (f.key() == "frame_bytes" && y.is_number_unsigned() && y.get<std::size_t>() > 0) {
                    // Zero does not get here: the condition above demands a positive size, so 0 is
                    // reported as ill-typed.
                    flood.frame_bytes = y.get<std::size_t>();
                } else if (f.key() == "then_hex" && y.is_string()) {
                    auto then = hex_bytes(y.get<std::string>());
                    if (!then) return std::unexpected(then.error());
                    flood.then = std::move(*then);
                } else {
                    return std::unexpected("unknown or ill-typed flood key \"" + f.key() + "\"");
                }
            }
            r.flood = std::move(flood);
        } else {
            // Unknown keys are errors rather than ignored, so a typo in a script stops it from
            // loading instead of quietly changing what a test exercises.
            return std::unexpected("unknown or ill-typed rule key \"" + k + "\"");
        }
    }
    return r;
}

// Reads one element of "sessions". Events keep the order of the script, and neither their sequence
// numbers nor the ids are compared with one another, so gaps and duplicates pass.
std::expected<Session, std::string> session_of(const Value& v) {
    if (!v.is_object() || !v.contains("id") || !v["id"].is_string())
        return std::unexpected(std::string("every session needs a string \"id\""));
    Session s;
    s.id = v["id"].get<std::string>();
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        const Value& x = it.value();
        if (k == "id") continue;
        if (k == "meta" && x.is_object()) {
            s.meta = compact(x);
        } else if (k == "events" && x.is_array()) {
            for (const auto& e : x) {
                if (!e.is_object() || !e.contains("seq") || !e["seq"].is_number_unsigned())
                    return std::unexpected(std::string("every session event needs an unsigned \"seq\""));
                // The whole event is stored as text, with whatever other members it has; "seq" is
                // checked for presence and type but not taken out.
                s.events.push_back(compact(e));
            }
        } else {
            return std::unexpected("unknown or ill-typed session key \"" + k + "\"");
        }
    }
    return s;
}

std::expected<VersionRun, std::string> version_run_of(const Value& v) {
    if (!v.is_object()) return std::unexpected(std::string("\"version_run\" must be an object"));
    VersionRun run;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        const Value& x = it.value();
        if (k == "stdout" && x.is_string()) {
            // An empty string counts as set: `fake-gw --version` then prints no version text,
            // whereas without this key it prints its usual "gw" line built from the script's
            // version.
            run.out = x.get<std::string>();
        } else if (k == "stderr" && x.is_string()) {
            run.err = x.get<std::string>();
        } else if (k == "exit_code" && x.is_number_integer()) {
            // Negative values are accepted too; since a process reports just the low eight bits,
            // -1 is seen by the parent as 255.
            run.exit_code = x.get<int>();
        } else if (k == "fill_bytes" && x.is_number_unsigned()) {
            // That many 'x' characters are written to standard output ahead of the version text,
            // with no line end between the two.
            run.fill_bytes = x.get<std::size_t>();
        } else if (k == "delay_ms" && x.is_number_unsigned()) {
            run.delay = std::chrono::milliseconds(x.get<std::uint64_t>());
        } else {
            return std::unexpected("unknown or ill-typed version_run key \"" + k + "\"");
        }
    }
    return run;
}

// Turns pairs of hex digits of either case into bytes. For "0aFF" the first pair gives 0 * 16 + 10
// = 10 and the second 15 * 16 + 15 = 255. Separators and a "0x" prefix are refused, an empty
// string gives no bytes, and the result may contain zero bytes, so use its size rather than
// treating it as a C string.
std::expected<std::string, std::string> hex_bytes(const std::string& hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Has to precede the loop, which reads hex[i + 1] without a bounds check of its own; "abc" is
    // refused here.
    if (hex.size() % 2 != 0) return std::unexpected(std::string("\"raw_hex\" must have an even length"));
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(std::string("\"raw_hex\" must be hexadecimal"));
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// The order of the keys has no effect on the run, since they only fill a struct. self_update in
// main.cpp fixes the sequence: numbered lines, lines, error lines, raw bytes, the daemon, the
// delay, the signal, and last the exit code.
std::expected<SelfUpdateRun, std::string> self_update_of(const Value& v) {
    if (!v.is_object()) return std::unexpected(std::string("\"self_update\" must be an object"));
    SelfUpdateRun run;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        const Value& x = it.value();
        if (k == "numbered" && x.is_number_unsigned()) {
            run.numbered = x.get<std::size_t>();
        } else if (k == "lines" || k == "stderr_lines") {
            auto list = string_list(x, k);
            if (!list) return std::unexpected(list.error());
            (k == "lines" ? run.lines : run.err_lines) = std::move(*list);
        } else if (k == "line_end" && x.is_string()) {
            // Applies to the numbered lines, "lines" and "stderr_lines" alike, but not to the raw
            // bytes, which go out exactly as decoded.
            run.line_end = x.get<std::string>();
        } else if (k == "raw_hex" && x.is_string()) {
            auto raw = hex_bytes(x.get<std::string>());
            if (!raw) return std::unexpected(raw.error());
            run.raw = std::move(*raw);
        } else if (k == "serve_ms" && x.is_number_unsigned()) {
            // The presence of the key is what asks for a daemon, not its value: 0 still starts
            // one, which then stops almost at once. A run without a data directory fails with exit
            // code 1 when this is set.
            run.serve = std::chrono::milliseconds(x.get<std::uint64_t>());
        } else if (k == "delay_ms" && x.is_number_unsigned()) {
            run.delay = std::chrono::milliseconds(x.get<std::uint64_t>());
        } else if (k == "signal" && x.is_number_unsigned()) {
            // Raised after the output and the delay, with the default action restored first. With
            // 15, for example, the process dies of SIGTERM and exit_code is not reached.
            run.signal = x.get<int>();
        } else if (k == "exit_code" && x.is_number_integer()) {
            run.exit_code = x.get<int>();
        } else {
            return std::unexpected("unknown or ill-typed self_update key \"" + k + "\"");
        }
    }
    return run;
}

std::expected<P2pRun, std::string> p2p_of(const Value& v) {
    if (!v.is_object()) return std::unexpected(std::string("\"p2p\" must be an object"));
    P2pRun run;
    // Set even for an empty "p2p" object. It makes `p2p --enable` print the scripted pairing
    // although a data directory is given, where it would otherwise create a real one.
    run.scripted = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        const Value& x = it.value();
        if (k == "endpoint_id" && x.is_string()) {
            run.endpoint_id = x.get<std::string>();
        } else if (k == "token" && (x.is_string() || x.is_null())) {
            // Null removes the token, so the printed pairing payload has no "token" member;
            // leaving the key out keeps the default of P2pRun.
            run.token = x.is_null() ? std::nullopt : std::optional<std::string>(x.get<std::string>());
        } else if (k == "relays" || k == "stderr_lines") {
            // The relays are a fallback for the payload: a --relay-url on the command line
            // replaces the whole list with that one address.
            auto list = string_list(x, k);
            if (!list) return std::unexpected(list.error());
            (k == "relays" ? run.relays : run.err_lines) = std::move(*list);
        } else if (k == "stdout" && x.is_string()) {
            // Replaces the complete pairing output, so endpoint_id, token and relays have no
            // effect on what is printed once this is set.
            run.out = x.get<std::string>();
        } else if (k == "exit_code" && x.is_number_integer()) {
            run.exit_code = x.get<int>();
        } else {
            return std::unexpected("unknown or ill-typed p2p key \"" + k + "\"");
        }
    }
    return run;
}

std::expected<ServiceRun, std::string> service_of(const Value& v) {
    if (!v.is_object()) return std::unexpected(std::string("\"service\" must be an object"));
    ServiceRun run;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        const Value& x = it.value();
        if (k == "mode" && x.is_string()) {
            const std::string mode = x.get<std::string>();
            // With "serve" the install returns after the daemon's socket is bound. With "none" it
            // succeeds and starts nothing. With "late" it returns at once and the daemon binds
            // after late_ms, a delay the other two modes do not use.
            if (mode == "serve") run.mode = ServiceRun::Mode::serve;
            else if (mode == "none") run.mode = ServiceRun::Mode::none;
            else if (mode == "late") run.mode = ServiceRun::Mode::late;
            else return std::unexpected("unknown service mode \"" + mode + "\"");
        } else if ((k == "late_ms" || k == "serve_ms") && x.is_number_unsigned()) {
            (k == "late_ms" ? run.late : run.serve) = std::chrono::milliseconds(x.get<std::uint64_t>());
        } else if (k == "stderr_lines") {
            auto list = string_list(x, k);
            if (!list) return std::unexpected(list.error());
            run.err_lines = std::move(*list);
        } else if (k == "exit_code" && x.is_number_integer()) {
            // Any value but 0 makes service_install return right after the error lines, before it
            // looks at the mode, so no daemon is started.
            run.exit_code = x.get<int>();
        } else {
            return std::unexpected("unknown or ill-typed service key \"" + k + "\"");
        }
    }
    return run;
}

} // namespace

// The result is taken as JSON text and is not checked here, so a string result must bring its own
// quotes.
Rule Rule::answer(std::string method, std::string raw_result) {
    Rule r;
    r.method = std::move(method);
    r.result = std::move(raw_result);
    return r;
}

// Leaves the error without data. The braces fill ErrorReply by position, so this line depends on
// the order of its members.
Rule Rule::fail(std::string method, std::int64_t code, std::string message) {
    Rule r;
    r.method = std::move(method);
    r.error = ErrorReply{code, std::move(message), std::nullopt};
    return r;
}

// Sets a result and raw bytes on the same rule. The bytes are taken as they are, not as hex digits
// like "raw_hex" in a script.
Rule Rule::raw_stream(std::string method, std::string raw_result, std::string bytes) {
    Rule r;
    r.method = std::move(method);
    r.result = std::move(raw_result);
    r.raw = std::move(bytes);
    return r;
}

// Sets no_answer and leaves result and error at their defaults.
Rule Rule::silent(std::string method) {
    Rule r;
    r.method = std::move(method);
    r.no_answer = true;
    return r;
}

// Starts from a default Script and overlays the keys present, so "{}" gives the same script as
// running without a script file. The first error ends the reading and drops everything read so
// far; callers never see a half-filled Script.
std::expected<Script, std::string> Script::from_json(std::string_view text) {
    auto parsed = core::json::parse(text);
    if (!parsed) return std::unexpected("script is not JSON: " + parsed.error().text());
    const Value& v = *parsed;
    if (!v.is_object()) return std::unexpected(std::string("script must be a JSON object"));
    Script s;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        const Value& x = it.value();
        if (k == "version") {
            // Null and a missing key differ: null clears the version, after which `--version`
            // prints "gw unknown", while a missing key keeps the default.
            if (x.is_null()) s.version.reset();
            else if (x.is_string()) s.version = x.get<std::string>();
            else return std::unexpected(std::string("\"version\" must be a string or null"));
        } else if (k == "p2p_alpns" && x.is_array()) {
            // The list replaces the defaults instead of adding to them, so an empty array leaves
            // none.
            s.p2p_alpns.clear();
            for (const auto& a : x) {
                if (!a.is_string()) return std::unexpected(std::string("\"p2p_alpns\" must hold strings"));
                s.p2p_alpns.push_back(a.get<std::string>());
            }
        } else if (k == "platform" && x.is_string()) {
            s.platform = x.get<std::string>();
        } else if (k == "admin_token") {
            if (x.is_null()) s.admin_token.reset();
            else if (x.is_string()) s.admin_token = x.get<std::string>();
            else return std::unexpected(std::string("\"admin_token\" must be a string or null"));
        } else if (k == "on_connect") {
            auto list = string_list(x, "on_connect");
            if (!list) return std::unexpected(list.error());
            s.on_connect = std::move(*list);
        } else if (k == "sessions" && x.is_array()) {
            // Created only if absent, because "list_version" may have been read first and a second
            // emplace would wipe it. An empty array therefore still leaves the sessions set,
            // unlike omitting the key.
            if (!s.sessions) s.sessions.emplace();
            for (const auto& e : x) {
                auto session = session_of(e);
                if (!session) return std::unexpected(session.error());
                s.sessions->sessions.push_back(std::move(*session));
            }
        } else if (k == "list_version" && x.is_number_unsigned()) {
            // The counterpart of the guard under "sessions": the two keys may come in either
            // order, and this one alone is enough to set the sessions.
            if (!s.sessions) s.sessions.emplace();
            s.sessions->list_version = x.get<std::uint64_t>();
        } else if (k == "rules" && x.is_array()) {
            for (const auto& r : x) {
                auto rule = rule_of(r);
                if (!rule) return std::unexpected(rule.error());
                // Rules keep the order in which the script lists them.
                s.rules.push_back(std::move(*rule));
            }
        } else if (k == "terminal" && x.is_boolean()) {
            s.terminal = x.get<bool>();
        } else if (k == "terminal_close_after_lines" && x.is_number_unsigned()) {
            s.terminal_close_after_lines = x.get<std::size_t>();
        } else if (k == "uploads" && x.is_boolean()) {
            s.uploads = x.get<bool>();
        } else if (k == "terminal_env" && x.is_object()) {
            for (auto e = x.begin(); e != x.end(); ++e) {
                if (!e.value().is_string()) return std::unexpected(std::string("\"terminal_env\" values must be strings"));
                s.terminal_env.emplace_back(e.key(), e.value().get<std::string>());
            }
        } else if (k == "version_run") {
            auto run = version_run_of(x);
            if (!run) return std::unexpected(run.error());
            s.version_run = std::move(*run);
        } else if (k == "self_update") {
            auto run = self_update_of(x);
            if (!run) return std::unexpected(run.error());
            s.self_update = std::move(*run);
        } else if (k == "p2p") {
            auto run = p2p_of(x);
            if (!run) return std::unexpected(run.error());
            s.p2p = std::move(*run);
        } else if (k == "service") {
            auto run = service_of(x);
            if (!run) return std::unexpected(run.error());
            s.service = std::move(*run);
        } else if (k == "pipe" && x.is_string() && (x == "serve" || x == "relay")) {
            // Relay makes the pipe mode forward bytes to the daemon listening on "gw.sock" in the
            // data directory; "serve" makes the process answer from this script itself. Any other
            // string has already failed the condition above.
            s.pipe_relays = x == "relay";
        } else {
            return std::unexpected("unknown or ill-typed script key \"" + k + "\"");
        }
    }
    return s;
}

// Reads the file whole and unaltered, then leaves all checking to from_json. Only a failure to
// open it names the path; an empty file is passed on as empty text.
std::expected<Script, std::string> Script::load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read script " + path.string());
    std::stringstream buf;
    buf << in.rdbuf();
    return from_json(buf.str());
}

} // namespace fake_gw
