#pragma once
// The datagrams a gateway sends, built the one way a test writes them: its
// report word, the serial, the line's name and password, then the fields.
// Texts that are cut short, misspelt or hostile on purpose stay written out
// in their tests.
#include <string>

namespace wire {

// "<word>:<serial>;id:<name>;password:<password>;" followed by `fields`.
inline std::string report(const std::string& word, int serial, const std::string& name, const std::string& password,
                          const std::string& fields) {
    return word + ":" + std::to_string(serial) + ";id:" + name + ";password:" + password + ";" + fields;
}

// A received SMS.
inline std::string receive(int serial, const std::string& name, const std::string& password,
                           const std::string& srcnum, const std::string& msg) {
    return report("RECEIVE", serial, name, password, "srcnum:" + srcnum + ";msg:" + msg);
}
// A received SMS with the SMS centre's number.
inline std::string receive(int serial, const std::string& name, const std::string& password,
                           const std::string& srcnum, const std::string& smscnum, const std::string& msg) {
    return report("RECEIVE", serial, name, password, "srcnum:" + srcnum + ";smscnum:" + smscnum + ";msg:" + msg);
}

// A delivery report for the line's SMS number `sms_no`.
inline std::string deliver(int serial, const std::string& name, const std::string& password, int sms_no, int state) {
    return report("DELIVER", serial, name, password,
                  "sms_no:" + std::to_string(sms_no) + ";state:" + std::to_string(state));
}

// The line's state.
inline std::string state(int serial, const std::string& name, const std::string& password,
                         const std::string& gsm_remain_state) {
    return report("STATE", serial, name, password, "gsm_remain_state:" + gsm_remain_state);
}

// A USSD notification.
inline std::string ussn(int serial, const std::string& name, const std::string& password, const std::string& msg) {
    return report("USSN", serial, name, password, "msg:" + msg);
}

// A call record.
inline std::string record(int serial, const std::string& name, const std::string& password, int dir,
                          const std::string& num) {
    return report("RECORD", serial, name, password, "dir:" + std::to_string(dir) + ";num:" + num);
}

// The expiry of the line's last call record.
inline std::string expiry(int serial, const std::string& name, const std::string& password, int exp) {
    return report("EXPIRY", serial, name, password, "exp:" + std::to_string(exp));
}

// A keep-alive: "req:<serial>;id:<name>;pass:<password>;" followed by `fields`
// ("num:...;signal:...;gsm_status:...;").
inline std::string keepalive(int serial, const std::string& name, const std::string& password,
                             const std::string& fields = "") {
    return "req:" + std::to_string(serial) + ";id:" + name + ";pass:" + password + ";" + fields;
}

}  // namespace wire
