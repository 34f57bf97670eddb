#include "net/proxy.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "core/text.h"
#include "core/url.h"
#include "net/platform.h"

namespace net {
namespace {

bool is_separator(char c) { return c == ';' || c == ',' || c == ' ' || c == '\t'; }

std::vector<std::string_view> entries(std::string_view list) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < list.size()) {
        while (at < list.size() && is_separator(list[at])) {
            ++at;
        }
        size_t end = at;
        while (end < list.size() && !is_separator(list[end])) {
            ++end;
        }
        if (end > at) {
            out.push_back(list.substr(at, end - at));
        }
        at = end;
    }
    return out;
}

std::string_view without_scheme(std::string_view text) {
    const size_t scheme = text.find("://");
    return scheme == std::string_view::npos ? text : text.substr(scheme + 3);
}

// What follows the credentials of an address after its "scheme://". A password may hold "/"
// unencoded, so the credentials end at the last "@" before a query or fragment, not at the
// first "/".
std::string_view after_credentials(std::string_view rest) {
    const size_t at = rest.substr(0, rest.find_first_of("?#")).rfind('@');
    return at == std::string_view::npos ? rest : rest.substr(at + 1);
}

// '*' stands for any run of characters; both sides are lower case.
bool glob_match(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// The host of a network location: no credentials, port or IPv6 brackets.
std::string host_of(std::string_view netloc) {
    const size_t at = netloc.rfind('@');
    std::string_view host = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
    if (host.starts_with("[")) {
        const size_t close = host.find(']');
        return std::string(host.substr(1, close == std::string_view::npos ? host.npos : close - 1));
    }
    const size_t colon = host.rfind(':');
    return core::ascii_lower(colon == std::string_view::npos ? host : host.substr(0, colon));
}

// Loopback never goes through a proxy (libcurl's no-proxy list says so too); asking a script or
// automatic detection about it would only send a query out.
// Only a literal 127.x.y.z address counts: a name such as "127.example.com" is somebody's host.
bool is_loopback(const std::string& host) {
    const bool dotted_digits =
        !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
    return host == "localhost" || host == "::1" || (dotted_digits && host.starts_with("127."));
}

std::string with_scheme(const std::string& proxy) {
    return proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
}

// "h:p", or per scheme where the two differ.
std::string describe(const std::string& http, const std::string& https) {
    const std::string a = http.empty() ? "" : proxy_host_port(http);
    const std::string b = https.empty() ? "" : proxy_host_port(https);
    if (a.empty() && b.empty()) {
        return "不使用代理";
    }
    std::string text = "使用系统代理: ";
    if (a == b) {
        return text + a;
    }
    if (a.empty()) {
        return text + b + " (https)";
    }
    if (b.empty()) {
        return text + a + " (http)";
    }
    return text + a + " (http), " + b + " (https)";
}

// The address of a script, without credentials.
std::string script_address(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return std::string(url);
    }
    return std::string(url.substr(0, scheme + 3)) +
           std::string(after_credentials(url.substr(scheme + 3)));
}

const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// libcurl reads http_proxy in lower case only (HTTP_PROXY may be set by a web server's caller).
const char* env_http_proxy() { return variable("http_proxy"); }
const char* env_https_proxy() {
    const char* value = variable("https_proxy");
    return value != nullptr ? value : variable("HTTPS_PROXY");
}
const char* env_all_proxy() {
    const char* value = variable("all_proxy");
    return value != nullptr ? value : variable("ALL_PROXY");
}

bool environment_decides() {
    return env_http_proxy() != nullptr || env_https_proxy() != nullptr ||
           env_all_proxy() != nullptr;
}

ProxyResolver read_system_settings() {
    ProxySettings settings = detail::system_proxy_settings();
    // Detection runs once, here: the script it finds serves the run; where it finds none (as on
    // most home networks, where Windows has it switched on) the manual settings or none decide,
    // and the run log says so.
    if (settings.auto_detect) {
        if (std::optional<std::string> found = detail::detect_script_url()) {
            settings.auto_config_url = *found;
        }
        settings.auto_detect = false;
    }
    return ProxyResolver(settings, [settings](const std::string& url) {
        return detail::proxy_from_script(url, settings);
    });
}

std::mutex g_system_mutex;

// The settings of the current run, read at its start (or at the first request without one).
std::shared_ptr<ProxyResolver> system_resolver(bool fresh = false) {
    static std::shared_ptr<ProxyResolver> resolver;
    std::lock_guard lock(g_system_mutex);
    if (fresh || !resolver) {
        resolver = std::make_shared<ProxyResolver>(read_system_settings());
    }
    return resolver;
}

}  // namespace

std::string proxy_for_scheme(std::string_view proxy_server, std::string_view scheme) {
    std::string every;
    for (const std::string_view entry : entries(proxy_server)) {
        const size_t eq = entry.find('=');
        if (eq == std::string_view::npos) {
            if (every.empty()) {
                every = std::string(entry);
            }
        } else if (core::ascii_lower(entry.substr(0, eq)) == scheme) {
            return std::string(entry.substr(eq + 1));
        }
    }
    return every;
}

bool bypassed(std::string_view host, std::string_view bypass_list) {
    const std::string name = core::ascii_lower(host);
    for (const std::string_view raw : entries(bypass_list)) {
        std::string entry = core::ascii_lower(without_scheme(raw));
        if (entry == "<local>") {
            if (name.find('.') == std::string::npos && name.find(':') == std::string::npos) {
                return true;
            }
            continue;
        }
        // A port in the entry does not narrow it here.
        if (const size_t colon = entry.rfind(':'); colon != std::string::npos &&
                                                   entry.find(']') == std::string::npos &&
                                                   entry.find(':') == colon) {
            entry.resize(colon);
        }
        if (glob_match(entry, name)) {
            return true;
        }
    }
    return false;
}

std::string proxy_host_port(std::string_view proxy) {
    const std::string_view rest = after_credentials(without_scheme(proxy));
    return std::string(rest.substr(0, rest.find('/')));
}

struct ProxyResolver::Cache {
    std::mutex mutex;
    std::map<std::string, std::optional<std::string>> answers;
    bool script_failed = false;
};

ProxyResolver::ProxyResolver(ProxySettings settings, ScriptLookup script)
    : settings_(std::move(settings)),
      script_(std::move(script)),
      cache_(std::make_shared<Cache>()) {}

std::string ProxyResolver::proxy_for(const std::string& url) {
    core::UrlParts parts;
    try {
        parts = core::split_url(url);
    } catch (const core::UrlError&) {
        return {};  // the request itself reports the malformed link
    }
    const std::string host = host_of(parts.netloc);
    if (is_loopback(host)) {
        return {};
    }
    if ((settings_.auto_detect || !settings_.auto_config_url.empty()) && script_) {
        const size_t at = parts.netloc.rfind('@');
        const std::string key =
            parts.scheme + "://" +
            core::ascii_lower(at == std::string::npos ? parts.netloc : parts.netloc.substr(at + 1));
        std::optional<std::string> answer;
        {
            std::lock_guard lock(cache_->mutex);
            const auto found = cache_->answers.find(key);
            if (found != cache_->answers.end()) {
                answer = found->second;
            } else if (!cache_->script_failed) {
                answer = script_(url);
                cache_->answers.emplace(key, answer);
                // No script for one link is no script for the next: detection is not retried
                // for every host.
                cache_->script_failed = !answer.has_value();
            }
        }
        if (answer) {
            const std::vector<std::string_view> list = entries(*answer);
            return list.empty() ? std::string()
                                : with_scheme(proxy_for_scheme(list.front(), parts.scheme));
        }
        // No script to be had: the manual settings, as browsers fall back to them.
    }
    if (settings_.proxy_server.empty() || bypassed(host, settings_.proxy_bypass)) {
        return {};
    }
    const std::string proxy = proxy_for_scheme(settings_.proxy_server, parts.scheme);
    return proxy.empty() ? proxy : with_scheme(proxy);
}

std::string ProxyResolver::summary() const {
    if (!settings_.auto_config_url.empty()) {
        return "使用系统代理: 自动配置脚本 " + script_address(settings_.auto_config_url);
    }
    if (settings_.auto_detect) {
        return "使用系统代理: 自动检测";
    }
    return describe(proxy_for_scheme(settings_.proxy_server, "http"),
                    proxy_for_scheme(settings_.proxy_server, "https"));
}

std::optional<std::string> system_proxy_for(const std::string& url) {
    if (environment_decides()) {
        return std::nullopt;
    }
    return system_resolver()->proxy_for(url);
}

std::string start_proxy_run() {
    const std::shared_ptr<ProxyResolver> resolver = system_resolver(true);
    if (environment_decides()) {
        const char* all = env_all_proxy();
        const char* http = env_http_proxy() != nullptr ? env_http_proxy() : all;
        const char* https = env_https_proxy() != nullptr ? env_https_proxy() : all;
        return describe(http != nullptr ? http : "", https != nullptr ? https : "");
    }
    return resolver->summary();
}

}  // namespace net
