// A native device plugin for tests. It reads its script from "fake-device-plugin.json" in
// its working directory, writes its arguments, working directory and environment to
// "env.json" at start, appends every line it receives to "frames.jsonl", and answers the
// host as the script says:
//
//   "initialize":  {"result": <answer>} (default {"protocol": 1}) or {"silent": true}
//   "early":       command ids sent as "commands.register" on "initialize", which is
//                  answered after them
//   "register":    command ids sent as "commands.register" while "activate" runs; the
//                  answer to "activate" follows their answers
//   "activateRequests": [{"method", "params"}] sent after those registrations, outside any
//                  call (their answers are in "frames.jsonl")
//   "commands":    per command id one of {"result": v}, {"error": {"code", "message",
//                  "retryable"}}, {"sleepMs": n, "result": v}, {"exit": status},
//                  {"hang": true}, {"pauseReading": file, "result": v} (answers, then reads
//                  nothing more until `file` exists in its working directory); first "stderr": a line written to standard error and
//                  "notify": [{"method", "params"}] notifications sent; with "requests": [{"method", "params"}] those are sent
//                  first (with the invocation id as meta under protocol 2, or the entry's own
//                  "invocation") and the answer is {"answers": [each answer's result or error]};
//                  a request's "rawParams" is JSON text written as its params exactly as
//                  given (a key twice, say)
//   "inOrder":     each request of a group is sent once the one before it is answered
//                  (else all at once, served concurrently); a value {"$answer": [i, keys...]}
//                  in its params stands for that member of the group's i-th answer
//   "ignoreShutdown": never answer "shutdown", stay when standard input ends, ignore SIGTERM
//
// A command with no entry answers {"command": id, "args": args}.
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

Json g_script = Json::object();
std::uint64_t g_protocol = 1;
std::uint64_t g_next_id = 1;

void send_text(std::string line) {
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void send(const Json& frame) { send_text(frame.dump()); }

void answer(const Json& id, Json result) { send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}); }

void record(const std::string& line) {
    std::ofstream out("frames.jsonl", std::ios::app);
    out << line << '\n';
}

// A request of ours waiting for its answer, and what to do once all of a group answered.
struct Group {
    std::vector<std::uint64_t> ids;
    std::map<std::uint64_t, Json> answers;
    Json reply_to;  // the host request answered when the group is complete
    bool wrap_answers = false;  // answer {"answers": [...]}, else `reply`
    Json reply = Json::object();
    // Frames not sent yet ("inOrder": each after the last answer), with their "rawParams".
    std::vector<std::pair<Json, std::string>> pending;
};

// The frame as sent: `raw_params`, when given, is written as its params exactly as it stands.
std::string frame_text(const Json& frame, const std::string& raw_params) {
    std::string text = frame.dump();
    if (!raw_params.empty()) text.insert(text.size() - 1, ",\"params\":" + raw_params);
    return text;
}
std::vector<Group> g_groups;

struct Delayed {
    Clock::time_point due;
    Json id;
    Json result;
};
std::vector<Delayed> g_delayed;

// While set, the file whose appearance lets reading go on.
std::string g_paused_until;

void send_requests(const Json& requests, const std::string& invocation, Json reply_to, bool wrap,
                   Json reply = Json::object()) {
    Group group;
    group.reply_to = std::move(reply_to);
    group.wrap_answers = wrap;
    group.reply = std::move(reply);
    for (const auto& r : requests) {
        std::uint64_t id = g_next_id++;
        Json frame{{"jsonrpc", "2.0"}, {"id", id}, {"method", r.value("method", "")}};
        if (r.contains("params")) frame["params"] = r["params"];
        if (r.contains("invocation")) frame["meta"] = Json{{"invocation", r["invocation"]}};
        else if (g_protocol >= 2 && !invocation.empty()) frame["meta"] = Json{{"invocation", invocation}};
        std::string raw = r.contains("rawParams") ? r["rawParams"].get<std::string>() : std::string();
        group.ids.push_back(id);
        if (g_script.value("inOrder", false) && group.ids.size() > 1)
            group.pending.emplace_back(std::move(frame), std::move(raw));
        else
            send_text(frame_text(frame, raw));
    }
    if (group.ids.empty()) {
        if (!group.reply_to.is_null()) answer(group.reply_to, group.wrap_answers ? Json{{"answers", Json::array()}} : group.reply);
        return;
    }
    g_groups.push_back(std::move(group));
}

Json registrations(const Json& ids) {
    Json requests = Json::array();
    for (const auto& id : ids) requests.push_back(Json{{"method", "commands.register"}, {"params", {{"id", id}}}});
    return requests;
}

// The params with every {"$answer": [i, keys...]} replaced by what the group's i-th
// request answered (null when there is no such member).
Json substitute(const Json& value, const Group& group) {
    if (value.is_object() && value.size() == 1 && value.contains("$answer") && value["$answer"].is_array() &&
        !value["$answer"].empty()) {
        const Json& path = value["$answer"];
        auto index = path[0].get<std::size_t>();
        if (index >= group.ids.size() || !group.answers.count(group.ids[index])) return Json();
        Json at = group.answers.at(group.ids[index]);
        for (std::size_t i = 1; i < path.size(); ++i) {
            if (path[i].is_string() && at.is_object() && at.contains(path[i].get<std::string>()))
                at = Json(at[path[i].get<std::string>()]);
            else if (path[i].is_number_unsigned() && at.is_array() && path[i].get<std::size_t>() < at.size())
                at = Json(at[path[i].get<std::size_t>()]);
            else
                return Json();
        }
        return at;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = substitute(it.value(), group);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& v : value) out.push_back(substitute(v, group));
        return out;
    }
    return value;
}

void on_answer(const Json& frame) {
    if (!frame["id"].is_number_unsigned()) return;
    auto id = frame["id"].get<std::uint64_t>();
    for (auto it = g_groups.begin(); it != g_groups.end(); ++it) {
        bool mine = false;
        for (auto i : it->ids) mine = mine || i == id;
        if (!mine) continue;
        it->answers[id] = frame.contains("error") ? Json{{"error", frame["error"]}} : frame.value("result", Json());
        if (!it->pending.empty()) {
            auto [next, raw] = it->pending.front();
            if (next.contains("params")) next["params"] = substitute(next["params"], *it);
            send_text(frame_text(next, raw));
            it->pending.erase(it->pending.begin());
            return;
        }
        if (it->answers.size() == it->ids.size()) {
            Json list = Json::array();
            for (auto i : it->ids) list.push_back(it->answers[i]);
            Json reply_to = it->reply_to;
            bool wrap = it->wrap_answers;
            Json reply = it->reply;
            g_groups.erase(it);
            if (!reply_to.is_null()) answer(reply_to, wrap ? Json{{"answers", list}} : reply);
        }
        return;
    }
}

void on_invoke(const Json& frame) {
    const Json params = frame.value("params", Json::object());
    const std::string command = params.value("command", "");
    const Json commands = g_script.value("commands", Json::object());
    if (!commands.contains(command)) {
        answer(frame["id"], Json{{"command", command}, {"args", params.value("args", Json())}});
        return;
    }
    const Json& how = commands[command];
    if (how.contains("stderr")) {
        std::string line = how["stderr"].get<std::string>() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    for (const auto& n : how.value("notify", Json::array())) send(Json{{"jsonrpc", "2.0"}, {"method", n.value("method", "")}, {"params", n.value("params", Json())}});
    if (how.contains("exit")) std::_Exit(how["exit"].get<int>());
    if (how.value("hang", false)) return;
    if (how.contains("requests")) {
        std::string invocation;
        if (params.contains("invocation") && params["invocation"].is_object())
            invocation = params["invocation"].value("invocationId", "");
        send_requests(how["requests"], invocation, frame["id"], true);
        return;
    }
    if (how.contains("error")) {
        const Json& e = how["error"];
        Json error{{"code", -32000}, {"message", e.value("message", "failed")}};
        error["data"] = Json{{"code", e.value("code", "PluginFailed")}, {"retryable", e.value("retryable", false)}};
        send(Json{{"jsonrpc", "2.0"}, {"id", frame["id"]}, {"error", error}});
        return;
    }
    Json result = how.value("result", Json());
    if (how.contains("pauseReading")) {
        answer(frame["id"], result);
        g_paused_until = how["pauseReading"].get<std::string>();
        return;
    }
    if (how.contains("sleepMs")) {
        g_delayed.push_back({Clock::now() + std::chrono::milliseconds(how["sleepMs"].get<int>()), frame["id"], result});
        return;
    }
    answer(frame["id"], result);
}

void on_frame(const std::string& line) {
    record(line);
    Json frame = Json::parse(line, nullptr, false);
    if (!frame.is_object()) return;
    if (!frame.contains("method")) {
        on_answer(frame);
        return;
    }
    const std::string method = frame.value("method", "");
    if (!frame.contains("id") || frame["id"].is_null()) return;  // a notification
    if (method == "initialize") {
        const Json init = g_script.value("initialize", Json::object());
        if (init.value("silent", false)) return;
        Json result = init.contains("result") ? init["result"] : Json{{"protocol", 1}};
        if (result.is_object() && result.contains("protocol") && result["protocol"].is_number_unsigned())
            g_protocol = result["protocol"].get<std::uint64_t>();
        // Registrations before "activate": answered before "initialize" is.
        send_requests(registrations(g_script.value("early", Json::array())), "", frame["id"], false, result);
    } else if (method == "activate") {
        Json requests = registrations(g_script.value("register", Json::array()));
        for (const auto& r : g_script.value("activateRequests", Json::array())) requests.push_back(r);
        send_requests(requests, "", frame["id"], false);
    } else if (method == "shutdown") {
        if (g_script.value("ignoreShutdown", false)) return;
        answer(frame["id"], Json::object());
        std::exit(0);
    } else if (method == "command.invoke") {
        on_invoke(frame);
    } else {
        send(Json{{"jsonrpc", "2.0"}, {"id", frame["id"]}, {"error", {{"code", -32601}, {"message", "unknown method"}}}});
    }
}

void write_environment(int argc, char** argv) {
    Json env = Json::object();
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    Json args = Json::array();
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    char cwd[4096];
    std::ofstream out("env.json");
    out << Json{{"argv", args}, {"cwd", getcwd(cwd, sizeof cwd) ? cwd : ""}, {"env", env}, {"pid", getpid()}}.dump();
}

} // namespace

int main(int argc, char** argv) {
    {
        std::ifstream in("fake-device-plugin.json");
        std::stringstream text;
        text << in.rdbuf();
        Json script = Json::parse(text.str(), nullptr, false);
        if (script.is_object()) g_script = std::move(script);
    }
    const bool ignore = g_script.value("ignoreShutdown", false);
    if (ignore) ::signal(SIGTERM, SIG_IGN);
    write_environment(argc, argv);

    std::string held;
    // Handles the whole lines read so far, none while reading is paused.
    auto handle_held = [&held] {
        for (auto nl = held.find('\n'); nl != std::string::npos && g_paused_until.empty(); nl = held.find('\n')) {
            std::string line = held.substr(0, nl);
            held.erase(0, nl + 1);
            if (!line.empty()) on_frame(line);
        }
    };
    bool input_open = true;
    for (;;) {
        int timeout = -1;
        auto now = Clock::now();
        for (const auto& d : g_delayed) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d.due - now).count();
            if (ms < 0) ms = 0;
            if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
        }
        if (!g_paused_until.empty()) {
            if (::access(g_paused_until.c_str(), F_OK) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            g_paused_until.clear();
            handle_held();
        }
        if (!input_open) {
            if (!ignore && g_delayed.empty()) return 0;
            if (timeout < 0) timeout = 1000;
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
        } else {
            pollfd fd{0, POLLIN, 0};
            int n = ::poll(&fd, 1, timeout);
            if (n > 0) {
                char buf[65536];
                ssize_t got = ::read(0, buf, sizeof buf);
                if (got <= 0) {
                    input_open = false;
                } else {
                    held.append(buf, static_cast<std::size_t>(got));
                    handle_held();
                }
            }
        }
        now = Clock::now();
        for (auto it = g_delayed.begin(); it != g_delayed.end();) {
            if (it->due <= now) {
                answer(it->id, it->result);
                it = g_delayed.erase(it);
            } else {
                ++it;
            }
        }
    }
}
