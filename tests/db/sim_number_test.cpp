// SIM number detection: query limit per SIM, the number handed to the gateway,
// error answers; the second edition without the counter.
#include "ussd_fixture.h"

namespace {

// The provider row gives the query code and the texts before and after the number in an answer.
// The IMSI is set so that a later clearing of it can be seen.
sim_line numberless_line(test_worker& t) {
    sql(*t, "insert into prov (id,prov,auto_num_ussd,num_prefix,num_postfix) values "
            "(1,'p','*99#','number is ','.')");
    sim_line l = add_line(t, 1, 1, 0, "");
    sql(*t, "update zorv set imsi='2620001' where id=1");
    return l;
}

// The queued number queries, oldest first.
std::vector<int> number_queries(test_worker& t) {
    std::vector<int> ids;
    // New commands stand at the front of the queue, so inserting each at the beginning turns the
    // order round, and ids[0] belongs to the first query.
    for (const ussd_cmd& c : t->ussd.auto_ussd_head)
        if (c.kind == kind_number && c.cmd == "*99#") ids.insert(ids.begin(), c.send_id);
    return ids;
}

void reply(test_worker& t, int send_id, const std::string& text) {
    ussd_return_check(*t, "USSD " + std::to_string(send_id) + " " + text);
}

}  // namespace

TEST(SimNumber, FiveQueriesPerSimAndAnErrorClearsTheImsi) {
    test_worker t;
    sim_line l = numberless_line(t);
    // The sixth call also returns 0 but queues nothing: the limit shows in the queue and the
    // counter, not in the result.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(auto_get_num_start_check(*t, "gw1"), 0);
    auto ids = number_queries(t);
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_EQ(value(*t, "select auto_num_c from zorv where id=1"), "5");

    reply(t, ids[0], "Your number is 5550100. Thanks");
    // The number is what stands between "number is " and the next ".", here 5550100.
    EXPECT_EQ(background_words(l), std::vector<std::string>{"set_num 5550100 pw1"});
    EXPECT_EQ(value(*t, "select imsi from zorv where id=1"), "2620001");

    // This answer would yield the number 1, but the failure text comes first: nothing is sent to
    // the gateway and the IMSI is cleared.
    reply(t, ids[1], "USSD send failed! number is 1.");
    EXPECT_EQ(value(*t, "select imsi from zorv where id=1"), "");
    EXPECT_TRUE(background_words(l).empty());
    EXPECT_EQ(rows(*t, "select type,USSD_RETURN,ERROR_MSG from USSD order by id"),
              (std::vector<std::vector<std::string>>{{"8", "Your number is 5550100. Thanks", "NULL"},
                                                     {"8", "NULL", "USSD send failed! number is 1."}}));

    // An answer without the marker text sends nothing.
    reply(t, ids[2], "Service unavailable");
    EXPECT_TRUE(background_words(l).empty());

    // A numbered, offline or logged-out line does not qualify.
    sql(*t, "update zorv set num='555' where id=1");
    EXPECT_EQ(auto_get_num_start_check(*t, "gw1"), -1);
    sql(*t, "update zorv set num='', alive=0 where id=1");
    EXPECT_EQ(auto_get_num_start_check(*t, "gw1"), -1);
    EXPECT_EQ(auto_get_num_start_check(*t, "nobody' or '1'='1"), -1);
}

TEST(SimNumber, SecondEditionQueriesWithoutCounterAndReadsErrorAnswers) {
    test_worker t(edition::alt);
    sim_line l = numberless_line(t);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(auto_get_num_start_check(*t, "gw1"), 0);
    auto ids = number_queries(t);
    // All six calls queue a query here, and the counter column stays at 0.
    ASSERT_EQ(ids.size(), 6u);
    EXPECT_EQ(value(*t, "select auto_num_c from zorv where id=1"), "0");

    // In this edition an error answer is still searched for the number and leaves the IMSI alone,
    // though its text is filed under ERROR_MSG.
    reply(t, ids[0], "USSDERROR number is 5550100.");
    EXPECT_EQ(background_words(l), std::vector<std::string>{"set_num 5550100 pw1"});
    EXPECT_EQ(value(*t, "select imsi from zorv where id=1"), "2620001");
    EXPECT_EQ(value(*t, "select ERROR_MSG from USSD"), "USSDERROR number is 5550100.");
}
