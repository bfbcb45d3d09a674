// The real binaries: start-up, front-end commands, worker restart, database wait.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "e2e.h"
#include "test_env.h"

namespace {

// Starts from the test database's settings and replaces only the port the daemon listens on,
// picked anew at each call.
settings daemon_settings() {
    settings s = test_db_settings();
    s.phpport = free_udp_port();
    return s;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Whether a server listens on port 3306 of `address`.
bool database_listens(const in_addr& address) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3306);
    a.sin_addr = address;
    bool listens = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return listens;
}

// A loopback address for a database of this test alone: the test database's
// address moved to 127.x.1.y (the build trees of a machine differ in y), then
// the next one where nothing listens yet.
std::string spare_database_address() {
    in_addr a{};
    inet_pton(AF_INET, test_db_settings().mysqlhost.c_str(), &a);
    a.s_addr = htonl((ntohl(a.s_addr) & 0xffff00ffu) | 0x100u);
    // Adding 1 has to happen in host order too, or it would change the first octet on a
    // little-endian machine. At most 64 steps are taken.
    for (int i = 0; i < 64 && database_listens(a); ++i) a.s_addr = htonl(ntohl(a.s_addr) + 1);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Without the variable, paths are relative to the working directory, so the tests must then be
// started from the source tree.
std::string source_dir() { return std::getenv("ZORV_SOURCE_DIR") ? std::getenv("ZORV_SOURCE_DIR") : "."; }

}  // namespace

TEST(Daemon, BothEditionsAnswerCronAndKeepTheLog) {
    for (const char* binary : {"zorvcron", "zorvcron-alt"}) {
        daemon_process d(binary, daemon_settings());
        ASSERT_TRUE(d.wait_ready()) << binary << "\n" << d.errors();
        std::string errors = d.errors();
        // The echoed settings must show the password line masked, and the real password must
        // appear nowhere in the same output.
        EXPECT_NE(errors.find("read:$dbpw='****';"), std::string::npos) << errors;
        EXPECT_EQ(errors.find(test_db_settings().password), std::string::npos);
        EXPECT_NE(d.trace().size(), 0u);
    }
}

TEST(Daemon, KilledWorkerIsReplacedWhileTheSupervisorStays) {
    daemon_process d("zorvcron", daemon_settings());
    ASSERT_TRUE(d.wait_ready());
    auto first = d.worker();
    ASSERT_TRUE(first);
    kill(*first, SIGKILL);
    std::optional<pid_t> second;
    // Polls every 20 ms for up to 5 seconds, going on while no worker is found or the pid is still
    // that of the killed one.
    for (int i = 0; i < 250 && (!second || *second == *first); ++i) {
        sleep_ms(20);
        second = d.worker(0);
    }
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_TRUE(process_alive(d.supervisor()));
    ASSERT_TRUE(d.wait_ready());
    std::string errors = d.errors();
    EXPECT_NE(errors.find("child exit\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("mysys over\n"), std::string::npos) << errors;
}

TEST(Daemon, DatabaseDownAtStartDelaysTheBindUntilItIsUp) {
    temp_dir db_dir;
    std::string address = spare_database_address();
    settings s = daemon_settings();
    s.mysqlhost = address;
    daemon_process d("zorvcron", s);
    // Nothing listens on the spare address yet, so the daemon must still be unready after 2.5
    // seconds and must have reported the failed connection.
    EXPECT_FALSE(d.wait_ready(2500));
    EXPECT_NE(d.errors().find("Error connecting to database:"), std::string::npos);

    std::string script = source_dir() + "/scripts/testdb.sh";
    std::string start = script + " start " + db_dir.path() + " " + address + " >/dev/null";
    ASSERT_EQ(std::system(start.c_str()), 0);
    // The result is kept and checked only after the stop command, so the private database is shut
    // down even when the daemon never became ready.
    bool ready = d.wait_ready(15000);
    std::string stop = script + " stop " + db_dir.path() + " >/dev/null";
    EXPECT_EQ(std::system(stop.c_str()), 0);
    EXPECT_TRUE(ready) << d.errors();
}
