#pragma once
// Worker state of the SMS dispatch: the message being sent, its queues and
// slots, the automatic-send settings, and the day of the last quota renewal.
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <ctime>

#include "db/mysql.h"
#include "worker/pacing_types.h"
#include "worker/queue_types.h"
#include "worker/run_index.h"
#include "worker/slot.h"

// The message picked by the scheduler; kept after the run until the next pick.
struct run_message {
    int sendid = 0;           // message id
    int userid = 0;
    std::string sendsmsg;     // at most 3499 bytes
    int msglen = 0;
    int sms_count = 0;        // the message's total: SMS per number
};

// The front end's automatic-send settings (table auto).
struct auto_cfg {
    int auto_reply = 0;
    std::string reply_num_except;   // at most 512 bytes
    std::string reply_msg;          // at most 512 bytes
    int auto_send = 0;              // 1: on
    std::string auto_send_num;      // at most 32 bytes
    std::string auto_send_msg;      // at most 512 bytes
    int auto_send_timeout = 0;      // seconds
    std::string all_send_num;       // at most 32 bytes: the number of type-6 messages
    std::string all_send_msg;       // at most 512 bytes
};

// Reads of a send run that hold for one pass of the loop (until the socket is
// found empty, at most a second): the lines' quotas, kept by the daemon's own
// charges meanwhile, and the recharge card of the message.
struct pass_reads {
    struct quotas {
        std::optional<int> total, day;   // none: NULL
    };
    bool quotas_read = false;
    std::unordered_map<int, quotas> of_line;   // by zorv id; a line without a row is missing
    std::unordered_set<int> asked;             // the zorv ids read
    struct card {
        int sendid = 0;
        bool present = false;
        int card_id = 0, zorvid = 0, provider = 0;
    };
    std::optional<card> message_card;   // none: not read in this pass
    std::chrono::steady_clock::time_point since{};   // of the first read kept

    // What was read a second ago or more is forgotten.
    void expire(std::chrono::steady_clock::time_point now) {
        if (since != std::chrono::steady_clock::time_point{} && now - since >= std::chrono::seconds(1)) *this = {};
        if (since == std::chrono::steady_clock::time_point{}) since = now;
    }
};

// The send run the scheduler opened, which the loop serves until it is over.
// Where the edition gives the scheduler's pass a connection of its own, every
// statement goes through that connection until the run is closed.
struct open_send_run {
    picked_message m;
    db_connection own;
    std::unique_ptr<use_connection> on_own;   // declared after `own`: gone before it
};

// The scheduler's pass on a connection of its own that could not be opened:
// the attempts made so far, and when the next one is due.
struct own_connection_retry {
    unsigned failed = 0;
    time_t at = 0;
    bool pending() const { return failed > 0; }
};

// A line of the send protocol that follows from facts of the open pass
// transaction: it leaves once they are committed (or in the journal).
struct reply_after_commit {
    zorv_slot* slot;   // of the open run: a run's lines leave before its slots are freed
    std::string line;
    uint64_t pass;     // whose facts it follows from (db_pass_number)
};

struct dispatch_state {
    std::unique_ptr<open_send_run> open;   // none outside a run
    own_connection_retry retry;
    run_message msg;
    std::vector<tel_queue> telhead;    // telstrcount queues
    std::vector<zorv_slot> slots;      // the run's slots, one per online gateway
    std::span<zorv_slot> zorvhead;     // the running send run's slots, empty outside a run
    run_index index;                   // over `slots` once built; cleared when they are freed
    std::optional<auto_cfg> auto_send; // none until a row of auto was loaded
    // The server numbers the rows of one multi-row insert consecutively (read
    // at start-up); otherwise send-log rows are written one per statement.
    bool consecutive_ids = false;
    int last_day = 0;                  // UTC day of the last daily quota renewal
    pass_reads reads;                  // what this pass of the loop read
    std::vector<reply_after_commit> after_commit;   // in the order they were decided
    pacing_state pace;                 // the lines' pacing, when it is on

    // The indexes of `s`, built anew when they were built for other slots.
    run_index& index_of(std::span<const zorv_slot> s) {
        if (!index.covers(s)) index.build(s);
        return index;
    }
};
