/*
 * Decodes a parsed document, reached only through the `Value` interface, into `RawConfig`, and
 * builds the serde-style messages the readers report. `decode_raw_config` walks the root map with
 * `walk_table`, whose `Field` tables send each key to a decoder for its member; nested tables and
 * lists recurse through `decode_table` and `decode_sequence`, down to the scalar decoders. Every
 * error is a `DecodeError` carrying the offending value's position, and the first one stops the
 * walk. The field tables are constexpr, so static_asserts check at build time that they fit
 * `k_max_keys`, that their names are unique and that they cover every struct member.
 */
#include "config/schema_decoder.hpp"

#include "util/aggregate_member_count.hpp"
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

// Keeps whatever position it is given, which may be none.
DecodeError nesting_too_deep(std::optional<SourcePosition> position) {
    return DecodeError{"recursion limit exceeded", position};
}

// Renders a float for "floating point `...`" in type messages: "NaN", "inf" or "-inf", else fixed
// notation with at least one decimal.
std::string float_text(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // Fixed notation without a precision gives the shortest text that reads back exactly.
    std::array<char, 400> buffer{};
    // 400 chars hold the longest fixed form of a finite double; the smallest subnormal alone needs
    // "0." followed by 323 zeros and a 5.
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                std::chars_format::fixed);
    std::string text(buffer.data(), result.ptr);
    // A whole value such as 3.0 prints as "3", so ".0" is added to show it is floating point:
    // "3.0".
    if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

// The "found" half of an invalid-type message; integers and strings quote their own text, so
// reading that text can itself fail and that error is returned instead.
Decoded<std::string> describe_value(const Value& value) {
    switch (value.kind()) {
        case ValueKind::null: return std::string("unit value");
        case ValueKind::boolean:
            return std::string(value.boolean() ? "boolean `true`" : "boolean `false`");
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
        // Values only a given source can produce describe themselves.
        case ValueKind::other: return value.other_description();
    }
    // Reached only for a `ValueKind` outside the listed enumerators.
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
    // With no names the message reads "expected there are no fields".
    if (names.empty()) {
        return "there are no fields";
    }
    if (names.size() == 1) {
        return quote(names[0]);
    }
    if (names.size() == 2) {
        return quote(names[0]) + " or " + quote(names[1]);
    }
    // Three or more, e.g. "one of `a`, `b`, `c`".
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += quote(names[i]);
    }
    return out;
}

// Every error is pinned to the value that caused it, so the reader can append line and column.
DecodeError at(const Value& value, std::string message) {
    return DecodeError{std::move(message), value.position()};
}

// "invalid type: {found}, expected {expected}", or the source's own wording for values it
// cannot represent at all.
DecodeError invalid_type(const Value& value, std::string_view expected) {
    // When the source holds its own error for a value it cannot represent, that error is more
    // precise than a generic type message.
    if (value.kind() == ValueKind::other) {
        if (auto own = value.other_error()) {
            return *own;
        }
    }
    // Describing the value can fail (its text unreadable); that failure is then the error
    // reported.
    auto found = describe_value(value);
    if (!found) {
        return found.error();
    }
    return at(value, "invalid type: " + *found + ", expected " + std::string(expected));
}

DecodeError invalid_value(const Value& value, std::string_view found, std::string_view expected) {
    return at(value,
              "invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

// ---- scalars ----------------------------------------------------------------------------

template <class Int>
Decoded<Int> decode_unsigned(const Value& value, std::string_view expected) {
    // A float such as 8.0 is a type error here, not a range error.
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
    // A negative integer is the right type but out of range, so it gets "invalid value", e.g.
    // "invalid value: integer `-1`, expected u16".
    if (digits->empty() || digits->front() == '-') {
        return out_of_range();
    }
    // Every width parses through uint64 and is then bounded by `Int`: 70000 parses but exceeds
    // 65535, giving "invalid value: integer `70000`, expected u16".
    std::uint64_t parsed = 0;
    auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), parsed);
    // Trailing characters or a value beyond uint64 also count as out of range, so a leading '+'
    // (which from_chars rejects) fails the same way.
    if (error != std::errc() || end != digits->data() + digits->size() ||
        parsed > std::numeric_limits<Int>::max()) {
        return out_of_range();
    }
    return static_cast<Int>(parsed);
}

Decoded<std::string_view> decode_text(const Value& value) {
    // Strings pass through as views into the source's storage, without a copy.
    if (value.kind() == ValueKind::string) {
        return value.string();
    }
    // Null is never text; other kinds are strings only when the source offers text for them.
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
    // Checked before `decode_text` so the message names only the kind, never the value, which
    // `invalid_type` would quote; a source's own error for an unrepresentable value is let through
    // to `decode_text`, which returns it.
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
    // A source may offer a truth value for something that is not a boolean kind; that answer wins
    // over the kind check.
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
    // A source may report its own list-shape error before the generic "expected a sequence".
    if (value.kind() != ValueKind::sequence) {
        if (auto own = value.shape_mismatch(Shape::list)) {
            return own;
        }
        return invalid_type(value, "a sequence");
    }
    // An item's error ends the walk and is returned; items decoded before it stay appended to
    // `out`.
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

// The order here is the order listed in the unknown-variant message.
constexpr std::array<std::string_view, 2> k_barrier_names = {"fail_batch", "dispatch_ready"};

Decoded<RawBarrier> decode_barrier(const Value& value) {
    std::string name;
    // An outer empty optional means the value is not variant-shaped; an inner error is a failure
    // to read its name.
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
        // Neither a variant nor a string: e.g. "invalid type: integer `3`, expected enum
        // RawBarrier".
        return std::unexpected(invalid_type(value, "enum RawBarrier"));
    }
    if (name == k_barrier_names[0]) {
        return RawBarrier::fail_batch;
    }
    if (name == k_barrier_names[1]) {
        return RawBarrier::dispatch_ready;
    }
    // E.g. "unknown variant `fast`, expected `fail_batch` or `dispatch_ready`".
    return std::unexpected(
        at(value, "unknown variant `" + name + "`, expected " + one_of(k_barrier_names)));
}

template <class T, class Decode>
std::optional<DecodeError> decode_required(const Value& value, T& slot, Decode decode) {
    // The slot is written only on success, so a failed decode leaves the member untouched.
    auto decoded = decode(value);
    if (!decoded) {
        return std::move(decoded.error());
    }
    slot = std::move(*decoded);
    return std::nullopt;
}

// An optional key: explicit null is the same as leaving the key out.
template <class T, class Decode>
std::optional<DecodeError> decode_optional(const Value& value,
                                           std::optional<T>& slot,
                                           Decode decode) {
    // Resetting, rather than leaving as is, makes null clear a value the record already holds.
    if (value.kind() == ValueKind::null) {
        slot.reset();
        return std::nullopt;
    }
    return decode_required(value, slot, decode);
}

// ---- tables -----------------------------------------------------------------------------

Decoded<std::uint16_t> decode_u16(const Value& value) {
    return decode_unsigned<std::uint16_t>(value, "u16");
}
Decoded<std::uint32_t> decode_u32(const Value& value) {
    return decode_unsigned<std::uint32_t>(value, "u32");
}
Decoded<std::uint64_t> decode_u64(const Value& value) {
    return decode_unsigned<std::uint64_t>(value, "u64");
}

/// One accepted key of a table: its name, how its value lands in its member of `Record`, and
/// whether the table needs it. An alias fills the same member and is listed just before it.
template <class Record>
struct Field {
    // Both key and alias are matched against the document's key text.
    std::string_view name;
    // A plain function pointer, filled from captureless lambdas, so the field tables can be
    // constexpr arrays.
    std::optional<DecodeError> (*decode)(const Value& value, Record& record);
    bool required = false;
    // Empty means the field has no second name.
    std::string_view alias = {};
};

// The three ways a key fills its member; each binds name, member and decoder in one place.
template <class Record, auto Member, auto Decode>
constexpr Field<Record> required_key(std::string_view name) {
    // `Member` is a pointer to data member and `Decode` a function, both template arguments, so
    // each lambda needs no capture.
    return {name,
            [](const Value& value, Record& record) {
                return decode_required(value, record.*Member, Decode);
            },
            true};
}

template <class Record, auto Member, auto Decode>
constexpr Field<Record> optional_key(std::string_view name, std::string_view alias = {}) {
    return {name,
            [](const Value& value, Record& record) {
                // A record member is filled through `record.*Member`, so each entry of a settings
                // table works for `Defaults` and `RawDevice` alike.
                return decode_optional(value, record.*Member, Decode);
            },
            false, alias};
}

// A list of tables: explicit null is an empty list.
template <class Record, auto Member, auto Decode>
constexpr Field<Record> table_list_key(std::string_view name, std::string_view alias) {
    return {name,
            [](const Value& value, Record& record) -> std::optional<DecodeError> {
                // Decoded tables are appended to the list in place; a fresh record starts it
                // empty.
                auto& list = record.*Member;
                if (value.kind() == ValueKind::null) {
                    list.clear();
                    return std::nullopt;
                }
                return decode_sequence(value, list, Decode);
            },
            false, alias};
}

// The most keys any table accepts, aliases included (a device has 17).
constexpr std::size_t k_max_keys = 17;

// Runs at compile time; counting an alias as a second name keeps the unknown-field list in
// `walk_table` within its `k_max_keys` array.
template <class Record, std::size_t N>
constexpr bool fits_and_unique(const std::array<Field<Record>, N>& fields) {
    std::size_t names = 0;
    for (std::size_t i = 0; i < N; ++i) {
        // The top level counts 3 fields plus 2 aliases, so 5 names.
        names += fields[i].alias.empty() ? 1U : 2U;
        for (std::size_t j = 0; j < i; ++j) {
            // Compares name with name and alias with alias among earlier entries; any repeat fails
            // the static_assert.
            if (fields[i].name == fields[j].name ||
                (!fields[i].alias.empty() && fields[i].alias == fields[j].alias)) {
                return false;
            }
        }
    }
    return names <= k_max_keys;
}

// Keys are usually strings; a source whose keys are other scalars may supply their text.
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

// Walks one table into `record`: refuses a non-map, unknown keys and a field given twice (also
// through an alias, reported under the field's own name), then the first required field that
// is missing.
template <class Record>
std::optional<DecodeError> walk_table(const Value& table,
                                      std::string_view struct_name,
                                      std::span<const Field<Record>> fields,
                                      Record& record) {
    // Without a map, a source's own table-shape error comes first, else "invalid type: ...,
    // expected struct RawDevice" and the like.
    if (table.kind() != ValueKind::map) {
        if (auto own = table.shape_mismatch(Shape::table)) {
            return own;
        }
        return invalid_type(table, struct_name);
    }
    // Indexed by field, not by key text, so a key and its alias share one slot: "device" after
    // "devices" is a duplicate reported as `devices`.
    std::array<bool, k_max_keys> seen{};
    auto failure = table.for_each_entry(
        [&](const Value& key, const Value& value) -> std::optional<DecodeError> {
            auto name = key_name(key);
            if (!name) {
                return std::move(name.error());
            }
            std::size_t index = 0;
            // Linear search in table order; the tables hold at most 17 names, so this costs
            // little.
            while (index < fields.size() && fields[index].name != *name &&
                   (fields[index].alias.empty() || fields[index].alias != *name)) {
                ++index;
            }
            if (index == fields.size()) {
                // Lists every accepted name, each alias just before its field: at the top level
                // "one of `defaults`, `device`, `devices`, `group`, `groups`".
                std::array<std::string_view, k_max_keys> names{};
                std::size_t count = 0;
                for (const Field<Record>& field : fields) {
                    if (!field.alias.empty()) {
                        names[count++] = field.alias;
                    }
                    names[count++] = field.name;
                }
                return at(key, "unknown field `" + *name + "`, expected " +
                                   one_of(std::span(names.data(), count)));
            }
            if (seen[index]) {
                return at(key, "duplicate field `" + std::string(fields[index].name) + "`");
            }
            seen[index] = true;
            // Later keys still decode into `record` after earlier ones, so the first failing key
            // in document order is the one reported.
            return fields[index].decode(value, record);
        });
    if (failure) {
        return failure;
    }
    // Checked only once every entry has decoded, in field order, so a bad value is reported before
    // a missing field; the error points at the table itself.
    for (std::size_t index = 0; index < fields.size(); ++index) {
        if (fields[index].required && !seen[index]) {
            return at(table, "missing field `" + std::string(fields[index].name) + "`");
        }
    }
    return std::nullopt;
}

template <class Record>
Decoded<Record> decode_table(const Value& table,
                             std::string_view struct_name,
                             std::span<const Field<Record>> fields) {
    // Starts from default-constructed members, so keys that are absent stay absent.
    Record record;
    if (auto failure = walk_table(table, struct_name, fields, record)) {
        return std::unexpected(std::move(*failure));
    }
    return record;
}

// The keys shared by `[defaults]` and each device, in declaration order, for either record.
template <class Record>
constexpr std::array<Field<Record>, 15> setting_fields() {
    using S = DeviceSettings;
    // One entry per `DeviceSettings` member, in its declaration order; the order also sets the
    // unknown-field list.
    return {{
        optional_key<Record, &S::port, decode_u16>("port"),
        optional_key<Record, &S::username, decode_string>("username"),
        optional_key<Record, &S::password, decode_secret>("password"),
        optional_key<Record, &S::connect_secs, decode_u64>("connect_secs"),
        optional_key<Record, &S::exchange_secs, decode_u64>("exchange_secs"),
        optional_key<Record, &S::eager, decode_bool>("eager"),
        optional_key<Record, &S::sis_keepalive_secs, decode_u64>("sis_keepalive_secs"),
        optional_key<Record, &S::eager_retry_secs, decode_u64>("eager_retry_secs"),
        optional_key<Record, &S::cold_backoff_secs, decode_u64>("cold_backoff_secs"),
        optional_key<Record, &S::disabled_fields, decode_string_list>("disabled_fields"),
        optional_key<Record, &S::auto_disable_after, decode_u32>("auto_disable_after"),
        optional_key<Record, &S::self_heal_secs, decode_u64>("self_heal_secs"),
        optional_key<Record, &S::known_hosts, decode_string>("known_hosts"),
        optional_key<Record, &S::password_env, decode_string>("password_env"),
        optional_key<Record, &S::password_file, decode_string>("password_file"),
    }};
}

// Every member of the settings has its key: a member added without one stops the build here.
static_assert(setting_fields<DeviceSettings>().size() ==
              util::aggregate_member_count<DeviceSettings>());

// Built once at compile time and shared by every `decode_defaults` call.
constexpr auto k_defaults_fields = setting_fields<Defaults>();
static_assert(fits_and_unique(k_defaults_fields));

Decoded<Defaults> decode_defaults(const Value& table) {
    return decode_table<Defaults>(table, "struct Defaults", k_defaults_fields);
}

// A device's own keys (both required), then the shared settings.
constexpr auto k_device_fields = [] {
    // The device table is `id` and `host` followed by the 15 shared settings, 17 entries, exactly
    // `k_max_keys`.
    constexpr auto settings = setting_fields<RawDevice>();
    std::array<Field<RawDevice>, 2 + settings.size()> fields{{
        required_key<RawDevice, &RawDevice::id, decode_string>("id"),
        required_key<RawDevice, &RawDevice::host, decode_string>("host"),
    }};
    // The two leading entries are fixed; the rest start value-initialised and are overwritten
    // here.
    for (std::size_t i = 0; i < settings.size(); ++i) {
        fields[2 + i] = settings[i];
    }
    return fields;
}();
static_assert(fits_and_unique(k_device_fields));

Decoded<RawDevice> decode_device(const Value& table) {
    return decode_table<RawDevice>(table, "struct RawDevice", k_device_fields);
}

// `barrier` and `barrier_timeout_secs` are decoded and checked like any key though later steps
// give them no effect.
constexpr std::array<Field<RawGroup>, 4> k_group_fields = {{
    required_key<RawGroup, &RawGroup::id, decode_string>("id"),
    required_key<RawGroup, &RawGroup::devices, decode_string_list>("devices"),
    optional_key<RawGroup, &RawGroup::barrier_timeout_secs, decode_u64>("barrier_timeout_secs"),
    optional_key<RawGroup, &RawGroup::barrier, decode_barrier>("barrier"),
}};
static_assert(fits_and_unique(k_group_fields));
// Like the settings check, adding a member to `RawGroup` without a key breaks the build.
static_assert(k_group_fields.size() == util::aggregate_member_count<RawGroup>());

Decoded<RawGroup> decode_group(const Value& table) {
    return decode_table<RawGroup>(table, "struct RawGroup", k_group_fields);
}

// Top level: the plural names are the fields, the singular ones their aliases.
constexpr std::array<Field<RawConfig>, 3> k_top_fields = {{
    optional_key<RawConfig, &RawConfig::defaults, decode_defaults>("defaults"),
    table_list_key<RawConfig, &RawConfig::devices, decode_device>("devices", "device"),
    table_list_key<RawConfig, &RawConfig::groups, decode_group>("groups", "group"),
}};
// "device" and "devices" are distinct names, so the uniqueness check passes; giving both in one
// document is caught at run time as a duplicate.
static_assert(fits_and_unique(k_top_fields));
static_assert(k_top_fields.size() == util::aggregate_member_count<RawConfig>());

}  // namespace

// The root must be a map; any other value is reported as "expected struct RawConfig", and an empty
// map yields a configuration with no defaults, devices or groups.
Decoded<RawConfig> decode_raw_config(const Value& root) {
    return decode_table<RawConfig>(root, "struct RawConfig", k_top_fields);
}

}  // namespace kestravo_core::config
