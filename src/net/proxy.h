#pragma once
// Which proxy a request goes through. The proxy variables of the environment (http_proxy,
// https_proxy, all_proxy, no_proxy), where any is set, decide on every platform, through libcurl's
// own handling of them. Without them the system's settings decide: on Windows the current user's
// Internet Options (a manual proxy, one for all or one per scheme, with its bypass list, or an
// automatic configuration script / automatic detection, which WinHTTP answers per link); on Linux
// there are none, so requests go direct.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// The user's proxy settings in the form Windows' Internet Options hold them.
struct ProxySettings {
    bool auto_detect = false;
    std::string auto_config_url;  // a PAC script's address
    std::string proxy_server;     // "host:port", or per scheme "http=host:port;https=host:port"
    std::string proxy_bypass;     // "*.corp.example;10.*;<local>"
};

// The proxy of a ProxyServer value for one scheme ("http" or "https"): its per-scheme entry, else
// its entry for every scheme; empty when the scheme goes direct.
std::string proxy_for_scheme(std::string_view proxy_server, std::string_view scheme);

// Whether a host matches the bypass list: "*" wildcards, case-insensitive; "<local>" stands for
// every host name without a dot.
bool bypassed(std::string_view host, std::string_view bypass_list);

// "host:port" of a proxy address, without its scheme, credentials or path.
std::string proxy_host_port(std::string_view proxy);

// Answers for one set of settings. A script's answers are kept per scheme, host and port for the
// resolver's lifetime (one run asks once per host).
class ProxyResolver {
  public:
    // The script's answer for a link: "host:port" (a list separated by ";" takes its first),
    // empty for direct, nullopt when the script could not be had or run.
    using ScriptLookup = std::function<std::optional<std::string>(const std::string& url)>;

    ProxyResolver(ProxySettings settings, ScriptLookup script);

    // "http://host:port" to use for the link, or empty for direct.
    std::string proxy_for(const std::string& url);
    // The run log's line naming the proxy: "使用系统代理: host:port" or "不使用代理".
    std::string summary() const;

  private:
    ProxySettings settings_;
    ScriptLookup script_;
    struct Cache;
    std::shared_ptr<Cache> cache_;
};

// The proxy of one request: nullopt when the environment's variables decide (libcurl reads them),
// else the system's choice ("http://host:port", or empty for direct).
std::optional<std::string> system_proxy_for(const std::string& url);

// Reads the system's settings anew and forgets the answers of the last run (the user may have
// changed Internet Options between two runs); returns the run log's line naming the proxy in
// use, with no credentials in it.
std::string start_proxy_run();

}  // namespace net
