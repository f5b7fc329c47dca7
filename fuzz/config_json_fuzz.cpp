// A JSON document through the reader, the schema decoder and resolution.
#include "config/readers.hpp"
#include "config_reader_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return kestravo_fuzz::read_and_resolve(kestravo_core::config::read_json, data, size);
}
