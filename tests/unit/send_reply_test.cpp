// A gateway's reply to the send protocol, read once for every handler.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dispatch/protocol.h"

TEST(SendReply, FieldsAfterTheRunId) {
    struct sample {
        std::string text;
        std::optional<std::string> report;   // none: no blank after the run id
        std::optional<int> sends_id, sms_no, error_code;
    };
    const sample samples[] = {
        {"65537 12 3\n", "12 3\n", 12, 3, std::nullopt},
        {"65537 12 \n", "12 \n", 12, -1, std::nullopt},              // a line feed right after the blank
        {"65537 12 x", "12 x", 12, 0, std::nullopt},                 // no number: 0
        {"65537 12 ", "12 ", 12, std::nullopt, std::nullopt},        // nothing after the blank
        {"65537 12", "12", 12, std::nullopt, std::nullopt},          // no blank after the sends id
        {"65537  7 3", " 7 3", 7, 7, std::nullopt},                  // the first blank of " 7 3" leads to "7 3"
        {"65537 12 failed:21\n", "12 failed:21\n", 12, 0, 21},
        {"65537 12 failed:x", "12 failed:x", 12, 0, 0},              // a colon without a number: 0
        {"65537 x failed:21", "x failed:21", std::nullopt, 0, 21},
        {"65537", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const sample& s : samples) {
        gateway_reply r = read_gateway_reply(s.text);
        EXPECT_EQ(std::string(r.report), s.report.value_or("")) << s.text;
        EXPECT_EQ(r.sends_id, s.sends_id) << s.text;
        EXPECT_EQ(r.sms_no, s.sms_no) << s.text;
        EXPECT_EQ(r.error_code, s.error_code) << s.text;
    }
}
