// The registry's indexes: by name (a name may be registered twice, with other
// passwords; the newest entry wins) and by id.
#include "worker/registry_types.h"

void gateway_registry::push_front(ka_entry e) {
    entries_.push_front(std::move(e));
    // The indexes keep this address, so it is taken from the list node, which does not move.
    ka_entry* added = &entries_.front();
    by_name_[added->name].push_back(added);
    // Replaces an older entry of the same id, so a lookup by id gives the one nearest the front.
    by_id_[added->id] = added;
}

void gateway_registry::reserve(size_t n) {
    by_name_.reserve(n);
    by_id_.reserve(n);
}

void gateway_registry::clear() {
    // The indexes point into the list, so they are emptied before its nodes are destroyed.
    by_name_.clear();
    by_id_.clear();
    entries_.clear();
}

ka_entry* gateway_registry::find(std::string_view name, std::string_view password) const {
    auto named = by_name_.find(name);
    if (named == by_name_.end()) return nullptr;
    for (auto it = named->second.rbegin(); it != named->second.rend(); ++it)
        if ((*it)->password == password) return *it;
    return nullptr;
}

ka_entry* gateway_registry::find(int id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
}

ka_entry* gateway_registry::newest_named(std::string_view name) const {
    auto named = by_name_.find(name);
    if (named == by_name_.end()) return nullptr;
    ka_entry* newest = nullptr;
    // Compares ids instead of trusting the order of insertion; the vector is never empty, since
    // push_front creates it with an entry.
    for (ka_entry* e : named->second)
        if (!newest || e->id > newest->id) newest = e;
    return newest;
}
