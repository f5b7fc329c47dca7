#include "config/schema_decoder.hpp"

#include "util/escaping.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

namespace kestravo_core::config {

std::string DecodeError::text() const {
    if (!position) {
        return message;
    }
    return message + " at line " + std::to_string(position->line) + " column " +
           std::to_string(position->column);
}

DecodeError nesting_too_deep(std::optional<SourcePosition> position) {
    return DecodeError{"recursion limit exceeded", position};
}

std::string float_text(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // Fixed notation without a precision gives the shortest text that reads back exactly.
    std::array<char, 400> buffer{};
    auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    std::string text(buffer.data(), result.ptr);
    if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

Decoded<std::string> describe_value(const Value& value) {
    switch (value.kind()) {
    case ValueKind::null: return std::string("unit value");
    case ValueKind::boolean: return std::string(value.boolean() ? "boolean `true`" : "boolean `false`");
    case ValueKind::integer: {
        auto digits = value.integer();
        if (!digits) {
            return std::unexpected(std::move(digits.error()));
        }
        return "integer `" + *digits + "`";
    }
    case ValueKind::floating: return "floating point `" + float_text(value.floating()) + "`";
    case ValueKind::string: {
        auto text = value.string();
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        return "string " + util::quoted(*text);
    }
    case ValueKind::sequence: return std::string("sequence");
    case ValueKind::map: return std::string("map");
    case ValueKind::other: return value.other_description();
    }
    return std::string("unit value");
}

namespace {

// The accepted names as the messages list them: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names) {
    auto quote = [](std::string_view name) {
        std::string quoted;  // appended, not concatenated: GCC 12 -O3 misreports the latter
        quoted.reserve(name.size() + 2);
        quoted += '`';
        quoted += name;
        quoted += '`';
        return quoted;
    };
    if (names.empty()) {
        return "there are no fields";
    }
    if (names.size() == 1) {
        return quote(names[0]);
    }
    if (names.size() == 2) {
        return quote(names[0]) + " or " + quote(names[1]);
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += quote(names[i]);
    }
    return out;
}

DecodeError at(const Value& value, std::string message) {
    return DecodeError{std::move(message), value.position()};
}

// "invalid type: {found}, expected {expected}", or the source's own wording for values it
// cannot represent at all.
DecodeError invalid_type(const Value& value, std::string_view expected) {
    if (value.kind() == ValueKind::other) {
        if (auto own = value.other_error()) {
            return *own;
        }
    }
    auto found = describe_value(value);
    if (!found) {
        return found.error();
    }
    return at(value, "invalid type: " + *found + ", expected " + std::string(expected));
}

DecodeError invalid_value(const Value& value, std::string_view found, std::string_view expected) {
    return at(value, "invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

// ---- scalars ----------------------------------------------------------------------------

template <class Int>
Decoded<Int> decode_unsigned(const Value& value, std::string_view expected) {
    if (value.kind() != ValueKind::integer) {
        return std::unexpected(invalid_type(value, expected));
    }
    auto digits = value.integer();
    if (!digits) {
        return std::unexpected(std::move(digits.error()));
    }
    auto out_of_range = [&] {
        return std::unexpected(invalid_value(value, "integer `" + *digits + "`", expected));
    };
    if (digits->empty() || digits->front() == '-') {
        return out_of_range();
    }
    std::uint64_t parsed = 0;
    auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), parsed);
    if (error != std::errc() || end != digits->data() + digits->size() ||
        parsed > std::numeric_limits<Int>::max()) {
        return out_of_range();
    }
    return static_cast<Int>(parsed);
}

Decoded<std::string_view> decode_text(const Value& value) {
    if (value.kind() == ValueKind::string) {
        return value.string();
    }
    if (value.kind() != ValueKind::null) {
        if (auto text = value.text_for_string()) {
            return *text;
        }
    }
    return std::unexpected(invalid_type(value, "a string"));
}

Decoded<std::string> decode_string(const Value& value) {
    auto text = decode_text(value);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return std::string(*text);
}

// A value of the wrong kind named without the value itself ("integer", not "integer `7`").
std::string kind_name(const Value& value) {
    switch (value.kind()) {
    case ValueKind::null: return "unit value";
    case ValueKind::boolean: return "boolean";
    case ValueKind::integer: return "integer";
    case ValueKind::floating: return "floating point";
    case ValueKind::string: return "string";
    case ValueKind::sequence: return "sequence";
    case ValueKind::map: return "map";
    case ValueKind::other: return value.other_description();
    }
    return "unit value";
}

// Straight from the source's storage into the zeroing buffer: no plain copy in between.
// A wrong password is reported by its type alone: messages end up in logs and tracebacks.
Decoded<util::SecretText> decode_secret(const Value& value) {
    if (value.kind() != ValueKind::string && !value.text_for_string() &&
        !(value.kind() == ValueKind::other && value.other_error())) {
        return std::unexpected(
            at(value, "invalid type: " + kind_name(value) + ", expected a string"));
    }
    auto text = decode_text(value);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return util::SecretText(*text);
}

Decoded<bool> decode_bool(const Value& value) {
    if (auto truth = value.truth_value()) {
        return *truth;
    }
    if (value.kind() != ValueKind::boolean) {
        return std::unexpected(invalid_type(value, "a boolean"));
    }
    return value.boolean();
}

// Appends each item of a sequence, decoded; anything but a sequence (null included) is refused.
template <class T, class Decode>
std::optional<DecodeError> decode_sequence(const Value& value, std::vector<T>& out, Decode decode) {
    if (value.kind() != ValueKind::sequence) {
        if (auto own = value.shape_mismatch(Shape::list)) {
            return own;
        }
        return invalid_type(value, "a sequence");
    }
    return value.for_each_item([&](const Value& item) -> std::optional<DecodeError> {
        auto decoded = decode(item);
        if (!decoded) {
            return std::move(decoded.error());
        }
        out.push_back(std::move(*decoded));
        return std::nullopt;
    });
}

Decoded<std::vector<std::string>> decode_string_list(const Value& value) {
    std::vector<std::string> items;
    if (auto failure = decode_sequence(value, items, decode_string)) {
        return std::unexpected(std::move(*failure));
    }
    return items;
}

constexpr std::array<std::string_view, 2> k_barrier_names = {"fail_batch", "dispatch_ready"};

Decoded<RawBarrier> decode_barrier(const Value& value) {
    std::string name;
    if (auto own = value.variant_name()) {
        if (!*own) {
            return std::unexpected(std::move(own->error()));
        }
        name = std::move(**own);
    } else if (value.kind() == ValueKind::string) {
        auto text = value.string();
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        name = std::string(*text);
    } else {
        return std::unexpected(invalid_type(value, "enum RawBarrier"));
    }
    if (name == k_barrier_names[0]) {
        return RawBarrier::fail_batch;
    }
    if (name == k_barrier_names[1]) {
        return RawBarrier::dispatch_ready;
    }
    return std::unexpected(
        at(value, "unknown variant `" + name + "`, expected " + one_of(k_barrier_names)));
}

template <class T, class Decode>
std::optional<DecodeError> decode_required(const Value& value, T& slot, Decode decode) {
    auto decoded = decode(value);
    if (!decoded) {
        return std::move(decoded.error());
    }
    slot = std::move(*decoded);
    return std::nullopt;
}

// An optional key: explicit null is the same as leaving the key out.
template <class T, class Decode>
std::optional<DecodeError> decode_optional(const Value& value, std::optional<T>& slot,
                                           Decode decode) {
    if (value.kind() == ValueKind::null) {
        slot.reset();
        return std::nullopt;
    }
    return decode_required(value, slot, decode);
}

// ---- tables -----------------------------------------------------------------------------

// The most keys any table accepts (a device has 15).
constexpr std::size_t k_max_keys = 16;

// One accepted key: its name and the field it fills (an alias fills its primary's field).
struct Key {
    std::string_view name;
    std::size_t field;
};

Decoded<std::string> key_name(const Value& key) {
    if (key.kind() == ValueKind::string) {
        auto text = key.string();
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        return std::string(*text);
    }
    if (auto own = key.key_text()) {
        return std::move(*own);
    }
    return std::unexpected(invalid_type(key, "field identifier"));
}

DecodeError missing_field(const Value& table, std::string_view name) {
    return at(table, "missing field `" + std::string(name) + "`");
}

// Walks one table: refuses a non-map, unknown keys and a field given twice (also through an
// alias, reported under the field's primary name), and hands each value to `decode_field`.
// The first `required` fields must be present; the first one missing is reported.
template <class DecodeField>
std::optional<DecodeError> walk_table(const Value& table, std::string_view struct_name,
                                      std::span<const Key> keys,
                                      std::span<const std::string_view> primary_names,
                                      std::size_t required, DecodeField decode_field) {
    if (table.kind() != ValueKind::map) {
        if (auto own = table.shape_mismatch(Shape::table)) {
            return own;
        }
        return invalid_type(table, struct_name);
    }
    std::array<bool, k_max_keys> seen{};
    auto failure = table.for_each_entry([&](const Value& key, const Value& value) -> std::optional<DecodeError> {
        auto name = key_name(key);
        if (!name) {
            return std::move(name.error());
        }
        const Key* match = nullptr;
        for (const Key& candidate : keys) {
            if (candidate.name == *name) {
                match = &candidate;
                break;
            }
        }
        if (match == nullptr) {
            std::array<std::string_view, k_max_keys> names{};
            for (std::size_t i = 0; i < keys.size(); ++i) {
                names[i] = keys[i].name;
            }
            return at(key, "unknown field `" + *name + "`, expected " +
                               one_of(std::span(names.data(), keys.size())));
        }
        if (seen[match->field]) {
            return at(key, "duplicate field `" + std::string(primary_names[match->field]) + "`");
        }
        seen[match->field] = true;
        return decode_field(match->field, value);
    });
    if (failure) {
        return failure;
    }
    for (std::size_t field = 0; field < required; ++field) {
        if (!seen[field]) {
            return missing_field(table, primary_names[field]);
        }
    }
    return std::nullopt;
}

// The keys shared by `[defaults]` and each device, in declaration order.
constexpr std::array<std::string_view, 13> k_setting_names = {
    "port",
    "username",
    "password",
    "connect_secs",
    "exchange_secs",
    "eager",
    "sis_keepalive_secs",
    "eager_retry_secs",
    "cold_backoff_secs",
    "disabled_fields",
    "auto_disable_after",
    "self_heal_secs",
    "known_hosts",
};

std::optional<DecodeError> decode_setting(std::size_t index, const Value& value,
                                          DeviceSettings& settings) {
    auto u64 = [](const Value& v) { return decode_unsigned<std::uint64_t>(v, "u64"); };
    switch (index) {
    case 0:
        return decode_optional(value, settings.port,
                               [](const Value& v) { return decode_unsigned<std::uint16_t>(v, "u16"); });
    case 1: return decode_optional(value, settings.username, decode_string);
    case 2: return decode_optional(value, settings.password, decode_secret);
    case 3: return decode_optional(value, settings.connect_secs, u64);
    case 4: return decode_optional(value, settings.exchange_secs, u64);
    case 5: return decode_optional(value, settings.eager, decode_bool);
    case 6: return decode_optional(value, settings.sis_keepalive_secs, u64);
    case 7: return decode_optional(value, settings.eager_retry_secs, u64);
    case 8: return decode_optional(value, settings.cold_backoff_secs, u64);
    case 9: return decode_optional(value, settings.disabled_fields, decode_string_list);
    case 10:
        return decode_optional(value, settings.auto_disable_after,
                               [](const Value& v) { return decode_unsigned<std::uint32_t>(v, "u32"); });
    case 11: return decode_optional(value, settings.self_heal_secs, u64);
    case 12: return decode_optional(value, settings.known_hosts, decode_string);
    default: return std::nullopt;
    }
}

template <std::size_t N>
constexpr std::array<Key, N> keys_for(const std::array<std::string_view, N>& names) {
    std::array<Key, N> keys{};
    for (std::size_t i = 0; i < N; ++i) {
        keys[i] = Key{names[i], i};
    }
    return keys;
}

constexpr auto k_defaults_keys = keys_for(k_setting_names);

Decoded<Defaults> decode_defaults(const Value& table) {
    Defaults defaults;
    auto failure = walk_table(table, "struct Defaults", k_defaults_keys, k_setting_names, 0,
                              [&](std::size_t field, const Value& value) {
                                  return decode_setting(field, value, defaults);
                              });
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    return defaults;
}

template <std::size_t A, std::size_t B>
constexpr std::array<std::string_view, A + B> joined(const std::array<std::string_view, A>& head,
                                                     const std::array<std::string_view, B>& tail) {
    std::array<std::string_view, A + B> out{};
    for (std::size_t i = 0; i < A; ++i) {
        out[i] = head[i];
    }
    for (std::size_t i = 0; i < B; ++i) {
        out[A + i] = tail[i];
    }
    return out;
}

// A device's own keys (both required), then the shared settings.
constexpr std::array<std::string_view, 2> k_device_own_names = {"id", "host"};
constexpr auto k_device_names = joined(k_device_own_names, k_setting_names);
constexpr auto k_device_keys = keys_for(k_device_names);
static_assert(k_device_names.size() <= k_max_keys);

Decoded<RawDevice> decode_device(const Value& table) {
    RawDevice device;
    auto failure = walk_table(table, "struct RawDevice", k_device_keys, k_device_names,
                              k_device_own_names.size(),
                              [&](std::size_t field, const Value& value) -> std::optional<DecodeError> {
                                  switch (field) {
                                  case 0: return decode_required(value, device.id, decode_string);
                                  case 1: return decode_required(value, device.host, decode_string);
                                  default:
                                      return decode_setting(field - k_device_own_names.size(), value,
                                                            device);
                                  }
                              });
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    return device;
}

constexpr std::array<std::string_view, 4> k_group_names = {
    "id", "devices", "barrier_timeout_secs", "barrier"};
constexpr auto k_group_keys = keys_for(k_group_names);

Decoded<RawGroup> decode_group(const Value& table) {
    RawGroup group;
    // `id` and `devices` are required.
    auto failure = walk_table(
        table, "struct RawGroup", k_group_keys, k_group_names, 2,
        [&](std::size_t field, const Value& value) -> std::optional<DecodeError> {
            switch (field) {
            case 0: return decode_required(value, group.id, decode_string);
            case 1: return decode_required(value, group.devices, decode_string_list);
            case 2:
                return decode_optional(value, group.barrier_timeout_secs, [](const Value& v) {
                    return decode_unsigned<std::uint64_t>(v, "u64");
                });
            default: return decode_optional(value, group.barrier, decode_barrier);
            }
        });
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    return group;
}

template <class T, class Decode>
std::optional<DecodeError> decode_table_list(const Value& value, std::vector<T>& out,
                                             Decode decode) {
    if (value.kind() == ValueKind::null) {
        out.clear();
        return std::nullopt;
    }
    return decode_sequence(value, out, decode);
}

// Top level: the plural names are the fields, the singular ones their aliases.
constexpr std::array<std::string_view, 3> k_top_primary = {"defaults", "devices", "groups"};
constexpr std::array<Key, 5> k_top_keys = {
    Key{"defaults", 0}, Key{"device", 1}, Key{"devices", 1}, Key{"group", 2}, Key{"groups", 2}};

}  // namespace

Decoded<RawConfig> decode_raw_config(const Value& root) {
    RawConfig config;
    auto failure = walk_table(
        root, "struct RawConfig", k_top_keys, k_top_primary, 0,
        [&](std::size_t field, const Value& value) -> std::optional<DecodeError> {
            switch (field) {
            case 0: return decode_optional(value, config.defaults, decode_defaults);
            case 1: return decode_table_list(value, config.devices, decode_device);
            default: return decode_table_list(value, config.groups, decode_group);
            }
        });
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    return config;
}

}  // namespace kestravo_core::config
