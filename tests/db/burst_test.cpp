// A burst while the worker is busy: datagrams wait in the socket's receive
// buffer. 10,000 gateways each sending a keep-alive every 10 seconds give
// 30,000 keep-alives in 30 busy seconds; none may be dropped. The worker
// here reads nothing while the burst arrives, as during a long statement.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/socket.h>

#include "worker/worker.h"
#include "gwsim.h"
#include "net/udp.h"
#include "test_env.h"

namespace {

// The kernel's count of datagrams dropped for the UDP socket bound to `port`.
long drops_of(int port) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    std::getline(f, line);
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(f, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, field;
        fields >> slot >> local >> remote;
        if (local.size() < 5 || local.substr(local.size() - 5) != wanted) continue;
        for (int i = 0; i < 9; ++i) fields >> field;   // st ... ref pointer
        long drops = -1;
        fields >> drops;
        return drops;
    }
    return -1;
}

}  // namespace

TEST(Burst, KeepAlivesOfTenThousandGatewaysDuringThirtyBusySecondsAreAllKept) {
    worker w;
    w.log.trace_out = nullptr;
    w.log.diag_out = nullptr;
    w.cfg.phpport = 0;
    ASSERT_EQ(open_phpsock(w.phpsock, w.cfg.phpport, w.log), 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(w.phpsock.fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ASSERT_EQ(drops_of(port), 0);

    constexpr int gateways = 10000, rounds = 3;
    std::vector<std::unique_ptr<gwsim::gateway>> senders;
    for (int i = 0; i < 8; ++i) senders.push_back(std::make_unique<gwsim::gateway>("x", "y"));
    int sent = 0;
    for (int round = 0; round < rounds; ++round)
        for (int g = 0; g < gateways; ++g) {
            char name[16];
            std::snprintf(name, sizeof name, "line%05d", g);
            // What a gateway sends, with its own name and password.
            gwsim::gateway& s = *senders[static_cast<size_t>(g) % senders.size()];
            std::string ka = "req:" + std::to_string(round + 1) + ";id:" + name + ";pass:password-" + name +
                             ";num:+4917000" + std::to_string(g) +
                             ";signal:20;gsm_status:LOGIN;voip_status:LOGIN;voip_state:IDLE;remain_time:-1;"
                             "imei:860000000000000;imsi:460000000000000;iccid:8986000000000000000;pro:SIM;x:0;";
            s.send_raw(port, ka);
            ++sent;
        }

    EXPECT_EQ(drops_of(port), 0);
    int received = 0;
    char buf[4096];
    while (recv(w.phpsock.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++received;
    EXPECT_EQ(received, sent);
    EXPECT_EQ(drops_of(port), 0);
}
