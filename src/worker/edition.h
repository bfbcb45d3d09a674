#pragma once
// The two programs, zorvcron and zorvcron-alt, are one daemon; everything that
// tells them apart is one edition_policy value, set once by the program's main.
// Code asks the policy for the behaviour it needs, never which edition runs.

struct worker;
class db_connection;

// Where a piece of work runs its statements.
enum class connection_use {
    shared,           // the worker's connection
    own_configured,   // a connection of its own, in the configured character set ($charset)
    own_full_utf8,    // a connection of its own, in the shared connection's utf8mb4
};

struct edition_policy {
    const char* name;                      // the program's name, as the metrics show it
    long large_query_us;                   // a statement slower than this is logged as "large query"

    // Connections. A scheduler pass whose own connection cannot be opened waits
    // for it (5, 10, 20, 40 and 80 seconds) and then gives up for a minute.
    connection_use inbound_sms;            // storing a received SMS
    connection_use scheduler_pass;         // every scheduler pass
    connection_use registry_rebuild;       // rebuilding the registry from table zorv
    connection_use auto_send_load;         // loading the automatic-send settings
    const char* own_connection_refused;    // log line when the registry's or the settings' own connection fails

    // The main loop. A pass that ends early skips its periodic work (scheduler,
    // offline marking), and the next pass waits what is left of its wait.
    bool refuse_start_with_zero;           // START with message id or port 0: not registered, not answered; the pass ends
    bool ignore_number_zero;               // any other datagram numbered 0: not relayed; the pass ends
    bool next_pass_after_unreadable;       // a datagram that cannot be read ends the pass (and a send run's cycle)

    // Keep-alive and number detection.
    bool sim_checked_without_number;       // the stored SIM is compared also when no number is reported
    bool unknown_sim_is_new;               // a stored SIM never seen (NULL) counts as a new SIM
    bool new_sim_resets_number;            // a new SIM: its number forgotten, reset_num to the line (else auto_num_c=0)
    bool number_queries_counted;           // number queries counted per SIM in zorv.auto_num_c, at most 5
    bool number_from_failed_answer;        // a failed answer is read for a number too (else the stored IMSI is cleared)

    // Reports.
    bool low_balance_names_number;         // the low-balance report names the SIM's number
};

inline constexpr edition_policy main_edition{
    .name = "zorvcron",
    .large_query_us = 10000,
    .inbound_sms = connection_use::shared,
    .scheduler_pass = connection_use::shared,
    .registry_rebuild = connection_use::shared,
    .auto_send_load = connection_use::shared,
    .own_connection_refused = nullptr,
    .refuse_start_with_zero = false,
    .ignore_number_zero = false,
    .next_pass_after_unreadable = false,
    .sim_checked_without_number = true,
    .unknown_sim_is_new = true,
    .new_sim_resets_number = false,
    .number_queries_counted = true,
    .number_from_failed_answer = false,
    .low_balance_names_number = true,
};

inline constexpr edition_policy alt_edition{
    .name = "zorvcron-alt",
    .large_query_us = 1000,
    .inbound_sms = connection_use::own_configured,
    .scheduler_pass = connection_use::own_configured,
    .registry_rebuild = connection_use::own_full_utf8,
    .auto_send_load = connection_use::own_configured,
    .own_connection_refused = "zorvka_init error !",
    .refuse_start_with_zero = true,
    .ignore_number_zero = true,
    .next_pass_after_unreadable = true,
    .sim_checked_without_number = false,
    .unknown_sim_is_new = false,
    .new_sim_resets_number = true,
    .number_queries_counted = false,
    .number_from_failed_answer = true,
    .low_balance_names_number = false,
};

// A connection of its own for `use` (none for connection_use::shared, or when
// it cannot be opened: the database layer then writes why).
db_connection open_own_connection(worker& w, connection_use use);
