/*
 * Reads a YAML text into `RawConfig`. The parser streams events into `Builder`, which creates
 * `YamlValue` nodes in an arena, points each alias at its anchored node and types every scalar
 * through `resolve`. `read_yaml` accepts a single document: an empty stream or a null root gives a
 * default `RawConfig`, and any other root goes to `decode_raw_config`. Collections nested deeper
 * than `k_max_nesting_depth` stop the parse with a thrown `TooDeep`. The arena owns every node
 * until the `Builder` is destroyed, and each node wipes its text when it goes.
 */
#include "config/child_walk.hpp"
#include "config/readers.hpp"
#include "config/schema_decoder.hpp"
#include "util/secret_text.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <cmath>
#include <istream>
#include <limits>
#include <map>
#include <memory>
#include <streambuf>
#include <utility>
#include <vector>

namespace kestravo_core::config {
namespace {

// Prefix of the standard core tags; `resolve` and `collection_kind` compare whole tags against it
// followed by a suffix such as "str", "int" or "map".
constexpr std::string_view k_core_tag = "tag:yaml.org,2002:";

SourcePosition position_of(const YAML::Mark& mark) {
    return SourcePosition{static_cast<std::size_t>(mark.line) + 1,
                          static_cast<std::size_t>(mark.column) + 1};
}

// Letters count as digits only in base 16, in either case; bases 8 and 10 accept just the decimal
// digits below the base.
bool is_digit_in(char c, unsigned base) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0') < base;
    }
    if (base == 16) {
        return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    return false;
}

unsigned digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    // Expects a digit that passed `is_digit_in`; `| 0x20` lowercases an ASCII letter, so 'F' and
    // 'f' both give 15.
    return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// Any length of digits in `base` as canonical decimal text; values beyond 64 bits are only
// ever shown in messages, so a digit-by-digit conversion is enough.
std::string to_decimal(std::string_view digits, unsigned base) {
    // Each input digit multiplies the whole number by the base and adds itself. For "ff" in base
    // 16: {0} becomes {5,1} (15), then 5*16+15=95 and 1*16+9=25 give {5,5,2}, printed as "255".
    std::vector<unsigned> decimal{0};  // least significant first
    for (char c : digits) {
        unsigned carry = digit_value(c);
        for (unsigned& d : decimal) {
            unsigned v = d * base + carry;
            d = v % 10;
            carry = v / 10;
        }
        while (carry > 0) {
            decimal.push_back(carry % 10);
            carry /= 10;
        }
    }
    // Drops leading zeros but keeps one, so "000" gives "0".
    while (decimal.size() > 1 && decimal.back() == 0) {
        decimal.pop_back();
    }
    std::string out;
    for (auto it = decimal.rbegin(); it != decimal.rend(); ++it) {
        out += static_cast<char>('0' + *it);
    }
    return out;
}

// One node of the document. Nodes live in the builder's arena and refer to each other by
// pointer, so an alias is the anchored node itself, cycles included.
class YamlValue final : public Value {
public:
    YamlValue(ValueKind kind, YAML::Mark mark) : kind_(kind), mark_(mark) {}
    ~YamlValue() override { util::secure_wipe(text_); }  // the password was one of these

    ValueKind kind() const override { return kind_; }
    std::optional<SourcePosition> position() const override { return position_of(mark_); }
    bool boolean() const override { return boolean_; }
    Decoded<std::string> integer() const override { return digits_; }
    double floating() const override { return floating_; }
    Decoded<std::string_view> string() const override { return std::string_view(text_); }
    std::string other_description() const override { return "enum"; }

    // Only untagged plain scalars that resolved to a boolean, integer or float offer their written
    // text; a quoted scalar is already a string, and one tagged `!!int` offers nothing.
    std::optional<std::string_view> text_for_string() const override {
        if (plain_ && (kind_ == ValueKind::boolean || kind_ == ValueKind::integer ||
                       kind_ == ValueKind::floating)) {
            return std::string_view(text_);
        }
        return std::nullopt;
    }
    // Any scalar key, null included, gives its text as written; a sequence or map key gives
    // nothing, so the decoder reports the key's kind.
    std::optional<Decoded<std::string>> key_text() const override {
        if (kind_ == ValueKind::sequence || kind_ == ValueKind::map) {
            return std::nullopt;
        }
        return Decoded<std::string>(text_);
    }

    std::optional<DecodeError> for_each_item(const ItemVisitor& visit) const override {
        return walk_items(items_, visit);
    }
    std::optional<DecodeError> for_each_entry(const EntryVisitor& visit) const override {
        return walk_entries(entries_, visit);
    }

    // Types a scalar: quoted ones are strings, plain ones follow the YAML 1.2 core schema,
    // and an explicit core tag picks the type itself.
    void resolve(const std::string& tag) {
        // The "?" tag marks an untagged plain scalar, the only kind the core schema resolves by
        // its text.
        plain_ = tag == "?";
        if (tag == "!" || tag == std::string(k_core_tag) + "str") {
            kind_ = ValueKind::string;
            return;
        }
        // An explicit core tag only admits the scalar to the chain below; the text still picks the
        // kind, so `!!int abc` becomes a string and `!!bool 5` an integer.
        bool core = tag == "?" || (tag.starts_with(k_core_tag) &&
                                   (tag.ends_with(":int") || tag.ends_with(":float") ||
                                    tag.ends_with(":bool") || tag.ends_with(":null")));
        if (!core) {
            kind_ = ValueKind::other;  // a local tag such as !include is never followed
            return;
        }
        std::string_view t = text_;
        // A plain empty scalar, as in `key:` with nothing after it, is null. Because empty text
        // stops here, the helpers below can read `t.front()`.
        if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") {
            kind_ = ValueKind::null;
        } else if (t == "true" || t == "True" || t == "TRUE") {
            kind_ = ValueKind::boolean;
            boolean_ = true;
        } else if (t == "false" || t == "False" || t == "FALSE") {
            kind_ = ValueKind::boolean;
            boolean_ = false;
        } else if (resolve_integer(t)) {
            kind_ = ValueKind::integer;
        } else if (resolve_float(t)) {
            kind_ = ValueKind::floating;
        } else {
            kind_ = ValueKind::string;
        }
    }

    std::string text_;  // the scalar exactly as written (after YAML unescaping)
    std::vector<const YamlValue*> items_;
    std::vector<std::pair<const YamlValue*, const YamlValue*>> entries_;

private:
    bool resolve_integer(std::string_view t) {
        auto all_in = [](std::string_view digits, unsigned base) {
            if (digits.empty()) {
                return false;
            }
            for (char c : digits) {
                if (!is_digit_in(c, base)) {
                    return false;
                }
            }
            return true;
        };
        // "0o17" gives "15" and "0x1F" gives "31"; a bare "0x" fails both checks and later the
        // float grammar, so it stays a string.
        if (t.starts_with("0o") && all_in(t.substr(2), 8)) {
            digits_ = to_decimal(t.substr(2), 8);
            return true;
        }
        if (t.starts_with("0x") && all_in(t.substr(2), 16)) {
            digits_ = to_decimal(t.substr(2), 16);
            return true;
        }
        bool negative = t.front() == '-';
        std::string_view body = t.front() == '-' || t.front() == '+' ? t.substr(1) : t;
        if (!all_in(body, 10)) {
            return false;
        }
        digits_ = to_decimal(body, 10);
        // "-0" and "+007" give "0" and "7": the sign is dropped and the digits are canonical.
        if (negative && digits_ != "0") {
            digits_ = "-" + digits_;
        }
        return true;
    }

    bool resolve_float(std::string_view t) {
        std::string_view body = t.front() == '-' || t.front() == '+' ? t.substr(1) : t;
        bool negative = t.front() == '-';
        // Infinity may carry a sign, but NaN is matched against the whole text, so "-.nan" fails
        // the grammar below and becomes a string.
        if (body == ".inf" || body == ".Inf" || body == ".INF") {
            floating_ = negative ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity();
            return true;
        }
        if (t == ".nan" || t == ".NaN" || t == ".NAN") {
            floating_ = std::numeric_limits<double>::quiet_NaN();
            return true;
        }
        // [0-9]+ ( . [0-9]* )? | . [0-9]+, then an optional exponent.
        std::size_t i = 0;
        std::size_t whole = 0;
        while (i < body.size() && is_digit_in(body[i], 10)) {
            ++i;
            ++whole;
        }
        std::size_t fraction = 0;
        if (i < body.size() && body[i] == '.') {
            ++i;
            while (i < body.size() && is_digit_in(body[i], 10)) {
                ++i;
                ++fraction;
            }
        }
        // "1." and ".5" pass, while "." and "+." carry no digit and are refused.
        if (whole == 0 && fraction == 0) {
            return false;
        }
        if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
            ++i;
            if (i < body.size() && (body[i] == '-' || body[i] == '+')) {
                ++i;
            }
            std::size_t exponent = 0;
            while (i < body.size() && is_digit_in(body[i], 10)) {
                ++i;
                ++exponent;
            }
            // An exponent needs at least one digit, so "1e" and "2e+" are refused.
            if (exponent == 0) {
                return false;
            }
        }
        if (i != body.size()) {
            return false;
        }
        // strtod's grammar is a superset of this one; it also saturates to infinity.
        std::string copy(body);
        floating_ = std::strtod(copy.c_str(), nullptr);
        if (negative) {
            floating_ = -floating_;
        }
        return true;
    }

    ValueKind kind_;
    YAML::Mark mark_;
    bool plain_ = false;
    bool boolean_ = false;
    double floating_ = 0.0;
    std::string digits_;
};

// Reads the text in place, so the parser gets no second plain copy of the password.
class ViewBuffer final : public std::streambuf {
public:
    explicit ViewBuffer(std::string_view text) {
        // The get area is the caller's text itself, so the view must outlive the parser.
        char* data = const_cast<char*>(text.data());  // only ever read
        setg(data, data, data + text.size());
    }
};

// Thrown from `open` to abandon the parse; `read_yaml` turns it into the nesting error at this
// mark.
struct TooDeep {
    YAML::Mark mark;
};

// Builds one document's nodes from the parser's events, refusing nesting beyond the limit.
class Builder final : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        add(make(ValueKind::null, mark), anchor);
    }
    void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
        // The parser refuses an alias to an unknown anchor before it gets here.
        add(anchors_.at(anchor), YAML::NullAnchor);
    }
    void OnScalar(const YAML::Mark& mark,
                  const std::string& tag,
                  YAML::anchor_t anchor,
                  const std::string& value) override {
        // Every scalar starts as a string; `text_` must be set before `resolve`, which types it
        // from the tag and this text.
        YamlValue* node = make(ValueKind::string, mark);
        node->text_ = value;
        node->resolve(tag);
        add(node, anchor);
    }
    void OnSequenceStart(const YAML::Mark& mark,
                         const std::string& tag,
                         YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(collection_kind(tag, ValueKind::sequence), mark, anchor);
    }
    // Sequence and map ends both pop the innermost open collection, foreign-tagged ones included.
    void OnSequenceEnd() override { open_.pop_back(); }
    void OnMapStart(const YAML::Mark& mark,
                    const std::string& tag,
                    YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(collection_kind(tag, ValueKind::map), mark, anchor);
    }
    void OnMapEnd() override { open_.pop_back(); }

    const YamlValue* root() const { return root_; }

private:
    // A map's events alternate key and value; `pending_key` holds a key until its value arrives
    // and forms an entry.
    struct Open {
        YamlValue* node;
        const YamlValue* pending_key = nullptr;
    };

    // An untagged, non-specific or matching core tag keeps the natural kind; any other tag gives
    // `other`, which `other_description` names "enum".
    static ValueKind collection_kind(const std::string& tag, ValueKind natural) {
        bool plain = tag == "?" || tag == "!" || tag.empty() ||
                     tag == std::string(k_core_tag) + (natural == ValueKind::map ? "map" : "seq");
        return plain ? natural : ValueKind::other;
    }

    YamlValue* make(ValueKind kind, const YAML::Mark& mark) {
        arena_.push_back(std::make_unique<YamlValue>(kind, mark));
        return arena_.back().get();
    }

    // The anchor is recorded before linking, so later aliases find it; reusing an anchor name
    // replaces the earlier node. A node with no open parent becomes the root.
    void add(const YamlValue* node, YAML::anchor_t anchor) {
        if (anchor != YAML::NullAnchor) {
            anchors_[anchor] = node;
        }
        if (open_.empty()) {
            root_ = node;
            return;
        }
        Open& parent = open_.back();
        if (parent.node->kind() == ValueKind::sequence) {
            parent.node->items_.push_back(node);
        } else if (parent.node->kind() == ValueKind::map) {
            if (parent.pending_key == nullptr) {
                parent.pending_key = node;
            } else {
                parent.node->entries_.emplace_back(parent.pending_key, node);
                parent.pending_key = nullptr;
            }
        }
        // Children of a foreign-tagged collection are parsed and dropped.
    }

    void open(ValueKind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
        // Checked before the node is created: with 128 collections open, the next start throws, so
        // at most 128 levels nest.
        if (open_.size() >= k_max_nesting_depth) {
            throw TooDeep{mark};
        }
        YamlValue* node = make(kind, mark);
        add(node, anchor);
        open_.push_back(Open{node});
    }

    // Owns every node; the raw pointers in `items_`, `entries_` and `anchors_` stay valid as the
    // vector grows, because each node sits in its own heap allocation.
    std::vector<std::unique_ptr<YamlValue>> arena_;
    std::map<YAML::anchor_t, const YamlValue*> anchors_;
    std::vector<Open> open_;
    const YamlValue* root_ = nullptr;
};

}  // namespace

std::expected<RawConfig, std::string> read_yaml(std::string_view text) {
    ViewBuffer buffer(text);
    // `buffer` and `input` must outlive the parser that reads from them.
    std::istream input(&buffer);
    Builder document;
    try {
        YAML::Parser parser(input);
        if (!parser.HandleNextDocument(document) || document.root() == nullptr) {
            return RawConfig{};  // an empty stream
        }
        // The second document is parsed only to detect it, so a syntax or depth error inside it
        // also fails the read; its nodes are thrown away.
        Builder next;
        if (parser.HandleNextDocument(next)) {
            return std::unexpected(std::string(
                "deserializing from YAML containing more than one document is not supported"));
        }
    } catch (const TooDeep& failure) {
        return std::unexpected(nesting_too_deep(position_of(failure.mark)).text());
    } catch (const YAML::Exception& failure) {
        return std::unexpected(DecodeError{failure.msg, position_of(failure.mark)}.text());
    }
    // `document` is still alive here, so its nodes remain valid for decoding and are wiped only
    // when it goes out of scope.
    const YamlValue& root = *document.root();
    // A document holding only `~` or nothing after `---` yields the defaults, the same as an empty
    // stream.
    if (root.kind() == ValueKind::null) {
        return RawConfig{};  // a document with no content
    }
    auto config = decode_raw_config(root);
    if (!config) {
        return std::unexpected(config.error().text());
    }
    return std::move(*config);
}

}  // namespace kestravo_core::config
