#pragma once
// Conversions of masked views and member masks. Include this header in every
// translation unit that hands a reflexio::reflexio_fat_view<T> or a member mask to
// Python (the casters must be the same wherever the types cross).
//
//   reflexio::reflexio_fat_view<T> returned by value
//       a new object of T's masked view class (T's class name + "_fview") that owns a
//       copy of the view; each populated member is also set on it as an instance
//       attribute of the member's name, holding an independent copy of the value.
//   std::bitset<N> (a member mask)
//       a Python int whose bit i is bit i of the mask (a set bit leaves member i out);
//       an int that is negative or has a bit at or above N raises TypeError naming the
//       mask and the member count; other objects do not convert.
//
// Runs on the calling Python thread with the interpreter lock held.

#include <bitset>
#include <cstddef>
#include <string>
#include <utility>

#include "app_utils/reflexio.hpp"
#include "app_utils/reflexio_view.hpp"
#include "casters.hpp"

namespace pybind11::detail {

template <class S>
class type_caster<reflexio::reflexio_fat_view<S>> : public type_caster_base<reflexio::reflexio_fat_view<S>> {
    using view_t = reflexio::reflexio_fat_view<S>;
    using base_t = type_caster_base<view_t>;

public:
    using base_t::cast;

    static handle cast(view_t&& view, return_value_policy, handle parent) {
        object result = reinterpret_steal<object>(base_t::cast(std::move(view), return_value_policy::move, parent));
        if (!result) return handle();
        set_populated_members(result);
        return result.release();
    }
    static handle cast(const view_t& view, return_value_policy, handle parent) {
        return cast(view_t(view), return_value_policy::move, parent);
    }

private:
    // The attributes are a snapshot: later item assignment does not update them.
    static void set_populated_members(const object& result) {
        const view_t& held = result.cast<const view_t&>();
        const auto& members = S::s_member_var_register;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (held.mask.test(i)) continue;
            PyObject* value = members[i]->value_to_python(held.data, reflexio::python::return_value_policy::move);
            if (value == nullptr) throw error_already_set();
            setattr(result, str(members[i]->name.data(), members[i]->name.size()), reinterpret_steal<object>(value));
        }
    }
};

template <std::size_t N>
class type_caster<std::bitset<N>> {
public:
    PYBIND11_TYPE_CASTER(std::bitset<N>, const_name("int"));

    bool load(handle src, bool) {
        if (!src || !PyLong_Check(src.ptr())) return false;
        const auto number = reinterpret_borrow<int_>(src);
        if (PyObject_RichCompareBool(number.ptr(), int_(0).ptr(), Py_LT) != 0) {
            throw type_error("the member mask " + vorn::python::repr_for_message(number) +
                             " is negative; bit i set leaves member i out");
        }
        const auto bits = number.attr("bit_length")().template cast<std::size_t>();
        if (bits > N) {
            const auto text = number.attr("__format__")("#x").template cast<std::string>();
            throw type_error("the member mask " + text + " sets bit " + std::to_string(bits - 1) +
                             ", but the record has " + std::to_string(N) + " members (bits 0 to " +
                             std::to_string(N - 1) + ")");
        }
        const std::string bytes = number.attr("to_bytes")((N + 7) / 8, "little").cast<bytes_t>();
        value.reset();
        for (std::size_t i = 0; i < N; ++i) {
            if ((static_cast<unsigned char>(bytes[i / 8]) >> (i % 8)) & 1u) value.set(i);
        }
        return true;
    }

    static handle cast(const std::bitset<N>& mask, return_value_policy, handle) {
        std::string bytes((N + 7) / 8, '\0');
        for (std::size_t i = 0; i < N; ++i) {
            if (mask.test(i))
                bytes[i / 8] = static_cast<char>(static_cast<unsigned char>(bytes[i / 8]) | (1u << (i % 8)));
        }
        return module_::import("builtins").attr("int").attr("from_bytes")(pybind11::bytes(bytes), "little").release();
    }

private:
    using bytes_t = pybind11::bytes;
};

}  // namespace pybind11::detail
