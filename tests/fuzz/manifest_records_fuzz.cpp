// The manifest's contribution readers: the first byte picks a list reader, the menus, the
// URI handler or one declared connection, and the rest is parsed as JSON. Every value
// gives a result or one non-empty failure without a place; the same value reads the same
// twice; and a list [a, b, ...] reads exactly when [a], [b], ... each do, giving their
// elements in order, and otherwise fails with the failure of the first of them that fails.
#include "fuzz.hpp"

#include "gw_plugins/connection.hpp"
#include "gw_plugins/records.hpp"

#include <tuple>

namespace json = core::json;

namespace {

template <class R>
void check_failure(const R& result) {
    if (result) return;
    FUZZ_CHECK(!result.error().message.empty());
    FUZZ_CHECK(result.error().line == 0 && result.error().column == 0);
}

template <class Reader>
void check_reader(Reader reader, const json::Value& value) {
    auto once = reader(value);
    check_failure(once);
    auto again = reader(value);
    FUZZ_CHECK(once == again);
}

template <class Reader>
void check_list(Reader reader, const json::Value& value) {
    check_reader(reader, value);
    if (!value.is_array()) return;
    auto whole = reader(value);
    using List = typename decltype(whole)::value_type;
    List joined;
    for (const json::Value& element : value) {
        auto single = reader(json::Value::array({element}));
        check_failure(single);
        if (!single) {
            FUZZ_CHECK(!whole && whole.error() == single.error());
            return;
        }
        FUZZ_CHECK(single->size() == 1);
        joined.push_back(std::move(single->front()));
    }
    FUZZ_CHECK(whole.has_value() && *whole == joined);
}

using Value = json::Value;

// The list readers, in the order the first byte picks them.
const auto list_readers = std::make_tuple(
    manifest::read_commands, manifest::read_keybindings, manifest::read_themes, manifest::read_settings,
    manifest::read_context_providers, manifest::read_draft_filters, manifest::read_views, manifest::read_renderers,
    manifest::read_event_subscriptions, manifest::read_jobs, manifest::read_tools, manifest::read_hooks,
    manifest::read_fence_renderers, manifest::read_viewers, manifest::read_link_handlers, manifest::read_slash_commands,
    manifest::read_mcp_servers, manifest::read_skills, manifest::read_subagents, manifest::read_context_keys,
    manifest::read_agents, manifest::read_connections, manifest::read_context_items, manifest::read_events);
constexpr std::size_t list_count = std::tuple_size_v<std::remove_const_t<decltype(list_readers)>>;

template <std::size_t... I>
void check_list_at(std::size_t index, const Value& value, std::index_sequence<I...>) {
    ((index == I ? check_list(std::get<I>(list_readers), value) : void()), ...);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf_fuzz::Steer steer(data, size);
    std::size_t pick = steer.byte() % (list_count + 3);
    auto value = json::parse(steer.rest());
    if (!value) return 0;
    if (pick < list_count)
        check_list_at(pick, *value, std::make_index_sequence<list_count>{});
    else if (pick == list_count)
        check_reader(manifest::read_menus, *value);
    else if (pick == list_count + 1)
        check_reader(manifest::read_uri_handler, *value);
    else
        check_reader(manifest::read_connection, *value);
    return 0;
}
