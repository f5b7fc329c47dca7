/*
 * Appends each kind of field to a record's text as " name=value". Quoting and byte escaping are
 * left to the util helpers.
 */
#include "tracing/fields.hpp"

#include "util/escaping.hpp"

#include <charconv>

namespace kestravo_core::tracing::field {
namespace {

void append_name(std::string& out, std::string_view name) {
    out += ' ';
    out += name;
    out += '=';
}

}  // namespace

void Plain::append_to(std::string& out) const {
    append_name(out, name);
    out += value;
}

void Quoted::append_to(std::string& out) const {
    append_name(out, name);
    util::append_quoted(out, value);
}

void Decimal::append_to(std::string& out) const {
    append_name(out, name);
    // Twenty-four chars hold all twenty digits of the largest `uint64_t`, so `to_chars` cannot run
    // out of room and `ec` can be ignored.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;
    out.append(digits, end);
}

void Boolean::append_to(std::string& out) const {
    append_name(out, name);
    out += value ? "true" : "false";
}

void Escaped::append_to(std::string& out) const {
    append_name(out, name);
    util::append_escaped_bytes(out, bytes);
}

}  // namespace kestravo_core::tracing::field
