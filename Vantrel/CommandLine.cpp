// The command line: option scanning, the usage text and the service URL. Nothing here prints or ends
// the process; the run sequence does what a scan's stop asks.

#include "CommandLine.h"

#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "PasswordMasking.h"
#include "Text.h"

namespace vantrel {

// ---- Option scanning -------------------------------------------------------------------------------

namespace {

// The setting an option fills; its type makes the option a flag, a text or an integer.
using Setting = std::variant<bool RunSettings::*, std::string RunSettings::*, std::int64_t RunSettings::*>;

struct OptionSpec {
    char letter;
    Setting setting;
    std::string_view usage;
};

// Every option, declared once: scanning, the usage text and the defaults (those of RunSettings) all come
// from here. Sorted by letter: the usage text lists them in this order.
constexpr OptionSpec kOptions[] = {
    {'d', &RunSettings::debug, "Show Debug Messages"},
    {'e', &RunSettings::sent_status, "Exit Status 3 When the Service May Have the Request"},
    {'f', &RunSettings::function_name, "Function Name"},
    {'i', &RunSettings::input_path, "Input Filename"},
    {'n', &RunSettings::check_only, "Check the Set-up Without Calling"},
    {'o', &RunSettings::output_path, "Output Filename"},
    {'p', &RunSettings::port, "Web Service Listen Port"},
    {'s', &RunSettings::server, "Web Service Server"},
    {'t', &RunSettings::timeout_seconds, "Timeout in Seconds"},
    {'v', &RunSettings::show_version, "Show Program Version"},
    {'x', &RunSettings::plant_suffix, "PlantCode Suffix in Web Service URL"},
};

const OptionSpec* FindOption(std::string_view name) {
    if (name.size() != 1) return nullptr;
    for (const auto& spec : kOptions)
        if (spec.letter == name[0]) return &spec;
    return nullptr;
}

std::optional<bool> ParseBool(std::string_view value) {
    for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"})
        if (value == on) return true;
    for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"})
        if (value == off) return false;
    return std::nullopt;
}

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoresOk(std::string_view s) {
    char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' &&
        (AsciiLower(s[1]) == 'b' || AsciiLower(s[1]) == 'o' || AsciiLower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = AsciiLower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

enum class IntError { Syntax, Range };

// The base a literal's prefix names (0b, 0o, 0x, or a bare leading 0 for octal), and the digits after it.
std::pair<unsigned, std::string_view> SplitBase(std::string_view s) {
    if (s[0] != '0') return {10, s};
    if (s.size() >= 3) {
        switch (AsciiLower(s[1])) {
            case 'b': return {2, s.substr(2)};
            case 'o': return {8, s.substr(2)};
            case 'x': return {16, s.substr(2)};
            default: break;
        }
    }
    return {8, s.substr(1)};
}

// The value of one digit of any base up to 36, or nothing for a character that is none.
std::optional<unsigned> DigitValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (AsciiLower(c) >= 'a' && AsciiLower(c) <= 'z') return static_cast<unsigned>(AsciiLower(c) - 'a' + 10);
    return std::nullopt;
}

// A signed 64-bit integer literal: sign, then decimal, 0x/0X hex, 0o/0O or bare-0 octal, or 0b/0B binary.
std::expected<std::int64_t, IntError> ParseInteger(std::string_view literal) {
    std::string_view s = literal;
    const bool negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.empty()) return std::unexpected(IntError::Syntax);
    const auto [base, digits] = SplitBase(s);
    // Magnitude limit: 2^63 - 1, or 2^63 for a negative value.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t n = 0;
    bool underscores = false;
    for (const char c : digits) {
        if (c == '_') {
            underscores = true;
            continue;
        }
        const auto d = DigitValue(c);
        if (!d || *d >= base) return std::unexpected(IntError::Syntax);
        // The first overflow decides, before any later character is looked at.
        if (n > (limit - *d) / base) return std::unexpected(IntError::Range);
        n = n * base + *d;
    }
    if (underscores && !UnderscoresOk(literal)) return std::unexpected(IntError::Syntax);
    if (negative)
        return n == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
    return static_cast<std::int64_t>(n);
}

std::unexpected<ScanStop> ScanFailure(std::string message) { return std::unexpected(ScanStop{2, std::move(message)}); }

// Sets the option spec names from its value, if it has one; a flag needs none, another option takes the
// next argument when its value is not attached with "=".
std::expected<void, ScanStop> SetOption(RunSettings& settings, const OptionSpec& spec, std::string_view name,
                                        std::optional<std::string_view> value, std::span<const std::string_view> args,
                                        std::size_t& next) {
    if (const auto* flag = std::get_if<bool RunSettings::*>(&spec.setting)) {
        bool on = true;
        if (value) {
            const auto parsed = ParseBool(*value);
            if (!parsed)
                return ScanFailure(Concat({"invalid boolean value ", Quote(*value), " for -", name, ": parse error"}));
            on = *parsed;
        }
        settings.*(*flag) = on;
        return {};
    }
    if (!value) {
        if (next == args.size()) return ScanFailure(Concat({"flag needs an argument: -", name}));
        value = args[next++];
    }
    if (const auto* integer = std::get_if<std::int64_t RunSettings::*>(&spec.setting)) {
        const auto parsed = ParseInteger(*value);
        if (!parsed)
            return ScanFailure(Concat({"invalid value ", Quote(*value), " for flag -", name, ": ",
                                       parsed.error() == IntError::Range ? "value out of range" : "parse error"}));
        settings.*(*integer) = *parsed;
        return {};
    }
    settings.*std::get<std::string RunSettings::*>(spec.setting) = std::string(*value);
    return {};
}

}  // namespace

std::expected<RunSettings, ScanStop> ScanOptions(std::span<const std::string_view> args) {
    RunSettings settings;
    std::size_t next = 0;
    while (next < args.size()) {
        const std::string_view arg = args[next];
        if (arg.size() < 2 || arg[0] != '-') break;
        const std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (arg == "--") break;  // ends scanning and is consumed
        ++next;
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return ScanFailure(Concat({"bad flag syntax: ", arg}));
        std::optional<std::string_view> value;
        if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const OptionSpec* spec = FindOption(name);
        if (!spec) {
            if (name == "h" || name == "help") return std::unexpected(ScanStop{0, {}});
            return ScanFailure(Concat({"flag provided but not defined: -", name}));
        }
        if (auto set = SetOption(settings, *spec, name, value, args, next); !set) return std::unexpected(set.error());
        if (spec->letter == 'p') settings.port_given = true;
    }
    return settings;
}

std::string UsageText(std::string_view program_path) {
    const RunSettings defaults;
    std::string out = "Usage of " + std::string(program_path) + ":\n";
    for (const auto& spec : kOptions) {
        const auto* text = std::get_if<std::string RunSettings::*>(&spec.setting);
        const auto* integer = std::get_if<std::int64_t RunSettings::*>(&spec.setting);
        std::string entry = "  -";
        entry += spec.letter;
        if (text) entry += " string";
        if (integer) entry += " int";
        entry += entry.size() <= 4 ? "\t" : "\n    \t";
        entry += spec.usage;
        // A default is shown unless it is the empty value of its kind.
        if (integer && defaults.*(*integer) != 0) entry += " (default " + std::to_string(defaults.*(*integer)) + ")";
        if (text && !(defaults.*(*text)).empty()) entry += " (default " + Quote(defaults.*(*text)) + ")";
        out += entry + "\n";
    }
    return out;
}

namespace {

// The scheme a server option names, and the server without it: "https://h" is https and "h"; "http://h"
// http and "h"; anything else http and the text as it stands.
std::pair<std::string_view, std::string_view> SplitScheme(std::string_view server) {
    for (const std::string_view scheme : {"https", "http"}) {
        const std::size_t length = scheme.size() + 3;
        if (server.size() >= length && EqualsIgnoringCase(server.substr(0, scheme.size()), scheme) &&
            server.substr(scheme.size(), 3) == "://")
            return {scheme, server.substr(length)};
    }
    return {"http", server};
}

}  // namespace

std::string ServicePort(const RunSettings& settings) {
    if (!settings.port_given && SplitScheme(settings.server).first == "https") return "443";
    return settings.port;
}

std::string ServerProblem(std::string_view server) {
    const std::string_view host = SplitScheme(server).second;
    if (host.find("://") != std::string_view::npos)
        return "the server " + Quote(http::MaskUserPassword(server)) + " names a scheme other than http:// or https://";
    if (const std::size_t slash = host.find('/'); slash != std::string_view::npos) {
        // A "/" before the "@" stands in a password, which the URL would read as the start of its path.
        if (host.find('@', slash) != std::string_view::npos)
            return "the server holds a \"/\" before its \"@\": write a \"/\" of the user part as %2F";
        return "the server " + Quote(http::MaskUserPassword(server)) + " holds a \"/\": give the host alone";
    }
    return {};
}

std::string BuildServiceUrl(std::string_view server, std::string_view port, std::string_view plant_suffix) {
    const auto [scheme, host] = SplitScheme(server);
    std::string url(scheme);
    url.append("://").append(host).append(":").append(port).append("/Ostrand.WebService");
    if (!plant_suffix.empty()) url.append(".").append(plant_suffix);
    return url.append("/WebService.asmx");
}

ServiceAddress ServiceAddressOf(const RunSettings& settings) {
    const std::string port = ServicePort(settings);
    return {.url = BuildServiceUrl(settings.server, port, settings.plant_suffix),
            // A password in the server option is shown masked on every line, whether or not the URL parses.
            .shown_url = BuildServiceUrl(http::MaskUserPassword(settings.server), port, settings.plant_suffix),
            .password = std::string(http::UserPassword(settings.server)),
            .problem = ServerProblem(settings.server)};
}

}  // namespace vantrel
