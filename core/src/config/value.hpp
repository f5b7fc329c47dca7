#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestravo_core::config {

/// 1-based line and column in a configuration text.
struct SourcePosition {
    std::size_t line = 1;
    std::size_t column = 1;
};

/// A failure while reading a source into the raw records: the message, and where in the
/// source it was found when the source has positions.
struct DecodeError {
    std::string message;
    std::optional<SourcePosition> position;

    /// The message, followed by " at line L column C" when there is a position.
    std::string text() const;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

/// Tree builders refuse input nested deeper than this, so hostile input cannot exhaust the
/// stack or make teardown recurse without bound. The schema itself needs a depth of 4.
inline constexpr std::size_t k_max_nesting_depth = 128;

/// "recursion limit exceeded": the error of every reader for input nested too deeply.
DecodeError nesting_too_deep(std::optional<SourcePosition> position);

enum class ValueKind : unsigned char {
    null,  // explicit null: an absent optional value
    boolean,
    integer,
    floating,
    string,
    sequence,
    map,
    other,  // a value of the source that fits none of the above (dates, foreign tags...)
};

/// What a table or list position of the schema needs, for adapters that word a container
/// mismatch in their own terms.
enum class Shape : unsigned char { table, list };

/// One value of a configuration source, as the schema decoder sees it. Each source (TOML,
/// JSON, YAML, a Python object) adapts its own values to this interface; the decoder alone
/// decides what is acceptable and words every schema message.
///
/// The decoder only descends as deep as the schema (at most four levels), so walking a
/// self-referencing or very deeply nested value never recurses further.
class Value {
public:
    /// Receives each item of a sequence; an error stops the walk and is returned.
    using ItemVisitor = std::function<std::optional<DecodeError>(const Value& item)>;
    /// Receives each entry of a map in source order, duplicates included.
    using EntryVisitor =
        std::function<std::optional<DecodeError>(const Value& key, const Value& value)>;

    Value() = default;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    virtual ~Value() = default;

    virtual ValueKind kind() const = 0;
    virtual std::optional<SourcePosition> position() const { return std::nullopt; }

    // Scalar accessors, each valid only for its own kind.
    virtual bool boolean() const { return false; }
    /// Canonical decimal text: no sign for zero or positive values, no leading zeros.
    virtual Decoded<std::string> integer() const { return std::string("0"); }
    virtual double floating() const { return 0.0; }
    /// The text of a string; a view into storage that lives as long as this value.
    virtual Decoded<std::string_view> string() const { return std::string_view(); }
    /// How a value of kind `other` is named in "invalid type" messages ("map", "enum").
    virtual std::string other_description() const { return "map"; }
    /// The whole error for a value of kind `other`, when the source words it itself (a Python
    /// object of a type no configuration value can have).
    virtual std::optional<DecodeError> other_error() const { return std::nullopt; }

    virtual std::optional<DecodeError> for_each_item(const ItemVisitor&) const {
        return std::nullopt;
    }
    virtual std::optional<DecodeError> for_each_entry(const EntryVisitor&) const {
        return std::nullopt;
    }

    // Source-specific leniencies and wordings. The defaults are the strict, common rules.

    /// Text of a non-string scalar where a string is expected (YAML plain scalars such as
    /// `123` are text to a string key); nothing means the value's kind is wrong.
    virtual std::optional<std::string_view> text_for_string() const { return std::nullopt; }
    /// Text of a map key that is not a string; nothing means the key's kind is wrong.
    virtual std::optional<Decoded<std::string>> key_text() const { return std::nullopt; }
    /// The error for this value standing where a table or list is needed, when the source
    /// words it itself; nothing gives the common "invalid type" message.
    virtual std::optional<DecodeError> shape_mismatch(Shape) const { return std::nullopt; }
    /// A truth value for the boolean key when the source has a wider notion of truth.
    virtual std::optional<Decoded<bool>> truth_value() const { return std::nullopt; }
    /// A variant name for the barrier when the source spells variants its own way
    /// (a one-key mapping); nothing takes a string as the name.
    virtual std::optional<Decoded<std::string>> variant_name() const { return std::nullopt; }
};

}  // namespace kestravo_core::config
