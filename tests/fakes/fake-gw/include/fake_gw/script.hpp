// What the fake gateway daemon answers: per-method rules (canned results and errors,
// delays, silence, raw or very long lines, closing, stopping to read) over its defaults
// ("hello", "auth", "rpc.cancel", the session store when there is one, -32601 for
// everything else). Tests build a Script in code; the executable reads the same thing
// from a JSON file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_gw {

struct ErrorReply {
    std::int64_t code = -32000;
    std::string message;
    std::optional<std::string> data;  // raw JSON text
};

// One rule; the first rule whose method matches (and that has uses left) decides.
struct Rule {
    std::string method;
    std::optional<std::string> result;        // raw JSON text of "result"
    std::optional<ErrorReply> error;          // answer with this error object instead
    std::optional<std::size_t> result_bytes;  // answer with a string result of this many "x"
    std::vector<std::string> lines;           // raw lines sent instead of an answer; "$ID" becomes the id
    std::vector<std::string> then;            // raw lines sent after the answer ("$ID" too)
    std::chrono::milliseconds delay{0};       // wait before answering
    bool no_answer = false;                   // record the request and say nothing
    bool close = false;                       // close the connection instead of answering
    bool stop_reading = false;                // answer, then read nothing more on this connection
    std::optional<int> times;                 // how many requests the rule takes; unlimited when absent
    int skip = 0;                             // matching requests let past before the rule applies
    // A raw rule: after the answer the connection is a raw byte stream; these bytes are
    // sent right behind the answer (in the same write), and every byte received from then
    // on is recorded as it comes (FakeGw::received_bytes).
    std::optional<std::string> raw;
    // With raw: every whole stream frame received is also sent straight back (a device
    // stream's echo); the bytes are recorded as well.
    bool echo = false;
    // Instead of an answer, this many "x" with no line feed behind them: a reply that
    // never ends (JSON "unterminated_bytes").
    std::optional<std::size_t> unterminated;
    // The connection's end follows what the rule sent (JSON "close_after").
    bool close_after = false;
    // For "net.connect": the port is connected as by default, but the answer waits for
    // the port's first bytes and goes out with them in one write (JSON "with_port_bytes").
    bool with_port_bytes = false;
    // With raw: behind the answer and `raw`, `bytes` of terminal output as kind-0 frames
    // of `frame_bytes` each (byte i of the flood is i mod 251, so no two bytes in a row
    // make "GW"), then `then` as it stands. A frame goes out only while at most a few are
    // waiting to be written: the flood waits for a client that stops reading, as a daemon
    // does on a full socket (JSON "flood": {"bytes", "frame_bytes", "then_hex"}).
    struct Flood {
        std::uint64_t bytes = 0;
        std::size_t frame_bytes = 65'536;
        std::string then;
    };
    std::optional<Flood> flood;

    // Shorthands for the common rules.
    static Rule answer(std::string method, std::string raw_result);
    static Rule fail(std::string method, std::int64_t code, std::string message);
    static Rule silent(std::string method);
    static Rule raw_stream(std::string method, std::string raw_result, std::string bytes = {});
};

// One chat session of the fake daemon's session store.
struct Session {
    std::string id;
    std::string meta = "{}";           // raw JSON object: the row's keys besides "id" and "last_seq"
    std::vector<std::string> events;  // raw JSON objects in order, each with an unsigned "seq"
};

// The sessions the fake answers "session.list" and "session.events" from.
struct SessionStore {
    std::uint64_t list_version = 1;
    std::vector<Session> sessions;
};

// What `fake-gw --version` does (the executable only).
struct VersionRun {
    // Standard output; absent: "gw <version>\n" (or "gw unknown\n" without a version).
    std::optional<std::string> out;
    std::string err;                       // standard error
    int exit_code = 0;
    std::size_t fill_bytes = 0;            // this many "x" on standard output first
    std::chrono::milliseconds delay{0};    // wait before printing anything
};

// What `fake-gw self-update ...` does (the executable only): prints, then ends as told.
struct SelfUpdateRun {
    std::size_t numbered = 0;              // "self-update line 1" ... first, on standard output
    std::vector<std::string> lines;        // then these on standard output
    std::vector<std::string> err_lines;    // then these on standard error
    std::string line_end = "\n";           // after every line above
    std::string raw;                       // then these bytes as they are (JSON: "raw_hex")
    // Before ending, leaves a daemon serving "gw.sock" in the data directory for this
    // long, in a process of its own, bound before this run ends.
    std::optional<std::chrono::milliseconds> serve;
    std::chrono::milliseconds delay{0};    // wait before ending
    std::optional<int> signal;             // end by raising this signal ...
    int exit_code = 0;                     // ... else exit with this code
};

// What `fake-gw p2p --enable [--relay-url URL]` does (the executable only): prints a
// line, then the pairing string "kestrafinp2p1:<base64url of {"id","relays","token"}>".
struct P2pRun {
    // A valid Ed25519 public key, so that the pairing's machine id can be registered.
    std::string endpoint_id = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    std::optional<std::string> token = std::string("fake-pairing-token");
    std::vector<std::string> relays = {"https://relay.fake.test"};  // "--relay-url" replaces them
    std::optional<std::string> out;        // standard output instead of the two lines
    std::vector<std::string> err_lines;    // on standard error
    int exit_code = 0;
    bool scripted = false;                 // the script has a "p2p" section
};

// What `fake-gw service install` does (the executable only), with GW_DATA_DIR as the
// data directory.
struct ServiceRun {
    enum class Mode : std::uint8_t {
        serve,  // a detached daemon serves "gw.sock" (this script) before the command ends
        none,   // nothing serves
        late,   // a detached daemon binds "gw.sock" only `late` after the command ended
    };
    Mode mode = Mode::serve;
    std::chrono::milliseconds late{0};
    // How long the daemon serves at most; it also ends once its data directory is gone.
    std::chrono::milliseconds serve{60'000};
    std::vector<std::string> err_lines;
    int exit_code = 0;
};

struct Script {
    // The version "--version" prints and "hello" reports; absent: hello has no version.
    std::optional<std::string> version = std::string("0.1.10");
    std::string platform = "linux-x86_64";
    // Written to "gw.token" in the data directory when present.
    std::optional<std::string> admin_token = std::string("fake-admin-token");
    // Raw lines pushed on every new connection before anything is read.
    std::vector<std::string> on_connect;
    std::vector<Rule> rules;
    // Terminal mode: "pty.attach" starts a real /bin/sh on a new pseudo-terminal and the
    // connection then speaks terminal frames; "pty.end" hangs a session's shell up.
    bool terminal = false;
    // The shell's environment in terminal mode besides TERM=dumb: PATH and HOME are the
    // fake's own unless given here.
    std::vector<std::pair<std::string, std::string>> terminal_env;
    // In terminal mode, the connection closes once this many lines (line feeds in the
    // client's data frames) have been typed into a terminal.
    std::optional<std::size_t> terminal_close_after_lines;
    // Upload mode: "gateway.upload_begin", "gateway.upload_chunk" (placed by offset) and
    // "gateway.install_upload" (the gunzipped bytes checked against the SHA-256 given to
    // begin) are served when no rule takes them.
    bool uploads = false;
    // With a store, "session.list" and "session.events" are answered from it (rules for
    // those methods still come first); without one they get the -32601 default.
    std::optional<SessionStore> sessions;
    VersionRun version_run;
    SelfUpdateRun self_update;
    P2pRun p2p;
    ServiceRun service;
    // `pipe`: false serves the one connection itself; true relays standard input and
    // output to "gw.sock" in the data directory, as the real daemon's pipe does, and
    // exits 1 when nothing accepts there.
    bool pipe_relays = false;
    // The application protocols the peer-to-peer endpoint accepts (JSON: "p2p_alpns").
    std::vector<std::string> p2p_alpns = {"tarnwick-gw/1", "kestrafin-gw/1"};

    // The JSON form (see README.md): {"version", "platform", "admin_token", "on_connect",
    // "rules": [{"method", "result", "error", "result_bytes", "lines", "then", "delay_ms",
    // "no_answer", "close", "stop_reading", "times", "skip", "raw_hex", "echo",
    // "unterminated_bytes", "close_after", "with_port_bytes", "flood"}], "terminal",
    // "terminal_env": {name: value}, "terminal_close_after_lines", "uploads", "list_version",
    // "sessions": [{"id", "meta", "events"}], "version_run": {"stdout", "stderr",
    // "exit_code", "fill_bytes", "delay_ms"}, "self_update": {"numbered", "lines",
    // "stderr_lines", "line_end", "raw_hex", "serve_ms", "delay_ms", "signal",
    // "exit_code"}, "p2p": {"endpoint_id", "token", "relays", "stdout", "stderr_lines",
    // "exit_code"}, "service": {"mode": "serve"|"none"|"late", "late_ms", "serve_ms",
    // "stderr_lines", "exit_code"}, "pipe": "serve"|"relay"}.
    [[nodiscard]] static std::expected<Script, std::string> from_json(std::string_view text);
    [[nodiscard]] static std::expected<Script, std::string> load(const std::filesystem::path& path);
};

} // namespace fake_gw
