// Configuration lines: parsing, applying and the masking echo.
#include <cstdint>
#include <string_view>

#include "daemon/config.h"
#include "daemon/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    settings s;
    if (auto parsed = parse_config_line(line)) apply_config_line(s, *parsed);
    config_echo(line);
    return 0;
}
