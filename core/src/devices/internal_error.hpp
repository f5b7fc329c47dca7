#pragma once

#include <string>

namespace kestravo_core::devices {

/// A state the device layer rules out ("connection just ensured", "member task should not
/// panic"). It is not an instruction failure: the Python surface raises it as an exception
/// that ordinary `except Exception` clauses do not catch.
struct InternalError {
    std::string text;
    const std::string& message() const { return text; }
};

}  // namespace kestravo_core::devices
