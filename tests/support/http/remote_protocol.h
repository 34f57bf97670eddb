/*
 * Turns scripted replies, routes and recorded requests into JSON and back, so that two programs
 * can exchange them. Each to_json has a reader that looks up the same keys with at(), which throws
 * when a key is missing, so a field added on one side must be added on the other. Byte strings
 * pass through the base64 pair at the top, and durations travel as plain counts that the reader
 * takes as milliseconds.
 */
#pragma once
// The loopback server's scripted replies as JSON, for a test program on Windows (under Wine) that
// drives a server running as a Linux process beside it (test_http_server_remote.cpp and
// tests/windows/test_server_daemon.cpp). Bytes (bodies, header names and values, targets) travel
// base64-encoded, since they need not be UTF-8.
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "test_http_server.h"

namespace testhttp::remote {

// Packs three bytes into 24 bits and writes them as four 6-bit digits, padding the last group with
// '='. "Ma" gives "TWE=", and "M" gives "TQ==".
inline std::string to_base64(const std::string& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        unsigned value = 0;
        for (size_t k = 0; k < 3; ++k) {
            // The cast keeps bytes from 0x80 up from being sign-extended over the bits already
            // collected. Bytes missing from the last group count as zero.
            value = (value << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        for (size_t k = 0; k < 4; ++k) {
            // n bytes fill n + 1 digits; the other places are padding. With n = 1, digits 0 and 1
            // are written, then "==".
            out += k <= n ? digits[(value >> (18 - 6 * k)) & 63] : '=';
        }
    }
    return out;
}

// Collects six bits per digit and emits a byte whenever eight are there. For "TQ==", T = 19 and Q
// = 16 give 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4 = 77 is 'M', and the 4 bits left over are
// dropped.
inline std::string from_base64(const std::string& text) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= 'A' && c <= 'Z') {
            digit = c - 'A';
        }
        if (c >= 'a' && c <= 'z') {
            digit = c - 'a' + 26;
        }
        if (c >= '0' && c <= '9') {
            digit = c - '0' + 52;
        }
        if (c == '+') {
            digit = 62;
        }
        if (c == '/') {
            digit = 63;
        }
        if (digit < 0) {
            // Padding and any other character outside the alphabet are skipped without an error.
            continue;
        }
        // `value` is never cleared. Bits already used move up and fall off the top of the
        // unsigned, and the mask below picks out only the wanted eight.
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

inline nlohmann::json to_json(const Reply& r) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : r.headers) {
        // Each header becomes a two-element array rather than an object key, so order and repeated
        // names survive.
        headers.push_back({to_base64(name), to_base64(value)});
    }
    return {{"status", r.status},
            {"headers", headers},
            {"body", to_base64(r.body)},
            {"framing", static_cast<int>(r.framing)},
            {"gzip", r.gzip},
            {"generated_size", r.generated_size},
            {"cut_after", r.cut_after},
            {"delay_before_head", r.delay_before_head.count()},
            {"head_cut_after_lines", r.head_cut_after_lines},
            {"head_line_interval", r.head_line_interval.count()},
            {"reason", to_base64(r.reason)},
            {"stall_after", r.stall_after},
            {"stall", r.stall.count()},
            {"drip_bytes", r.drip_bytes},
            {"drip_interval", r.drip_interval.count()}};
}

// Rebuilds a Reply from what to_json(const Reply&) wrote; a missing key or a value of the wrong
// type throws.
inline Reply reply_from_json(const nlohmann::json& j) {
    Reply r;
    r.status = j.at("status").get<int>();
    for (const auto& h : j.at("headers")) {
        r.headers.emplace_back(from_base64(h.at(0).get<std::string>()),
                               from_base64(h.at(1).get<std::string>()));
    }
    r.body = from_base64(j.at("body").get<std::string>());
    // The framing travels as its number, so both programs must be built with the same order of
    // Framing values.
    r.framing = static_cast<Framing>(j.at("framing").get<int>());
    r.gzip = j.at("gzip").get<bool>();
    r.generated_size = j.at("generated_size").get<size_t>();
    r.cut_after = j.at("cut_after").get<size_t>();
    r.delay_before_head = std::chrono::milliseconds(j.at("delay_before_head").get<long long>());
    r.head_cut_after_lines = j.at("head_cut_after_lines").get<size_t>();
    r.head_line_interval = std::chrono::milliseconds(j.at("head_line_interval").get<long long>());
    r.reason = from_base64(j.at("reason").get<std::string>());
    r.stall_after = j.at("stall_after").get<size_t>();
    r.stall = std::chrono::milliseconds(j.at("stall").get<long long>());
    r.drip_bytes = j.at("drip_bytes").get<size_t>();
    r.drip_interval = std::chrono::milliseconds(j.at("drip_interval").get<long long>());
    return r;
}

inline nlohmann::json to_json(const Route& route) {
    // A route without a HEAD reply of its own writes null here, which keeps "no reply" distinct
    // from a default one.
    return {{"get", to_json(route.get)},
            {"head", route.head ? to_json(*route.head) : nlohmann::json()}};
}

inline Route route_from_json(const nlohmann::json& j) {
    Route route{reply_from_json(j.at("get")), {}};
    // Null leaves `head` empty, and the server then answers HEAD from the GET reply.
    if (!j.at("head").is_null()) {
        route.head = reply_from_json(j.at("head"));
    }
    return route;
}

inline nlohmann::json to_json(const RecordedRequest& r) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : r.headers) {
        headers.push_back({to_base64(name), to_base64(value)});
    }
    // The method is the one text sent as it is; the target and headers may hold arbitrary bytes
    // and are encoded.
    return {{"method", r.method}, {"target", to_base64(r.target)}, {"headers", headers}};
}

inline RecordedRequest request_from_json(const nlohmann::json& j) {
    RecordedRequest r;
    r.method = j.at("method").get<std::string>();
    r.target = from_base64(j.at("target").get<std::string>());
    for (const auto& h : j.at("headers")) {
        r.headers.emplace_back(from_base64(h.at(0).get<std::string>()),
                               from_base64(h.at(1).get<std::string>()));
    }
    return r;
}

}  // namespace testhttp::remote
