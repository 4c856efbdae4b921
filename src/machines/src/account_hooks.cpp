// The account's machines interface over this module.
#include "machines/account_hooks.hpp"

#include "machines/auto_link.hpp"
#include "machines/book.hpp"
#include "machines/cache.hpp"
#include "machines/refresh.hpp"

namespace machines {
namespace {

// Adapts the account's interface to this module by forwarding to its free functions and the
// default MachineBook; it holds no state.
class Hooks final : public account::Machines {
public:
    // The qualifier matters: an unqualified call would find this override and recurse.
    void forget_cache() override { machines::forget_cache(); }
    // The view still carries link_error from the session, so forget_cache must run first for an
    // old error to be gone.
    void emit_empty(const account::App& app) override { emit(app, view({}, std::nullopt, std::nullopt)); }
    void spawn_auto_link_all(const account::App& app) override { machines::spawn_auto_link_all(app); }
    std::vector<std::string> host_ids() override { return MachineBook::make_default().host_ids(); }
};

} // namespace

std::shared_ptr<account::Machines> account_hooks() { return std::make_shared<Hooks>(); }

} // namespace machines
