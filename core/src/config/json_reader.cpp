#include "config/child_walk.hpp"
#include "config/line_index.hpp"
#include "config/readers.hpp"
#include "config/schema_decoder.hpp"
#include "util/secret_text.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace kestravo_core::config {
namespace {

// A parsed JSON value that keeps what a plain JSON object would lose: duplicate keys, key
// order, and where each value ended in the text.
class JsonValue final : public Value {
public:
    JsonValue(ValueKind kind, std::size_t end, const LineIndex& lines)
        : kind_(kind), end_(end), lines_(&lines) {}
    ~JsonValue() override { util::secure_wipe(text_); }  // the password was one of these

    ValueKind kind() const override { return kind_; }
    std::optional<SourcePosition> position() const override { return lines_->at_end(end_); }
    bool boolean() const override { return boolean_; }
    Decoded<std::string> integer() const override { return text_; }
    double floating() const override { return floating_; }
    Decoded<std::string_view> string() const override { return std::string_view(text_); }

    std::optional<DecodeError> for_each_item(const ItemVisitor& visit) const override {
        return walk_items(items_, visit);
    }
    std::optional<DecodeError> for_each_entry(const EntryVisitor& visit) const override {
        return walk_entries(entries_, visit);
    }

    bool boolean_ = false;
    double floating_ = 0.0;
    std::string text_;  // string contents, or an integer's canonical digits
    std::vector<std::unique_ptr<JsonValue>> items_;
    std::vector<std::pair<std::unique_ptr<JsonValue>, std::unique_ptr<JsonValue>>> entries_;

private:
    ValueKind kind_;
    std::size_t end_;
    const LineIndex* lines_;
};

// Reads the text through an iterator that reports how far the lexer has got, which is where
// each value handed to the builder ends.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, const char** progress) : at_(at), progress_(progress) {}
    const char& operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        *progress_ = at_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

private:
    const char* at_;
    const char** progress_;
};

// Builds the tree from SAX events, iteratively, refusing nesting beyond the limit.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
public:
    Builder(std::string_view text, const char** progress, const LineIndex& lines)
        : text_(text), progress_(progress), lines_(lines) {}

    bool null() override { return add(make(ValueKind::null, scalar_end())); }
    bool boolean(bool value) override {
        auto node = make(ValueKind::boolean, scalar_end());
        node->boolean_ = value;
        return add(std::move(node));
    }
    bool number_integer(number_integer_t value) override {
        auto node = make(ValueKind::integer, scalar_end());
        node->text_ = std::to_string(value);
        return add(std::move(node));
    }
    bool number_unsigned(number_unsigned_t value) override {
        auto node = make(ValueKind::integer, scalar_end());
        node->text_ = std::to_string(value);
        return add(std::move(node));
    }
    bool number_float(number_float_t value, const string_t& literal) override {
        // A whole number beyond 64 bits arrives here; it is still an integer, just out of
        // every key's range.
        if (literal.find_first_of(".eE") == std::string::npos) {
            auto node = make(ValueKind::integer, scalar_end());
            node->text_ = canonical_digits(literal);
            return add(std::move(node));
        }
        auto node = make(ValueKind::floating, scalar_end());
        node->floating_ = value;
        return add(std::move(node));
    }
    bool string(string_t& value) override {
        auto node = make(ValueKind::string, consumed());
        node->text_ = std::move(value);
        util::secure_wipe(value);
        return add(std::move(node));
    }
    bool binary(binary_t&) override { return false; }  // never produced for JSON text

    bool start_object(std::size_t) override { return open(ValueKind::map); }
    bool key(string_t& value) override {
        pending_is_password_ = value == "password";
        pending_key_ = make(ValueKind::string, consumed());
        pending_key_->text_ = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(ValueKind::sequence); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position,
                     const std::string&,
                     const nlohmann::detail::exception& failure) override {
        // The library's text reads "[json.exception.parse_error.101] parse error at line 1,
        // column 2: <what went wrong>"; keep what went wrong and add our own position.
        std::string_view what = failure.what();
        auto marker = what.find("parse error");
        auto colon = what.find(": ", marker == std::string_view::npos ? 0 : marker);
        if (colon != std::string_view::npos) {
            what.remove_prefix(colon + 2);
        }
        // The library quotes the token it was reading; inside the password that is the secret.
        if (in_password()) {
            what = what.substr(0, what.find("; last read"));
        }
        error_ = DecodeError{std::string(what), lines_.at_end(position)};
        return false;
    }

    std::unique_ptr<JsonValue> take_root() { return std::move(root_); }
    std::optional<DecodeError> take_error() { return std::move(error_); }

private:
    std::unique_ptr<JsonValue> make(ValueKind kind, std::size_t end) {
        return std::make_unique<JsonValue>(kind, end, lines_);
    }
    std::size_t consumed() const { return static_cast<std::size_t>(*progress_ - text_.data()); }
    // Numbers and literals are recognised one character late; end them at their last byte.
    std::size_t scalar_end() const {
        std::size_t end = consumed();
        while (end > 0 &&
               std::string_view(" \t\r\n,]}").find(text_[end - 1]) != std::string_view::npos) {
            --end;
        }
        return end;
    }
    static std::string canonical_digits(std::string_view literal) {
        bool negative = !literal.empty() && literal.front() == '-';
        if (negative) {
            literal.remove_prefix(1);
        }
        auto first = literal.find_first_not_of('0');
        std::string digits =
            first == std::string_view::npos ? "0" : std::string(literal.substr(first));
        return negative && digits != "0" ? "-" + digits : digits;
    }

    bool add(std::unique_ptr<JsonValue> node) {
        if (open_.empty()) {
            root_ = std::move(node);
        } else if (open_.back()->kind() == ValueKind::sequence) {
            open_.back()->items_.push_back(std::move(node));
        } else {
            open_.back()->entries_.emplace_back(std::move(pending_key_), std::move(node));
        }
        return true;
    }
    bool open(ValueKind kind) {
        if (open_.size() >= k_max_nesting_depth) {
            error_ = nesting_too_deep(lines_.at_end(consumed()));
            return false;
        }
        bool password = in_password();
        auto node = make(kind, consumed());
        JsonValue* raw = node.get();
        add(std::move(node));
        open_.push_back(raw);
        password_open_.push_back(password);
        return true;
    }
    bool close() {
        open_.pop_back();
        password_open_.pop_back();
        return true;
    }
    // Whether the value being read is, or lies within, the value of a `password` key.
    bool in_password() const {
        return (pending_key_ && pending_is_password_) ||
               (!password_open_.empty() && password_open_.back());
    }

    std::string_view text_;
    const char** progress_;
    const LineIndex& lines_;
    std::unique_ptr<JsonValue> root_;
    std::unique_ptr<JsonValue> pending_key_;
    std::vector<JsonValue*> open_;
    std::vector<bool> password_open_;  // per open container: inside a password value
    bool pending_is_password_ = false;
    std::optional<DecodeError> error_;
};

}  // namespace

std::expected<RawConfig, std::string> read_json(std::string_view text) {
    LineIndex lines(text);
    const char* progress = text.data();
    Builder builder(text, &progress, lines);
    CountingIterator first(text.data(), &progress);
    CountingIterator last(text.data() + text.size(), &progress);
    bool parsed = nlohmann::json::sax_parse(first, last, &builder,
                                            nlohmann::json::input_format_t::json, true, false);
    if (auto failure = builder.take_error()) {
        return std::unexpected(failure->text());
    }
    auto root = builder.take_root();
    if (!parsed || !root) {
        return std::unexpected(std::string("EOF while parsing a value"));
    }
    auto config = decode_raw_config(*root);
    if (!config) {
        return std::unexpected(config.error().text());
    }
    return std::move(*config);
}

}  // namespace kestravo_core::config
