#include "config/readers.hpp"
#include "config/schema_decoder.hpp"
#include "util/secret_text.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace kestravo_core::config {
namespace {

SourcePosition position_of(const toml::source_region& region) {
    return SourcePosition{region.begin.line, region.begin.column};
}

// The TOML parser recurses once per component of a dotted key (`a.b.c = 1`, `[a.b.c]`) and
// per nested inline value. It limits the latter itself but not the former, and a key with
// some thousands of components overflows its stack. Count the components before parsing:
// per statement, every dot of a run `k.k.k` with two dots or more (a float or a time has
// one), outside strings and comments.
std::optional<SourcePosition> find_overlong_dotted_key(std::string_view text) {
    std::size_t line = 1;
    std::size_t column = 0;
    std::size_t i = 0;
    auto advance = [&](std::size_t count) {
        for (std::size_t k = 0; k < count && i < text.size(); ++k, ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
    };
    auto starts_with = [&](std::string_view token) {
        return text.substr(i, token.size()) == token;
    };

    std::size_t statement_dots = 0;  // dots of long runs within the current statement
    std::size_t run_dots = 0;        // dots of the current run
    bool after_key = false;          // the last token was a key part
    bool after_dot = false;          // the last token was a dot following a key part
    int brackets = 0;                // a statement ends at a newline outside brackets

    auto key_part = [&] {
        if (!after_dot) {
            run_dots = 0;
        }
        after_key = true;
        after_dot = false;
    };
    while (i < text.size()) {
        char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') {
                advance(1);
            }
        } else if (starts_with("\"\"\"") || starts_with("'''")) {
            std::string_view close = text.substr(i, 3);
            bool basic = c == '"';
            advance(3);
            while (i < text.size() && !starts_with(close)) {
                advance(basic && text[i] == '\\' ? 2 : 1);
            }
            advance(3);
            key_part();
        } else if (c == '"' || c == '\'') {
            advance(1);
            while (i < text.size() && text[i] != c && text[i] != '\n') {
                advance(c == '"' && text[i] == '\\' ? 2 : 1);
            }
            advance(1);
            key_part();
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-') {
            advance(1);
            key_part();
        } else if (c == '.') {
            advance(1);
            if (after_key) {
                ++run_dots;
                if (run_dots == 2) {
                    statement_dots += 2;
                } else if (run_dots > 2) {
                    ++statement_dots;
                }
                if (statement_dots > k_max_nesting_depth) {
                    return SourcePosition{line, column};
                }
                after_dot = true;
            } else {
                after_dot = false;
            }
            after_key = false;
        } else if (c == ' ' || c == '\t') {
            advance(1);
            if (after_key && i < text.size() && text[i] != '.' && text[i] != ' ' &&
                text[i] != '\t') {
                // "a b" is two tokens; only a dot continues a run across white space.
                after_key = false;
                after_dot = false;
            }
        } else {
            if (c == '[' || c == '{') {
                ++brackets;
            } else if ((c == ']' || c == '}') && brackets > 0) {
                --brackets;
            } else if (c == '\n' && brackets == 0) {
                statement_dots = 0;
            }
            advance(1);
            after_key = false;
            after_dot = false;
        }
    }
    return std::nullopt;
}

class TomlKey final : public Value {
public:
    explicit TomlKey(const toml::key& key) : key_(key) {}
    ValueKind kind() const override { return ValueKind::string; }
    std::optional<SourcePosition> position() const override { return position_of(key_.source()); }
    Decoded<std::string_view> string() const override { return key_.str(); }

private:
    const toml::key& key_;
};

class TomlValue final : public Value {
public:
    explicit TomlValue(const toml::node& node) : node_(node) {}

    ValueKind kind() const override {
        switch (node_.type()) {
            case toml::node_type::table: return ValueKind::map;
            case toml::node_type::array: return ValueKind::sequence;
            case toml::node_type::string: return ValueKind::string;
            case toml::node_type::integer: return ValueKind::integer;
            case toml::node_type::floating_point: return ValueKind::floating;
            case toml::node_type::boolean: return ValueKind::boolean;
            // Dates and times fit no key; they read as tables, as TOML deserializers show them.
            case toml::node_type::date:
            case toml::node_type::time:
            case toml::node_type::date_time:
            case toml::node_type::none: return ValueKind::other;
        }
        return ValueKind::other;
    }
    std::optional<SourcePosition> position() const override { return position_of(node_.source()); }
    bool boolean() const override { return node_.value_or(false); }
    Decoded<std::string> integer() const override {
        return std::to_string(node_.value_or<std::int64_t>(0));
    }
    double floating() const override { return node_.value_or(0.0); }
    Decoded<std::string_view> string() const override {
        if (const auto* text = node_.as_string()) {
            return std::string_view(text->get());
        }
        return std::string_view();
    }

    std::optional<DecodeError> for_each_item(const ItemVisitor& visit) const override {
        for (const toml::node& item : *node_.as_array()) {
            if (auto failure = visit(TomlValue(item))) {
                return failure;
            }
        }
        return std::nullopt;
    }
    std::optional<DecodeError> for_each_entry(const EntryVisitor& visit) const override {
        // The table is kept sorted by key; walk it in the order the document wrote it.
        std::vector<std::pair<const toml::key*, const toml::node*>> entries;
        for (const auto& [key, value] : *node_.as_table()) {
            entries.emplace_back(&key, &value);
        }
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            const auto& pa = a.first->source().begin;
            const auto& pb = b.first->source().begin;
            return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
        });
        for (const auto& [key, value] : entries) {
            if (auto failure = visit(TomlKey(*key), TomlValue(*value))) {
                return failure;
            }
        }
        return std::nullopt;
    }

private:
    const toml::node& node_;
};

// Zeroes every string of the parsed document once decoding is done: the password was one.
void wipe_strings(toml::table& root) {
    std::vector<toml::node*> pending{&root};
    while (!pending.empty()) {
        toml::node* node = pending.back();
        pending.pop_back();
        if (auto* table = node->as_table()) {
            for (auto&& [key, value] : *table) {
                pending.push_back(&value);
            }
        } else if (auto* array = node->as_array()) {
            for (auto& item : *array) {
                pending.push_back(&item);
            }
        } else if (auto* text = node->as_string()) {
            util::secure_wipe(text->get());
        }
    }
}

// Whether the error at `at` lies in the value of a `password` key: its line, up to the
// error, assigns to that key (`password = ...`, also inside an inline table).
bool in_password_value(std::string_view text, SourcePosition at) {
    std::size_t start = 0;
    for (std::size_t line = 1; line < at.line && start != std::string_view::npos; ++line) {
        start = text.find('\n', start);
        start = start == std::string_view::npos ? start : start + 1;
    }
    if (start == std::string_view::npos) {
        return false;
    }
    std::string_view before = text.substr(start, at.column > 0 ? at.column - 1 : 0);
    before = before.substr(0, before.find('\n'));
    for (std::size_t key = before.find("password"); key != std::string_view::npos;
         key = before.find("password", key + 1)) {
        std::string_view rest = before.substr(key + 8);
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t\"'"), rest.size()));
        if (rest.starts_with('=')) {
            return true;
        }
    }
    return false;
}

// The parser quotes what it read ('7025...' is not representable); in a password that is the
// secret, so a quoted piece longer than one character or escape is left out.
std::string without_quotes(std::string_view description) {
    std::string out;
    for (std::size_t i = 0; i < description.size(); ++i) {
        std::size_t close =
            description[i] == '\'' ? description.find('\'', i + 1) : std::string_view::npos;
        if (close == std::string_view::npos || close - i <= 3) {
            out += description[i];
            continue;
        }
        out += "the value";
        i = close;
    }
    return out;
}

}  // namespace

std::expected<RawConfig, std::string> read_toml(std::string_view text) {
    if (auto too_deep = find_overlong_dotted_key(text)) {
        return std::unexpected(nesting_too_deep(*too_deep).text());
    }
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& failure) {
        SourcePosition at = position_of(failure.source());
        std::string description(failure.description());
        if (in_password_value(text, at)) {
            description = without_quotes(description);
        }
        return std::unexpected(DecodeError{std::move(description), at}.text());
    }
    auto config = decode_raw_config(TomlValue(root));
    wipe_strings(root);
    if (!config) {
        return std::unexpected(config.error().text());
    }
    return std::move(*config);
}

}  // namespace kestravo_core::config
