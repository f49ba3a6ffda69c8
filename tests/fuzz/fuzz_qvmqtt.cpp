// qvmqtt's parsers of bytes from the broker and from its configuration file.
// The first byte picks one: 0 a write's number payload, 1 a set topic (prefix
// "p/x"), 2 an item name, 3 the configuration file.
#include <cstdint>
#include <string>
#include <vector>

#include "qvmqtt/config.h"
#include "qvmqtt/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    qvmqtt::ItemName n;
    switch (data[0] % 4) {
    case 0: {
        double v = 0;
        bool is_float = false;
        if (qvmqtt::parse_number_payload(text.data(), text.size(), &v, &is_float) && v != v) __builtin_trap();
        break;
    }
    case 1:
        if (qvmqtt::parse_set_topic("p/x", text, &n) && qvmqtt::value_topic("p/x", n) + "/set" != text)
            __builtin_trap();
        break;
    case 2:
        if (qvmqtt::parse_item_name(text, &n) && qvmqtt::item_text(n) != text) __builtin_trap();
        break;
    default: {
        qvmqtt::Config cfg;
        std::vector<std::string> errors;
        if (!qvmqtt::load_config_text("qvmqtt.ini", text, &cfg, &errors) && errors.empty()) __builtin_trap();
        break;
    }
    }
    return 0;
}
