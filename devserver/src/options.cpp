/*
 * Turns the command line and two environment variables into Options, or into a one-line error at
 * the first problem. The parser loads the environment first, then applies the arguments from left
 * to right, so flags override it and a repeated flag keeps its last value. Rules that involve
 * several options are checked after the loop, when their order no longer matters. Host checks work
 * on the text alone and resolve no names.
 */
#include "options.hpp"

#include <charconv>

namespace devserver {
namespace {

using OptionsResult = tracker_core::Result<Options, std::string>;

// Accepts a decimal number only when it fills the whole text: "60" passes, while "60s", " 60",
// "+60", an empty text and values beyond 64 bits give nullopt.
std::optional<std::int64_t> parse_int(const std::string& text) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

// Lists the options that take a value. A new one needs an entry here as well as a branch in apply
// or apply_auth; with either missing it is reported as unknown.
bool is_known_option(const std::string& name) {
    for (const char* known :
         {"--listen", "--data", "--seed", "--publishable-key", "--admin-token", "--access-ttl",
          "--refresh-reuse-interval", "--jwt-key", "--secret-key", "--demo-password",
          "--public-url", "--otp-interval", "--database"}) {
        if (name == known)
            return true;
    }
    return false;
}

tracker_core::Status<std::string> apply_listen(const std::string& value, Options& options) {
    // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:8080" gives host "[::1]" and port
    // 8080.
    const auto colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return tracker_core::err(std::string("--listen expects HOST:PORT"));
    }
    const auto port = parse_int(value.substr(colon + 1));
    // The range is checked before the cast to int. Port 0 is allowed, and "localhost:" fails here
    // because its port text is empty.
    if (!port || *port < 0 || *port > 65535) {
        return tracker_core::err(std::string("--listen: the port must be 0 to 65535"));
    }
    options.host = value.substr(0, colon);
    options.port = static_cast<int>(*port);
    return tracker_core::ok_unit;
}

// The options of the auth side: keys, the demo password, the public URL, code intervals.
tracker_core::Status<std::string> apply_auth(const std::string& name, const std::string& value,
                                             Options& options) {
    // One check covers all options of this group, so an empty value is an error here, unlike an
    // empty environment variable, which is ignored.
    if (value.empty())
        return tracker_core::err(name + " is empty");
    if (name == "--jwt-key") {
        options.jwt_key_file = value;
    } else if (name == "--secret-key") {
        options.secret_key = value;
    } else if (name == "--demo-password") {
        options.demo_password = value;
    } else if (name == "--public-url") {
        if (!value.starts_with("http://") && !value.starts_with("https://"))
            return tracker_core::err(std::string("--public-url expects an http(s) URL"));
        options.public_url = value.ends_with("/") ? value.substr(0, value.size() - 1) : value;
    } else if (name == "--database") {
        options.database_url = value;
    } else if (name == "--otp-interval") {
        const auto secs = parse_int(value);
        if (!secs || *secs < 0)
            return tracker_core::err(std::string("--otp-interval expects a number of seconds"));
        options.otp_interval_secs = *secs;
    } else {
        return tracker_core::err("unknown option " + name);
    }
    return tracker_core::ok_unit;
}

// Handles the general options and passes all other names to apply_auth, which has the final
// "unknown option" answer. Each numeric value is checked before it is stored.
tracker_core::Status<std::string> apply(const std::string& name, const std::string& value,
                                        Options& options) {
    if (name == "--listen")
        return apply_listen(value, options);
    if (name == "--data") {
        options.data_dir = value;
    } else if (name == "--seed") {
        if (value != "demo")
            return tracker_core::err(std::string("--seed knows only \"demo\""));
        options.seed_demo = true;
    } else if (name == "--publishable-key") {
        if (value.empty())
            return tracker_core::err(std::string("--publishable-key is empty"));
        options.publishable_key = value;
    } else if (name == "--admin-token") {
        if (value.empty())
            return tracker_core::err(std::string("--admin-token is empty"));
        options.admin_token = value;
    } else if (name == "--access-ttl") {
        const auto secs = parse_int(value);
        // A lifetime of 0 is refused here, while the reuse interval below may be 0.
        if (!secs || *secs < 1) {
            return tracker_core::err(
                std::string("--access-ttl expects a positive number of seconds"));
        }
        options.access_ttl_secs = *secs;
    } else if (name == "--refresh-reuse-interval") {
        const auto secs = parse_int(value);
        if (!secs || *secs < 0) {
            return tracker_core::err(
                std::string("--refresh-reuse-interval expects a number of seconds"));
        }
        options.refresh_reuse_secs = *secs;
    } else {
        return apply_auth(name, value, options);
    }
    return tracker_core::ok_unit;
}

}  // namespace

OptionsResult parse_options(const std::vector<std::string>& args, const char* (*env)(const char*)) {
    Options options;
    if (env != nullptr) {
        for (const auto& [variable, target] :
             {std::pair{kSecretKeyEnv, &options.secret_key},
              std::pair{kDemoPasswordEnv, &options.demo_password}}) {
            const char* value = env(variable);
            // A variable that is set but empty counts as unset, so the option keeps no value
            // instead of an empty key or password.
            if (value != nullptr && *value != '\0')
                *target = value;
        }
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        if (name == "--help" || name == "-h") {
            // Help is only noted, and parsing goes on, so a mistake in another argument is still
            // reported as an error.
            options.show_help = true;
            continue;
        }
        if (name == "--allow-remote") {
            options.allow_remote = true;
            continue;
        }
        std::string value;
        // The name is checked before its value is looked for, so a mistyped last argument is
        // called unknown rather than lacking a value. Only the part before "=" is compared.
        if (!is_known_option(name.substr(0, name.find('=')))) {
            return tracker_core::err("unknown option " + name);
        }
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        } else if (i + 1 < args.size()) {
            // Moves the index along so that the loop does not read the value as an option.
            value = args[++i];
        } else {
            return tracker_core::err(name + " needs a value");
        }
        auto applied = apply(name, value, options);
        if (!applied)
            return tracker_core::err(applied.error());
    }
    // A secret key that was never given is an empty optional and equals no string, so this only
    // fires when both are the same text.
    if (options.secret_key == options.publishable_key) {
        return tracker_core::err(std::string(
            "--secret-key must differ from the publishable key, which every client holds"));
    }
    // Checked after the loop because --allow-remote may come after --listen.
    if (!options.allow_remote && !is_loopback_host(options.host)) {
        return tracker_core::err("--listen: " + options.host +
                                 " is not a loopback address; the authorize page signs anyone "
                                 "in as the demo user, so add --allow-remote to listen there");
    }
    return options;
}

// Printed to standard output for --help and to standard error after a bad command line. It is kept
// by hand, so a new option has to be added here too.
std::string usage_text() {
    return "usage: quorvel-devserver [--listen HOST:PORT] [--data DIR] [--seed demo]\n"
           "                         [--publishable-key KEY] [--admin-token TOKEN]\n"
           "                         [--access-ttl SECONDS] [--refresh-reuse-interval SECONDS]\n"
           "                         [--allow-remote] [--jwt-key FILE] [--secret-key KEY]\n"
           "                         [--demo-password PASSWORD] [--public-url URL]\n"
           "                         [--otp-interval SECONDS] [--database URL]\n"
           "environment: QUORVEL_DEVSERVER_SECRET_KEY, QUORVEL_DEVSERVER_DEMO_PASSWORD\n";
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "::1" || host == "[::1]")
        return true;
    // 127.a.b.c with four decimal parts of at most 255.
    if (!host.starts_with("127."))
        return false;
    int parts = 0;
    std::size_t start = 0;
    while (start <= host.size()) {
        // After the last dot find returns npos, and min turns that into the end of the host.
        const auto end = std::min(host.find('.', start), host.size());
        const auto part = parse_int(host.substr(start, end - start));
        if (!part || *part < 0 || *part > 255 || end == start)
            return false;
        ++parts;
        start = end + 1;
    }
    // Short forms such as "127.1" have too few parts and are not accepted.
    return parts == 4;
}

}  // namespace devserver
