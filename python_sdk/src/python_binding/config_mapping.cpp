/*
 * Lets the configuration schema decoder read a Python object directly, then resolves the result
 * the way a loaded file is resolved. prepare_walk looks up the collections.abc and dataclasses
 * helpers once. Every PyValue keeps a reference to that Walk and classifies its object once, when
 * made. The decoder then pulls scalars or asks for items and entries; each child is wrapped in a
 * new PyValue only while it is visited. Any Python exception raised on the way is cleared and
 * turned into a DecodeError carrying its text, which load_config_mapping returns as a plain
 * string.
 */
#include "python_binding/config_mapping.hpp"

#include "config/resolve_config.hpp"
#include "config/schema_decoder.hpp"
#include "config/value.hpp"
#include "python_binding/py_ref.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace kestravo::python_binding {
namespace {

using kestravo_core::config::Decoded;
using kestravo_core::config::DecodeError;
using kestravo_core::config::Shape;
using kestravo_core::config::Value;
using kestravo_core::config::ValueKind;

// The pending Python exception as an error carrying its own text; clears it.
DecodeError take_exception() {
    // Normalizing makes value an exception instance, so str() gives its message rather than its
    // raw arguments.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef owned_type = PyRef::steal(type);
    PyRef owned_value = PyRef::steal(value);
    PyRef owned_traceback = PyRef::steal(traceback);
    std::string text = "unknown error";
    if (owned_value) {
        PyRef str = PyRef::steal(PyObject_Str(owned_value.get()));
        Py_ssize_t size = 0;
        const char* utf8 = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
        if (utf8 != nullptr) {
            text.assign(utf8, static_cast<std::size_t>(size));
        }
        PyErr_Clear();  // an exception whose text cannot be had keeps the fallback
    }
    return DecodeError{std::move(text), std::nullopt};
}

// A type whose name cannot be read is called "object", and that failure is cleared so the caller's
// own error stands alone.
std::string type_name(PyObject* object) {
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
    Py_ssize_t size = 0;
    const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "object";
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

DecodeError message(std::string text) { return DecodeError{std::move(text), std::nullopt}; }

// What the walk needs from the interpreter, looked up once per call.
struct Walk {
    PyRef mapping_abc;   // collections.abc.Mapping
    PyRef is_dataclass;  // dataclasses.is_dataclass
    PyRef fields;        // dataclasses.fields
};

// How a Python object stands in the schema. Classifying may run Python code (an ABC's
// instance check), so it happens once, before the decoder sees the value.
enum class Form : unsigned char {
    none,
    boolean,
    integer,
    floating,
    text,
    list,
    dict,
    mapping,
    dataclass,
    other
};

// Exact checks come first, so plain built-ins never run Python code. Tuples, sets and frozensets
// all read as sequences. Only values that reach the ABC test can call back into Python.
Decoded<Form> classify(const Walk& walk, PyObject* object) {
    if (object == Py_None) {
        return Form::none;
    }
    if (PyBool_Check(object)) {
        return Form::boolean;  // before int: bool is an int in Python, not here
    }
    if (PyLong_Check(object)) {
        return Form::integer;
    }
    if (PyFloat_Check(object)) {
        return Form::floating;
    }
    if (PyUnicode_Check(object)) {
        return Form::text;
    }
    if (PyList_Check(object) || PyTuple_Check(object) || PyAnySet_Check(object)) {
        return Form::list;
    }
    if (PyDict_Check(object)) {
        return Form::dict;
    }
    int is_mapping = PyObject_IsInstance(object, walk.mapping_abc.get());
    if (is_mapping < 0) {
        return std::unexpected(take_exception());
    }
    if (is_mapping == 1) {
        return Form::mapping;
    }
    // dataclasses.is_dataclass is also true for a dataclass class itself. Skipping type objects
    // keeps only instances as maps, so a class falls through to other.
    if (!PyType_Check(object)) {
        PyRef answer =
            PyRef::steal(PyObject_CallFunctionObjArgs(walk.is_dataclass.get(), object, nullptr));
        if (!answer) {
            return std::unexpected(take_exception());
        }
        int truth = PyObject_IsTrue(answer.get());
        if (truth < 0) {
            return std::unexpected(take_exception());
        }
        if (truth == 1) {
            return Form::dataclass;
        }
    }
    return Form::other;
}

class PyValue final : public Value {
public:
    // A classification failure is returned before any PyValue is built, so the decoder never sees
    // a value of unknown form.
    static Decoded<std::unique_ptr<PyValue>> make(const Walk& walk, PyObject* object) {
        auto form = classify(walk, object);
        if (!form) {
            return std::unexpected(std::move(form.error()));
        }
        return std::unique_ptr<PyValue>(new PyValue(walk, object, *form));
    }

    ValueKind kind() const override {
        switch (form_) {
            case Form::none: return ValueKind::null;
            case Form::boolean: return ValueKind::boolean;
            case Form::integer: return ValueKind::integer;
            case Form::floating: return ValueKind::floating;
            case Form::text: return ValueKind::string;
            case Form::list: return ValueKind::sequence;
            case Form::dict:
            case Form::mapping:
            case Form::dataclass: return ValueKind::map;
            case Form::other: return ValueKind::other;
        }
        return ValueKind::other;
    }

    // True and False are singletons, so identity is enough for an object classified as boolean.
    bool boolean() const override { return object_.get() == Py_True; }

    // Returns the integer as decimal text, so values past 64 bits reach the decoder whole. For
    // example, 5 gives "5". 2**64-1 overflows long long but fits unsigned, giving
    // "18446744073709551615". 2**64 and -2**63-1 fall through to the interpreter's own text.
    Decoded<std::string> integer() const override {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(object_.get(), &overflow);
        // -1 is also a real value, so only a set error marks failure.
        if (value == -1 && PyErr_Occurred()) {
            return std::unexpected(take_exception());
        }
        if (overflow == 0) {
            return std::to_string(value);
        }
        if (overflow > 0) {
            unsigned long long large = PyLong_AsUnsignedLongLong(object_.get());
            if (!PyErr_Occurred()) {
                return std::to_string(large);
            }
            PyErr_Clear();
        }
        // Beyond 64 bits the number only goes into a message; int's own text, not a
        // subclass's __str__.
        PyRef exact = PyRef::steal(PyNumber_Long(object_.get()));
        PyRef text = exact ? PyRef::steal(PyObject_Str(exact.get())) : PyRef();
        Py_ssize_t size = 0;
        const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
        if (utf8 == nullptr) {
            return std::unexpected(take_exception());
        }
        return std::string(utf8, static_cast<std::size_t>(size));
    }

    // For an object classified as floating, this conversion cannot fail.
    double floating() const override { return PyFloat_AsDouble(object_.get()); }

    Decoded<std::string_view> string() const override {
        // The UTF-8 form is cached in the str object, which this value keeps alive.
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(object_.get(), &size);
        if (utf8 == nullptr) {
            return std::unexpected(take_exception());
        }
        return std::string_view(utf8, static_cast<std::size_t>(size));
    }

    // For example, bytes gives "unsupported type bytes".
    std::optional<DecodeError> other_error() const override {
        return message("unsupported type " + type_name(object_.get()));
    }

    // Each item is classified and visited before the next is fetched. The first failure, whether
    // from Python or from the visitor, stops the walk.
    std::optional<DecodeError> for_each_item(const ItemVisitor& visit) const override {
        PyRef iterator = PyRef::steal(PyObject_GetIter(object_.get()));
        if (!iterator) {
            return take_exception();
        }
        while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
            auto value = make(walk_, item.get());
            if (!value) {
                return std::move(value.error());
            }
            if (auto failure = visit(**value)) {
                return failure;
            }
        }
        // PyIter_Next returns null both at the end and on error, so the two cases are told apart
        // here.
        if (PyErr_Occurred()) {
            return take_exception();
        }
        return std::nullopt;
    }

    // Plain dicts and other mappings are both read through their items(); a dataclass is read
    // field by field instead.
    std::optional<DecodeError> for_each_entry(const EntryVisitor& visit) const override {
        if (form_ == Form::dataclass) {
            return for_each_field(visit);
        }
        // A snapshot of the items: the walk may run Python code that changes the mapping.
        PyRef items = PyRef::steal(PyMapping_Items(object_.get()));
        if (!items) {
            return take_exception();
        }
        PyRef iterator = PyRef::steal(PyObject_GetIter(items.get()));
        if (!iterator) {
            return take_exception();
        }
        while (PyRef pair = PyRef::steal(PyIter_Next(iterator.get()))) {
            // Each item is a key-value pair. The value is fetched only if the key was, so one
            // check covers both.
            PyRef key = PyRef::steal(PySequence_GetItem(pair.get(), 0));
            PyRef value = key ? PyRef::steal(PySequence_GetItem(pair.get(), 1)) : PyRef();
            if (!value) {
                return take_exception();
            }
            if (auto failure = visit_entry(visit, key.get(), value.get())) {
                return failure;
            }
        }
        if (PyErr_Occurred()) {
            return take_exception();
        }
        return std::nullopt;
    }

    // Every call gives the same error, whatever the object.
    std::optional<Decoded<std::string>> key_text() const override {
        return Decoded<std::string>(std::unexpected(message("dict keys must have type str")));
    }

    // An int where a table is wanted reads "unexpected type: 'int' object cannot be converted to
    // 'Mapping'". Any shape other than table is named Sequence.
    std::optional<DecodeError> shape_mismatch(Shape shape) const override {
        return message("unexpected type: '" + type_name(object_.get()) +
                       "' object cannot be converted to '" +
                       (shape == Shape::table ? "Mapping" : "Sequence") + "'");
    }

    // `eager` takes the truth value of anything but None ("no" is true, 0 is false).
    std::optional<Decoded<bool>> truth_value() const override {
        // May run __bool__ or __len__; an exception from either becomes the error.
        int truth = PyObject_IsTrue(object_.get());
        if (truth < 0) {
            return Decoded<bool>(std::unexpected(take_exception()));
        }
        return Decoded<bool>(truth == 1);
    }

    // A barrier is a variant name, or a mapping of one variant name to anything.
    std::optional<Decoded<std::string>> variant_name() const override {
        using Result = Decoded<std::string>;
        if (form_ == Form::text) {
            auto text = string();
            if (!text) {
                return Result(std::unexpected(std::move(text.error())));
            }
            return Result(std::string(*text));
        }
        if (form_ != Form::dict && form_ != Form::mapping) {
            return Result(std::unexpected(message("expected either a str or dict for enum")));
        }
        // A one-key mapping such as {"fast": {...}} names the variant fast. An empty mapping, or
        // one with two keys, is refused.
        Py_ssize_t size = PyMapping_Size(object_.get());
        if (size < 0) {
            return Result(std::unexpected(take_exception()));
        }
        if (size != 1) {
            return Result(
                std::unexpected(message("expected tagged enum dict to have exactly 1 key")));
        }
        PyRef keys = PyRef::steal(PyMapping_Keys(object_.get()));
        PyRef key = keys ? PyRef::steal(PySequence_GetItem(keys.get(), 0)) : PyRef();
        if (!key) {
            return Result(std::unexpected(take_exception()));
        }
        // The single key must be a str; its value is not looked at here.
        if (!PyUnicode_Check(key.get())) {
            return Result(std::unexpected(message("dict keys must have type str")));
        }
        Py_ssize_t length = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(key.get(), &length);
        if (utf8 == nullptr) {
            return Result(std::unexpected(take_exception()));
        }
        return Result(std::string(utf8, static_cast<std::size_t>(length)));
    }

private:
    PyValue(const Walk& walk, PyObject* object, Form form)
        : walk_(walk), object_(PyRef::borrow(object)), form_(form) {}

    // The key is classified first, so a failure on the key is the one reported. Both wrappers live
    // only for the visit call.
    std::optional<DecodeError> visit_entry(const EntryVisitor& visit,
                                           PyObject* key,
                                           PyObject* value) const {
        auto key_value = make(walk_, key);
        if (!key_value) {
            return std::move(key_value.error());
        }
        auto value_value = make(walk_, value);
        if (!value_value) {
            return std::move(value_value.error());
        }
        return visit(**key_value, **value_value);
    }

    // A dataclass instance: its fields, in declaration order, are the keys.
    std::optional<DecodeError> for_each_field(const EntryVisitor& visit) const {
        // dataclasses.fields gives Field objects in declaration order. Each field's name is then
        // read from the instance with getattr, which gives its current value.
        PyRef fields =
            PyRef::steal(PyObject_CallFunctionObjArgs(walk_.fields.get(), object_.get(), nullptr));
        if (!fields) {
            return take_exception();
        }
        PyRef iterator = PyRef::steal(PyObject_GetIter(fields.get()));
        if (!iterator) {
            return take_exception();
        }
        while (PyRef field = PyRef::steal(PyIter_Next(iterator.get()))) {
            PyRef name = PyRef::steal(PyObject_GetAttrString(field.get(), "name"));
            PyRef value =
                name ? PyRef::steal(PyObject_GetAttr(object_.get(), name.get())) : PyRef();
            if (!value) {
                return take_exception();
            }
            if (auto failure = visit_entry(visit, name.get(), value.get())) {
                return failure;
            }
        }
        if (PyErr_Occurred()) {
            return take_exception();
        }
        return std::nullopt;
    }

    // A reference, not a copy: the Walk must outlive every PyValue. load_config_mapping ensures
    // this by keeping it local through decoding.
    const Walk& walk_;
    PyRef object_;
    Form form_;
};

// Each lookup runs only if the one before it succeeded. The single check of fields therefore
// catches a failure at any step, with that step's exception still pending.
Decoded<Walk> prepare_walk() {
    PyRef abc = PyRef::steal(PyImport_ImportModule("collections.abc"));
    PyRef mapping = abc ? PyRef::steal(PyObject_GetAttrString(abc.get(), "Mapping")) : PyRef();
    PyRef dataclasses = mapping ? PyRef::steal(PyImport_ImportModule("dataclasses")) : PyRef();
    PyRef is_dataclass =
        dataclasses ? PyRef::steal(PyObject_GetAttrString(dataclasses.get(), "is_dataclass"))
                    : PyRef();
    PyRef fields =
        is_dataclass ? PyRef::steal(PyObject_GetAttrString(dataclasses.get(), "fields")) : PyRef();
    if (!fields) {
        return std::unexpected(take_exception());
    }
    return Walk{std::move(mapping), std::move(is_dataclass), std::move(fields)};
}

}  // namespace

// Four stages run in order: preparing the walk, classifying the root, decoding and resolving. The
// first failure ends the call, and only its message is returned.
std::expected<kestravo_core::config::ResolvedConfig, std::string> load_config_mapping(
    PyObject* config) {
    auto walk = prepare_walk();
    if (!walk) {
        return std::unexpected(std::move(walk.error().message));
    }
    auto root = PyValue::make(*walk, config);
    if (!root) {
        return std::unexpected(std::move(root.error().message));
    }
    // The decoder walks the root through the Value interface, so Python code such as __bool__ or a
    // mapping's items may run during this call.
    auto raw = kestravo_core::config::decode_raw_config(**root);
    if (!raw) {
        return std::unexpected(raw.error().text());
    }
    auto resolved = kestravo_core::config::resolve_config(std::move(*raw));
    if (!resolved) {
        return std::unexpected(resolved.error().message());
    }
    return std::move(*resolved);
}

}  // namespace kestravo::python_binding
