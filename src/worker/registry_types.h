#pragma once
// One registry entry per row of table zorv, as read at the last rebuild.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <ctime>
#include <netinet/in.h>

struct ka_entry {
    std::string name;
    int id = 0;
    int provider = 0;
    int group_id = 0;
    std::string password;
    time_t keepalive_time = 0;
    // Serials of the last five new reports; an empty slot matches no serial,
    // so no report is taken for a repetition before it has been seen.
    std::array<std::optional<int>, 5> recv_serials{};
    int recv_serial_pos = 0;
    std::vector<int> serials_in_flight;   // of received SMS not stored yet, acknowledged once they are
    time_t gsm_login_time = 0;
    bool gsm_logout_reported = false;
    bool reg_logout_reported = false;
    bool remain_timeout_reported = false;
    int remain_time = -1;
    sockaddr_in addr{};
    socklen_t addr_len = 0;
    std::string host;   // addr as dotted quad, empty until the first keep-alive
    int port = 0;
    std::string num;    // SIM number of the last accepted keep-alive
    bool bal_sms_pending = false;
    // The row's SIM (zorv.imsi, nullopt for NULL) as read at the rebuild and
    // written by the daemon since; and whether a write found no row of this
    // name any more.
    std::optional<std::string> stored_imsi;
    bool row_gone = false;
    // What the line's last keep-alive write stored, its times left out (a
    // hash; 0: nothing since the rebuild).
    uint64_t written_state = 0;
};

// The registry: its entries in list order (newest row first), which is the
// order every walk sees, with hash indexes by name and by id beside them so
// that a datagram's lookup costs the same for ten lines as for fifty thousand.
// Entries are only added at the front or cleared all at once, and their name,
// password and id are never changed afterwards; list nodes do not move, so the
// indexes hold pointers.
class gateway_registry {
public:
    using iterator = std::list<ka_entry>::iterator;
    using const_iterator = std::list<ka_entry>::const_iterator;

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // The first entry in list order: the newest row.
    ka_entry& newest() { return entries_.front(); }
    const ka_entry& newest() const { return entries_.front(); }

    // Adds `e` as the first entry, ahead of every entry already there.
    void push_front(ka_entry e);
    void clear();
    // Room in the indexes for `n` entries, so that a rebuild does not grow them step by step.
    void reserve(size_t n);

    // The first entry in list order with exactly this name and password.
    ka_entry* find(std::string_view name, std::string_view password) const;
    // The first entry in list order with this id.
    ka_entry* find(int id) const;
    // The entry of the newest row (highest id) with this name.
    ka_entry* newest_named(std::string_view name) const;

private:
    struct name_hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::list<ka_entry> entries_;
    // Name -> the entries of that name, last in list order first: a new front
    // entry is appended, and a lookup walks the vector backwards.
    std::unordered_map<std::string, std::vector<ka_entry*>, name_hash, std::equal_to<>> by_name_;
    std::unordered_map<int, ka_entry*> by_id_;   // the first entry in list order of each id
};
