// qv-proxy-harness: starts the proxy's listeners on loopback from a JSON
// configuration file and reports its events as JSON lines on standard output.
// For tests, benchmarks and trying the proxy by hand; see README.md.

#include <openssl/x509_vfy.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "tls_provider/tls_provider.hpp"
#include "network_proxy/certs.hpp"
#include "network_proxy/host_lookup.hpp"
#include "network_proxy/network_policy.hpp"
#include "network_proxy/proxy.hpp"
#include "network_proxy/proxy_runtime.hpp"
#include "network_proxy/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace qv::network_proxy;
using nlohmann::json;

// Exit status for wrong arguments or configuration, kept apart from status 1, which main uses for
// a proxy that could not start and the stop-limit handler uses for a stuck stop.
constexpr int USAGE_STATUS = 2;

// The interception state as configured: files to read at start-up.
struct HarnessMitm {
    std::string ca_cert;                   // PEM certificate of the managed authority
    std::string ca_key;                    // its PEM private key
    std::optional<std::string> root_store; // PEM bundle of the origins' authorities; absent: the system's
    // Copied unchanged into MitmState::inspect by build_mitm_state.
    bool inspect = false;
    // Kept at 4096 unless the configuration gives a whole, non-negative number.
    std::size_t max_body_bytes = 4096;
    bool allow_upstream_proxy = false;
};

// Filled by parse_config. `proxy` goes to ConfigState::build and make_proxy, and the rest steers
// the harness itself. An absent `mitm` passes no interception state. `threads` 0 means one worker
// per usable CPU. `resolve` becomes the TableResolver's table. SOCKS5 listens unless turned off,
// and its UDP stays off unless turned on.
struct HarnessConfig {
    NetworkProxyConfig proxy;
    std::optional<HarnessMitm> mitm;
    std::map<std::string, std::string> child_env;
    std::string environment_id = "default";
    std::map<std::string, ExecutionAttribution> executions;
    unsigned threads = 0;
    std::map<std::string, std::vector<IpAddress>> resolve;
    bool socks5 = true;
    bool socks5_udp = false;
};

// Marked noreturn, so value-returning callers such as parse_level need no return after it. Every
// configuration or argument error ends here with status 2, before any listener exists.
[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "qv-proxy-harness: %s\n", message.c_str());
    std::exit(USAGE_STATUS);
}

// Each get_* helper checks the JSON type or exits. `name` is the member path shown in the message.
bool get_bool(const json& value, const std::string& name) {
    if (!value.is_boolean()) usage_error(fmt::format("config member `{}` must be a boolean", name));
    return value.get<bool>();
}

std::string get_string(const json& value, const std::string& name) {
    if (!value.is_string()) usage_error(fmt::format("config member `{}` must be a string", name));
    return value.get<std::string>();
}

// Each element is checked under the array's own name, so a bad element in `domains.allow` is
// reported as `domains.allow`.
std::vector<std::string> get_strings(const json& value, const std::string& name) {
    if (!value.is_array()) usage_error(fmt::format("config member `{}` must be an array of strings", name));
    std::vector<std::string> out;
    for (const auto& item : value) out.push_back(get_string(item, name));
    return out;
}

// Returns its argument unchanged, so a call can sit inline in a range-for and check the type on
// the way.
const json& get_object(const json& value, const std::string& name) {
    if (!value.is_object()) usage_error(fmt::format("config member `{}` must be an object", name));
    return value;
}

// The parser keeps the last of two equal keys; a configuration that says
// `"enabled": false` and then `"enabled": true` must not quietly serve, so
// the first repeated member is found while parsing, named with the members
// it sits in ("domains.allow", "domains.allow[0].x").
class RepeatedMemberFinder {
public:
    // Called by nlohmann::json for every parse event. It always returns true, so nothing is
    // dropped from the document. Trace for {"a":{"b":1,"b":2}}: the top frame gets path "" and key
    // "a". The inner object_start pushes a frame with path "a". The second "b" fails to insert
    // into that frame's keys, so repeated_ becomes "a.b". Only the first repetition is kept.
    bool operator()(int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start:
            // child_path is taken before the push, so the new frame's path is where the container
            // sits in its parent.
            frames_.push_back({event == json::parse_event_t::object_start, child_path(), {}, {}, 0});
            break;
        case json::parse_event_t::key: {
            Frame& frame = frames_.back();
            frame.key = parsed.get<std::string>();
            // Repeated keys are tracked per object frame, so the same key in two sibling objects
            // is not a repetition.
            if (!frame.keys.insert(frame.key).second && !repeated_) repeated_ = child_path();
            break;
        }
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            // The frame is popped before element_done, so a finished object or array counts as one
            // element of the array around it.
            frames_.pop_back();
            element_done();
            break;
        case json::parse_event_t::value:
            element_done();
            break;
        }
        return true;
    }
    const std::optional<std::string>& repeated() const { return repeated_; }

private:
    // One frame per open object or array. `keys` and `key` serve objects, and `index` serves
    // arrays.
    struct Frame {
        bool object = true;
        std::string path;              // where this object or array sits; empty at the top
        std::set<std::string> keys;    // an object's keys so far
        std::string key;               // the key whose value comes next
        std::size_t index = 0;         // an array's next element
    };

    // The path of the value about to be read.
    std::string child_path() const {
        // No open container: this is the top-level value, whose path is empty.
        if (frames_.empty()) return {};
        const Frame& parent = frames_.back();
        // An array element, e.g. "domains.allow[0]".
        if (!parent.object) return fmt::format("{}[{}]", parent.path, parent.index);
        // An object member: the key alone at top level, otherwise joined to the parent path with a
        // dot, e.g. "domains.allow".
        return parent.path.empty() ? parent.key : parent.path + "." + parent.key;
    }
    void element_done() {
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    }

    std::vector<Frame> frames_;
    std::optional<std::string> repeated_;
};

// Members are dispatched by name, and any unknown name exits with status 2. Absent members keep
// the defaults of HarnessConfig and NetworkProxyConfig. nlohmann::json stores object members
// sorted by key, so members are handled in that order, not in file order.
HarnessConfig parse_config(const std::string& text) {
    json document;
    RepeatedMemberFinder repeats;
    try {
        // std::ref makes the parser's callback call this finder itself rather than a copy, so
        // repeated() below sees what was found.
        document = json::parse(text, std::ref(repeats));
    } catch (const json::exception& e) {
        usage_error(fmt::format("config is not valid JSON: {}", e.what()));
    }
    // Checked only after the text parsed, and before any member is read, so each member below is
    // assigned at most once.
    if (repeats.repeated()) usage_error(fmt::format("duplicate config member `{}`", *repeats.repeated()));
    // Called only for its check: the top level must be an object.
    get_object(document, "(top level)");
    HarnessConfig config;
    NetworkProxyConfig& proxy = config.proxy;
    for (const auto& [name, value] : document.items()) {
        if (name == "enabled") proxy.enabled = get_bool(value, name);
        else if (name == "mode") {
            const auto mode = get_string(value, name);
            if (mode == "full") proxy.mode = NetworkMode::Full;
            else if (mode == "limited") proxy.mode = NetworkMode::Limited;
            else usage_error("config member `mode` must be \"full\" or \"limited\"");
        } else if (name == "allow_upstream_proxy") proxy.allow_upstream_proxy = get_bool(value, name);
        else if (name == "allow_local_binding") proxy.allow_local_binding = get_bool(value, name);
        else if (name == "allow_all_unix_sockets") proxy.allow_all_unix_sockets = get_bool(value, name);
        else if (name == "credential_broker_enabled") proxy.credential_broker_enabled = get_bool(value, name);
        else if (name == "plaintext_credential_injection") proxy.plaintext_credential_injection = get_bool(value, name);
        else if (name == "credential_broker_extra_host") {
            // JSON null leaves the extra host unset. Any other non-string exits.
            if (!value.is_null()) proxy.credential_broker_extra_host = get_string(value, name);
        } else if (name == "domains") {
            // Entries are appended list by list. Because keys are sorted, every `allow` pattern
            // comes before every `deny` pattern, each list in its own order. An empty `domains`
            // object yields no entries.
            NetworkDomainPermissions domains;
            for (const auto& [kind, list] : get_object(value, name).items()) {
                NetworkDomainPermission permission;
                if (kind == "allow") permission = NetworkDomainPermission::Allow;
                else if (kind == "deny") permission = NetworkDomainPermission::Deny;
                else usage_error(fmt::format("unknown member `domains.{}`", kind));
                for (auto& pattern : get_strings(list, "domains." + kind)) {
                    domains.entries.push_back({std::move(pattern), permission});
                }
            }
            // Replaces the proxy's domain permissions as a whole.
            proxy.domains = std::move(domains);
        } else if (name == "unix_sockets") {
            NetworkUnixSocketPermissions sockets;
            for (const auto& [path, permission] : get_object(value, name).items()) {
                // Each value must be one of the two words. The path itself is used as the map key
                // as written.
                const auto word = get_string(permission, "unix_sockets");
                if (word == "allow") sockets[path] = NetworkUnixSocketPermission::Allow;
                else if (word == "none") sockets[path] = NetworkUnixSocketPermission::None;
                else usage_error("config member `unix_sockets` values must be \"allow\" or \"none\"");
            }
            proxy.unix_sockets = std::move(sockets);
        } else if (name == "socks5") config.socks5 = get_bool(value, name);
        else if (name == "socks5_udp") config.socks5_udp = get_bool(value, name);
        else if (name == "mitm") {
            // Only the file paths are stored here. The files are read later, in build_mitm_state.
            HarnessMitm mitm;
            for (const auto& [field, item] : get_object(value, name).items()) {
                const std::string path = "mitm." + field;
                if (field == "ca_cert") mitm.ca_cert = get_string(item, path);
                else if (field == "ca_key") mitm.ca_key = get_string(item, path);
                else if (field == "root_store") mitm.root_store = get_string(item, path);
                else if (field == "inspect") mitm.inspect = get_bool(item, path);
                else if (field == "allow_upstream_proxy") mitm.allow_upstream_proxy = get_bool(item, path);
                else if (field == "max_body_bytes") {
                    // Negative and fractional numbers both fail is_number_unsigned, so -1 and
                    // 4096.5 exit.
                    if (!item.is_number_unsigned()) usage_error("config member `mitm.max_body_bytes` must be a whole number");
                    mitm.max_body_bytes = item.get<std::size_t>();
                } else usage_error(fmt::format("unknown member `{}`", path));
            }
            // Both must be given and non-empty. `root_store` may be left out.
            if (mitm.ca_cert.empty() || mitm.ca_key.empty()) {
                usage_error("config member `mitm` needs `ca_cert` and `ca_key`");
            }
            config.mitm = std::move(mitm);
        } else if (name == "child_env") {
            for (const auto& [variable, text] : get_object(value, name).items()) {
                // Every value must be a string. The variables are used only when the map ends up
                // non-empty, in main.
                config.child_env[variable] = get_string(text, "child_env." + variable);
            }
        } else if (name == "environment_id") config.environment_id = get_string(value, name);
        else if (name == "executions") {
            for (const auto& [token, entry] : get_object(value, name).items()) {
                ExecutionAttribution attribution;
                for (const auto& [field, text] : get_object(entry, "executions." + token).items()) {
                    // Each field must be a string. A field left out keeps the ExecutionAttribution
                    // default.
                    if (field == "environment_id") attribution.environment_id = get_string(text, field);
                    else if (field == "execution_id") attribution.execution_id = get_string(text, field);
                    else usage_error(fmt::format("unknown member `executions.{}.{}`", token, field));
                }
                config.executions[token] = std::move(attribution);
            }
        } else if (name == "threads") {
            // 0 is refused here because in HarnessConfig it means "one per usable CPU". 1024 is
            // the ceiling.
            if (!value.is_number_unsigned() || value.get<unsigned>() == 0 || value.get<unsigned>() > 1024) {
                usage_error("config member `threads` must be a whole number from 1 to 1024");
            }
            config.threads = value.get<unsigned>();
        } else if (name == "resolve") {
            for (const auto& [host, list] : get_object(value, name).items()) {
                std::vector<IpAddress> addresses;
                for (const auto& text : get_strings(list, "resolve." + host)) {
                    // Each text must be an IP literal. An empty list is accepted, and
                    // TableResolver then fails every lookup of that host.
                    const auto address = parse_ip_literal(text);
                    if (!address) usage_error(fmt::format("config member `resolve.{}`: not an IP address: {}", host, text));
                    addresses.push_back(*address);
                }
                config.resolve[host] = std::move(addresses);
            }
        } else {
            usage_error(fmt::format("unknown config member `{}`", name));
        }
    }
    return config;
}

// Names from the table, everything else from the system.
class TableResolver final : public HostResolver {
public:
    explicit TableResolver(std::map<std::string, std::vector<IpAddress>> table) : table_(std::move(table)) {}
    // The host is matched exactly against the table. A table entry ignores the port. A host listed
    // with no addresses fails with the resolver's usual wording. Any other host goes to the system
    // resolver with the port.
    qv::Result<std::vector<IpAddress>> resolve(const std::string& host, std::uint16_t port) override {
        if (const auto it = table_.find(host); it != table_.end()) {
            if (it->second.empty()) return qv::fail("Name or service not known");
            return it->second;
        }
        return system_->resolve(host, port);
    }

private:
    std::map<std::string, std::vector<IpAddress>> table_;
    // Created once, with the resolver, and shared by every lookup that misses the table.
    std::shared_ptr<HostResolver> system_ = system_host_resolver();
};

// One JSON line per event, written whole under a lock. Lines that come before
// the first line (the listeners start before their addresses are announced)
// wait for it.
class LineWriter {
public:
    // After write_first, each line goes out at once. Before it, lines wait in memory in arrival
    // order. The lock keeps lines from different threads whole.
    void write(const std::string& line) {
        std::lock_guard lock(mutex_);
        if (!started_) {
            held_.push_back(line);
            return;
        }
        put(line);
    }
    // Holding the lock throughout means no other line can get in between the first line and the
    // held ones. Lines written before this call never appear if it is never made.
    void write_first(const std::string& line) {
        std::lock_guard lock(mutex_);
        put(line);
        for (const auto& held : held_) put(held);
        held_.clear();
        started_ = true;
    }

private:
    // Flushed per line, so a reader of a pipe sees each event as it happens. This runs under the
    // writer's lock, so a standard output that nobody reads holds up every thread that writes a
    // line.
    static void put(const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    std::mutex mutex_;
    bool started_ = false;
    std::vector<std::string> held_;
};

class JsonLineSink final : public qv::log::Sink {
public:
    JsonLineSink(std::shared_ptr<LineWriter> out, qv::log::Level level) : out_(std::move(out)), level_(level) {}
    // Passes records at the chosen level and those comparing below it, which the help text calls
    // more severe.
    bool enabled(qv::log::Level level, std::string_view) const override { return level <= level_; }
    void write(const qv::log::Record& record) override {
        std::string line;
        // Audit records become one flat object: "type" first, then each field under its own name.
        // Every other record becomes a log line with level, target and message.
        if (record.target == AUDIT_LOG_TARGET) {
            line = "{\"type\":\"audit\"";
            for (const auto& field : record.fields) {
                // Numbers and booleans keep their JSON types; text is quoted.
                const std::string* text = field.value.text();
                line += fmt::format(",{}:{}", qv::json_text::quote(field.name),
                                    text != nullptr ? qv::json_text::quote(*text) : field.value.to_string());
            }
            line += "}";
        } else {
            // The doubled braces are fmt's escapes for literal braces. The target and message are
            // quoted as JSON strings.
            line = fmt::format("{{\"type\":\"log\",\"level\":\"{}\",\"target\":{},\"message\":{}}}",
                               qv::log::level_name(record.level), qv::json_text::quote(record.target),
                               qv::json_text::quote(record.message));
        }
        out_->write(line);
    }

private:
    std::shared_ptr<LineWriter> out_;
    qv::log::Level level_;
};

class BlockedLines final : public BlockedRequestObserver {
public:
    explicit BlockedLines(std::shared_ptr<LineWriter> out) : out_(std::move(out)) {}
    // Never suspends. The line goes through the shared writer, so blocked lines also wait for the
    // address line.
    asio::awaitable<void> on_blocked_request(BlockedRequest record) override {
        // The violation line's JSON object, tagged.
        std::string line = blocked_request_violation_log_line(record);
        // The text before the object's first brace is dropped. "type":"blocked" then becomes the
        // object's first member, and the original members follow.
        const auto brace = line.find('{');
        out_->write("{\"type\":\"blocked\"," + line.substr(brace + 1));
        co_return;
    }

private:
    std::shared_ptr<LineWriter> out_;
};

// The whole file, or the usage error naming `what` and the system's reason
// (a missing file, a directory, no permission).
std::string read_file(const std::string& path, const std::string& what) {
    // In the mode string, "e" is glibc's close-on-exec flag. The unique_ptr closes the file on
    // return.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
    if (!file) usage_error(fmt::format("cannot read {} {}: {}", what, path, qv::os_error_text(errno)));
    // Read in 64 KiB chunks until fread returns 0, which means end of file or an error. ferror
    // then tells the two apart.
    std::string text;
    char buffer[65536];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get())) text.append(buffer, n);
    if (std::ferror(file.get())) usage_error(fmt::format("cannot read {} {}: {}", what, path, qv::os_error_text(errno)));
    return text;
}

// Any unreadable file, bad PEM or unloadable store exits with status 2, before the runtime starts.
// The result is shared read-only.
std::shared_ptr<const MitmState> build_mitm_state(const HarnessMitm& config) {
    const std::string cert = read_file(config.ca_cert, "mitm.ca_cert");
    const std::string key = read_file(config.ca_key, "mitm.ca_key");
    auto ca = ManagedMitmCa::from_pem(cert, key);
    if (!ca) usage_error(fmt::format("config member `mitm`: {}", ca.error().full_chain()));
    auto state = std::make_shared<MitmState>();
    state->ca = std::move(*ca);
    if (config.root_store) {
        // Read once here only for its error: the store's loader reports a
        // missing file without the system's reason.
        read_file(*config.root_store, "mitm.root_store");
        // A failed allocation of the store is reported the same way as a bundle that will not
        // load.
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr || X509_STORE_load_file(store, config.root_store->c_str()) != 1) {
            usage_error(fmt::format("config member `mitm.root_store`: cannot load {}", *config.root_store));
        }
        // Every connection's thread verifies against it.
        qv::tls_provider::prepare_shared_root_store(store);
        // The store is handed to TlsRootStore with X509_STORE_free as its deleter.
        state->root_store = TlsRootStore(store, X509_STORE_free);
    } else {
        auto store = qv::tls_provider::default_root_store();
        if (!store) usage_error(fmt::format("cannot load the system trust roots: {}", store.error().full_chain()));
        // release moves ownership from the loader's result into the TlsRootStore.
        state->root_store = TlsRootStore(store->release(), X509_STORE_free);
    }
    state->inspect = config.inspect;
    state->max_body_bytes = config.max_body_bytes;
    state->allow_upstream_proxy = config.allow_upstream_proxy;
    return state;
}

NetworkProxy make_proxy(const HarnessConfig& config, NetworkProxyState state) {
    NetworkProxyRuntimeSettings settings;
    settings.allow_local_binding = config.proxy.allow_local_binding;
    settings.allow_all_unix_sockets = config.proxy.allow_all_unix_sockets;
    // The allowed Unix socket paths are computed once from the configuration and shared as an
    // immutable list.
    settings.allow_unix_sockets = std::make_shared<const std::vector<std::string>>(config.proxy.allow_unix_sockets());
    NetworkProxyParts parts{.http_addr = {"127.0.0.1", 0},
                            .socks_addr = {"127.0.0.1", 0},
                            .state = std::move(state),
                            .runtime_settings = std::move(settings),
                            .policy_decider = nullptr,
                            .execution_scope = std::nullopt,
                            .socks_enabled = config.socks5,
                            .enable_socks5_udp = config.socks5_udp};
    return NetworkProxy(std::move(parts));
}

// The CPUs this process may run on (taskset, cgroup cpusets), which can be far
// fewer than the machine has; more workers than that only take turns.
unsigned usable_cpus() {
    // CPU_COUNT counts the CPUs in the affinity mask.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        if (const int count = CPU_COUNT(&set); count > 0) return static_cast<unsigned>(count);
    }
    // A machine with more CPUs than the fixed set holds.
    return std::max(1u, std::thread::hardware_concurrency());
}

// How long stopping may take by default before the harness exits without
// waiting for its workers.
constexpr std::chrono::milliseconds DEFAULT_STOP_LIMIT{5000};

// The whole text must be a number, so "5s" fails because stod leaves the "s" unused. stod's
// exceptions for junk or overflow count as nothing parsed. Infinities and NaN fail isfinite.
// Rounding is to whole milliseconds: "2.5" gives 2500 ms and "0.0015" gives 2 ms.
std::chrono::milliseconds parse_stop_limit(const std::string& text) {
    std::size_t used = 0;
    double seconds = 0;
    try {
        seconds = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || !std::isfinite(seconds) || seconds < 0.001 || seconds > 3600) {
        usage_error("--stop-limit must be a number of seconds from 0.001 to 3600");
    }
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// Written by the alarm's handler, which may only make system calls.
char stop_limit_message[160];
// Set by arm_stop_limit before the timer starts, so the handler never sees a half-written message.
std::size_t stop_limit_message_size = 0;

// write and the raw exit_group call are plain system calls. "(void)!" discards write's result
// without an unused-result warning. exit_group ends every thread at once with status 1, with no
// destructors and no stdio flush.
extern "C" void stop_limit_reached(int) {
    (void)!::write(STDERR_FILENO, stop_limit_message, stop_limit_message_size);
    // The system call itself, not _exit: a sanitizer's _exit would report the
    // workers left behind, which is what this exit means to do.
    ::syscall(SYS_exit_group, 1);
}

// Stopping joins the workers, and a worker can be stuck: writing a line to a
// standard output that nobody reads, say. SIGTERM must end the process all the
// same, so past `limit` it exits without them. The alarm needs no thread and
// no memory, which may be what the process is short of.
void arm_stop_limit(std::chrono::milliseconds limit) {
    // The message is built here because the handler cannot format. format_to_n stops at the
    // buffer's 160 bytes but returns the full length, so the min below keeps the size within the
    // buffer.
    const auto written = fmt::format_to_n(stop_limit_message, sizeof stop_limit_message,
                                          "qv-proxy-harness: stopping took longer than {} ms; exiting without "
                                          "waiting for the workers\n",
                                          limit.count());
    stop_limit_message_size = std::min(written.size, sizeof stop_limit_message);
    // The handler is installed before the timer starts, so the alarm never reaches SIGALRM's
    // default action, which would end the process without the message.
    struct sigaction action {};
    action.sa_handler = stop_limit_reached;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    // A one-shot timer, since it_interval stays zero. 5000 ms becomes 5 s and 0 µs, and 1500 ms
    // becomes 1 s and 500000 µs.
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(limit.count() / 1000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
    ::setitimer(ITIMER_REAL, &timer, nullptr);
}

// Any other word exits with status 2. usage_error never returns, so no return follows it.
qv::log::Level parse_level(const std::string& text) {
    if (text == "error") return qv::log::Level::Error;
    if (text == "warn") return qv::log::Level::Warn;
    if (text == "info") return qv::log::Level::Info;
    if (text == "debug") return qv::log::Level::Debug;
    if (text == "trace") return qv::log::Level::Trace;
    usage_error("--log-level must be error, warn, info, debug or trace");
}

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* USAGE =
        "usage: qv-proxy-harness --config FILE [--log-level LEVEL] [--stop-limit SECONDS] "
        "[--print-env [KEY=VALUE ...]]";
    constexpr const char* HELP =
        "usage: qv-proxy-harness --config FILE [--log-level error|warn|info|debug|trace]\n"
        "                        [--stop-limit SECONDS]\n"
        "       qv-proxy-harness --config FILE --print-env [KEY=VALUE ...]\n"
        "\n"
        "Starts the network proxy on 127.0.0.1 from a JSON configuration file and writes\n"
        "one JSON line per event to standard output: first the listeners' addresses,\n"
        "then log, audit and blocked lines. Stops on SIGTERM or SIGINT.\n"
        "\n"
        "  --config FILE      the configuration (relative paths in it are taken against\n"
        "                     the current directory)\n"
        "  --log-level LEVEL  show log lines of LEVEL and more severe ones (default info;\n"
        "                     audit lines are info, blocked lines are always shown)\n"
        "  --stop-limit SECONDS\n"
        "                     how long stopping may take (default 5); past it the\n"
        "                     harness exits with status 1 without waiting for its workers\n"
        "  --print-env        print the environment a child of these listeners gets, made\n"
        "                     from the KEY=VALUE pairs that follow, as one JSON object, and exit\n"
        "  --help             print this text and exit\n"
        "\n"
        "Wrong arguments or configuration: a message on standard error, exit status 2.\n"
        "A proxy that cannot start (no listener, too few threads or too little memory):\n"
        "one line on standard error, exit status 1.\n";
    std::optional<std::string> config_path;
    qv::log::Level level = qv::log::Level::Info;
    std::chrono::milliseconds stop_limit = DEFAULT_STOP_LIMIT;
    std::optional<EnvMap> print_env;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Honoured at any position before a bad argument. The status is 1 if standard output could
        // not be flushed, e.g. when it is closed.
        if (arg == "--help") {
            std::fputs(HELP, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        // An option with no value after it falls through to the usage error. A repeated option
        // keeps its last value.
        if (arg == "--config" && i + 1 < argc) config_path = argv[++i];
        else if (arg == "--log-level" && i + 1 < argc) level = parse_level(argv[++i]);
        else if (arg == "--stop-limit" && i + 1 < argc) stop_limit = parse_stop_limit(argv[++i]);
        else if (arg == "--print-env") {
            // The rest are the child's own variables.
            print_env.emplace();
            // Takes every remaining argument, so options after --print-env are read as pairs. The
            // split is at the first "=": "A=b=c" gives A the value "b=c", and "A=" gives an empty
            // value. "=x" is refused, and a repeated key keeps its last value.
            for (++i; i < argc; ++i) {
                const std::string pair = argv[i];
                const auto equals = pair.find('=');
                if (equals == std::string::npos || equals == 0) usage_error("--print-env takes KEY=VALUE pairs");
                (*print_env)[pair.substr(0, equals)] = pair.substr(equals + 1);
            }
        } else usage_error(USAGE);
    }
    // Required even with --print-env, because the environment depends on the listeners the
    // configuration makes.
    if (!config_path) usage_error(USAGE);
    // Parsed before signals are touched or any thread exists, so every configuration error exits
    // with status 2 and nothing to stop.
    HarnessConfig config = parse_config(read_file(*config_path, "config file"));

    // Blocked before any worker starts, so that only sigwait below sees them.
    sigset_t stop_signals;
    // Threads inherit the signal mask, so the workers made later also block these two. Ignoring
    // SIGPIPE turns a write to a closed socket or pipe into an EPIPE error instead of a silent
    // exit.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Made in the start-up below, and serving after it.
    std::optional<ProxyRuntime> runtime;
    // Created inside the try, so even this allocation failing is reported as "cannot start".
    std::shared_ptr<LineWriter> out;
    std::optional<NetworkProxy> proxy;
    try {
        // Standard output carries only the environment with --print-env.
        out = std::make_shared<LineWriter>();
        if (!print_env) qv::log::set_sink(std::make_shared<JsonLineSink>(out, level));

        std::shared_ptr<const MitmState> mitm;
        if (config.mitm) mitm = build_mitm_state(*config.mitm);
        // Built from the parsed configuration and the optional interception state. The reloader is
        // given the label "harness config".
        NetworkProxyState state(ConfigState::build(config.proxy, std::move(mitm)),
                                std::make_shared<StaticConfigReloader>("harness config"));
        // Installed even for an empty table, in which case every name goes to the system.
        state.set_host_resolver(std::make_shared<TableResolver>(config.resolve));
        state.set_blocked_request_observer(std::make_shared<BlockedLines>(out));
        for (auto& [token, attribution] : config.executions) state.register_execution(token, attribution);
        if (!config.child_env.empty()) {
            // What preparing a child's environment registers with the credential
            // broker: its secrets, bound to the hosts it names.
            EnvironmentMap child_env(config.child_env.begin(), config.child_env.end());
            // Done before the proxy is made from this state.
            state.virtualize_child_credentials(child_env);
        }

        // This is where "too few threads" surfaces, as the runtime's system_error caught below.
        runtime.emplace(config.threads ? config.threads : usable_cpus());
        proxy.emplace(make_proxy(config, state));
        qv::Result<NetworkProxyAddrs> addrs;
        {
            // The runtime stays entered only for this block. A failure to get the addresses is
            // reported below as "cannot listen", with status 1.
            ProxyRuntime::Enter entered(runtime->handle());
            addrs = proxy->environment_proxy_addrs(config.environment_id);
        }
        if (!addrs) {
            std::fprintf(stderr, "qv-proxy-harness: cannot listen: %s\n", addrs.error().full_chain().c_str());
            return 1;
        }
        // Writes only the environment object and exits 0, after the runtime shuts down. No address
        // line is written, and the held lines are never printed. The replace handler swaps invalid
        // UTF-8 in values instead of throwing.
        if (print_env) {
            proxy->apply_to_env_for_addrs(*print_env, *addrs);
            json object = json::object();
            for (const auto& [name, value] : *print_env) object[name] = value;
            std::printf("%s\n", object.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
            std::fflush(stdout);
            runtime->shutdown();
            return 0;
        }
        // The SOCKS5 address is read only when SOCKS5 is on. Otherwise the member is JSON null.
        const std::string socks = config.socks5 ? qv::json_text::quote(addrs->socks->to_string()) : "null";
        // Announcing the addresses releases every log, audit and blocked line held since start-up.
        out->write_first(fmt::format("{{\"http\":\"{}\",\"socks5\":{}}}", addrs->http.to_string(), socks));
    } catch (const std::bad_alloc&) {
        // Too little memory to start: said once, like a listener that cannot
        // be had. Too few threads arrive below, as the runtime's system_error.
        std::fputs("qv-proxy-harness: cannot start: out of memory\n", stderr);
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv-proxy-harness: cannot start: %s\n", e.what());
        return 1;
    }

    // Retries until sigwait succeeds. Which of the two signals arrived makes no difference.
    int received = 0;
    while (::sigwait(&stop_signals, &received) != 0) {
    }
    // Armed before shutdown, so a shutdown stuck joining a worker ends the process after the limit
    // with status 1.
    arm_stop_limit(stop_limit);
    runtime->shutdown();
    // Detached once the workers have stopped, so no later record reaches the JSON sink or its
    // writer.
    qv::log::set_sink(nullptr);
    return 0;
}
