// The refusal text of a state lookup, as the page sees it in a command's error reply.
#include "core/state_registry.hpp"

namespace core {

Error StateRegistry::not_managed(std::string_view field, std::string_view command) {
    std::string text = "state not managed for field `";
    text += field;
    text += "` on command `";
    text += command;
    text += "`. You must call `.manage()` before using this command";
    return Error{std::move(text)};
}

} // namespace core
