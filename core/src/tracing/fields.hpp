#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// Named fields of a record. Constructing one only stores views and numbers; the shown form is
/// rendered by `append_to`, which runs only after the record is known to be wanted.
namespace kestravo_core::tracing::field {

/// The text unchanged.
struct Plain {
    std::string_view name;
    std::string_view value;
    void append_to(std::string& out) const;
};

/// The text in double quotes with backslash escapes.
struct Quoted {
    std::string_view name;
    std::string_view value;
    void append_to(std::string& out) const;
};

struct Decimal {
    std::string_view name;
    std::uint64_t value;
    void append_to(std::string& out) const;
};

struct Boolean {
    std::string_view name;
    bool value;
    void append_to(std::string& out) const;
};

/// Raw bytes, printable ASCII as itself and everything else escaped.
struct Escaped {
    std::string_view name;
    std::string_view bytes;
    void append_to(std::string& out) const;
};

inline Plain plain(std::string_view name, std::string_view value) { return {name, value}; }
inline Quoted quoted(std::string_view name, std::string_view value) { return {name, value}; }
inline Decimal decimal(std::string_view name, std::uint64_t value) { return {name, value}; }
inline Boolean boolean(std::string_view name, bool value) { return {name, value}; }
inline Escaped escaped(std::string_view name, std::string_view bytes) { return {name, bytes}; }

}  // namespace kestravo_core::tracing::field
