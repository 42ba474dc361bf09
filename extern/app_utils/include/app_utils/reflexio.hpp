#pragma once
// Reflected records.
//
// A reflected record is a plain struct declared once, member by member, with
// the REFLEXIO_MEMBERS / REFLEXIO_DESCRIPTORS macros below. Beside the struct
// stand constant objects that describe its members: one descriptor per member
// (name, description, offset, default, optional minimum and maximum) and the
// list of them in declaration order, `S::s_member_var_register`. Every
// whole-record operation (defaults, comparison, differences, text and YAML,
// the packed little-endian binary form and its masked variant) walks that
// list; the per-kind behaviour of a member lives in `member_kind<T>`.
//
// Threads: descriptors and lists are constant data, initialised before any
// code runs; any thread may use them at any time without a lock. Records carry
// no lock: whoever owns a record serialises access to it. No operation keeps a
// record's address beyond the call.
//
// Python: the last four descriptor operations exist for the binding layer.
// The core never sees Python types; each operation forwards to the function
// table `reflexio::python::member_hooks_v<T>` of its member type, which the
// binding layer fills (under the interpreter lock, before it registers a
// record class). Without the binding layer those operations raise.

#include <array>
#include <bit>
#include <bitset>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "app_utils/exception.hpp"
#include "app_utils/reflexio_utils.hpp"
#include "app_utils/string_utils.hpp"
#include "app_utils/units.hpp"
#include "app_utils/yaml_utils.hpp"

static_assert(std::endian::native == std::endian::little,
              "the binary form of records is little-endian and copied as held in memory");

struct _object;  // CPython's object; a PyObject* is an `_object*`

namespace reflexio {

class member_descriptor_t;

/// What the descriptors ask of the Python binding layer. The core only passes
/// these through: module and class objects and member values travel as
/// CPython object pointers, the numpy field list as an opaque type of the
/// binding layer.
namespace python {

using object = ::_object*;

/// The binding library's return-value policies, by the same values.
enum class return_value_policy : std::uint8_t {
    automatic = 0,
    automatic_reference,
    take_ownership,
    copy,
    move,
    reference,
    reference_internal,
};

/// The list of numpy field descriptions a record class collects; defined by
/// the binding layer.
struct dtype_fields;

/// Python operations of the members of one C++ type. A null entry means that
/// the binding layer has not taken that type on.
struct member_hooks {
    void (*define_property)(const member_descriptor_t& member, object module, object record_class) = nullptr;
    object (*to_python)(const member_descriptor_t& member, const void* record, return_value_policy policy) = nullptr;
    void (*from_python)(const member_descriptor_t& member, void* record, object value) = nullptr;
    bool (*add_dtype_field)(const member_descriptor_t& member, dtype_fields& fields) = nullptr;
};

/// The hooks of member type T. Written once by the binding layer while it
/// registers record classes (interpreter lock held); read under the same lock.
template <class T>
constinit inline member_hooks member_hooks_v{};

}  // namespace python

/// The descriptor of one member of a reflected record. Every operation takes
/// the address of a whole record and touches only the described member.
class member_descriptor_t {
public:
    std::string_view name;  ///< identifier: in the struct, in YAML, in Python, in messages
    std::string_view doc;   ///< one-line description; may be empty

    constexpr member_descriptor_t(std::string_view member_name, std::string_view description) noexcept
        : name(member_name), doc(description) {}
    member_descriptor_t(const member_descriptor_t&) = delete;
    member_descriptor_t& operator=(const member_descriptor_t&) = delete;
    constexpr virtual ~member_descriptor_t() = default;

    virtual const void* get_value_void_ptr(const void* record) const noexcept = 0;
    virtual void* get_value_void_ptr(void* record) const noexcept = 0;
    /// Address of the constant minimum (maximum), null when the member has none.
    virtual const void* get_min_value_void_ptr() const noexcept = 0;
    virtual const void* get_max_value_void_ptr() const noexcept = 0;
    /// Null, except for enum members: the enum's value-names accessor
    /// (a `reflexio::enum_names_accessor`).
    virtual const void* get_values_list_void_ptr() const noexcept = 0;
    virtual std::size_t type_code() const noexcept = 0;
    /// Readable type name; the text lives as long as the process.
    virtual const char* type_name() const = 0;
    virtual std::string default_as_string() const = 0;
    virtual std::string value_as_string(const void* record) const = 0;
    /// Parses `text` into the member. A text that does not convert raises; a
    /// value member keeps what it held, a nested record the members read before
    /// the failing line.
    virtual void set_value_from_string(void* record, std::string_view text) const = 0;
    virtual void default_to_yaml(std::ostream& out) const = 0;
    virtual void value_to_yaml(const void* record, std::ostream& out) const = 0;
    /// Reads the member's value from the stream, positioned just after "name:".
    virtual void set_value_from_yaml(void* record, std::istream& in) const = 0;
    virtual void copy_value(void* destination, const void* source) const = 0;
    /// A NaN is never at its default.
    virtual bool is_default(const void* record) const = 0;
    virtual void set_to_default(void* record) const = 0;
    constexpr virtual std::size_t member_offset() const noexcept = 0;
    /// A NaN always differs.
    virtual bool values_differ(const void* a, const void* b) const = 0;
    /// Bytes of the member in the binary form; a constant per kind.
    constexpr virtual std::size_t serial_size() const noexcept = 0;
    /// Writes the member's binary form at the start of `out`, which the caller
    /// guarantees holds `serial_size()` bytes; returns that count.
    virtual std::size_t serialize_value(std::span<std::byte> out, const void* record) const = 0;
    /// Reads the member's binary form from the start of `in`, which the caller
    /// guarantees holds `serial_size()` bytes; returns that count.
    virtual std::size_t deserialize_value(std::span<const std::byte> in, void* record) const = 0;

    // Python layer (see `reflexio::python`).
    virtual void define_python_property(python::object module, python::object record_class) const = 0;
    virtual python::object value_to_python(const void* record, python::return_value_policy policy) const = 0;
    virtual void value_from_python(void* record, python::object value) const = 0;
    virtual bool add_dtype_field(python::dtype_fields& fields) const = 0;
};

template <class S>
concept reflected_record = requires {
    { S::s_member_var_register.size() } -> std::convertible_to<std::size_t>;
};

template <reflected_record S>
inline constexpr std::size_t member_count_v =
    std::tuple_size_v<std::remove_cvref_t<decltype(S::s_member_var_register)>>;

template <reflected_record S>
using member_mask_t = std::bitset<member_count_v<S>>;

/// Bytes of the binary form of record type S: the sum of its members' serial
/// sizes.
template <reflected_record S>
constexpr std::size_t binary_size() {
    std::size_t total = 0;
    for (const member_descriptor_t* member : S::s_member_var_register)
        total += member->serial_size();
    return total;
}

namespace details {
/// Serial size of each member of S, in list order.
template <reflected_record S>
inline constexpr auto serial_sizes_v = [] {
    std::array<std::size_t, member_count_v<S>> sizes{};
    for (std::size_t i = 0; i < sizes.size(); ++i)
        sizes[i] = S::s_member_var_register[i]->serial_size();
    return sizes;
}();
}  // namespace details

/// Readable name of a record type with its namespace, as deserialisation
/// messages show it ("vorn::env_state_t"); built once.
template <class S>
const std::string& record_type_name() {
    static const std::string name(app_utils::parseTypeName(typeid(S).name(), false));
    return name;
}

class DeserializationException : public app_utils::Exception {
public:
    using app_utils::Exception::Exception;
};
/// The input ended exactly on a member boundary: a shorter record, as a peer
/// that knows fewer members sends it.
class PartialDeserializationException : public DeserializationException {
public:
    using DeserializationException::DeserializationException;
};
/// The input ended inside a member: damaged data.
class CorruptedDeserializationException : public DeserializationException {
public:
    using DeserializationException::DeserializationException;
};

namespace details {

template <class T>
inline void copy_bytes_out(std::byte* out, const T& value) noexcept {
    std::memcpy(out, &value, sizeof(T));
}
template <class T>
inline void copy_bytes_in(const std::byte* in, T& value) noexcept {
    std::memcpy(&value, in, sizeof(T));
}

/// T's readable type name without namespace, kept for the life of the
/// process (a terminated text, which parseTypeName's view need not be).
template <class T>
const char* stripped_type_name() {
    static const std::string name(app_utils::parseTypeName(typeid(T).name(), true));
    return name.c_str();
}

}  // namespace details

// ---------------------------------------------------------------------------
// Member kinds. Each specialisation gives, for one kind of member type T:
//   type_name(), to_string(v), write_yaml(out, v), parse(v, text),
//   read_yaml(v, in), equal(a, b), serial_size, serialize(out, v),
//   deserialize(in, v) and values_list().
// ---------------------------------------------------------------------------

template <class T>
struct member_kind;

template <class T>
concept scalar_number = std::same_as<T, float> || std::same_as<T, std::uint8_t> || std::same_as<T, std::uint16_t> ||
    std::same_as<T, std::int16_t> || std::same_as<T, std::uint32_t>;

/// float and the integer kinds.
template <scalar_number T>
struct member_kind<T> {
    static const char* type_name() { return app_utils::value_type_name<T>().data(); }
    static std::size_t write_text(const T& value, char* out) {
        if constexpr (std::is_same_v<T, float>) {
            return app_utils::strutils::write_number_text(static_cast<double>(value), out);
        } else {
            return static_cast<std::size_t>(std::to_chars(out, out + 16, value).ptr - out);
        }
    }
    static std::string to_string(const T& value) {
        char buffer[app_utils::strutils::number_text_capacity];
        return std::string(buffer, write_text(value, buffer));
    }
    static void write_yaml(std::ostream& out, const T& value) {
        if constexpr (std::is_same_v<T, float>) {
            yaml_utils::to_yaml(value, out);
        } else {
            char buffer[app_utils::strutils::number_text_capacity];
            out.write(buffer, static_cast<std::streamsize>(write_text(value, buffer)));
        }
    }
    static void parse(T& value, std::string_view text) { app_utils::from_string(value, text); }
    static void read_yaml(T& value, std::istream& in) { yaml_utils::from_yaml(value, in); }
    static bool equal(const T& a, const T& b) { return a == b; }  // IEEE for floats
    static constexpr std::size_t serial_size = sizeof(T);
    static void serialize(std::byte* out, const T& value) { details::copy_bytes_out(out, value); }
    static void deserialize(const std::byte* in, T& value) { details::copy_bytes_in(in, value); }
    static const void* values_list() { return nullptr; }
};

template <>
struct member_kind<bool> {
    static const char* type_name() { return "bool"; }
    static std::string to_string(const bool& value) { return value ? "true" : "false"; }
    static void write_yaml(std::ostream& out, const bool& value) { out << (value ? "true" : "false"); }
    static void parse(bool& value, std::string_view text) { app_utils::from_string(value, text); }
    static void read_yaml(bool& value, std::istream& in) { yaml_utils::from_yaml(value, in); }
    static bool equal(const bool& a, const bool& b) {
        std::uint8_t x = 0, y = 0;
        std::memcpy(&x, &a, 1);
        std::memcpy(&y, &b, 1);
        return x == y;
    }
    static constexpr std::size_t serial_size = 1;
    static void serialize(std::byte* out, const bool& value) {
        *out = std::byte{value ? std::uint8_t{1} : std::uint8_t{0}};
    }
    static void deserialize(const std::byte* in, bool& value) { value = *in != std::byte{0}; }
    static const void* values_list() { return nullptr; }
};

/// Unit values: a float counted in the member's own unit.
template <units::program_unit U>
struct member_kind<U> {
    static const char* type_name() { return units::type_name<U>().data(); }
    static std::string to_string(const U& value) { return units::to_string(value); }
    static void write_yaml(std::ostream& out, const U& value) { yaml_utils::to_yaml(value, out); }
    /// A text of another form raises, where the YAML reader would.
    static void parse(U& value, std::string_view text) {
        if (!units::from_string(value, text)) {
            APP_THROW(app_utils::Exception, "failed converting", text, "to", units::abbreviation(value));
        }
    }
    static void read_yaml(U& value, std::istream& in) { yaml_utils::from_yaml(value, in); }
    static bool equal(const U& a, const U& b) { return units::equal(a, b); }
    static constexpr std::size_t serial_size = sizeof(float);
    static void serialize(std::byte* out, const U& value) { details::copy_bytes_out(out, value.template to<float>()); }
    static void deserialize(const std::byte* in, U& value) {
        float number;
        details::copy_bytes_in(in, number);
        value = U(number);
    }
    static const void* values_list() { return nullptr; }
};

/// An angle held as float degrees, sent as one byte of 250 steps per turn.
template <>
struct member_kind<byte_degree_t> {
    static std::uint8_t encode(float degrees) noexcept;
    static float decode(std::uint8_t step) noexcept;

    static const char* type_name() { return details::stripped_type_name<byte_degree_t>(); }
    static std::string to_string(const byte_degree_t& value) { return units::to_string<units::angle::degrees_>(value); }
    static void write_yaml(std::ostream& out, const byte_degree_t& value) {
        yaml_utils::to_yaml(static_cast<const degree_t&>(value), out);
    }
    /// The degree text "90 deg"; an empty text leaves the angle as it is.
    static void parse(byte_degree_t& value, std::string_view text);
    static void read_yaml(byte_degree_t& value, std::istream& in) { yaml_utils::from_yaml(value, in); }
    static bool equal(const byte_degree_t& a, const byte_degree_t& b) { return units::float_equal(a(), b()); }
    static constexpr std::size_t serial_size = 1;
    static void serialize(std::byte* out, const byte_degree_t& value) { *out = std::byte{encode(value())}; }
    static void deserialize(const std::byte* in, byte_degree_t& value) {
        value = byte_degree_t(degree_t(decode(std::to_integer<std::uint8_t>(*in))));
    }
    static const void* values_list() { return nullptr; }
};

/// What `get_values_list_void_ptr` of an enum member points to: a constant
/// holding the enum's accessor of its value names (in value order).
using enum_names_accessor = std::span<const std::string_view> (*)() noexcept;

/// Wrapped enums, held in the enum's own width and sent as their low byte.
template <enumatic::wrapped_enum E>
struct member_kind<E> {
    using table = Enumatic<E>;
    using underlying_t = std::underlying_type_t<E>;
    static constexpr enum_names_accessor names_accessor = &table::wrapper_type::values;

    static const char* type_name() { return details::stripped_type_name<E>(); }
    static std::string to_string(const E& value) { return std::string(table::to_string(value)); }
    static void write_yaml(std::ostream& out, const E& value) {
        const std::string_view text = table::to_string(value);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    static void parse(E& value, std::string_view text) {
        if (!table::from_string(text, value)) {
            APP_THROW(app_utils::Exception, "failed converting", text, "to", table::enum_name);
        }
    }
    static void read_yaml(E& value, std::istream& in) { yaml_utils::from_yaml(value, in); }
    static bool equal(const E& a, const E& b) { return a == b; }
    static constexpr std::size_t serial_size = 1;
    static void serialize(std::byte* out, const E& value) {
        *out = static_cast<std::byte>(static_cast<std::uint8_t>(static_cast<underlying_t>(value)));
    }
    /// Zero-extended into a wide enum; a signed one-byte enum reads bytes of 128
    /// and above as negative values. No check against the name table.
    static void deserialize(const std::byte* in, E& value) {
        const auto byte = std::to_integer<std::uint8_t>(*in);
        if constexpr (sizeof(underlying_t) == 1) {
            value = static_cast<E>(std::bit_cast<underlying_t>(byte));
        } else {
            value = static_cast<E>(static_cast<underlying_t>(byte));
        }
    }
    static const void* values_list() { return &names_accessor; }
};

/// Character arrays (device names) and byte tables.
template <class T, std::size_t N>
requires(std::same_as<T, char> || std::same_as<T, std::uint8_t>) struct member_kind<std::array<T, N>> {
    using value_t = std::array<T, N>;
    static const char* type_name() { return app_utils::array_type_name<T, N>().c_str(); }
    /// A name shows its characters up to the first zero byte; a byte table its
    /// array text.
    static std::string to_string(const value_t& value) {
        if constexpr (std::is_same_v<T, char>) {
            std::size_t n = 0;
            while (n < N && value[n] != '\0')
                ++n;
            return std::string(value.data(), n);
        } else {
            return app_utils::strutils::to_string(value);
        }
    }
    static void write_yaml(std::ostream& out, const value_t& value) { yaml_utils::to_yaml(value, out); }
    /// A count other than N names `member` in its error.
    static void parse(value_t& value, std::string_view text, std::string_view member) {
        app_utils::from_string(value, text, member);
    }
    static void read_yaml(value_t& value, std::istream& in, std::string_view member) {
        const std::string line = yaml_utils::read_line(in);
        parse(value, yaml_utils::value_part(line), member);
    }
    static bool equal(const value_t& a, const value_t& b) { return std::memcmp(a.data(), b.data(), N) == 0; }
    static constexpr std::size_t serial_size = N;
    static void serialize(std::byte* out, const value_t& value) { std::memcpy(out, value.data(), N); }
    static void deserialize(const std::byte* in, value_t& value) { std::memcpy(value.data(), in, N); }
    static const void* values_list() { return nullptr; }
};

template <reflected_record S>
std::size_t to_bytes(std::span<std::byte> out, const S& record);
template <reflected_record S>
std::size_t from_bytes(std::span<const std::byte> in, S& record);

/// Equal when no member differs; a record holding a NaN equals nothing.
template <reflected_record S>
bool records_equal(const S& a, const S& b) {
    for (const member_descriptor_t* member : S::s_member_var_register) {
        if (member->values_differ(&a, &b)) return false;
    }
    return true;
}

/// A reflected record held inside another: every operation covers the
/// nested record whole.
template <reflected_record R>
struct member_kind<R> {
    static const char* type_name() { return details::stripped_type_name<R>(); }
    static std::string to_string(const R& value) {
        std::ostringstream out;
        write_yaml(out, value);
        return out.str();
    }
    static void write_yaml(std::ostream& out, const R& value) {
        details::to_yaml(&value, R::s_member_var_register, details::keep_all_filter(), out);
    }
    static void parse(R& value, std::string_view text) {
        std::istringstream in{std::string(text)};
        read_yaml(value, in);
    }
    static void read_yaml(R& value, std::istream& in) {
        details::from_yaml(&value, R::s_member_var_register, in, details::keep_all_filter(), 0);
    }
    static bool equal(const R& a, const R& b) { return records_equal(a, b); }
    static constexpr std::size_t serial_size = binary_size<R>();
    static void serialize(std::byte* out, const R& value) { to_bytes(std::span<std::byte>(out, serial_size), value); }
    static void deserialize(const std::byte* in, R& value) {
        from_bytes(std::span<const std::byte>(in, serial_size), value);
    }
    static const void* values_list() { return nullptr; }
};

// ---------------------------------------------------------------------------
// The descriptor of one member of type T in record S.
// ---------------------------------------------------------------------------

template <class S, class T>
class member_descriptor_impl_t final : public member_descriptor_t {
    using kind = member_kind<T>;
    // Kinds whose text readers take the member's name, to say which member a text does
    // not fit.
    static constexpr bool names_member_in_errors = requires(T & v, std::string_view s, std::istream& in) {
        kind::parse(v, s, s);
        kind::read_yaml(v, in, s);
    };

public:
    using record_type = S;
    using value_type = T;
    using bound_accessor_t = const T* (*)();

    std::size_t offset;             ///< byte offset of the member inside S
    T default_value;                ///< the member's declared default
    bound_accessor_t min_accessor;  ///< address of the minimum, or null
    bound_accessor_t max_accessor;  ///< address of the maximum, or null

    constexpr member_descriptor_impl_t(std::string_view member_name, std::string_view description,
                                       std::size_t member_offset_in_record, T default_of_member,
                                       bound_accessor_t minimum = nullptr, bound_accessor_t maximum = nullptr)
        : member_descriptor_t(member_name, description),
          offset(member_offset_in_record),
          default_value(default_of_member),
          min_accessor(minimum),
          max_accessor(maximum) {}
    constexpr ~member_descriptor_impl_t() override = default;

    const T& value(const void* record) const noexcept {
        return *reinterpret_cast<const T*>(static_cast<const std::byte*>(record) + offset);
    }
    T& value(void* record) const noexcept { return *reinterpret_cast<T*>(static_cast<std::byte*>(record) + offset); }

    const void* get_value_void_ptr(const void* record) const noexcept override { return &value(record); }
    void* get_value_void_ptr(void* record) const noexcept override { return &value(record); }
    const void* get_min_value_void_ptr() const noexcept override { return min_accessor ? min_accessor() : nullptr; }
    const void* get_max_value_void_ptr() const noexcept override { return max_accessor ? max_accessor() : nullptr; }
    const void* get_values_list_void_ptr() const noexcept override { return kind::values_list(); }
    std::size_t type_code() const noexcept override { return typeid(T).hash_code(); }
    const char* type_name() const override { return kind::type_name(); }
    std::string default_as_string() const override { return kind::to_string(default_value); }
    std::string value_as_string(const void* record) const override { return kind::to_string(value(record)); }
    void set_value_from_string(void* record, std::string_view text) const override {
        if constexpr (names_member_in_errors) {
            kind::parse(value(record), text, name);
        } else {
            kind::parse(value(record), text);
        }
    }
    void default_to_yaml(std::ostream& out) const override { kind::write_yaml(out, default_value); }
    void value_to_yaml(const void* record, std::ostream& out) const override { kind::write_yaml(out, value(record)); }
    void set_value_from_yaml(void* record, std::istream& in) const override {
        if constexpr (names_member_in_errors) {
            kind::read_yaml(value(record), in, name);
        } else {
            kind::read_yaml(value(record), in);
        }
    }
    void copy_value(void* destination, const void* source) const override {
        std::memcpy(&value(destination), &value(source), sizeof(T));
    }
    bool is_default(const void* record) const override { return kind::equal(value(record), default_value); }
    void set_to_default(void* record) const override { value(record) = default_value; }
    constexpr std::size_t member_offset() const noexcept override { return offset; }
    bool values_differ(const void* a, const void* b) const override { return !kind::equal(value(a), value(b)); }
    constexpr std::size_t serial_size() const noexcept override { return kind::serial_size; }
    std::size_t serialize_value(std::span<std::byte> out, const void* record) const override {
        kind::serialize(out.data(), value(record));
        return kind::serial_size;
    }
    std::size_t deserialize_value(std::span<const std::byte> in, void* record) const override {
        kind::deserialize(in.data(), value(record));
        return kind::serial_size;
    }

    void define_python_property(python::object module, python::object record_class) const override {
        hooks().define_property(*this, module, record_class);
    }
    python::object value_to_python(const void* record, python::return_value_policy policy) const override {
        return hooks().to_python(*this, record, policy);
    }
    void value_from_python(void* record, python::object value_object) const override {
        hooks().from_python(*this, record, value_object);
    }
    bool add_dtype_field(python::dtype_fields& fields) const override { return hooks().add_dtype_field(*this, fields); }

private:
    const python::member_hooks& hooks() const {
        const python::member_hooks& table = python::member_hooks_v<T>;
        if (table.define_property == nullptr || table.to_python == nullptr || table.from_python == nullptr ||
            table.add_dtype_field == nullptr) {
            APP_THROW(app_utils::Exception, "member", name, "of type", type_name(),
                      "has no Python binding in this build");
        }
        return table;
    }
};

// ---------------------------------------------------------------------------
// Record base and whole-record operations.
// ---------------------------------------------------------------------------

/// The empty public base of a reflected record of N members.
template <class S, std::size_t N>
struct ReflexioStructBase {
    using mask_t = std::bitset<N>;
    static constexpr std::size_t reflexio_base_member_count = N;

    /// The members that differ between this record and `other`, one
    /// "name: <this> vs <other>" line each; members with a set mask bit are left
    /// out.
    std::string differences(const S& other, const mask_t& mask = {}) const {
        return details::differences(static_cast<const S*>(this), &other, S::s_member_var_register,
                                    details::mask_filter(mask));
    }

    /// The mask that leaves out every member except the ones named:
    /// `S::make_vars_mask(&S::speed_kp, &S::speed_ki)`.
    template <class... M>
    static mask_t make_vars_mask(M S::*... members) {
        mask_t keep;
        (keep.set(index_of(members)), ...);
        return ~keep;
    }

    /// Equal when no member differs; a record holding a NaN equals nothing.
    friend bool operator==(const S& a, const S& b) { return records_equal(a, b); }

private:
    template <class M>
    static std::size_t index_of(M S::*member) {
        static const S probe{};
        const auto offset = static_cast<std::size_t>(reinterpret_cast<const std::byte*>(&(probe.*member)) -
                                                     reinterpret_cast<const std::byte*>(&probe));
        for (std::size_t i = 0; i < N; ++i) {
            if (S::s_member_var_register[i]->member_offset() == offset) return i;
        }
        APP_THROW(app_utils::Exception, "no reflected member at offset", offset, "of", record_type_name<S>());
    }
};

/// True when every member whose mask bit is clear holds its default.
template <reflected_record S>
bool has_all_default_values(const S& record, const member_mask_t<S>& mask = {}) {
    for (std::size_t i = 0; i < member_count_v<S>; ++i) {
        if (!mask.test(i) && !S::s_member_var_register[i]->is_default(&record)) return false;
    }
    return true;
}

/// Names of the members whose mask bit is clear and that differ from their
/// default, in member order.
template <reflected_record S>
std::vector<std::string_view> non_default_values(const S& record, const member_mask_t<S>& mask = {}) {
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < member_count_v<S>; ++i) {
        const member_descriptor_t* member = S::s_member_var_register[i];
        if (!mask.test(i) && !member->is_default(&record)) names.push_back(member->name);
    }
    return names;
}

/// Copies the members whose mask bit is clear from `source` to `destination`.
template <reflected_record S>
void copy_values(S& destination, const S& source, const member_mask_t<S>& mask = {}) {
    for (std::size_t i = 0; i < member_count_v<S>; ++i) {
        if (!mask.test(i)) S::s_member_var_register[i]->copy_value(&destination, &source);
    }
}

/// Sets every member whose mask bit is clear to its default.
template <reflected_record S>
void set_to_defaults(S& record, const member_mask_t<S>& mask = {}) {
    for (std::size_t i = 0; i < member_count_v<S>; ++i) {
        if (!mask.test(i)) S::s_member_var_register[i]->set_to_default(&record);
    }
}

namespace details {

/// The member types of a record, in list order, after a leading void.
template <class... T>
struct type_list {};

// The whole binary form, member by member. Member and type come as constants,
// so each step is a direct call the compiler inlines into a copy at a known
// offset: a call through the descriptor's table per member cost more than the
// copy, and more or less by where the linker happened to put the members'
// readers and writers. The member types come in list order: the I-th type is
// that of the I-th descriptor, as REFLEXIO_MEMBERS makes both from one list
// (the sanitizer build checks each such cast as it runs).

/// Writes every member of `record` to `out`, which holds the whole binary form.
template <reflected_record S, class... T, std::size_t... I>
std::size_t write_whole(std::byte* out, const S& record, type_list<void, T...>*, std::index_sequence<I...>) {
    constexpr std::size_t size = binary_size<S>();
    std::size_t written = 0;
    ((written += static_cast<const member_descriptor_impl_t<S, T>*>(S::s_member_var_register[I])
                     ->serialize_value(std::span<std::byte>(out + written, size - written), &record)),
     ...);
    return written;
}

/// Reads every member of `record` from `in`, which holds the whole binary form.
template <reflected_record S, class... T, std::size_t... I>
std::size_t read_whole(const std::byte* in, S& record, type_list<void, T...>*, std::index_sequence<I...>) {
    constexpr std::size_t size = binary_size<S>();
    std::size_t consumed = 0;
    ((consumed += static_cast<const member_descriptor_impl_t<S, T>*>(S::s_member_var_register[I])
                      ->deserialize_value(std::span<const std::byte>(in + consumed, size - consumed), &record)),
     ...);
    return consumed;
}

}  // namespace details

/// Writes the binary form of `record` at the start of `out`: the members in
/// list order, each in its serial form, with no header or padding. Raises and
/// writes nothing when `out` is too small. Returns the bytes written.
template <reflected_record S>
std::size_t to_bytes(std::span<std::byte> out, const S& record) {
    constexpr std::size_t needed = binary_size<S>();
    if (needed > out.size()) {
        APP_THROW(app_utils::Exception, "output buffer is not big enough to accommodate object", out.size(), '<',
                  needed);
    }
    return details::write_whole(out.data(), record, static_cast<typename S::reflexio_member_types*>(nullptr),
                                std::make_index_sequence<member_count_v<S>>());
}

template <class S>
struct reflexio_view;

}  // namespace reflexio

namespace app_utils::serial {

/// Bytes of a mask of N members on the wire: ceil(N / 8).
template <std::size_t N>
inline constexpr std::size_t mask_byte_count = (N + 7) / 8;

/// Writes the mask bytes of `mask` (no length byte), least significant bit
/// first: bit i is bit (i mod 8) of byte (i div 8); bits at or above N are 0.
/// `out` holds at least `mask_byte_count<N>` bytes. Returns that count.
template <std::size_t N>
std::size_t to_bytes(std::byte* out, const std::bitset<N>& mask) noexcept {
    constexpr std::size_t count = mask_byte_count<N>;
    // Eight bytes at a time: the bitset's words, taken out one by one.
    const std::bitset<N> low_word(~0ull);
    for (std::size_t b = 0; b < count; b += 8) {
        const std::uint64_t word = ((mask >> (8 * b)) & low_word).to_ullong();
        for (std::size_t k = 0; k < 8 && b + k < count; ++k) {
            out[b + k] = std::byte{static_cast<std::uint8_t>(word >> (8 * k))};
        }
    }
    return count;
}

/// Reads mask bytes (no length byte) into `mask`: clears it, then takes at
/// most ceil(N / 8) of the `length` bytes; a shorter mask leaves the members
/// beyond it present. Returns the bytes read.
template <std::size_t N>
std::size_t from_bytes(const std::byte* data, std::size_t length, std::bitset<N>& mask) noexcept {
    mask.reset();
    const std::size_t count = length < mask_byte_count<N> ? length : mask_byte_count<N>;
    for (std::size_t i = 0; i < N && i / 8 < count; ++i) {
        if ((std::to_integer<unsigned>(data[i / 8]) >> (i % 8)) & 1u) mask.set(i);
    }
    return count;
}

}  // namespace app_utils::serial

namespace reflexio {

/// Bytes of the masked member sequence under `mask`: the serial sizes of the
/// members whose mask bit is clear.
template <reflected_record S>
std::size_t masked_size(const member_mask_t<S>& mask) {
    if (mask.none()) return binary_size<S>();
    // Masks leave few members out or few in: walk whichever bits are fewer.
    if (2 * mask.count() > member_count_v<S>) {
        const member_mask_t<S> present = ~mask;
        std::size_t size = 0;
        for (std::size_t i = present._Find_first(); i < member_count_v<S>; i = present._Find_next(i)) {
            size += details::serial_sizes_v<S>[i];
        }
        return size;
    }
    std::size_t size = binary_size<S>();
    for (std::size_t i = mask._Find_first(); i < member_count_v<S>; i = mask._Find_next(i)) {
        size -= details::serial_sizes_v<S>[i];
    }
    return size;
}

/// Writes the masked member sequence of a view at the start of `out`: the
/// members whose mask bit is clear, in list order, with no mask prefix (a
/// writer that sends the mask along puts it in front). Raises and writes
/// nothing when `out` is too small. Returns the bytes written.
template <reflected_record S>
std::size_t to_bytes(std::span<std::byte> out, const reflexio_view<const S>& view) {
    // A push of the whole record (a full configuration) is the record's own form.
    if (view.mask.none()) return to_bytes(out, *view.data);
    // Room for the whole record makes the exact size needless.
    constexpr std::size_t largest = binary_size<S>();
    const std::size_t needed = out.size() >= largest ? largest : masked_size<S>(view.mask);
    if (needed > out.size()) {
        APP_THROW(app_utils::Exception, "output buffer is not big enough to accommodate object", out.size(), '<',
                  needed);
    }
    std::size_t written = 0;
    auto write_member = [&](std::size_t i) {
        written += S::s_member_var_register[i]->serialize_value(
            std::span<std::byte>(out.data() + written, needed - written), view.data);
    };
    // A command sets a few members and leaves the rest out: skip to the few.
    if (2 * view.mask.count() > member_count_v<S>) {
        const member_mask_t<S> present = ~view.mask;
        for (std::size_t i = present._Find_first(); i < member_count_v<S>; i = present._Find_next(i))
            write_member(i);
    } else {
        for (std::size_t i = 0; i < member_count_v<S>; ++i) {
            if (!view.mask[i]) write_member(i);
        }
    }
    return written;
}

template <reflected_record S>
requires(!std::is_const_v<S>) std::size_t to_bytes(std::span<std::byte> out, const reflexio_view<S>& view) {
    return to_bytes(out, reflexio_view<const S>(*view.data, view.mask));
}

namespace details {

/// Reads a nested record member from the start of `in` on its own; returns the
/// bytes consumed.
using nested_reader_t = std::size_t (*)(std::span<const std::byte> in, const member_descriptor_t& member, void* record);

/// In place of a nested reader: every nested record is read whole, as any
/// other member.
struct whole_nested_records {};

/// Reads the members whose mask bit is clear.
/// `nested_reader(i)` gives the reader of member i when a nested record is to
/// be read on its own from the bytes that remain, else null.
/// (Named as the public entry: its errors carry this function's name.)
template <reflected_record S, class NestedReader = whole_nested_records>
std::size_t from_bytes(std::span<const std::byte> in, S& record, const member_mask_t<S>& mask,
                       NestedReader nested_reader = {}) {
    std::size_t consumed = 0;
    // A state feed reads a few members of many: walk the present ones alone.
    const member_mask_t<S> present = ~mask;
    for (std::size_t i = present._Find_first(); i < member_count_v<S>; i = present._Find_next(i)) {
        const member_descriptor_t* member = S::s_member_var_register[i];
        if (consumed >= in.size()) {
            APP_THROW(PartialDeserializationException, member->name, ": no data left for deserialization of",
                      record_type_name<S>());
        }
        // Chosen when compiling: the feed and packet reads, which take nested
        // records whole, ask nothing per member.
        if constexpr (!std::is_same_v<NestedReader, whole_nested_records>) {
            if (const nested_reader_t read_nested = nested_reader(i)) {
                consumed += read_nested(in.subspan(consumed), *member, &record);
                continue;
            }
        }
        // Otherwise a nested record too is checked whole: a cut inside it names
        // the outer member and leaves the nested record as it was.
        const std::size_t size = serial_sizes_v<S>[i];
        if (in.size() - consumed < size) {
            APP_THROW(CorruptedDeserializationException, member->name, ": not enough data for deserialization of",
                      record_type_name<S>(), "required", consumed + size, "bytes, found", in.size());
        }
        consumed += member->deserialize_value(in.subspan(consumed), &record);
    }
    return consumed;
}

}  // namespace details

/// Reads the binary form from the start of `in` into `record`; returns the
/// bytes consumed (bytes after the record are not looked at). An input that
/// ends on a member boundary raises PartialDeserializationException, one that
/// ends inside a member CorruptedDeserializationException; the members read
/// before keep their new values, the others are untouched.
template <reflected_record S>
std::size_t from_bytes(std::span<const std::byte> in, S& record) {
    constexpr std::size_t size = binary_size<S>();
    if (in.size() < size) return details::from_bytes(in, record, member_mask_t<S>());
    // The whole record is there: no member needs its own check.
    return details::read_whole(in.data(), record, static_cast<typename S::reflexio_member_types*>(nullptr),
                               std::make_index_sequence<member_count_v<S>>());
}

/// Reads a masked member sequence: members whose mask bit is set are neither
/// read nor changed. A mask with every bit set reads nothing and returns 0.
template <reflected_record S>
std::size_t from_bytes(std::span<const std::byte> in, S& record, const member_mask_t<S>& mask) {
    if (mask.all()) return 0;
    return details::from_bytes(in, record, mask);
}

/// Reads the YAML-subset text of `record`; lines naming a member whose mask
/// bit is set are read and ignored. `lines_before` counts the lines already
/// read before the stream position (messages quote line numbers from it).
template <reflected_record S>
std::istream& from_yaml(S& record, std::istream& in, const member_mask_t<S>& mask = {}, int lines_before = 0) {
    return details::from_yaml(&record, S::s_member_var_register, in, details::mask_filter(mask), lines_before);
}

}  // namespace reflexio

namespace app_utils {

/// A nested record from its YAML-subset text; raises the YAML reader's errors.
template <reflexio::reflected_record S>
void from_string(S& value, std::string_view text) {
    reflexio::member_kind<S>::parse(value, text);
}

/// Records in messages: their YAML-subset text.
template <reflexio::reflected_record S>
struct text_form<S> {
    static void write(std::ostream& os, const S& value) { reflexio::member_kind<S>::write_yaml(os, value); }
};

}  // namespace app_utils

// ---------------------------------------------------------------------------
// Declaring a record.
//
// A record is declared once, member by member, as a list macro taking two
// macro names, MEMBER and FIELD (each line of the list ends in a backslash):
//
//   #define VORN_SPEED_PID_MEMBERS(MEMBER, FIELD)
//     MEMBER(float, kp, 0.5f, "proportional gain", 0.0f, )
//     FIELD(std::uint32_t, scratch, 0)
//     MEMBER(rpm_t, max_speed, 3000.0f, "speed limit", , )
//
//   struct speed_pid_t : reflexio::ReflexioStructBase<speed_pid_t, 2> {
//     REFLEXIO_MEMBERS(speed_pid_t, VORN_SPEED_PID_MEMBERS)
//   };
//   REFLEXIO_DESCRIPTORS(speed_pid_t, VORN_SPEED_PID_MEMBERS)
//   static_assert(offsetof(speed_pid_t, max_speed) == 8);
//
// MEMBER(type, name, default, description, minimum, maximum) declares a
// reflected member: the field `name` initialised to `default`, its descriptor
// `S::__name_descr` and its place in `S::s_member_var_register`. An empty
// default value-initialises (a nested record at its own defaults, a zeroed
// array); an empty minimum or maximum means none. FIELD(type, name, default)
// declares a field that takes part in no reflected operation. Types whose
// name holds a comma need an alias. REFLEXIO_DESCRIPTORS goes at namespace
// scope, in the namespace of the record, after the struct; the base's member
// count is checked against the list there.
// ---------------------------------------------------------------------------

namespace reflexio::details {

template <class F, class... T>
void visit_types(F& f, type_list<void, T...>*) {
    (f.template operator()<T>(), ...);
}

/// True unless S derives from a record base declared with another count.
template <class S>
constexpr bool base_count_matches(std::size_t count) {
    if constexpr (requires { S::reflexio_base_member_count; }) {
        return S::reflexio_base_member_count == count;
    } else {
        return true;
    }
}

template <class T>
constexpr const T* (*bound())() {
    return nullptr;
}
template <class T, class Accessor>
constexpr const T* (*bound(Accessor accessor))() {
    return accessor;
}

}  // namespace reflexio::details

// A for-each over macro arguments that carries one datum (the record type)
// into every step. Each step needs one more rescan; the nested expansions
// rescan 341 times, room for more than 300 members.
#define REFLEXIO_PP_PARENS ()
#define REFLEXIO_PP_EXPAND(...) \
    REFLEXIO_PP_EXPAND4(REFLEXIO_PP_EXPAND4(REFLEXIO_PP_EXPAND4(REFLEXIO_PP_EXPAND4(__VA_ARGS__))))
#define REFLEXIO_PP_EXPAND4(...) \
    REFLEXIO_PP_EXPAND3(REFLEXIO_PP_EXPAND3(REFLEXIO_PP_EXPAND3(REFLEXIO_PP_EXPAND3(__VA_ARGS__))))
#define REFLEXIO_PP_EXPAND3(...) \
    REFLEXIO_PP_EXPAND2(REFLEXIO_PP_EXPAND2(REFLEXIO_PP_EXPAND2(REFLEXIO_PP_EXPAND2(__VA_ARGS__))))
#define REFLEXIO_PP_EXPAND2(...) \
    REFLEXIO_PP_EXPAND1(REFLEXIO_PP_EXPAND1(REFLEXIO_PP_EXPAND1(REFLEXIO_PP_EXPAND1(__VA_ARGS__))))
#define REFLEXIO_PP_EXPAND1(...) __VA_ARGS__
#define REFLEXIO_PP_FOR_EACH(macro, data, ...) \
    __VA_OPT__(REFLEXIO_PP_EXPAND(REFLEXIO_PP_FOR_EACH_STEP(macro, data, __VA_ARGS__)))
#define REFLEXIO_PP_FOR_EACH_STEP(macro, data, first, ...) \
    macro(data, first) __VA_OPT__(REFLEXIO_PP_FOR_EACH_AGAIN REFLEXIO_PP_PARENS(macro, data, __VA_ARGS__))
#define REFLEXIO_PP_FOR_EACH_AGAIN() REFLEXIO_PP_FOR_EACH_STEP
#define REFLEXIO_PP_UNPAREN(...) __VA_ARGS__
#define REFLEXIO_PP_CALL(macro, args) macro args
#define REFLEXIO_PP_REST(first, ...) __VA_ARGS__
#define REFLEXIO_PP_REST_OF(...) REFLEXIO_PP_REST(__VA_ARGS__)
#define REFLEXIO_PP_FOR_EACH_OF(macro, data, list) REFLEXIO_PP_FOR_EACH(macro, data, list)

#define REFLEXIO_DETAIL_IGNORE(...)
#define REFLEXIO_DETAIL_FIELD(type, name, ...) type name{__VA_ARGS__};
#define REFLEXIO_DETAIL_MEMBER_FIELD(type, name, default_value, ...) type name{default_value};
#define REFLEXIO_DETAIL_COUNT(...) +1
#define REFLEXIO_DETAIL_TYPE(type, ...) , type
#define REFLEXIO_DETAIL_TUPLE(...) , (__VA_ARGS__)
#define REFLEXIO_DETAIL_DESCR_DECL(type, name, ...) \
    static const ::reflexio::member_descriptor_impl_t<reflexio_record_t, type> __##name##_descr;
#define REFLEXIO_DETAIL_ADDRESS(type, name, ...) &__##name##_descr,
#define REFLEXIO_DETAIL_BOUND(type, ...)                               \
    ::reflexio::details::bound<type>(__VA_OPT__(+[]() -> const type* { \
        static constexpr type limit{__VA_ARGS__};                      \
        return &limit;                                                 \
    }))
// Inside the initializer names are looked up in the record's scope, so only the
// declarator needs the record's name.
#define REFLEXIO_DETAIL_DESCR_DEF(S, type, name, default_value, doc, minimum, maximum)  \
    inline constexpr ::reflexio::member_descriptor_impl_t<S, type> S::__##name##_descr{ \
        #name,                                                                          \
        doc,                                                                            \
        offsetof(S, name),                                                              \
        type{default_value},                                                            \
        REFLEXIO_DETAIL_BOUND(type, minimum),                                           \
        REFLEXIO_DETAIL_BOUND(type, maximum)};
#define REFLEXIO_DETAIL_DESCR_DEF_STEP(S, member) \
    REFLEXIO_PP_CALL(REFLEXIO_DETAIL_DESCR_DEF, (S, REFLEXIO_PP_UNPAREN member))

/// Number of reflected members of a record list.
#define REFLEXIO_MEMBER_COUNT(LIST) (0 LIST(REFLEXIO_DETAIL_COUNT, REFLEXIO_DETAIL_IGNORE))

/// Inside the struct: the fields, the descriptor declarations and the list.
#define REFLEXIO_MEMBERS(S, LIST)                                                                \
    using reflexio_record_t = S;                                                                 \
    LIST(REFLEXIO_DETAIL_MEMBER_FIELD, REFLEXIO_DETAIL_FIELD)                                    \
    LIST(REFLEXIO_DETAIL_DESCR_DECL, REFLEXIO_DETAIL_IGNORE)                                     \
    /** Member types in list order, for the Python binding layer. */                             \
    using reflexio_member_types =                                                                \
        ::reflexio::details::type_list<void LIST(REFLEXIO_DETAIL_TYPE, REFLEXIO_DETAIL_IGNORE)>; \
    static const std::array<const ::reflexio::member_descriptor_t*, REFLEXIO_MEMBER_COUNT(LIST)> s_member_var_register;

/// After the struct, at namespace scope: the constant descriptors and list.
#define REFLEXIO_DESCRIPTORS(S, LIST)                                                                  \
    REFLEXIO_PP_FOR_EACH_OF(REFLEXIO_DETAIL_DESCR_DEF_STEP, S,                                         \
                            REFLEXIO_PP_REST_OF(~LIST(REFLEXIO_DETAIL_TUPLE, REFLEXIO_DETAIL_IGNORE))) \
    inline constexpr std::array<const ::reflexio::member_descriptor_t*, REFLEXIO_MEMBER_COUNT(LIST)>   \
        S::s_member_var_register{LIST(REFLEXIO_DETAIL_ADDRESS, REFLEXIO_DETAIL_IGNORE)};               \
    static_assert(::reflexio::details::base_count_matches<S>(REFLEXIO_MEMBER_COUNT(LIST)),             \
                  "the record base of " #S " counts another number of members than its list");

namespace reflexio {

/// Calls `f.template operator()<T>()` for the type T of every member of S, in
/// list order; the binding layer fills `python::member_hooks_v<T>` this way
/// before it registers the record's class.
template <class S, class F>
void for_each_member_type(F&& f) {
    details::visit_types(f, static_cast<typename S::reflexio_member_types*>(nullptr));
}

/// An enum member holding a value its enum has no name for (set from a number, or read
/// from bytes): its text "<INVALID ENUM VALUE>" reads back into nothing.
struct unnamed_enum_value_t {
    std::string member;  ///< the member's name; "outer.inner" inside a nested record
    long long value;
    std::string_view enum_name;
};

template <reflected_record S>
std::optional<unnamed_enum_value_t> find_unnamed_enum_value(const S& record, const member_mask_t<S>& mask = {});

namespace details {

template <reflected_record S>
std::optional<unnamed_enum_value_t> unnamed_enum_value_of(const S& record, const member_descriptor_t& member) {
    std::optional<unnamed_enum_value_t> found;
    for_each_member_type<S>([&]<class T>() {
        if constexpr (enumatic::wrapped_enum<T> || reflected_record<T>) {
            if (found) return;
            const auto* typed = dynamic_cast<const member_descriptor_impl_t<S, T>*>(&member);
            if (typed == nullptr) return;
            const T& value = typed->value(&record);
            if constexpr (enumatic::wrapped_enum<T>) {
                if (Enumatic<T>::to_string(value) != enumatic::kInvalidEnumValue) return;
                found = unnamed_enum_value_t{std::string(member.name),
                                             static_cast<long long>(static_cast<std::underlying_type_t<T>>(value)),
                                             Enumatic<T>::enum_name};
            } else {
                found = find_unnamed_enum_value(value);
                if (found) found->member = std::string(member.name) + "." + found->member;
            }
        }
    });
    return found;
}

}  // namespace details

/// Reads the binary form from the start of `in` into `record` as `from_bytes`
/// does, except that a nested record is read by this same procedure from the
/// bytes that remain, as a record of its own: an input that ends inside it
/// names the nested member and the nested type, counts bytes from the nested
/// record's first byte, and keeps the nested members read before. The Python
/// record classes read their binary form this way.
template <reflected_record S>
std::size_t from_bytes_stepwise(std::span<const std::byte> in, S& record);

namespace details {

template <reflected_record R>
std::size_t read_nested_stepwise(std::span<const std::byte> in, const member_descriptor_t& member, void* record) {
    return from_bytes_stepwise(in, *static_cast<R*>(member.get_value_void_ptr(record)));
}

template <class T>
constexpr nested_reader_t stepwise_reader_of() {
    if constexpr (reflected_record<T>) {
        return &read_nested_stepwise<T>;
    } else {
        return nullptr;
    }
}

template <class... T>
constexpr std::array<nested_reader_t, sizeof...(T)> stepwise_readers(type_list<void, T...>*) {
    return {stepwise_reader_of<T>()...};
}

/// Per member of S: the stepwise reader of a nested record, null for other kinds.
template <reflected_record S>
inline constexpr auto stepwise_readers_v = stepwise_readers(static_cast<typename S::reflexio_member_types*>(nullptr));

}  // namespace details

template <reflected_record S>
std::size_t from_bytes_stepwise(std::span<const std::byte> in, S& record) {
    // The whole record is there: it reads the same either way.
    if (in.size() >= binary_size<S>()) return from_bytes(in, record);
    return details::from_bytes(in, record, member_mask_t<S>(),
                               [](std::size_t i) noexcept { return details::stepwise_readers_v<S>[i]; });
}

/// The first enum member whose mask bit is clear (nested records searched whole) that
/// holds a value without a name, in member order.
template <reflected_record S>
std::optional<unnamed_enum_value_t> find_unnamed_enum_value(const S& record, const member_mask_t<S>& mask) {
    for (std::size_t i = 0; i < member_count_v<S>; ++i) {
        if (mask.test(i)) continue;
        if (auto found = details::unnamed_enum_value_of(record, *S::s_member_var_register[i])) return found;
    }
    return std::nullopt;
}

/// A number member that holds a NaN or an infinity.
struct non_finite_value_t {
    std::string member;  ///< the member's name; "outer.inner" inside a nested record
    std::string value;   ///< its text, unit included
};

/// The first member whose mask bit is clear and that is a float or a unit value holding a
/// NaN or an infinity (nested records searched whole), in member order. One-byte angles
/// are left aside: their binary form carries neither.
template <reflected_record S>
std::optional<non_finite_value_t> find_non_finite_value(const S& record, const member_mask_t<S>& mask = {}) {
    std::optional<non_finite_value_t> found;
    std::size_t index = 0;
    // The member types come in list order: the i-th type is that of the i-th descriptor.
    for_each_member_type<S>([&]<class T>() {
        const std::size_t i = index++;
        if (found || mask.test(i)) return;
        const member_descriptor_t& member = *S::s_member_var_register[i];
        const T& value = *static_cast<const T*>(member.get_value_void_ptr(&record));
        if constexpr (std::is_same_v<T, float> || units::program_unit<T>) {
            float number;
            if constexpr (std::is_same_v<T, float>) {
                number = value;
            } else {
                number = value.template to<float>();
            }
            if (!std::isfinite(number)) {
                found = non_finite_value_t{std::string(member.name), member.value_as_string(&record)};
            }
        } else if constexpr (reflected_record<T>) {
            found = find_non_finite_value(value);
            if (found) found->member = std::string(member.name) + "." + found->member;
        }
    });
    return found;
}

}  // namespace reflexio
