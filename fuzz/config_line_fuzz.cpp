// Configuration lines: one line parsed, applied and echoed; then the whole
// input read as a configuration file by getcfg, with the echo captured. The
// echo of the line that sets the database password shows "****" in its place.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include "daemon/config.h"
#include "worker/settings.h"
#include "worker/worker.h"
#include "fuzz_support.h"

namespace {

int config_fd() {
    static int fd = memfd_create("config", 0);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view line = input.substr(0, input.find('\n') == std::string_view::npos ? input.size()
                                                                                        : input.find('\n') + 1);
    settings s;
    std::string echo = config_echo(line);
    FUZZ_REQUIRE(echo.starts_with("read:"));
    if (auto parsed = parse_config_line(line)) {
        apply_config_line(s, *parsed);
        // The password's place shows "****"; everything else of the line as it is.
        std::string_view after = line.substr(parsed->key.size() + 3 + parsed->value.size());
        if (parsed->key == "$dbpw") FUZZ_REQUIRE(echo == "read:$dbpw='****'" + std::string(after));
    }

    // The whole input as a file.
    int fd = config_fd();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    worker w;
    char* captured = nullptr;
    size_t captured_size = 0;
    w.log.diag_out = open_memstream(&captured, &captured_size);
    w.log.trace_out = nullptr;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    getcfg(w, path.c_str());
    std::fclose(w.log.diag_out);
    w.log.diag_out = nullptr;
    std::string_view shown(captured, captured_size);
    size_t lines = 0;
    for (size_t at = 0; (at = shown.find("read:", at)) != std::string_view::npos; at += 5) ++lines;
    FUZZ_REQUIRE(lines >= static_cast<size_t>(size > 0));
    std::free(captured);
    return 0;
}
