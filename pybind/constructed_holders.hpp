#pragma once
// The conversions of the shared pointers that casters.hpp declares: pybind11's holder
// conversion, refusing with TypeError an object whose constructor did not run
// (construction.cpp) and with RuntimeError one that a child of fork() inherited (fork.cpp).
// Include this header where such a pointer crosses the boundary.

#include <memory>

#include "binding.hpp"
#include "client/vorn_client.hpp"
#include "client/vorn_serial_hub.hpp"

namespace pybind11::detail {

template <class T>
class constructed_holder_caster : public copyable_holder_caster<T, std::shared_ptr<T>> {
public:
    bool load(handle src, bool convert) {
        vorn::python::require_constructed(src, typeid(T));
        if (!copyable_holder_caster<T, std::shared_ptr<T>>::load(src, convert)) return false;
        vorn::python::require_this_process(src);
        return true;
    }
};

template <>
class type_caster<std::shared_ptr<vorn::VornSerialHub>> : public constructed_holder_caster<vorn::VornSerialHub> {};
template <>
class type_caster<std::shared_ptr<vorn::VornClient>> : public constructed_holder_caster<vorn::VornClient> {};

}  // namespace pybind11::detail
